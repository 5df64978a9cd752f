// Fuzz target: the directory client's response reader. The first byte chooses the
// piece size (1 to 64) and whether a body is read whatever the status (the client
// reads one only after a 200); the rest is the answer, fed piece by piece as it
// would arrive, then ended as by a close. Every failure must be one of the
// reader's runtime errors, it may never take more than it was given, and its body
// stays within its bound.
#include "directory/webResponse.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = (data[0] & 0x3F) + 1;
    const bool anyStatus = data[0] & 0x40;
    const uint8_t* bytes = data + 1;
    const size_t length = size - 1;

    webResponseReader::limits bounds;
    bounds.lineBytes = 256;
    bounds.lineCount = 16;
    bounds.bodyBytes = 4096;
    webResponseReader reader("[F] ");
    reader.start(bounds);
    try {
        size_t at = 0;
        while (reader.next() != webResponseReader::complete) {
            if (reader.next() == webResponseReader::headDone) {
                if (!anyStatus && reader.response().code != 200) break;
                reader.readBody();
                continue;
            }
            if (at == length) {
                reader.closed();
                continue;
            }
            const size_t n = length - at < piece ? length - at : piece;
            const size_t took = reader.feed(bytes + at, n);
            if (took > n) abort();
            at += took;
        }
    } catch (const std::runtime_error&) {
    }
    if (reader.response().body.size() > bounds.bodyBytes) abort();
    return 0;
}
