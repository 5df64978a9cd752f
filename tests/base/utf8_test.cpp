/*
 * Checks the helpers for utf8 text: trimming, splitting, comparing, number conversion, Base64,
 * Latin-1 conversion and map lookups. The helpers work on bytes and not on characters, so many
 * rows use zero bytes or bytes from 80 up. Case changes and trimming are expected to touch ASCII
 * alone, which keeps multi-byte sequences whole.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

utf8 bytes(std::initializer_list<unsigned char> b) { return utf8(byteString(b)); }

TEST(Utf8Text, StripWhitespaceKeepsInnerAndHighBytes) {
    // A0 is a no-break space in Latin-1, but in UTF-8 it can be the tail of a longer character, so
    // trimming must leave it.
    struct Case {
        utf8 in, out;
    } cases[] = {
        {"", ""},
        {" \t\r\n ", ""},
        {"x", "x"},
        {"  a b  ", "a b"},
        {bytes({0xA0, 'a', 0xA0}), bytes({0xA0, 'a', 0xA0})},
        {bytes({' ', 0xC3, 0xA9, ' '}), bytes({0xC3, 0xA9})},
    };
    for (const auto& c : cases) EXPECT_EQ(stripWhitespace(c.in), c.out);
    // Vertical tab and form feed count as whitespace too.
    EXPECT_EQ(stripWhitespace(std::string("\v\fz\f")), "z");
}

TEST(Utf8Text, TokenizeDropsEmptyPieces) {
    // Leading, doubled and trailing separators yield no piece, so positions in the result do not
    // match field numbers in the input.
    EXPECT_EQ(tokenize(utf8(",a,,b,"), ','), (std::vector<utf8>{"a", "b"}));
    EXPECT_TRUE(tokenize(utf8(""), ',').empty());
    EXPECT_TRUE(tokenize(utf8("///"), '/').empty());
    EXPECT_EQ(tokenize(std::string("abc"), '/'), (std::vector<std::string>{"abc"}));
}

TEST(Utf8Text, LowerCaseOnlyTouchesAscii) {
    EXPECT_EQ(toLower(utf8("MiXeD-09Z")), "mixed-09z");
    EXPECT_EQ(toLower(bytes({0xC3, 0x89})), bytes({0xC3, 0x89}));
    EXPECT_TRUE(equalsIgnoreCase("ICY", "icy"));
    // These are the capital and the small form of the same accented letter, which count as
    // different.
    EXPECT_FALSE(equalsIgnoreCase(bytes({0xC3, 0x89}), bytes({0xC3, 0xA9})));
}

TEST(Utf8Text, WithoutLineBreaksDropsEveryCrAndLfOnly) {
    EXPECT_EQ(utf8("Test Station"), withoutLineBreaks(utf8("Test\r\n Station")));
    EXPECT_EQ(utf8("a\tb\xC3\xA9"), withoutLineBreaks(utf8("\ra\tb\n\xC3\xA9\r")));
    EXPECT_EQ(utf8(), withoutLineBreaks(utf8("\r\n\n")));
}

TEST(Utf8Text, StartsWithComparesTheWholeHead) {
    EXPECT_TRUE(startsWith(utf8("GET / HTTP/1.0"), "GET"));
    EXPECT_TRUE(startsWith(utf8("abc"), ""));
    EXPECT_FALSE(startsWith(utf8("GE"), "GET"));
    EXPECT_FALSE(startsWith(utf8("get /"), "GET"));
}

TEST(Utf8Text, TextToBoolLooksAtFirstByte) {
    // An empty text or a first byte of 0, n or f in either case means false. Nothing is skipped
    // first, so a space before the 0 makes the text true, and so does the minus sign of -1.
    for (const char* f : {"", "0", "no", "No", "false", "F", "n"}) EXPECT_FALSE(textToBool(f)) << f;
    for (const char* t : {"yes", "1", "true", "x", "-1", " 0"}) EXPECT_TRUE(textToBool(t)) << t;
}

TEST(Utf8Text, ParseIntIsAtoiAndSaturates) {
    // Values out of range stop at the nearest limit instead of wrapping: 4294967297 is 2^32 + 1
    // and would become 1 if cut to 32 bits. The lowest int is written as a subtraction because
    // 2147483648 does not fit an int.
    struct Case {
        const char* in;
        int out;
    } cases[] = {
        {"  42abc", 42},     {"-7", -7},           {"abc", 0},          {"", 0},
        {"+5", 5},           {"2147483647", 2147483647}, {"2147483648", 2147483647},
        {"4294967297", 2147483647}, {"-2147483648", -2147483647 - 1}, {"-99999999999", -2147483647 - 1},
    };
    for (const auto& c : cases) EXPECT_EQ(parseInt(c.in), c.out) << c.in;
    // The zero byte ends the number, so the 3 behind it is not read.
    EXPECT_EQ(parseInt(bytes({'1', '2', 0, '3'})), 12);
}

TEST(Utf8Text, NumbersToText) {
    EXPECT_EQ(tos(-1), "-1");
    EXPECT_EQ(tos(static_cast<unsigned int>(-1)), "4294967295");
    EXPECT_EQ(tos(static_cast<unsigned long long>(1) << 40), "1099511627776");
    EXPECT_EQ(tosHex(0x3902), "3902");
    EXPECT_EQ(tosHex(10), "a");
    EXPECT_EQ(tosHex(0), "0");
    EXPECT_EQ(tos(true), "1");
    EXPECT_EQ(tos(0.5), "0.5");
    // Floating-point text has six significant digits, so one million switches to exponent form and
    // 795525197 loses its last digits.
    EXPECT_EQ(tos(1000000.0), "1e+06");
    EXPECT_EQ(tos(1.0 / 3), "0.333333");
    EXPECT_EQ(tos(795525197.0), "7.95525e+08");
    EXPECT_EQ(tos(static_cast<const void*>(nullptr)), "0");
    // An unsigned char is written as the character, not as the number 65.
    EXPECT_EQ(tos(static_cast<unsigned char>('A')), "A");
    enum class kind { a = 17 };
    EXPECT_EQ(tos(kind::a), "17");
}

TEST(Utf8Text, EqualityWithZeroTerminatedText) {
    EXPECT_TRUE(utf8("abc") == "abc");
    EXPECT_FALSE(utf8("abc") == "ab");
    EXPECT_FALSE(utf8("abc") == "abcd");
    // The comparison covers the full length, so a zero byte inside the text does not end it early.
    EXPECT_FALSE(bytes({'a', 'b', 0, 'c'}) == "ab");
}

TEST(Utf8Text, MixedConcatenationYieldsUtf8) {
    utf8 u = std::string("a") + utf8("b");
    u = "x" + u + "y" + std::string("z");
    EXPECT_EQ(u, "xabyz");
    u += "1";
    u += std::string("2");
    EXPECT_EQ(u.toStdString(), "xabyz12");
}

TEST(Utf8Text, ByteOrderIsUnsigned) {
    // As a signed char, 0x80 would be negative and sort before z.
    EXPECT_LT(utf8("z"), bytes({0x80}));
}

TEST(Utf8Text, Base64) {
    // Three bytes make four characters; one byte left over gives two characters and two padding
    // signs, two bytes give three and one. For the letter a, 0x61, the bits 011000 and 010000 are
    // 24 and 16, which stand for Y and Q.
    struct Case {
        utf8 in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"abc", "YWJj"},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {bytes({0xFF}), "/w=="},
        {bytes({0x00, 0x80}), "AIA="},
        {"admin:secret", "YWUkaM59x0YpbvG0"},
    };
    for (const auto& c : cases) EXPECT_EQ(base64Encode(c.in), c.out);
    char buf[64];
    // The result counts the characters without the closing zero: 6 / 3 * 4 = 8, so the buffer
    // needs nine bytes.
    EXPECT_EQ(base64EncodeToBuffer("secret", buf), 8u);
    EXPECT_STREQ(buf, "c2VjcmV0");
    // A long input keeps the accumulator bounded (UBSan checks the shifts).
    utf8 longInput(100000, 0xFF);
    utf8 encoded = base64Encode(longInput);
    // 100000 bytes are 33333 full groups and one byte more, so 33334 * 4 = 133336.
    EXPECT_EQ(encoded.size(), 133336u);
    EXPECT_EQ(encoded.substr(0, 4), "////");
}

TEST(Utf8Text, Latin1ToUtf8) {
    EXPECT_EQ(latin1ToUtf8("\xE9"), bytes({0xC3, 0xA9}));
    EXPECT_EQ(latin1ToUtf8("\x80"), bytes({0xC2, 0x80}));
    EXPECT_EQ(latin1ToUtf8("plain"), "plain");
}

TEST(Utf8Text, MapLookups) {
    // The default applies when the key is absent. A key with an empty value counts as present, so
    // it gives an empty text, or 0 when read as a number.
    utf8Map m{{"empty", ""}, {"n", "12x"}, {"b", "no"}};
    EXPECT_EQ(mapGet(m, "missing", "d"), "d");
    EXPECT_EQ(mapGet(m, "empty", "d"), "");
    EXPECT_EQ(mapGetInt(m, "n", 5), 12);
    EXPECT_EQ(mapGetInt(m, "empty", 5), 0);
    EXPECT_EQ(mapGetInt(m, "missing", 5), 5);
    EXPECT_FALSE(mapGetBool(m, "b", true));
    EXPECT_TRUE(mapGetBool(m, "missing", true));
}

TEST(Utf8Text, ThrowRuntimeErrorCarriesText) {
    try {
        throwRuntimeError(utf8("[SRC 1.2.3.4:5] boom"));
        // Reached only when nothing was thrown.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[SRC 1.2.3.4:5] boom");
    }
}

} // namespace
