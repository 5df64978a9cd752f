/*
 * Checks the path of an ID3v2 frame from raw bytes to XML. decodeFrameFields cuts a frame body
 * into strings as a format text directs, fromStringList fills a typed value from such strings, and
 * asString and toXML turn that value into one plain string or into elements. The tests take these
 * steps one at a time, so the later ones start from hand-written strings or values instead of
 * decoded bytes.
 */
#include "streams/id3v2.h"

#include "base/unicode.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

using namespace ID3V2;

typedef std::vector<utf8> items;

// Returns a fixed text when nothing is thrown, so success and failure can be compared as strings.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
        return "no error";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The e field reads the encoding byte for the s fields after it and yields no item; + repeats the
// field before it until the data ends. In "ucy", u reads "x" up to its zero byte, c reads one byte
// as 128, and y reads the remaining 00 00 01 00 as the big-endian number 256. A string may lack
// its terminator, and a language with an unprintable byte is dropped.
TEST(Id3v2Fields, DecodeTable) {
    struct Case {
        const char* format;
        std::vector<unsigned char> body;
        items out;
    } cases[] = {
        {"es+", {0x00, 0x41, 0x00, 0x42, 0x00, 0x00}, {"A", "B"}},
        {"es", {0x03, 0x68, 0x69}, {"hi"}},
        {"es", {0x01, 0xFF, 0xFE, 0x41, 0x00, 0x00, 0x00}, {"A"}},
        {"es", {0x01, 0xFE, 0xFF, 0x00, 0x41, 0x00, 0x00}, {"A"}},
        {"es", {0x02, 0x00, 0x41, 0x00, 0x00}, {"A"}},
        {"es", {0x00, 0xE9, 0x00}, {"\xC3\xA9"}},
        {"es", {0x03, 0xEF, 0xBB, 0xBF, 0x68, 0x00}, {"h"}},
        {"els", {0x01, 0x65, 0x6E, 0x67}, {"eng"}},
        {"els", {0x01, 0x65, 0x7F, 0x67}, {}},
        {"ucy", {0x78, 0x00, 0x80, 0x00, 0x00, 0x01, 0x00}, {"x", "128", "256"}},
        {"b", {0x00, 0x80}, {"AIA="}},
        {"y", {0x01, 0, 0, 0, 0, 0, 0, 0, 0x05}, {"5"}},
        {"e s", {0x03, 0x61, 0x00}, {"a"}},
        {"esu s+", {0x03, 'a', 0, 'b', 0, 'c', 0, 'd', 0}, {"a", "b", "c", "d"}},
        {"es", {}, {}},
        {"", {0x41}, {}},
        {"e+", {0x01, 0x02, 0x03}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeFrameFields(c.body, c.format), c.out) << c.format;
}

// With encoding 1 and no byte order mark, the bytes 00 DC are read low byte first. That gives
// dc00, the second half of a surrogate pair with no first half before it.
TEST(Id3v2Fields, DecodeErrors) {
    struct Case {
        const char* format;
        std::vector<unsigned char> body;
        const char* error;
    } cases[] = {
        {"els", {0x01, 0x65}, "not enough data"},
        {"es", {0x04, 0x41}, "unknown encoding 4"},
        {"es", {0x03, 0x80, 0x00}, "Bad UTF-8 code (80) at position 0"},
        {"es", {0x01, 0x00, 0xDC, 0x00, 0x00}, "Bad UTF-16 code (dc00) at position 0"},
        // A "+" that repeats nothing would never end.
        {"+", {0x41}, "bad frame field format +"},
        {"  +s", {0x41}, "bad frame field format   +s"},
        {"ex+", {0x00, 0x41}, "bad frame field format ex+"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf([&] { decodeFrameFields(c.body, c.format); }), c.error) << c.format;
}

TEST(Id3v2Values, FromStringList) {
    partOfSet_t part;
    fromStringList({"3/12"}, part);
    EXPECT_EQ(part.value, "3");
    EXPECT_EQ(part.total, "12");
    // Without a slash the total is left as it was, so the 12 from the previous call stays.
    fromStringList({"4"}, part);
    EXPECT_EQ(part.value, "4");
    EXPECT_EQ(part.total, "12");
    // Empty pieces around a slash are skipped, so 13 becomes the value although it follows the
    // slash. "//" holds no piece at all and changes nothing.
    fromStringList({"/13"}, part);
    EXPECT_EQ(part.value, "13");
    fromStringList({"//"}, part);
    EXPECT_EQ(part.value, "13");

    comment_t comment{"old", "d", "t"};
    // A comment needs three strings; with two, the object is left untouched rather than half
    // filled. The user text below does accept a single string.
    fromStringList({"eng", "x"}, comment);
    EXPECT_EQ(comment.language, "old");
    fromStringList({"eng", "x", "y"}, comment);
    EXPECT_EQ(comment.text, "y");

    userText_t user{"keep", "keep"};
    fromStringList({"only"}, user);
    EXPECT_EQ(user.description, "only");
    EXPECT_EQ(user.value, "keep");

    picture_t picture;
    fromStringList({"image/png", "3", "cover"}, picture);
    EXPECT_EQ(picture.description, "cover");
    EXPECT_EQ(picture.data, "");
}

TEST(Id3v2Values, GenreLists) {
    struct Case {
        items in;
        genreList_t out;
    } cases[] = {
        {{"(21)Eurodance"}, {{"21", "Eurodance"}}},
        {{"(21)(13)"}, {{"21", ""}, {"13", ""}}},
        {{"((Foo)"}, {{"", "(Foo)"}}},
        {{"  Rock"}, {{"", "Rock"}}},
        {{"(21)", "Rock"}, {{"21", ""}, {"", "Rock"}}},
        {{"()"}, {}},
    };
    for (const auto& c : cases) {
        // The stale entry shows that the list is replaced, not extended, even when "()" yields no
        // genre.
        genreList_t out{{"stale", "x"}};
        fromStringList(c.in, out);
        EXPECT_EQ(out, c.out) << c.in[0].toStdString();
    }
    genreList_t out;
    EXPECT_EQ(errorOf([&] { fromStringList({"(21"}, out); }), "fromStringList badly formed TCON data (21");
    EXPECT_EQ(errorOf([&] { fromStringList({"x("}, out); }), "fromStringList badly formed TCON data x(");
    fromStringList({"Pop(17)Rock"}, out);
    // asString gives the number of a genre, not its name; a list holding just a named genre gives
    // an empty string.
    EXPECT_EQ(asString(out), "17");
}

// Each part is stored once it has been read in full, so an error keeps the parts before it:
// "2009-123" leaves the year, and a bad second leaves the time at 12:30. The year needs four
// digits, other parts may have one, and a trailing "-" is accepted.
TEST(Id3v2Values, Timestamps) {
    struct Case {
        const char* in;
        const char* error;    // nullptr: none
        const char* asText;   // asString afterwards
    } cases[] = {
        {"2009-05-01T12:30:45", nullptr, "2009-05-01T12:30:45"},
        {"2009", nullptr, "2009"},
        {"2009-", nullptr, "2009"},
        {"2009-5-1", nullptr, "2009-5-1"},
        {"200", "Wrong digit count for year", ""},
        {"20091", "Year has too many digits", ""},
        {"209-01", "Year has the wrong digit count", ""},
        {"2009/01", "Unexpected character while processing year", ""},
        {"2009-123", "Month has too many digits", "2009"},
        {"2009--", "No digits for month", "2009"},
        {"2009-05-01T12:30:45Z", "Unexpected character while processing second", "2009-05-01T12:30"},
        {"2009-05-01T12:30:456", "Second has too many digits", "2009-05-01T12:30"},
        {"2009-05-01T:", "No digits for hour", "2009-05-01"},
    };
    for (const auto& c : cases) {
        // A fresh value for each row, so that the text after an error comes from this input alone.
        timestamp_t t;
        std::string error = errorOf([&] { fromStringList({c.in}, t); });
        EXPECT_EQ(error, c.error ? c.error : "no error") << c.in;
        EXPECT_EQ(asString(t), c.asText) << c.in;
    }
    // asString stops at the first empty part, because a day without its month would read as a
    // month. toXML names its parts and can write both.
    timestamp_t gap;
    gap.year = "2009";
    gap.day = "01";
    EXPECT_EQ(asString(gap), "2009");
    EXPECT_EQ(toXML("TDRC", gap), "<TDRC><year>2009</year><day>01</day></TDRC>");
    EXPECT_EQ(toXML("TDRC", timestamp_t()), "");
}

// A value with several members is reduced to one: the data of an object, the rating of a
// popularimeter, the first text of a list.
TEST(Id3v2Values, AsString) {
    EXPECT_EQ(asString(object_t{"m", "f", "d", "DATA"}), "DATA");
    EXPECT_EQ(asString(popularimeter_t{"e", "200", "5"}), "200");
    EXPECT_EQ(asString(textList_t{}), "");
    EXPECT_EQ(asString(textList_t{"a", "b"}), "a");
    EXPECT_EQ(asString(genreList_t{{"", "Rock"}}), "");
}

TEST(Id3v2Values, ToXml) {
    // Empty members are left out as attributes, but one filled popularimeter member brings out all
    // three child elements. A wholly empty value gives no element for private_t and
    // popularimeter_t, while userText_t and plain text still give an empty one. The "i\x03"
    // literal is split because d is a hex digit and would join the escape.
    struct Case {
        utf8 xml, expected;
    } cases[] = {
        {toXML("TXXX", userText_t{"replaygain_track_gain", "-6.2 dB"}),
         "<TXXX id=\"replaygain_track_gain\">-6.2 dB</TXXX>"},
        {toXML("TXXX", userText_t{}), "<TXXX></TXXX>"},
        {toXML("PRIV", private_t{}), ""},
        {toXML("PRIV", private_t{"owner", ""}), "<PRIV id=\"owner\"></PRIV>"},
        {toXML("GEOB", object_t{"a/b", "f.bin", "", "QQ=="}), "<GEOB mime=\"a/b\" filename=\"f.bin\">QQ==</GEOB>"},
        {toXML("APIC", picture_t{"image/png", "3", "front", "x"}),
         "<APIC mime=\"image/png\" id=\"front\" type=\"3\">x</APIC>"},
        {toXML("COMM", comment_t{"eng", "", "a<b"}), "<COMM language=\"eng\">a&lt;b</COMM>"},
        {toXML("POPM", popularimeter_t{"", "5", ""}), "<POPM><email></email><rating>5</rating><counter></counter></POPM>"},
        {toXML("POPM", popularimeter_t{}), ""},
        {toXML("TPOS", partOfSet_t{"1", "2"}), "<TPOS total=\"2\">1</TPOS>"},
        {toXML("TIT2", utf8("")), "<TIT2></TIT2>"},
        {toXML("TIT2", utf8("Tom & \"Jerry\"")), "<TIT2>Tom &amp; &quot;Jerry&quot;</TIT2>"},
        {toXML("TPE1", textList_t{"a", "b"}), "<TPE1>a</TPE1><TPE1>b</TPE1>"},
        {toXML("TPE1", textList_t{}), ""},
        {toXML("TCON", genreList_t{{"21", "Euro"}, {"", "Rock"}}), "<TCON v1=\"21\">Euro</TCON><TCON>Rock</TCON>"},
        {toXML("TXXX", userText_t{"a\"b", "v"}), "<TXXX id=\"a&quot;b\">v</TXXX>"},
        // Control bytes from a frame's text would stop the element from parsing.
        {toXML("TXXX", userText_t{"i\x03" "d", "v\x01"}), "<TXXX id=\"id\">v</TXXX>"},
    };
    // The toXML calls have already run while the table was built; the loop just compares their
    // results.
    for (const auto& c : cases) EXPECT_EQ(c.xml, c.expected);
}

} // namespace
