/*
 * Converts between char strings and unsigned-byte text and supplies the small operations on top:
 * number formatting and parsing, trimming, lower-casing, splitting, map lookups, Base64 and
 * Latin-1. Most overloads are thin entries to one shared piece, such as the stream template, the
 * splitter, or a Base64 bit loop that hands its characters to a sink. The map getters read values
 * through textToBool and parseInt and so take over their rules. Trimming and lower-casing touch
 * ASCII bytes alone, so multi-byte UTF-8 characters pass through whole.
 */
#include "base/utf8.h"

#include <climits>
#include <cstring>
#include <sstream>
#include <stdexcept>

utf8::utf8(const char* text)
    : byteString(reinterpret_cast<const unsigned char*>(text), strlen(text)) {}

utf8::utf8(const std::string& text)
    : byteString(reinterpret_cast<const unsigned char*>(text.data()), text.size()) {}

utf8::utf8(const char* data, size_t length)
    : byteString(reinterpret_cast<const unsigned char*>(data), length) {}

std::string utf8::toStdString() const {
    return std::string(reinterpret_cast<const char*>(data()), size());
}

utf8& utf8::operator+=(const char* text) {
    append(reinterpret_cast<const unsigned char*>(text), strlen(text));
    return *this;
}

utf8& utf8::operator+=(const std::string& text) {
    append(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return *this;
}

// The lengths are compared first, so memcmp reads past neither text. A utf8 with a zero byte
// inside equals no C text.
bool utf8::operator==(const char* text) const {
    size_t n = strlen(text);
    return n == size() && memcmp(data(), text, n) == 0;
}

utf8 operator+(const utf8& a, const char* b) {
    utf8 r(a);
    r += b;
    return r;
}

utf8 operator+(const utf8& a, const std::string& b) {
    utf8 r(a);
    r += b;
    return r;
}

utf8 operator+(const std::string& a, const utf8& b) {
    utf8 r(a);
    r.append(b);
    return r;
}

utf8 operator+(const char* a, const utf8& b) {
    utf8 r(a);
    r.append(b);
    return r;
}

utf8 operator+(const utf8& a, const utf8& b) {
    utf8 r(a);
    r.append(b);
    return r;
}

// Appends the byte itself, not its digits: 65 adds "A".
utf8 operator+(const utf8& a, unsigned char b) {
    utf8 r(a);
    r.push_back(b);
    return r;
}

namespace {
// The stream's defaults apply, so a double gets six significant digits: 1234567.0 becomes
// "1.23457e+06".
template <typename T>
std::string formatted(const T& v) {
    std::ostringstream o;
    o << v;
    return o.str();
}
} // namespace

std::string tos(int v) { return formatted(v); }
std::string tos(unsigned int v) { return formatted(v); }
std::string tos(long v) { return formatted(v); }
std::string tos(unsigned long v) { return formatted(v); }
std::string tos(long long v) { return formatted(v); }
std::string tos(unsigned long long v) { return formatted(v); }
std::string tos(unsigned short v) { return formatted(v); }
std::string tos(bool v) { return v ? "1" : "0"; }
std::string tos(double v) { return formatted(v); }
// Null gets a fixed "0", because a stream's form for pointers is left to the implementation. A
// const char* argument lands here too and gives its address, not its characters.
std::string tos(const void* v) { return v ? formatted(v) : std::string("0"); }
std::string tos(unsigned char v) { return std::string(1, static_cast<char>(v)); }

std::string tosHex(unsigned short v) {
    std::ostringstream o;
    o << std::hex << v;
    return o.str();
}

const std::string& eol() {
    static const std::string lineEnd("\n");
    return lineEnd;
}

void throwRuntimeError(const std::string& text) { throw std::runtime_error(text); }
void throwRuntimeError(const utf8& text) { throw std::runtime_error(text.toStdString()); }
void throwRuntimeError(const char* text) { throw std::runtime_error(text); }

// The range check turns down negative values, as a signed char can give, and the bytes of
// multi-byte UTF-8 characters.
bool isWhitespace(int byte) {
    if (byte < 0 || byte >= 0x80) return false;
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

namespace {
bool whitePred(unsigned char c) { return isWhitespace(c); }

// Independent of the locale; bytes from 0x80 up stay as they are, so "É" and "é" also differ for
// equalsIgnoreCase.
unsigned char lowerByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
} // namespace

utf8 stripWhitespace(const utf8& s) { return utf8(stripIf<byteString>(s, whitePred, true, true)); }
byteString stripWhitespace(const byteString& s) { return stripIf(s, whitePred, true, true); }
std::string stripWhitespace(const std::string& s) { return stripIf(s, whitePred, true, true); }
utf8 stripWhitespace(const char* s) { return stripWhitespace(utf8(s)); }

utf8 toLower(const utf8& s) {
    utf8 r(s);
    for (auto& c : r) c = lowerByte(c);
    return r;
}

std::string toLower(const std::string& s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(lowerByte(static_cast<unsigned char>(c)));
    return r;
}

utf8 toLower(const char* s) { return toLower(utf8(s)); }

utf8 withoutLineBreaks(const utf8& s) {
    utf8 out;
    out.reserve(s.size());
    for (unsigned char c : s)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

bool equalsIgnoreCase(const utf8& a, const utf8& b) { return toLower(a) == toLower(b); }

bool startsWith(const utf8& text, const char* head) {
    const size_t n = strlen(head);
    return text.size() >= n && text.compare(0, n, utf8(head)) == 0;
}

// Reading stops at the first byte that is no digit: "12px" gives 12, and a text without a leading
// number gives 0.
int parseInt(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p && isWhitespace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    long long value = 0;
    // The negative limit is 2147483648, one above INT_MAX, so that INT_MIN itself can be reached.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Once value reaches limit, no further digit is added, so the product stays inside 64
        // bits. "99999999999" grows from 999999999 to 9999999999, is cut to 2147483647 and stays
        // there for the last digit.
        if (value < limit) value = value * 10 + (*p - '0');
        if (value > limit) value = limit;
    }
    return static_cast<int>(negative ? -value : value);
}

int parseInt(const utf8& text) { return parseInt(text.hideAsString()); }
int parseInt(const std::string& text) { return parseInt(text.c_str()); }

// The first byte alone decides: "no" and "0.5" are false, while "yes" and a text that starts with
// a blank are true.
bool textToBool(const utf8& text) {
    if (text.empty()) return false;
    switch (text[0]) {
    case 'F':
    case 'N':
    case 'f':
    case 'n':
    case '0':
        return false;
    default:
        return true;
    }
}

namespace {
// Empty pieces are dropped: "/a//b/" split at "/" gives "a" and "b", and an empty text gives an
// empty list.
template <typename S>
std::vector<S> tokenizeAny(const S& s, char separator) {
    std::vector<S> result;
    S piece;
    for (auto c : s) {
        if (static_cast<char>(c) == separator) {
            if (!piece.empty()) result.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty()) result.push_back(piece);
    return result;
}
} // namespace

std::vector<utf8> tokenize(const utf8& s, char separator) { return tokenizeAny(s, separator); }
std::vector<std::string> tokenize(const std::string& s, char separator) { return tokenizeAny(s, separator); }
std::vector<utf8> tokenize(const char* s, char separator) { return tokenizeAny(utf8(s), separator); }

// The default stands in for a missing key; a key stored with an empty value gives that empty
// value.
utf8 mapGet(const utf8Map& m, const utf8& key, const utf8& defaultValue) {
    auto i = m.find(key);
    return i == m.end() ? defaultValue : i->second;
}

bool mapGetBool(const utf8Map& m, const utf8& key, bool defaultValue) {
    auto i = m.find(key);
    return i == m.end() ? defaultValue : textToBool(i->second);
}

// A stored text that is no number gives 0, not defaultValue.
int mapGetInt(const utf8Map& m, const utf8& key, int defaultValue) {
    auto i = m.find(key);
    return i == m.end() ? defaultValue : parseInt(i->second);
}

namespace {
const char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six bits at a time from an accumulator that never holds more than 13 bits, so it
// cannot overflow whatever the input length.
template <typename Out>
void base64Run(const unsigned char* p, size_t n, Out out) {
    unsigned int acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        // At most 4 unread bits are left from the byte before, so 12 are in use here; the mask
        // drops older bits that are already written.
        acc = ((acc << 8) | p[i]) & 0x3FFF;
        bits += 8;
        while (bits > 5) {
            bits -= 6;
            out(base64Alphabet[(acc >> bits) & 0x3F]);
        }
    }
    // Two trailing bytes leave 4 bits and one leaves 2, moved to the top of a six-bit group. "M"
    // is 0x4D: its first six bits give "T", the last two are 01, and 1 * 16 selects "Q", hence
    // "TQ==".
    if (bits == 4) {
        out(base64Alphabet[(acc & 0x0F) * 4]);
        out('=');
    } else if (bits == 2) {
        out(base64Alphabet[(acc & 0x03) * 16]);
        out('=');
        out('=');
    }
}
} // namespace

utf8 base64Encode(const utf8& data) {
    utf8 r;
    r.reserve((data.size() + 2) / 3 * 4);
    base64Run(data.data(), data.size(), [&r](char c) { r.push_back(static_cast<unsigned char>(c)); });
    return r;
}

size_t base64EncodeToBuffer(const char* text, char* out) {
    size_t n = 0;
    base64Run(reinterpret_cast<const unsigned char*>(text), strlen(text), [&](char c) { out[n++] = c; });
    out[n] = 0;
    return n;
}

utf8 latin1ToUtf8(const std::string& s) {
    utf8 r;
    r.reserve(s.size());
    for (char ch : s) {
        unsigned char b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            r.push_back(b);
        } else {
            // A Latin-1 byte equals its code point, so two UTF-8 bytes are enough: 0xE9 becomes
            // 0xC3 0xA9, and 0xA9 becomes 0xC2 0xA9.
            r.push_back(b < 0xC0 ? 0xC2 : 0xC3);
            r.push_back(static_cast<unsigned char>(0x80 | (b & 0x3F)));
        }
    }
    return r;
}
