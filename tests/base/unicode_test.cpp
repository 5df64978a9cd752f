/*
 * Checks the conversions between UTF-8, UTF-16, UTF-32 and Latin-1, and the escaping and filtering
 * that fit text for XML. Most tests run a table of inputs and exact outputs through one function,
 * with the text built from raw bytes, units or code points by small helpers. Two levels of
 * strictness appear: the decoder follows the bit pattern and throws badUnicodeData on a misplaced
 * byte, while withoutNonXmlCharacters and utf8OrLatin1 also refuse overlong forms, surrogates and
 * values above U+10FFFF.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Takes byte values, so the text can hold zero bytes, which a zero-terminated literal would end
// at, and malformed sequences.
utf8 bytes(std::initializer_list<unsigned char> b) { return utf8(byteString(b)); }
utf32 points(std::initializer_list<uint32_t> p) {
    utf32 r;
    r.append(p.begin(), p.end()); // not the list constructor: it copies from null when empty
    return r;
}
utf16 units(std::initializer_list<uint16_t> u) { return utf16(u); }
// Swaps the two bytes, so 0xD83C becomes 0x3CD8. The shift is done in int, and the cast drops what
// moved above 16 bits.
uint16_t swap16(uint16_t u) { return static_cast<uint16_t>((u >> 8) | (u << 8)); }

// Turns the outcome into text, so that a table can compare the exact message and a missing
// exception shows up as a mismatch.
std::string decodeError(const utf8& in, bool allowIncomplete = false) {
    try {
        utf32 out(in, allowIncomplete);
        return "no error";
    } catch (const uniString::badUnicodeData& e) {
        return e.what();
    }
}

TEST(Unicode, Utf8Decoding) {
    // The byte order mark EF BB BF is dropped at the start and also in the middle of the text. The
    // other rows follow the payload bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, and ED A0 80
    // gives (0x0D << 12) | (0x20 << 6) = 0xD800.
    struct Case {
        utf8 in;
        utf32 out;
    } cases[] = {
        {bytes({0xEF, 0xBB, 0xBF, 0x41}), points({0x41})},
        {bytes({0x41, 0xEF, 0xBB, 0xBF, 0x42}), points({0x41, 0x42})},
        {bytes({0xC3, 0xA9}), points({0xE9})},
        {bytes({0xF0, 0x9F, 0x8E, 0xB5}), points({0x1F3B5})},
        // Only the bit pattern counts: overlong forms, surrogates and values above
        // U+10FFFF come through as computed.
        {bytes({0xC0, 0x80}), points({0})},
        {bytes({0xED, 0xA0, 0x80}), points({0xD800})},
        {bytes({0xF4, 0x90, 0x80, 0x80}), points({0x110000})},
        {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), points({0x200000})},
        {"", points({})},
    };
    for (const auto& c : cases) EXPECT_EQ(utf32(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(Unicode, Utf8ErrorsNamePositionInHex) {
    // Sixteen letters put the bad byte at index 16, which the message prints as hex 10.
    utf8 sixteenThenFF(16, 'a');
    sixteenThenFF.push_back(0xFF);
    // A byte that does not fit is reported with its own value and position, not those of the lead
    // byte: in C3 41 the message names 41 at 1. A sequence cut off by the end of the text has a
    // separate message without a position.
    struct Case {
        utf8 in;
        const char* error;
    } cases[] = {
        {bytes({0x41, 0x80}), "Bad UTF-8 code (80) at position 1"},
        {sixteenThenFF, "Bad UTF-8 code (ff) at position 10"},
        {bytes({0xC3, 0x41}), "Bad UTF-8 code (41) at position 1"},
        {bytes({0x41, 0xE2, 0x82}), "Bad UTF-8 data. Ending sequence is incomplete"},
        {bytes({0xE2, 0x41}), "Bad UTF-8 code (41) at position 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeError(c.in), c.error) << ::testing::PrintToString(c.in);
    // With the flag set, the unfinished tail E2 82 is dropped and the text before it is kept.
    EXPECT_EQ(utf32(bytes({0x41, 0xE2, 0x82}), true), points({0x41}));

    utf8 at26(26, 'x');
    at26.push_back(0x80);
    EXPECT_EQ(decodeError(at26), "Bad UTF-8 code (80) at position 1a");
}

TEST(Unicode, FailedDecodeLeavesTargetUnchanged) {
    utf32 target = points({1, 2, 3});
    // A caller can go on using the old contents after an exception, so a decoder must not write to
    // the target before the whole input has passed.
    EXPECT_THROW(uniString::utf8ToUtf32(bytes({0x80}), target), uniString::badUnicodeData);
    EXPECT_EQ(target, points({1, 2, 3}));
    EXPECT_THROW(uniString::utf16ToUtf32(units({0xDC00}), target, true), uniString::badUnicodeData);
    EXPECT_EQ(target, points({1, 2, 3}));
    // A successful decode replaces the old three values instead of adding to them.
    uniString::utf8BytesToUtf32("ok", target);
    EXPECT_EQ(target, points({'o', 'k'}));
}

TEST(Unicode, Utf16Decoding) {
    // The flag is just a default, since a byte order mark at the start overrides it; the first two
    // rows pass the opposite order to show this. A surrogate pair is joined as 0x10000 + ((0xD83C
    // - 0xD800) << 10) + (0xDFB5 - 0xDC00) = 0x1F3B5.
    struct Case {
        utf16 in;
        bool nativeOrder;
        utf32 out;
    } cases[] = {
        {units({0xFEFF, 0x0041}), false, points({0x41})},  // the mark selects native order
        {units({0xFFFE, 0x4100}), true, points({0x41})},   // the mark selects swapped order
        {units({0x4100, 0x4200}), false, points({0x41, 0x42})},
        {units({0xD83C, 0xDFB5}), true, points({0x1F3B5})},
        {units({0xD800, 0xDC00}), true, points({0x10000})},
        {units({0xDBFF, 0xDFFF}), true, points({0x10FFFF})},
        {units({0x3CD8, 0xB5DF}), false, points({0x1F3B5})},
    };
    for (const auto& c : cases) EXPECT_EQ(utf32(c.in, c.nativeOrder), c.out);

    auto error = [](const utf16& in) {
        try {
            utf32 out(in, true);
            return std::string("no error");
        } catch (const uniString::badUnicodeData& e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(error(units({0x0041, 0xD800})), "Bad UTF-16 data. Ending sequence is incomplete");
    // A low surrogate with no high one before it is reported at its own place. When a high one is
    // followed by something else, the follower is named, as the next line shows.
    EXPECT_EQ(error(units({0xDC00})), "Bad UTF-16 code (dc00) at position 0");
    EXPECT_EQ(error(units({0xD800, 0x0041})), "Bad UTF-16 code (41) at position 1");
    EXPECT_EQ(utf32(units({0x0041, 0xD800}), true, true), points({0x41}));

    const uint16_t zeroTerminated[] = {0x48, 0x69, 0, 0x21};
    // The array form stops at the first zero, so the 0x21 behind it is not read.
    EXPECT_EQ(utf32(zeroTerminated, true), points({'H', 'i'}));
}

TEST(Unicode, Utf8Encoding) {
    // The first rows sit at the edges where one more byte is needed: 0x7F takes one and 0x80 two,
    // 0x7FF two and 0x800 three. Above U+10FFFF the encoder goes on with forms of five to seven
    // bytes. In the seven-byte form the lead FE carries no value bits, and the next byte holds the
    // top two: 0x80000000 >> 30 is 2, giving 82.
    struct Case {
        uint32_t in;
        utf8 out;
    } cases[] = {
        {0x7F, bytes({0x7F})},
        {0x80, bytes({0xC2, 0x80})},
        {0x7FF, bytes({0xDF, 0xBF})},
        {0x800, bytes({0xE0, 0xA0, 0x80})},
        {0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
        {0x10000, bytes({0xF0, 0x90, 0x80, 0x80})},
        {0x200000, bytes({0xF8, 0x88, 0x80, 0x80, 0x80})},
        {0x4000000, bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80})},
        {0x80000000u, bytes({0xFE, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80})},
        {0xFFFFFFFFu, bytes({0xFE, 0x83, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF})},
    };
    for (const auto& c : cases) EXPECT_EQ(uniString::utf32ToUtf8(points({c.in})), c.out) << std::hex << c.in;
    EXPECT_EQ(uniString::utf32ToUtf8(points({'a'}), true), bytes({0xEF, 0xBB, 0xBF, 'a'}));

    std::string plain = "old";
    uniString::utf32ToUtf8(points({0xE9}), plain);
    EXPECT_EQ(plain, "\xC3\xA9");
}

TEST(Unicode, Utf16Encoding) {
    // The first flag asks for a byte order mark, the second for native byte order.
    EXPECT_EQ(uniString::utf32ToUtf16(points({0x1F3B5}), false, true), units({0xD83C, 0xDFB5}));
    EXPECT_EQ(uniString::utf32ToUtf16(points({0x1F3B5}), false, false), units({swap16(0xD83C), swap16(0xDFB5)}));
    EXPECT_EQ(uniString::utf32ToUtf16(points({0x41}), true, false), units({0xFFFE, 0x4100}));
    EXPECT_EQ(uniString::utf32ToUtf16(points({0x41}), true, true), units({0xFEFF, 0x0041}));
    // A value past the reach of a surrogate pair raises no error: 0x110000 comes out as the same
    // pair as 0x10000, so it cannot be read back.
    EXPECT_EQ(uniString::utf32ToUtf16(points({0x110000}), false, true), units({0xD800, 0xDC00}));
}

TEST(Unicode, RoundTrips) {
    utf8 text = bytes({'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x8E, 0xB5, 0x7F});
    EXPECT_EQ(uniString::utf32ToUtf8(utf32(text)), text);
    // These values lie on both sides of the surrogate range and of 0x10000. The leading zero shows
    // that the object form, unlike the array form, does not stop there.
    utf32 cps = points({0, 0x41, 0xD7FF, 0xE000, 0xFFFD, 0x10000, 0x10FFFF});
    for (bool native : {true, false}) EXPECT_EQ(utf32(uniString::utf32ToUtf16(cps, true, native), native), cps);
}

TEST(Unicode, Latin1Reading) {
    // The old value 9 must be gone after the first conversion, as this form replaces the target.
    utf32 out = points({9});
    // The literal is split because the letter a is a hex digit and would otherwise become part of
    // the escape.
    uniString::latin1ToUtf32(std::string("\xE9" "a"), out);
    EXPECT_EQ(out, points({0xE9, 'a'}));
    const unsigned char raw[] = {0xFF, 0x00, 0x41};
    // With a length given, the zero byte is data and is kept.
    uniString::latin1ToUtf32(raw, 3, out);
    EXPECT_EQ(out, points({0xFF, 0, 0x41}));
    const unsigned char zeroTerminated[] = {0xE9, 0x41, 0};
    uniString::latin1ToUtf32(zeroTerminated, out);
    EXPECT_EQ(out, points({0xE9, 0x41}));
    // The zero-terminated char form appends.
    uniString::latin1ToUtf32("b", out);
    EXPECT_EQ(out, points({0xE9, 0x41, 'b'}));
}

TEST(Unicode, NarrowingKeepsOrDropsHighCodePoints) {
    // With keepAll a code point is cut to its low byte, so 0x20AC becomes AC, and an undecodable
    // FF passes through instead of raising an error. Without it both are dropped, and so is 0xE9,
    // although it would fit into one byte.
    struct Case {
        utf8 in;
        bool keepAll;
        std::string out;
    } cases[] = {
        {bytes({0xC3, 0xA9}), true, "\xE9"},
        {bytes({0xE2, 0x82, 0xAC}), true, "\xAC"},
        {bytes({'a', 0xC3, 0xA9, 'b'}), false, "ab"},
        {bytes({0x41, 0xFF, 0x42}), true, "\x41\xFF\x42"},
        {bytes({0x41, 0xFF, 0x42}), false, "AB"},
    };
    for (const auto& c : cases) EXPECT_EQ(uniString::utf8ToNarrow(c.in, c.keepAll), c.out);
}

TEST(Unicode, ValidateRaisesAtFirstFault) {
    EXPECT_NO_THROW(uniString::validateUtf8(bytes({0xC3, 0xA9})));
    EXPECT_THROW(uniString::validateUtf8(bytes({0xC3})), uniString::badUnicodeData);
    EXPECT_NO_THROW(uniString::validateUtf8(bytes({0xC3}), true));
}

// What a document may carry stays; what would stop it from parsing goes.
TEST(Unicode, OnlyCharactersXmlCanCarryAreKept) {
    // Faults are removed piece by piece and the text around them stays. In the last row E9 looks
    // like the lead of a three-byte sequence, but b does not continue it, so E9 goes and b is
    // kept. The control byte 7F is allowed, unlike those below 20 other than tab, line feed and
    // carriage return.
    struct Case {
        utf8 in, out;
    } cases[] = {
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {bytes({'a', 0x00, 0x01, 0x1F, 0x7F, 'b'}), bytes({'a', 0x7F, 'b'})},
        {bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x8E, 0xB5}), bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x8E, 0xB5})},
        {bytes({'a', 0xEF, 0xBF, 0xBE, 0xEF, 0xBF, 0xBF, 'b'}), "ab"},           // U+FFFE, U+FFFF
        {bytes({'a', 0xC0, 0x80, 0xE0, 0x80, 0xAF, 'b'}), "ab"},                 // overlong forms
        {bytes({'a', 0xED, 0xA0, 0x80, 'b'}), "ab"},                             // a surrogate
        {bytes({'a', 0xF8, 0x88, 0x80, 0x80, 0x80, 0xF4, 0x90, 0x80, 0x80, 'b'}), "ab"}, // beyond U+10FFFF
        {bytes({'a', 0xE9, 'b', 0xC3}), "ab"},                                   // stray and cut bytes
    };
    for (const auto& c : cases) EXPECT_EQ(uniString::withoutNonXmlCharacters(c.in), c.out);
}

TEST(Unicode, XmlEscaping) {
    // An ampersand that already begins an entity is escaped again, so text must pass through here
    // exactly once.
    struct Case {
        utf8 in, out;
    } cases[] = {
        {"<a&\"", "&lt;a&amp;&quot;"},
        {"it's > x", "it&apos;s &gt; x"},
        {"plain", "plain"},
        {"", ""},
        {"&amp;", "&amp;amp;"},
        {bytes({0xC3, 0xA9, '<'}), bytes({0xC3, 0xA9, '&', 'l', 't', ';'})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uniString::escapeXML(c.in), c.out);
        EXPECT_EQ(xmlEntityEscape(c.in), c.out);
    }
    EXPECT_EQ(uniString::escapeXML(units({'<', 0x263C})), units({'&', 'l', 't', ';', 0x263C}));
    EXPECT_EQ(uniString::escapeXML(points({'\'', 0x1F3B5})), points({'&', 'a', 'p', 'o', 's', ';', 0x1F3B5}));
    // Ampersand, less-than, greater-than, quote and apostrophe.
    EXPECT_EQ(xmlEntityMap().size(), 5u);
}

TEST(Unicode, Utf8OrLatin1KeepsOnlyWellFormedUtf8) {
    // The choice is made for the whole text: one malformed part makes every byte count as Latin-1.
    // E9 then becomes two bytes, C0 | (E9 >> 6) = C3 and 80 | (E9 & 3F) = A9.
    struct Case {
        const char* what;
        utf8 in, out;
    } cases[] = {
        {"ASCII", "plain", "plain"},
        {"two, three and four bytes", bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x8E, 0xB5}),
         bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x8E, 0xB5})},
        {"a Latin-1 name", bytes({'C', 'a', 'f', 0xE9}), bytes({'C', 'a', 'f', 0xC3, 0xA9})},
        {"cut short", bytes({'a', 0xE2, 0x82}), bytes({'a', 0xC3, 0xA2, 0xC2, 0x82})},
        // What the lenient decoder takes but an XML parser refuses.
        {"over-long", bytes({0xC0, 0xBC}), bytes({0xC3, 0x80, 0xC2, 0xBC})},
        {"surrogate", bytes({0xED, 0xA0, 0x80}), bytes({0xC3, 0xAD, 0xC2, 0xA0, 0xC2, 0x80})},
        {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}),
         bytes({0xC3, 0xB4, 0xC2, 0x90, 0xC2, 0x80, 0xC2, 0x80})},
        {"five bytes", bytes({0xF8, 0x88, 0x80, 0x80, 0x80}),
         bytes({0xC3, 0xB8, 0xC2, 0x88, 0xC2, 0x80, 0xC2, 0x80, 0xC2, 0x80})},
    };
    for (const auto& c : cases) EXPECT_EQ(uniString::utf8OrLatin1(c.in), c.out) << c.what;
}

TEST(Unicode, XmlDocumentTextKeepsADocumentWellFormed) {
    // The Latin-1 row passes through all the steps: E9 is not valid UTF-8 here and is re-encoded
    // as C3 A9, the control byte 01 is dropped, and the less-than sign is escaped. U+FFFD, right
    // next to the two forbidden values, is kept.
    struct Case {
        const char* what;
        utf8 in, out;
    } cases[] = {
        {"escaped", "A<&>B\"'", "A&lt;&amp;&gt;B&quot;&apos;"},
        {"forbidden control bytes dropped", bytes({'a', 0x01, 0x00, 0x1F, 'b'}), "ab"},
        {"tab and line ends kept", "a\tb\r\nc", "a\tb\r\nc"},
        {"Latin-1 read as such", bytes({0xE9, 0x01, '<'}), bytes({0xC3, 0xA9, '&', 'l', 't', ';'})},
        {"U+FFFE and U+FFFF dropped", bytes({'a', 0xEF, 0xBF, 0xBE, 0xEF, 0xBF, 0xBF, 0xEF, 0xBF, 0xBD}),
         bytes({'a', 0xEF, 0xBF, 0xBD})},
    };
    for (const auto& c : cases) EXPECT_EQ(uniString::xmlDocumentText(c.in), c.out) << c.what;
}

TEST(Unicode, CharacterReferenceEscaping) {
    // Works on single bytes and writes decimal numbers, so FF becomes 255. Tab, carriage return
    // and line feed stay as they are.
    EXPECT_EQ(xmlCharRefEscape(std::string("\t\x01\xFF")), "\t&#1;&#255;");
    EXPECT_EQ(xmlCharRefEscape(std::string("\xE9<\r\n")), "&#233;&lt;\r\n");
}

} // namespace
