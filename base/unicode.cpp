/*
 * Text is converted through code points: decodeUtf8 and decodeUtf16 append code points to a
 * scratch utf32, and encodeUtf8 and utf32ToUtf16 turn code points back into bytes or units. The
 * public decoding overloads mainly measure their input, pick a decoder and swap the scratch result
 * into the caller's target, while the utf32 constructors call them with the new object as target.
 * The XML functions work on bytes or elements instead: outside text is repaired, filtered and then
 * escaped, with a stricter reading of UTF-8 than the decoder's. The only shared state is constant
 * tables built on first use.
 */
#include "base/unicode.h"

#include <cstring>
#include <sstream>

namespace {

const uint32_t byteOrderMark = 0xFEFF;

std::string hexText(uint32_t v) {
    std::ostringstream o;
    o << std::hex << v;
    return o.str();
}

// Both numbers are printed in hexadecimal without a prefix, so a fault at byte 16 reads as
// position 10. The position counts from zero, in bytes for UTF-8 and in 16-bit units for UTF-16.
[[noreturn]] void badCode(const char* form, uint32_t code, size_t position) {
    throw uniString::badUnicodeData(std::string("Bad ") + form + " code (" + hexText(code) + ") at position " +
                                    hexText(static_cast<uint32_t>(position)));
}

// Decodes UTF-8 into out (appending); the caller swaps the result in on success.
void decodeUtf8(const unsigned char* p, size_t n, utf32& out, bool allowIncomplete) {
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        // A byte from 0x80 to 0xBF can only continue a sequence, so it is refused as a lead. 0xC0
        // and 0xC1 pass, which lets over-long forms such as C0 80 decode, here to 0.
        if (c < 0xC0 || c == 0xFF) badCode("UTF-8", c, i);
        int follow;
        uint32_t value;
        if (c < 0xE0) {
            follow = 1;
            value = c & 0x1F;
        } else if (c < 0xF0) {
            follow = 2;
            value = c & 0x0F;
        } else if (c < 0xF8) {
            follow = 3;
            value = c & 0x07;
        } else if (c < 0xFC) {
            follow = 4;
            value = c & 0x03;
        } else if (c < 0xFE) {
            follow = 5;
            value = c & 0x01;
        } else {
            follow = 6;
            value = 0;
        }
        // Each follow byte adds six bits. E2 82 AC starts with the value 2, becomes 0x82 after the
        // second byte and 0x20AC after the third.
        for (int k = 0; k < follow; ++k) {
            if (i + 1 == n) {
                // Only a sequence cut by the end of the input is tolerated: its bytes are dropped
                // and the code points already in out stay. A wrong follow byte before the end
                // still throws.
                if (allowIncomplete) return;
                throw uniString::badUnicodeData("Bad UTF-8 data. Ending sequence is incomplete");
            }
            ++i;
            unsigned char b = p[i];
            if ((b & 0xC0) != 0x80) badCode("UTF-8", b, i);
            value = (value << 6) | (b & 0x3F);
        }
        ++i;
        if (value != byteOrderMark) out.push_back(value);
    }
}

// Stricter than the decoder, which takes over-long forms, surrogates and five- and
// six-byte sequences: this is what an XML parser accepts as UTF-8.
bool isWellFormedUtf8(const utf8& text) {
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = text[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t follow;
        uint32_t value, lowest;
        // C0 and C1 could lead only over-long forms, and F5 and above only values past 0x10FFFF,
        // so they fail without a look at the bytes that follow.
        if (c >= 0xC2 && c <= 0xDF) {
            follow = 1;
            value = c & 0x1F;
            lowest = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            follow = 2;
            value = c & 0x0F;
            lowest = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            follow = 3;
            value = c & 0x07;
            lowest = 0x10000;
        } else {
            return false;
        }
        // i is below n here, so the subtraction cannot wrap, and the test keeps text[i + k] inside
        // the text.
        if (n - i - 1 < follow) return false;
        for (size_t k = 1; k <= follow; ++k) {
            const unsigned char b = text[i + k];
            if ((b & 0xC0) != 0x80) return false;
            value = (value << 6) | (b & 0x3F);
        }
        // E0 80 80 gives 0, below the 0x800 that a three-byte form must reach, and ED A0 80 gives
        // the surrogate 0xD800. Both have correct follow bytes and are caught only here.
        if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += follow + 1;
    }
    return true;
}

