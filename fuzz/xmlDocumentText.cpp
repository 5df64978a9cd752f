// Fuzz target: the XML text helper that the statistics and next-titles documents
// put every outside text through. Whatever the bytes, the result must be UTF-8 an
// XML parser accepts, hold no character XML 1.0 forbids, no "<" or ">" and no "&"
// but at the start of one of the five entities, and make an element that expat
// reads back.
#include "base/unicode.h"
#include "base/xml.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The code point of the UTF-8 sequence at i, with its length; 0 length when the
// sequence is not in shortest form, a surrogate, beyond U+10FFFF or cut short.
uint32_t decodeAt(const utf8& s, size_t i, size_t& length) {
    const unsigned char c = s[i];
    length = 0;
    if (c < 0x80) {
        length = 1;
        return c;
    }
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : (c & 0xF0) == 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    uint32_t v = c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (s[i + k] & 0x3F);
    }
    static const uint32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < lowest[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    length = n;
    return v;
}

bool entityAt(const utf8& s, size_t i) {
    for (const char* e : {"&lt;", "&gt;", "&amp;", "&apos;", "&quot;"})
        if (s.compare(i, strlen(e), reinterpret_cast<const unsigned char*>(e)) == 0) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const utf8 out = uniString::xmlDocumentText(utf8(reinterpret_cast<const char*>(data), size));
    for (size_t i = 0; i < out.size();) {
        size_t length = 0;
        const uint32_t v = decodeAt(out, i, length);
        if (length == 0) abort(); // not UTF-8
        if (v < 0x20 && v != '\t' && v != '\n' && v != '\r') abort();
        if (v == 0xFFFE || v == 0xFFFF || v == '<' || v == '>') abort();
        if (v == '&' && !entityAt(out, i)) abort();
        i += length;
    }
    // Raises when expat refuses the element.
    parseXML("<t>" + out + "</t>");
    return 0;
}
