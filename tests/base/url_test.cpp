/*
 * Checks percent-encoding, two decoders, query strings in both directions and the text form of
 * URIs, mostly with tables of exact outputs. The decoders differ in two ways: urlDecode leaves
 * plus signs and bad escapes as they stand, while urlDecodeStrict turns a plus into a space and
 * throws on a bad escape. parseQueryString stands between them, with a plus read as a space and
 * bad escapes passed through.
 */
#include "base/url.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

utf8 bytes(std::initializer_list<unsigned char> b) { return utf8(byteString(b)); }

TEST(Url, EncodeKeepsOnlyUnreservedBytes) {
    // Encoding goes byte by byte with upper-case hex digits, so the two bytes of one accented
    // letter give two escapes.
    struct Case {
        utf8 in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"a b+c/d", "a%20b%2Bc%2Fd"},
        {bytes({0xC3, 0xA9}), "%C3%A9"},
        {"~-._", "~-._"},
        {"AZaz09", "AZaz09"},
        {"!*'()", "%21%2A%27%28%29"},
        {bytes({0x00, '\r', '\n', 0x7F, 0xFF}), "%00%0D%0A%7F%FF"},
        {"%", "%25"},
    };
    for (const auto& c : cases) EXPECT_EQ(urlEncode(c.in), c.out) << c.out;
}