uint16_t swapped(uint16_t u) { return static_cast<uint16_t>((u >> 8) | (u << 8)); }

void decodeUtf16(const uint16_t* p, size_t n, utf32& out, bool nativeOrder, bool allowIncomplete) {
    bool native = nativeOrder;
    for (size_t i = 0; i < n; ++i) {
        uint16_t stored = p[i];
        // The marks are compared in stored form, before any swap. One that stands between the
        // halves of a surrogate pair is not recognised, because the second half is read directly
        // below, and it raises an error.
        if (stored == 0xFEFF) {
            native = true;
            continue;
        }
        if (stored == 0xFFFE) {
            native = false;
            continue;
        }
        uint16_t u = native ? stored : swapped(stored);
        if (u < 0xD800 || u > 0xDFFF) {
            out.push_back(u);
            continue;
        }
        if (u >= 0xDC00) badCode("UTF-16", u, i);
        if (i + 1 == n) {
            if (allowIncomplete) return;
            throw uniString::badUnicodeData("Bad UTF-16 data. Ending sequence is incomplete");
        }
        ++i;
        uint16_t v = native ? p[i] : swapped(p[i]);
        if (v < 0xDC00 || v > 0xDFFF) badCode("UTF-16", v, i);
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
        out.push_back(0x10000 + ((static_cast<uint32_t>(u & 0x3FF)) << 10) + (v & 0x3FF));
    }
}

// A negative count means no input; cast directly, it would become a huge size.
size_t countOf(int count) { return count > 0 ? static_cast<size_t>(count) : 0; }

size_t unitLength(const uint16_t* p) {
    size_t n = 0;
    while (p[n]) ++n;
    return n;
}

// Writes the shortest form of each value, up to seven bytes, so the full 32-bit range can be
// written and decodeUtf8 can read it back, except 0xFEFF, which the decoder drops. Surrogates get
// three bytes like their neighbours.
template <typename Out>
void encodeUtf8(const utf32& points, Out& out, bool leadingBom) {
    out.clear();
    auto put = [&out](uint32_t v) {
        if (v < 0x80) {
            out.push_back(static_cast<typename Out::value_type>(v));
            return;
        }
        int length;
        unsigned lead;
        if (v < 0x800) {
            length = 2;
            lead = 0xC0;
        } else if (v < 0x10000) {
            length = 3;
            lead = 0xE0;
        } else if (v < 0x200000) {
            length = 4;
            lead = 0xF0;
        } else if (v < 0x4000000) {
            length = 5;
            lead = 0xF8;
        } else if (v < 0x80000000u) {
            length = 6;
            lead = 0xFC;
        } else {
            length = 7;
            lead = 0xFE;
        }
        unsigned char bytes[7];
        uint64_t rest = v;
        // The bytes are filled from the last to the second, six bits at a time, and what is left
        // goes into the lead. 0xE9 gives A9 and leaves 3, so the lead becomes C3.
        for (int k = length - 1; k > 0; --k) {
            bytes[k] = static_cast<unsigned char>(0x80 | (rest & 0x3F));
            rest >>= 6;
        }
        bytes[0] = static_cast<unsigned char>(lead | rest);
        for (int k = 0; k < length; ++k) out.push_back(static_cast<typename Out::value_type>(bytes[k]));
    };
    if (leadingBom) put(byteOrderMark);
    for (uint32_t v : points) put(v);
}

