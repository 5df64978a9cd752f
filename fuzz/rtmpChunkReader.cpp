// Fuzz target: the RTMP listener's chunk reader as its receive step drives it. The
// first byte picks the piece size (1 to 64); the rest is what a client sends after
// the handshake, appended piece by piece to a 16384-byte buffer, every whole message
// taken from its front after each piece and shown as debug text. A full buffer ends
// the run as it ends a connection. A failure must be one of the reader's runtime
// errors, and no message may span more bytes than the buffer holds.
#include "listeners/rtmpChunks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = (data[0] & 0x3F) + 1;
    const uint8_t* bytes = data + 1;
    const size_t length = size - 1;
    const size_t capacity = 16384;
    std::vector<uint8_t> buffer(capacity);
    size_t fill = 0;
    size_t at = 0;
    rtmpChunkReader reader("[fuzz]", false);
    try {
        while (at < length) {
            const size_t n = std::min({piece, length - at, capacity - fill});
            memcpy(buffer.data() + fill, bytes + at, n);
            fill += n;
            at += n;
            for (;;) {
                rtmpMessage message;
                size_t taken = 0;
                if (!reader.readChunk(buffer.data(), fill, 128, message, taken)) break;
                if (taken == 0 || taken > fill) abort();
                rtmpMessageText(message, false);
                memmove(buffer.data(), buffer.data() + taken, fill - taken);
                fill -= taken;
            }
            if (fill == capacity) return 0;
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
