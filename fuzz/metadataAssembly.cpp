// Fuzz target: the reassembly of cacheable Peltonic metadata items. The input is a
// run of fragments, each one byte choosing its class (0x3901, 0x3902, 0x4101 or
// 0x3000; bit 0x80 empties the cache first), a 16-bit big-endian payload length and
// the payload as a source sends it (id, span, index, bytes). The cache must stay
// within its bounds, hold no bytes once it holds no item, and hand out only items
// of at most 32 fragments.
#include "sources/metadataAssembly.h"

#include <cstddef>
#include <cstdint>

namespace {

const metadataAssemblyTexts texts = {" received", " span reset", " duplicate reset", true};
const peltMessageType classes[] = {0x3901, 0x3902, 0x4101, 0x3000};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    metadataFragmentCache cache(texts);
    metadataItem item;
    for (size_t at = 0; at + 3 <= size;) {
        const uint8_t choice = data[at];
        size_t length = (static_cast<size_t>(data[at + 1]) << 8) | data[at + 2];
        at += 3;
        if (length > size - at) length = size - at;
        if (choice & 0x80) cache.clear();
        const peltMessageType type = classes[choice & 3];
        if (cache.add(type, data + at, length, "[SRC fuzz]", choice & 0x40, item)) {
            if (item.type != type || item.span < 1 || item.span > maxMetadataFragments ||
                item.bytes.size() > item.span * size_t(0xFFFF))
                __builtin_trap();
            cache.completeLine("[SRC fuzz]", item);
        }
        at += length;
        if (cache.openItems() > metadataFragmentCache::maxOpenItems ||
            cache.bytesHeld() > metadataFragmentCache::maxBytesHeld ||
            (cache.openItems() == 0 && cache.bytesHeld() != 0))
            __builtin_trap();
    }
    return 0;
}
