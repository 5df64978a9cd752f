/*
 * Pins down how text becomes numbers and how integers are laid out in bytes. The number tests are
 * mostly tables of inputs run through one reader each, with the expected verdict and value beside
 * the text. A preset output value runs through them: refused input must return false and leave the
 * caller's variable as it was. The byte order tests write a value, look at single bytes, then read
 * it back.
 */
#include "base/numberText.h"
#include "base/byteOrder.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// One row: text, the inclusive limits lo and hi, and the expected outcome. The value counts only
// where ok is true.
struct decimalCase {
    const char* text;
    long long lo, hi;
    bool ok;
    long long value;
};

TEST(numberText, readDecimalAcceptsOnlyWholeNumbersInRange) {
    const long long i32min = INT32_MIN, i32max = INT32_MAX;
    // Blanks around the number are accepted, blanks inside it are not. The limits themselves are
    // valid: 65535 passes for 0 to 65535 and 65536 fails. 184467440737095516160 is ten times 2^64,
    // which would wrap to exactly 0 in unchecked 64-bit arithmetic and look valid.
    const decimalCase cases[] = {
        {"0", i32min, i32max, true, 0},
        {"  42 \t", i32min, i32max, true, 42},
        {"+7", i32min, i32max, true, 7},
        {"-2147483648", i32min, i32max, true, INT32_MIN},
        {"2147483647", i32min, i32max, true, INT32_MAX},
        {"2147483648", i32min, i32max, false, 0},
        {"-2147483649", i32min, i32max, false, 0},
        {"99999999999", i32min, i32max, false, 0},
        {"9223372036854775807", LLONG_MIN, LLONG_MAX, true, LLONG_MAX},
        {"9223372036854775808", LLONG_MIN, LLONG_MAX, false, 0},
        {"-9223372036854775808", LLONG_MIN, LLONG_MAX, true, LLONG_MIN},
        {"184467440737095516160", LLONG_MIN, LLONG_MAX, false, 0},
        {"", i32min, i32max, false, 0},
        {"   ", i32min, i32max, false, 0},
        {"-", i32min, i32max, false, 0},
        {"abc", i32min, i32max, false, 0},
        {"12abc", i32min, i32max, false, 0},
        {"1 2", i32min, i32max, false, 0},
        {"0x10", i32min, i32max, false, 0},
        {"--1", i32min, i32max, false, 0},
        {"-1", 0, 65535, false, 0},
        {"65535", 0, 65535, true, 65535},
        {"65536", 0, 65535, false, 0},
    };
    for (const auto& c : cases) {
        // A value found in no row, so any write to v on refused input is noticed.
        long long v = -12345;
        EXPECT_EQ(numberText::readDecimal(std::string(c.text), c.lo, c.hi, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : -12345) << c.text;
    }
}

TEST(numberText, readLeadingDecimalReadsAsAtoiButRefusesWhatDoesNotFit) {
    const long long i32min = INT32_MIN, i32max = INT32_MAX;
    // Reading stops at the first character that is not part of the number, so "12abc" gives 12.
    // Text without digits counts as 0, as with atoi, and then still has to pass the limits: "x" is
    // accepted in the int range, while "0" is refused when the lower limit is 1.
    const decimalCase cases[] = {
        {"2/", i32min, i32max, true, 2},
        {"  -7;x", i32min, i32max, true, -7},
        {"x", i32min, i32max, true, 0},
        {"", i32min, i32max, true, 0},
        {"-2147483648/", i32min, i32max, true, INT32_MIN},
        {"2147483648/", i32min, i32max, false, 0},
        {"99999999999999999999999", i32min, i32max, false, 0},
        {"0", 1, i32max, false, 0},
        {"-3", 1, i32max, false, 0},
        {"12abc", 1, i32max, true, 12},
    };
    for (const auto& c : cases) {
        long long v = -12345;
        EXPECT_EQ(numberText::readLeadingDecimal(utf8(c.text), c.lo, c.hi, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : -12345) << c.text;
    }
}

TEST(numberText, readDecimalStopsAtTheGivenLengthNotAtAZero) {
    long long v = 0;
    // Only the first two characters count, giving 12; the whole 12345 would exceed the limit of
    // 100.
    EXPECT_TRUE(numberText::readDecimal("12345", 2, 0, 100, v));
    EXPECT_EQ(v, 12);
    // The literal is split because "\02" would be read as a single octal escape. The explicit
    // length 3 keeps the zero byte and the 2 behind it, and the zero must then be refused as a
    // non-digit.
    const std::string withZero("1\0" "2", 3);
    EXPECT_FALSE(numberText::readDecimal(withZero, 0, 100, v));
}

TEST(numberText, readIntegerTakesTheRangeOfItsType) {
    int i = 5;
    // 4294967295 is 2^32 - 1: too large for int, but the largest value of a 32-bit unsigned, so
    // the same text passes below.
    EXPECT_FALSE(numberText::readInteger(std::string("4294967295"), i));
    EXPECT_EQ(i, 5);
    unsigned u = 0;
    EXPECT_TRUE(numberText::readInteger(utf8("4294967295"), u));
    EXPECT_EQ(u, 4294967295u);
    // Must be refused rather than wrapped to 4294967295, as strtoul would do.
    EXPECT_FALSE(numberText::readInteger(utf8("-1"), u));
    uint16_t p = 0;
    // A plain cast to 16 bits would give 70000 - 65536 = 4464.
    EXPECT_FALSE(numberText::readInteger(std::string("70000"), p));
    long long ll = 0;
    EXPECT_TRUE(numberText::readInteger(std::string("-5000000000"), ll));
    EXPECT_EQ(ll, -5000000000LL);
}

TEST(numberText, digitsAndHexDigitsOnly) {
    // These readers take digits alone, with no sign and no blanks. The largest 64-bit value passes
    // in both bases, 16 hex F's in the second, while one more, 2^64, is refused.
    struct row {
        const char* text;
        bool hex;
        bool ok;
        uint64_t value;
    } rows[] = {
        {"0", false, true, 0},
        {"18446744073709551615", false, true, UINT64_MAX},
        {"18446744073709551616", false, false, 0},
        {"-2", false, false, 0},
        {"+2", false, false, 0},
        {" 2", false, false, 0},
        {"2 ", false, false, 0},
        {"", false, false, 0},
        {"1a", true, true, 26},
        {"FFffFFffFFffFFff", true, true, UINT64_MAX},
        {"10000000000000000", true, false, 0},
        {"zz", true, false, 0},
        {"-2", true, false, 0},
        {"", true, false, 0},
    };
    for (const auto& r : rows) {
        uint64_t v = 77;
        const bool ok = r.hex ? numberText::readHexDigits(std::string(r.text), v)
                              : numberText::readDigits(std::string(r.text), v);
        EXPECT_EQ(ok, r.ok) << r.text;
        EXPECT_EQ(v, r.ok ? r.value : 77) << r.text;
    }
}

TEST(byteOrder, bigEndianRoundTrips) {
    unsigned char b[4] = {};
    byteOrder::writeBE16(b, 0xA1B2);
    EXPECT_EQ(b[0], 0xA1);
    EXPECT_EQ(b[1], 0xB2);
    EXPECT_EQ(byteOrder::readBE16(b), 0xA1B2);
    // Only the low 24 bits are stored: the 0x01 is dropped and the bytes are 02 03 04.
    byteOrder::writeBE24(b, 0x01020304);
    EXPECT_EQ(b[0], 0x02);
    EXPECT_EQ(byteOrder::readBE24(b), 0x020304u);
    byteOrder::writeBE32(b, 0xDEADBEEF);
    EXPECT_EQ(b[0], 0xDE);
    EXPECT_EQ(b[3], 0xEF);
    EXPECT_EQ(byteOrder::readBE32(b), 0xDEADBEEFu);
}

TEST(byteOrder, littleEndianPutsTheLowByteFirst) {
    unsigned char b[4] = {};
    byteOrder::writeLE32(b, 0x01020304);
    EXPECT_EQ(b[0], 0x04);
    EXPECT_EQ(b[3], 0x01);
    EXPECT_EQ(byteOrder::readLE32(b), 0x01020304u);
    // Reading the same bytes, 04 03 02 01, in the other order reverses the value, which shows that
    // the two families really differ.
    EXPECT_EQ(byteOrder::readBE32(b), 0x04030201u);
}

} // namespace