TEST(Url, LenientDecodePassesBadEscapesThrough) {
    // In the row with two percent signs, the second one goes through as part of the bad escape and
    // does not start an escape of its own, so the 41 behind it is not decoded.
    struct Case {
        std::string in;
        utf8 out;
    } cases[] = {
        {"", ""},
        {"a+b%20c", "a+b c"},
        {"%zz", "%zz"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%4g", "%4g"},
        {"%%41", "%%41"},
        {"%e9", bytes({0xE9})},
        {"%C3%A9", bytes({0xC3, 0xA9})},
        {"%00x", bytes({0x00, 'x'})},
        {"a%2fb", "a/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(urlDecode(c.in), c.out) << c.in;
}

TEST(Url, DecodeUndoesEncodeForEveryByte) {
    utf8 all;
    // Covers the zero byte, the percent sign and the plus, which survives because it is encoded as
    // 2B.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<unsigned char>(i));
    EXPECT_EQ(urlDecode(urlEncode(all)), all);
}

TEST(Url, StrictDecodeTurnsPlusIntoSpaceAndRejectsBadEscapes) {
    EXPECT_EQ(urlDecodeStrict("a+b"), "a b");
    EXPECT_EQ(urlDecodeStrict("%41%62%2B"), "Ab+");
    EXPECT_EQ(urlDecodeStrict(""), "");
    // Positions count from zero. An incomplete escape is reported at the end of the text, here
    // index 2 for a text of two characters, and a wrong digit at its own index.
    struct Case {
        std::string in, error;
    } failures[] = {
        {"%2", "Bad data encoding. Incomplete escape sequence at position 2"},
        {"ab%", "Bad data encoding. Incomplete escape sequence at position 3"},
        {"%g1", "Bad data encoding. Expected hex digit at position 1"},
        {"xy%4z", "Bad data encoding. Expected hex digit at position 4"},
    };
    for (const auto& c : failures) {
        try {
            urlDecodeStrict(c.in);
            ADD_FAILURE() << "no error for " << c.in;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(Url, EscapeReservedLeavesOtherBytesAlone) {
    EXPECT_EQ(urlEscapeReserved("a b;/?:@&=+$,<>#%\"{}|\\^[]`z"),
              "a%20b%3B%2F%3F%3A%40%26%3D%2B%24%2C%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60z");
    // Unlike urlEncode, this leaves control bytes and bytes from 80 up unescaped.
    EXPECT_EQ(urlEscapeReserved("-_.!~*'()\xE9\t"), "-_.!~*'()\xE9\t");
}

TEST(Url, ParseQueryString) {
    // The text is split before it is decoded, so an escaped equals sign stays inside the name t=1.
    // Just the first plain equals sign separates name and value. An empty piece gives an empty
    // pair, but nothing is added after a final ampersand or for an empty text.
    struct Case {
        std::string in;
        queryList out;
    } cases[] = {
        {"", {}},
        {"a=1&b=&c", {{"a", "1"}, {"b", ""}, {"c", ""}}},
        {"&x=1", {{"", ""}, {"x", "1"}}},
        {"x=1&", {{"x", "1"}}},
        {"a&&b", {{"a", ""}, {"", ""}, {"b", ""}}},
        {"k=a=b", {{"k", "a=b"}}},
        {"t%3D1=%41+b%zz", {{"t=1", "A+b%zz"}}},
        {"=v", {{"", "v"}}},
    };
    for (const auto& c : cases) {
        // Old entries must be cleared, not added to.
        queryList out = {{"stale", "entry"}};
        parseQueryString(c.in, out);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(parseQueryString(c.in), c.out) << c.in;
    }
}

TEST(Url, QueryTextEscapesReservedAndControlBytes) {
    EXPECT_EQ(queryText({}), "");
    // An empty value is written without an equals sign, and parseQueryString reads that form back
    // as the same pair.
    EXPECT_EQ(queryText({{"a", "1"}, {"b", ""}, {"c d", "x&y=z"}}), "a=1&b&c%20d=x%26y%3Dz");
    // Escaped line ends keep a value from starting a new line wherever the text is written.
    EXPECT_EQ(queryPairText({"k", "line\r\nInjected: 1"}), "k=line%0D%0AInjected%3A%201");
    EXPECT_EQ(queryPairText({"k", "caf\xC3\xA9"}), "k=caf\xC3\xA9");
}

TEST(Url, UriFromHostPortAndPath) {
    uri u("example.org", "8000", "/stream/1/");
    EXPECT_EQ(u.scheme, "http");
    EXPECT_EQ(u.authority.host, "example.org");
    EXPECT_EQ(u.authority.port, "8000");
    EXPECT_TRUE(u.authority.userInfo.empty());
    EXPECT_EQ(u.path, "/stream/1/");
    EXPECT_TRUE(u.query.empty());
    EXPECT_EQ(u.toString(), "http://example.org:8000/stream/1/");
    // Without a port the colon is left out as well.
    EXPECT_EQ(uri("example.org", "", "/x").toString(), "http://example.org/x");
}

TEST(Url, UriTextForms) {
    // In the path, the question mark and the hash sign are escaped, as they would otherwise begin
    // the query or the fragment. In the user information the at sign is escaped, since it marks
    // where the host begins. An empty host still keeps the colon and its port.
    struct Case {
        uri in;
        std::string pathAndQuery, text;
    } cases[] = {
        {uri("", "8000", ""), "", "http://:8000"},
        {uri("h", "", "/a b/c?d#e"), "/a%20b/c%3Fd%23e", "http://h/a%20b/c%3Fd%23e"},
        {uri("h", "", "/;:@&=+$,-_.!~*'()"), "/;:@&=+$,-_.!~*'()", "http://h/;:@&=+$,-_.!~*'()"},
        {uri("h", "", bytes({'/', 0xC3, 0xA9})), "/%C3%A9", "http://h/%C3%A9"},
        {uri("https", uriAuthority("h", "443", "us er:p@ss"), "/p", {{"q", "1"}, {"r", ""}}), "/p?q=1&r",
         "https://us%20er:p%40ss@h:443/p?q=1&r"},
        {uri("", uriAuthority(), "", {}), "", "://"},
        {uri("http", uriAuthority("h", "", ""), "/p", {{"a\r\nB", "c\nd\x01"}}), "/p?a%0D%0AB=c%0Ad%01",
         "http://h/p?a%0D%0AB=c%0Ad%01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.in.pathAndQuery(), c.pathAndQuery) << c.text;
        EXPECT_EQ(c.in.toString(), c.text);
    }
    EXPECT_EQ(uriAuthority("h", "1", "a;b:c&d=e+f$g,").toString(), "a;b:c&d=e+f$g,@h:1");
}

} // namespace
