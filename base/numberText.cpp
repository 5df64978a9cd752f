/*
 * Turns text into integers through two accumulating loops: a signed one that skips leading white
 * space and takes a sign, and an unsigned one in which each character must be a digit of base 10
 * or 16. Both check the bound before multiplying, so a running value cannot wrap. The public
 * readers differ in what they let stand around the digits, and a failed read leaves the output as
 * it was.
 */
#include "base/numberText.h"

namespace numberText {

namespace {

// White space, a sign and digits from i on: i is left after the last digit. False
// when the number does not fit lo..hi or a long long; digits counts the digits.
bool readSignedDigits(const char* text, size_t length, size_t& i, size_t& digits, long long lo, long long hi,
                      long long& out) {
    while (i < length && isWhitespace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t firstDigit = i;
    // The magnitude in 64 unsigned bits; anything past 2^63 cannot fit a long long.
    uint64_t magnitude = 0;
    const uint64_t cap = static_cast<uint64_t>(std::numeric_limits<long long>::max()) + 1;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned d = static_cast<unsigned>(text[i] - '0');
        // The division keeps magnitude * 10 + d at or below 2^63: for d = 8 the limit is
        // 922337203685477580, for d = 9 it is one less.
        if (magnitude > (cap - d) / 10) return false;
        magnitude = magnitude * 10 + d;
    }
    digits = i - firstDigit;
    long long value;
    if (negative) {
        // 2^63 has no positive long long to negate, so the minimum is picked directly.
        value = magnitude == cap ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
    } else {
        if (magnitude == cap) return false;
        value = static_cast<long long>(magnitude);
    }
    if (value < lo || value > hi) return false;
    out = value;
    return true;
}

} // namespace

bool readDecimal(const char* text, size_t length, long long lo, long long hi, long long& out) {
    size_t i = 0, digits = 0;
    long long value = 0;
    // The digit count tells "0" from "" and "-", which also come out as value 0.
    if (!readSignedDigits(text, length, i, digits, lo, hi, value) || digits == 0) return false;
    while (i < length && isWhitespace(static_cast<unsigned char>(text[i]))) ++i;
    if (i != length) return false;
    out = value;
    return true;
}

bool readLeadingDecimal(const char* text, size_t length, long long lo, long long hi, long long& out) {
    size_t i = 0, digits = 0;
    return readSignedDigits(text, length, i, digits, lo, hi, out);
}

namespace {
int digitValue(char c, unsigned base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

bool readUnsigned(const char* text, size_t length, unsigned base, uint64_t& out) {
    if (length == 0) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        const int d = digitValue(text[i], base);
        if (d < 0) return false;
        // For base 16 and d = 15 the limit is 2^60 - 1: sixteen f digits pass, a seventeenth
        // fails.
        if (value > (std::numeric_limits<uint64_t>::max() - static_cast<unsigned>(d)) / base) return false;
        value = value * base + static_cast<unsigned>(d);
    }
    out = value;
    return true;
}
} // namespace

bool readDigits(const char* text, size_t length, uint64_t& out) { return readUnsigned(text, length, 10, out); }
bool readHexDigits(const char* text, size_t length, uint64_t& out) { return readUnsigned(text, length, 16, out); }

} // namespace numberText