// There is one table for each string type, built on the first call. Initialising a local static is
// thread-safe, and afterwards the table is only read.
template <typename S>
const std::map<typename S::value_type, S>& entityTable() {
    static const std::map<typename S::value_type, S> table = [] {
        std::map<typename S::value_type, S> t;
        const std::pair<char, const char*> entities[] = {
            {'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'"', "&quot;"}};
        for (const auto& e : entities) {
            S text;
            for (const char* c = e.second; *c; ++c) text.push_back(static_cast<typename S::value_type>(*c));
            t[static_cast<typename S::value_type>(e.first)] = text;
        }
        return t;
    }();
    return table;
}

// Looks up only elements of the input and builds a new string, so the ampersand of an inserted
// entity is not escaped again. A second call on the result does escape it: "&lt;" becomes
// "&amp;lt;".
template <typename S>
S escapeWith(const S& text) {
    const auto& table = entityTable<S>();
    S result;
    result.reserve(text.size());
    for (auto c : text) {
        auto e = table.find(c);
        if (e == table.end())
            result.push_back(c);
        else
            result.append(e->second);
    }
    return result;
}

const xmlEntityMap& staticEntityMap() {
    static const xmlEntityMap map;
    return map;
}

} // namespace

// The new object is itself the target. If decoding throws, construction fails and no partly filled
// object remains.
utf32::utf32(const utf8& text, bool allowIncomplete) { uniString::utf8ToUtf32(text, *this, allowIncomplete); }
utf32::utf32(const std::string& text, bool allowIncomplete) {
    uniString::utf8BytesToUtf32(text, *this, allowIncomplete);
}
utf32::utf32(const char* text, bool allowIncomplete) { uniString::utf8BytesToUtf32(text, *this, allowIncomplete); }
utf32::utf32(const unsigned char* bytes, int count, bool allowIncomplete) {
    uniString::utf8BytesToUtf32(bytes, count, *this, allowIncomplete);
}
utf32::utf32(const char* bytes, int count, bool allowIncomplete) {
    uniString::utf8BytesToUtf32(bytes, count, *this, allowIncomplete);
}
utf32::utf32(const uint16_t* units, int count, bool nativeOrder, bool allowIncomplete) {
    uniString::utf16ToUtf32(units, count, *this, nativeOrder, allowIncomplete);
}
utf32::utf32(const uint16_t* units, bool nativeOrder, bool allowIncomplete) {
    uniString::utf16ToUtf32(units, *this, nativeOrder, allowIncomplete);
}
utf32::utf32(const utf16& units, bool nativeOrder, bool allowIncomplete) {
    uniString::utf16ToUtf32(units, *this, nativeOrder, allowIncomplete);
}

namespace uniString {

// decodeUtf8 appends, so it has to start from an empty string, and the swap comes last because
// decoding may throw. The other UTF-8 and UTF-16 overloads keep the same order.
void utf8BytesToUtf32(const unsigned char* bytes, int count, utf32& out, bool allowIncomplete) {
    utf32 result;
    decodeUtf8(bytes, countOf(count), result, allowIncomplete);
    out.swap(result);
}

void utf8BytesToUtf32(const char* bytes, int count, utf32& out, bool allowIncomplete) {
    utf8BytesToUtf32(reinterpret_cast<const unsigned char*>(bytes), count, out, allowIncomplete);
}

void utf8ToUtf32(const utf8& text, utf32& out, bool allowIncomplete) {
    utf32 result;
    decodeUtf8(text.data(), text.size(), result, allowIncomplete);
    out.swap(result);
}

void utf8BytesToUtf32(const char* zeroTerminated, utf32& out, bool allowIncomplete) {
    utf32 result;
    decodeUtf8(reinterpret_cast<const unsigned char*>(zeroTerminated), strlen(zeroTerminated), result,
               allowIncomplete);
    out.swap(result);
}

void utf8BytesToUtf32(const std::string& text, utf32& out, bool allowIncomplete) {
    utf32 result;
    decodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), result, allowIncomplete);
    out.swap(result);
}

