// Fuzz target: the ICY relay's reader of what an upstream sends. The first two bytes
// choose the metadata interval (0 to 65535, 0: no blocks), the third the receive size
// (1 to 256); the rest arrives in receives of that size. Every input byte must come
// out once, as audio, as a length byte or inside a block; no audio stretch may cross
// an interval; every block is whole units of 16 bytes; and each block's title, when
// both markers are found, lies inside the block.
#include "sources/relayProtocol.h"
#include "streams/metadata.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint32_t interval = static_cast<uint32_t>(data[0]) << 8 | data[1];
    const size_t piece = static_cast<size_t>(data[2]) + 1;
    data += 3;
    size -= 3;
    icyMetadataReader reader(interval);
    size_t audio = 0, blockBytes = 0, blocks = 0, sinceBlock = 0;
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        reader.feed(
            data + at, n,
            [&](const uint8_t*, size_t k) {
                if (k == 0) __builtin_trap();
                // A block of length 0 is not delivered: audio after a full interval
                // begins the next one.
                if (interval != 0 && sinceBlock == interval) sinceBlock = 0;
                sinceBlock += k;
                if (interval != 0 && sinceBlock > interval) __builtin_trap();
                audio += k;
            },
            [&](const utf8& block) {
                if (interval == 0 || sinceBlock != interval) __builtin_trap();
                if (block.empty() || block.size() % 16 != 0 || block.size() > 16 * 255) __builtin_trap();
                utf8 title;
                if (metadata::extractStreamTitle(block, title) && title.size() + 8 > block.size()) __builtin_trap();
                blockBytes += block.size();
                ++blocks;
                sinceBlock = 0;
            });
    }
    // What is not audio or a delivered block: length bytes (a zero one ends a block
    // with nothing delivered) and the part of the last block still awaited.
    if (audio + blockBytes > size) __builtin_trap();
    if (interval == 0 && audio != size) __builtin_trap();
    if (interval != 0 && audio > (size / (interval + 1) + 1) * interval) __builtin_trap();
    (void)blocks;
    return 0;
}
