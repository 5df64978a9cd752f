// The receive of raw stream audio from whoever sends it (the legacy ICY source, the
// ICY relay): what one receive takes at most, how many receives a slice makes, and
// the receive itself with the texts of its failures. Stateless; each connection
// calls it from its own network thread.
#pragma once

#include "base/socketOps.h"
#include "base/utf8.h"

#include <cstddef>
#include <cstdint>

// One receive at most this large; the stream store sizes its rings for it.
const size_t streamReceiveSize = 32768;
// Receives per slice: a sender pushing faster than real time must not keep the
// network thread from the listeners it shares it with.
const int streamReceivesPerSlice = 16;
// What a sender silent for its time-out is told, after the log prefix.
extern const char streamDataTimeoutText[];

// The bytes waiting, at most size, into buffer: their count, 0 when none is waiting.
// Raises "<prefix> Remote socket closed while waiting for stream data" and
// "<prefix> Socket error while waiting for stream data. <error>".
size_t receiveStreamData(socketOps::tSOCKET s, uint8_t* buffer, size_t size, const utf8& logPrefix);
