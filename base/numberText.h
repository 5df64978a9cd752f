// Range-checked readers of numbers that arrive as text from outside (configuration
// values, query values, protocol fields). A text that is not a number, or a number
// that does not fit, is a failure: never a saturated, wrapped or partly read value.
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "base/utf8.h"

namespace numberText {

// A whole decimal number: optional white space, an optional sign, at least one digit,
// optional white space, nothing else. True and `out` set when it lies in lo..hi.
bool readDecimal(const char* text, size_t length, long long lo, long long hi, long long& out);

// The number at the start of a text as atoi reads it (optional white space, an
// optional sign, the digits up to the first other byte; no digits read as 0), but a
// number outside lo..hi is a failure instead of a saturated or wrapped value.
bool readLeadingDecimal(const char* text, size_t length, long long lo, long long hi, long long& out);

// Decimal digits only (no sign, no white space, at least one), at most UINT64_MAX.
bool readDigits(const char* text, size_t length, uint64_t& out);
// Hexadecimal digits only (either case, at least one), at most UINT64_MAX.
bool readHexDigits(const char* text, size_t length, uint64_t& out);

inline bool readDecimal(const std::string& t, long long lo, long long hi, long long& out) {
    return readDecimal(t.data(), t.size(), lo, hi, out);
}
inline bool readDecimal(const utf8& t, long long lo, long long hi, long long& out) {
    return readDecimal(t.hideAsString(), t.size(), lo, hi, out);
}
inline bool readLeadingDecimal(const utf8& t, long long lo, long long hi, long long& out) {
    return readLeadingDecimal(t.hideAsString(), t.size(), lo, hi, out);
}
inline bool readDigits(const std::string& t, uint64_t& out) { return readDigits(t.data(), t.size(), out); }
inline bool readDigits(const utf8& t, uint64_t& out) { return readDigits(t.hideAsString(), t.size(), out); }
inline bool readHexDigits(const std::string& t, uint64_t& out) { return readHexDigits(t.data(), t.size(), out); }
inline bool readHexDigits(const utf8& t, uint64_t& out) { return readHexDigits(t.hideAsString(), t.size(), out); }

// readDecimal over the whole range of an integer type of at most 32 bits, or of a
// signed 64-bit one. `out` is left alone on failure.
template <typename T, typename Text>
bool readInteger(const Text& text, T& out) {
    static_assert(std::numeric_limits<T>::is_integer, "integer types only");
    static_assert(sizeof(T) < sizeof(long long) || std::numeric_limits<T>::is_signed,
                  "unsigned 64-bit values: use readDigits");
    long long v = 0;
    if (!readDecimal(text, static_cast<long long>(std::numeric_limits<T>::min()),
                     static_cast<long long>(std::numeric_limits<T>::max()), v))
        return false;
    out = static_cast<T>(v);
    return true;
}

} // namespace numberText