void utf16ToUtf32(const uint16_t* units, int count, utf32& out, bool nativeOrder, bool allowIncomplete) {
    utf32 result;
    decodeUtf16(units, countOf(count), result, nativeOrder, allowIncomplete);
    out.swap(result);
}

void utf16ToUtf32(const uint16_t* zeroTerminated, utf32& out, bool nativeOrder, bool allowIncomplete) {
    utf32 result;
    decodeUtf16(zeroTerminated, unitLength(zeroTerminated), result, nativeOrder, allowIncomplete);
    out.swap(result);
}

void utf16ToUtf32(const utf16& units, utf32& out, bool nativeOrder, bool allowIncomplete) {
    utf32 result;
    decodeUtf16(units.data(), units.size(), result, nativeOrder, allowIncomplete);
    out.swap(result);
}

void latin1ToUtf32(const unsigned char* bytes, int count, utf32& out) {
    out.assign(bytes, bytes + countOf(count));
}

void latin1ToUtf32(const unsigned char* zeroTerminated, utf32& out) {
    out.clear();
    for (const unsigned char* p = zeroTerminated; *p; ++p) out.push_back(*p);
}

void latin1ToUtf32(const std::string& text, utf32& out) {
    out.clear();
    // The cast is needed because plain char may be signed: 0xE9 would otherwise widen to
    // 0xFFFFFFE9.
    for (char c : text) out.push_back(static_cast<unsigned char>(c));
}

void latin1ToUtf32(const char* zeroTerminated, utf32& out) {
    for (const char* p = zeroTerminated; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
}

utf8 utf32ToUtf8(const utf32& points, bool leadingBom) {
    utf8 result;
    encodeUtf8(points, result, leadingBom);
    return result;
}

void utf32ToUtf8(const utf32& points, utf8& out, bool leadingBom) { encodeUtf8(points, out, leadingBom); }

void utf32ToUtf8(const utf32& points, std::string& out, bool leadingBom) { encodeUtf8(points, out, leadingBom); }

void utf32ToUtf16(const utf32& points, utf16& out, bool leadingBom, bool nativeOrder) {
    out.clear();
    // Swapping happens here, after the unit is complete, so the surrogate arithmetic and the byte
    // order mark are written once for both orders.
    auto put = [&](uint32_t unit) {
        uint16_t u = static_cast<uint16_t>(unit);
        out.push_back(nativeOrder ? u : swapped(u));
    };
    if (leadingBom) put(byteOrderMark);
    for (uint32_t v : points) {
        if (v >= 0x10000) {
            // For 0x1F600, v >> 10 is 0x7D and less 0x40 is 0x3D, so the pair is D83D DE00. The
            // mask keeps the first unit a high surrogate even above 0x10FFFF, where values wrap:
            // 0x110000 gives the same pair as 0x10000.
            put(0xD800 | (((v >> 10) - 0x40) & 0x3FF));
            put(0xDC00 | (v & 0x3FF));
        } else {
            put(v);
        }
    }
}

utf16 utf32ToUtf16(const utf32& points, bool leadingBom, bool nativeOrder) {
    utf16 result;
    utf32ToUtf16(points, result, leadingBom, nativeOrder);
    return result;
}

std::string utf8ToNarrow(const utf8& text, bool keepAll) {
    std::string result;
    try {
        // The whole text is decoded before anything is pushed, so one malformed sequence sends all
        // of it to the byte copy below. With keepAll, C3 A9 normally becomes the single byte E9,
        // but in a text that does not decode both bytes are copied.
        utf32 points(text);
        for (uint32_t v : points)
            if (keepAll || v < 0x80) result.push_back(static_cast<char>(v & 0xFF));
    } catch (const badUnicodeData&) {
        result.clear();
        for (unsigned char c : text)
            if (keepAll || c < 0x80) result.push_back(static_cast<char>(c));
    }
    return result;
}

// Runs the decoder and discards its result, so over-long forms and surrogates are accepted.
// Passing here does not mean that isWellFormedUtf8 would return true.
void validateUtf8(const utf8& text, bool allowIncomplete) {
    utf32 ignored;
    decodeUtf8(text.data(), text.size(), ignored, allowIncomplete);
}

utf8 escapeXML(const utf8& text) { return utf8(escapeWith<byteString>(text)); }
utf16 escapeXML(const utf16& text) { return escapeWith(text); }
utf32 escapeXML(const utf32& text) {
    return utf32(escapeWith<std::basic_string<uint32_t>>(text));
}

utf8 withoutNonXmlCharacters(const utf8& text) {
    utf8 out;
    out.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = text[i];
        // The length of a well-formed sequence led by c, and the smallest value one
        // of that length may carry (anything smaller is an overlong form).
        size_t length = 0;
        uint32_t value = 0, least = 0;
        if (c < 0x80) {
            length = 1, value = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2, value = c & 0x1F, least = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, value = c & 0x0F, least = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, value = c & 0x07, least = 0x10000;
        }
        // A length of 0 marks a byte that cannot lead a sequence. The end of the text is tested
        // before the loop, so the loop never reads past it.
        bool whole = length > 0 && i + length <= n;
        for (size_t k = 1; whole && k < length; ++k) {
            if ((text[i + k] & 0xC0) != 0x80) whole = false;
            value = (value << 6) | (text[i + k] & 0x3F);
        }
        const bool xmlCharacter = value == 0x9 || value == 0xA || value == 0xD || (value >= 0x20 && value <= 0xD7FF) ||
                                  (value >= 0xE000 && value <= 0xFFFD) || (value >= 0x10000 && value <= 0x10FFFF);
        // Each test catches something the others miss. E0 80 A0 has correct follow bytes and
        // carries 0x20, an XML character, so only the comparison with least rejects it.
        if (whole && value >= least && xmlCharacter) {
            out.append(text, i, length);
            i += length;
        } else {
            ++i; // one byte of what cannot be carried; the next may start a character
        }
    }
    return out;
}

