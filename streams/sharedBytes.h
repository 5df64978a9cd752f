// Immutable byte buffers shared between the stream store and every listener that
// sends them (intro and backup files, cached metadata frames): a holder replaces
// the pointer whole and never changes the bytes, so readers keep no lock and make
// no copy. Any thread may hold and read one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

typedef std::vector<uint8_t> byteVector;
typedef std::shared_ptr<const byteVector> sharedBytes;

// One empty buffer for every "nothing there", so that holders never hand out null.
const sharedBytes& emptyBytes();

inline sharedBytes makeSharedBytes(byteVector bytes) { return std::make_shared<const byteVector>(std::move(bytes)); }
