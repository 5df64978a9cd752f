// Fuzz target: the frame reader of the Peltonic source. The first byte chooses the
// piece size (1 to 64) and the largest payload allowed (bit 0x40: 256, else 16377);
// the rest is what the peer sends, received as a connection receives: never more
// than the reader asks for. Every whole frame must start with the sync byte, be as
// long as its length field says and no longer than allowed; the only failure is
// the reader's refusal of a frame that is too large.
#include "sources/peltFrameReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = (data[0] & 0x3F) + 1;
    const size_t maxPayload = (data[0] & 0x40) ? 256 : peltMaxPayload;
    peltFrameReader reader;
    try {
        for (size_t at = 1; at < size;) {
            const size_t offset = reader.makeRoom();
            const size_t room = reader.room();
            if (room == 0 || room > peltFrameReader::largestReceive || offset != reader.size()) __builtin_trap();
            const size_t n = std::min({room, piece, size - at});
            std::memcpy(reader.frameData() + offset, data + at, n);
            at += n;
            if (!reader.taken(n, maxPayload, "[SRC fuzz]")) continue;
            const byteVector& frame = reader.frame();
            if (frame.size() < peltFrameOverhead || frame[0] != peltSyncByte ||
                frame.size() != peltPayloadLength(frame) + peltFrameOverhead ||
                frame.size() > maxPayload + peltFrameOverhead)
                __builtin_trap();
            if (peltPayloadText(frame).size() > peltPayloadLength(frame)) __builtin_trap();
            reader.clear();
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