// The choice is made for the whole text: a single malformed byte makes every byte count as
// Latin-1, so a correct C3 A9 elsewhere in it turns into two characters.
utf8 utf8OrLatin1(const utf8& text) { return isWellFormedUtf8(text) ? text : latin1ToUtf8(text.toStdString()); }

// The Latin-1 fallback has to see the raw bytes first. The filter would delete a lone E9, which
// the fallback keeps as a character.
utf8 xmlDocumentText(const utf8& text) {
    return escapeXML(withoutNonXmlCharacters(utf8OrLatin1(text)));
}

} // namespace uniString

xmlEntityMap::xmlEntityMap() {
    (*this)['<'] = "&lt;";
    (*this)['>'] = "&gt;";
    (*this)['&'] = "&amp;";
    (*this)['\''] = "&apos;";
    (*this)['"'] = "&quot;";
}

utf8 xmlEntityEscape(const utf8& text) {
    const xmlEntityMap& map = staticEntityMap();
    utf8 result;
    result.reserve(text.size());
    for (unsigned char c : text) {
        auto e = map.find(static_cast<char>(c));
        if (e == map.end())
            result.push_back(c);
        else
            result += e->second;
    }
    return result;
}

// Works on bytes, not characters: a Latin-1 E9 becomes one reference, 233, while the UTF-8 pair C3
// A9 becomes two, 195 and 169.
std::string xmlCharRefEscape(const std::string& text) {
    const xmlEntityMap& map = staticEntityMap();
    std::string result;
    for (char ch : text) {
        unsigned char b = static_cast<unsigned char>(ch);
        // 0x7F lies in neither range and is copied as it stands.
        bool control = (b >= 0x01 && b <= 0x08) || b == 0x0B || b == 0x0C || (b >= 0x0E && b <= 0x1F);
        if (b >= 0x80 || control) {
            result += "&#" + tos(static_cast<int>(b)) + ";";
            continue;
        }
        auto e = map.find(ch);
        if (e == map.end())
            result.push_back(ch);
        else
            result += e->second;
    }
    return result;
}
