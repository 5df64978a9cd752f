/*
 * Pins down the exact texts that metadata produces when titles move between plain text, the 3901
 * and 3902 XML documents, file names and the ICY form "StreamTitle='...';". Most tests are tables
 * of input and expected output compared byte for byte, so a change in tabs, line ends or element
 * order fails them. Later tests cover the size limits of ICY blocks, the text helpers, and the
 * container that holds typed values by tag. The tests share only the small document builders at
 * the top and can run in any order.
 */
#include "streams/metadata.h"

#include "base/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

const utf8 decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

// Puts the body between the declaration and the closing tag unchanged, so callers supply their own
// line ends and must escape the text themselves.
utf8 doc3902(const std::string& body) { return decl + "<metadata>\n" + body + "</metadata>\n"; }

utf8 doc3901(const std::string& song) {
    return utf8("<metadata><song>" + song + "</song></metadata>");
}

TEST(MetadataConversion, PlainTitleBecomesBothDocuments) {
    utf8 x3902 = metadata::plainTitleTo3902("A & B");
    EXPECT_EQ(x3902, doc3902("<TIT2>A &amp; B</TIT2>\n"));
    EXPECT_EQ(metadata::icyTitleFrom3902(x3902), "StreamTitle='A & B';");
    EXPECT_EQ(metadata::titleFrom3902(x3902), "A & B");

    // Unlike the 3902 form, this document starts without an XML declaration and carries a length
    // of 0.
    utf8 x3901 = metadata::plainTitleTo3901("A & B");
    EXPECT_EQ(x3901, "<metadata>\n\t<length>0</length>\n\t<song>\n\t\t<name>A &amp; B</name>\n\t</song>\n</metadata>\n");
    EXPECT_EQ(metadata::icyTitleFrom3901(x3901), "StreamTitle='A & B';");
}

TEST(MetadataConversion, PlainTitlesStayWholeAndBecomeUtf8) {
    struct Case {
        utf8 title;
        const char* tit2; // nullptr: no title element
    } cases[] = {
        {"AC/DC - T.N.T.", "AC/DC - T.N.T."},
        {"C:\\Music\\x.mp3", "C:\\Music\\x.mp3"},
        {"  padded  ", "padded"},
        {"caf\xE9", "caf\xC3\xA9"},          // Latin-1
        {"caf\xC3\xA9", "caf\xC3\xA9"},      // already UTF-8
        {"", nullptr},
        {" \t ", nullptr},
        // Bytes XML cannot carry are left out, or the documents would not parse.
        {utf8("x\0y\x01z\x1F\xEF\xBF\xBE!", 10), "xyz!"},
        // Not UTF-8 (there are no five-byte forms): read as Latin-1, as any such title.
        {"a\xF8\x88\x80\x80\x80" "b", "a\xC3\xB8\xC2\x88\xC2\x80\xC2\x80\xC2\x80" "b"},
        {"\xE0\x82\xAC", "\xC3\xA0\xC2\x82\xC2\xAC"}, // an overlong form is no UTF-8 either
    };
    for (const auto& c : cases) {
        utf8 x3902 = metadata::plainTitleTo3902(c.title);
        // A title with nothing left after trimming gives a document with no TIT2 element at all,
        // not an empty one.
        std::string body = c.tit2 ? "<TIT2>" + std::string(c.tit2) + "</TIT2>\n" : "";
        EXPECT_EQ(x3902, doc3902(body)) << c.title.toStdString();
        EXPECT_EQ(metadata::titleFrom3902(x3902), c.tit2 ? c.tit2 : "");
        // Takes the longer way round, plain to 3901 to 3902 and back to a title, which must lose
        // no more than the direct way does.
        EXPECT_EQ(metadata::titleFrom3902(metadata::convert3901To3902(metadata::plainTitleTo3901(c.title))),
                  c.tit2 ? c.tit2 : "");
    }
}

// Artist and title are joined with " - ", and an empty or absent part takes its separator with it,
// so artist A with an empty TIT2 gives "A". The album plays no part in this title. An apostrophe
// goes into the ICY text as it is, without escaping.
TEST(MetadataConversion, TitlesFrom3902) {
    struct Case {
        std::string body;
        const char* title;
    } cases[] = {
        {"<TPE1>A</TPE1><TIT2>B</TIT2><TALB>C</TALB>", "A - B"},
        {"<TIT2>B</TIT2>", "B"},
        {"<TPE1>A</TPE1><TIT2></TIT2>", "A"},
        {"<TALB>C</TALB>", ""},
        {"<TIT2>it's</TIT2>", "it's"},
    };
    for (const auto& c : cases) {
        utf8 x = doc3902(c.body);
        EXPECT_EQ(metadata::titleFrom3902(x), c.title);
        EXPECT_EQ(metadata::icyTitleFrom3902(x), utf8("StreamTitle='" + std::string(c.title) + "';"));
    }
    // The same TIT2 under a root other than metadata is ignored without an error, since the XML
    // itself is well formed.
    EXPECT_EQ(metadata::titleFrom3902("<other><TIT2>B</TIT2></other>"), "");
}

// The title runs from the opening marker to the first "';", not to the first quote. That is why
// "It's" survives whole, and why the StreamUrl after it is not swallowed.
TEST(MetadataConversion, ThePlainTitleOfAnIcyText) {
    const struct {
        const char* text;
        const char* title;
        bool found; // both markers present
    } cases[] = {
        {"StreamTitle='Artist - Song';", "Artist - Song", true},
        {"StreamTitle='';", "", true},
        {"StreamTitle='It's';StreamUrl='x';", "It's", true},
        {"StreamUrl='x';StreamTitle='A';", "A", true},
        {"SongTitle='x';", "x", true}, // what counts is "itle='"
        {"StreamTitle='no end", "", false},
        {"StreamUrl='x';", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8(c.title), metadata::extractStreamTitle(utf8(c.text))) << c.text;
        // Starting with text in the output shows that a failed search empties it instead of
        // leaving the previous title there. The return value is what separates a missing title
        // from an empty one: "StreamTitle='';" gives true, an empty text gives false, and both
        // leave "".
        utf8 title("left over");
        EXPECT_EQ(c.found, metadata::extractStreamTitle(utf8(c.text), title)) << c.text;
        EXPECT_EQ(utf8(c.title), title) << c.text;
    }
}

// Unlike the 3902 title, this one includes the album, in the order artist, album, name. An empty
// album element is skipped together with its separator, so "A -  - N" cannot appear.
TEST(MetadataConversion, TitlesFrom3901) {
    EXPECT_EQ(metadata::icyTitleFrom3901(doc3901("<artist>A</artist><album>L</album><name>N</name>")),
              "StreamTitle='A - L - N';");
    EXPECT_EQ(metadata::icyTitleFrom3901(doc3901("<artist>A</artist><album/><name>N</name>")), "StreamTitle='A - N';");
    EXPECT_EQ(metadata::icyTitleFrom3901(doc3901("")), "StreamTitle='';");
}

// The output order is fixed as album, artist, title whatever the order of the input: name, artist,
// album goes in and TALB, TPE1, TIT2 comes out. Escaped characters must still be escaped
// afterwards, or the new document would not parse.
TEST(MetadataConversion, CrossFormConversions) {
    EXPECT_EQ(metadata::convert3901To3902(doc3901("<name>N &lt;1&gt;</name><artist>A&amp;B</artist><album>L</album>")),
              doc3902("\t\t<TALB>L</TALB>\n\t\t<TPE1>A&amp;B</TPE1>\n\t\t<TIT2>N &lt;1&gt;</TIT2>\n"));
    EXPECT_EQ(metadata::convert3902To3901(doc3902("<TIT2>N</TIT2><TPE1>A &amp; B</TPE1><TALB>L</TALB>")),
              decl + "<metadata>\n<song>\n\t\t<album>L</album>\n\t\t<artist>A &amp; B</artist>\n\t\t<name>N</name>\n"
                     "</song>\n</metadata>\n");
    // With no fields to carry over, the song element is still written.
    EXPECT_EQ(metadata::convert3902To3901(doc3902("")), decl + "<metadata>\n<song>\n</song>\n</metadata>\n");
}

// Of the four title elements only those with seq 2 and 3 are returned. The one with seq 1 is left
// out, and so is the one without a seq attribute.
TEST(MetadataConversion, ExtensionTexts) {
    utf8 x = doc3902("<TENC>enc 1.0</TENC><extension><title seq=\"1\">now</title><title seq=\"2\">next</title>"
                     "<title>noseq</title><title seq=\"3\">later</title><soon>soon text</soon></extension>");
    EXPECT_EQ(metadata::nextTitlesFrom3902(x), (std::vector<utf8>{"next", "later"}));
    EXPECT_EQ(metadata::soonFrom3902(x), "soon text");
    EXPECT_EQ(metadata::tencFrom3902(x), "enc 1.0");
    EXPECT_EQ(metadata::tencFrom3902(doc3902("")), "");
    EXPECT_TRUE(metadata::nextTitlesFrom3902("<root><extension><title seq=\"2\">x</title></extension></root>").empty());
}

TEST(MetadataConversion, MalformedXmlRaisesTheParserError) {
    // Every conversion that parses XML is listed here, so that all of them report a broken
    // document with the same exception type and text. The lambdas drop the results because only
    // the exception matters.
    std::vector<std::function<void(const utf8&)>> conversions = {
        [](const utf8& x) { metadata::convert3901To3902(x); }, [](const utf8& x) { metadata::convert3902To3901(x); },
        [](const utf8& x) { metadata::icyTitleFrom3901(x); },  [](const utf8& x) { metadata::icyTitleFrom3902(x); },
        [](const utf8& x) { metadata::titleFrom3902(x); },     [](const utf8& x) { metadata::tencFrom3902(x); },
        [](const utf8& x) { metadata::soonFrom3902(x); },      [](const utf8& x) { metadata::nextTitlesFrom3902(x); },
    };
    struct Case {
        const char* xml;
        const char* error;
    } cases[] = {
        {"", "XML parser error: no element found at line 1"},
        {"<metadata>\n<TIT2>x</TPE1>", "XML parser error: mismatched tag at line 2"},
    };
    for (const auto& c : cases) {
        for (const auto& convert : conversions) {
            try {
                convert(c.xml);
                // Reached only when the call returned normally; without it a conversion that
                // accepts broken XML would pass unnoticed.
                ADD_FAILURE() << "no error for " << c.xml;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

// In these patterns %R yields the artist, %N the title and %Y the year, while the other characters
// must match literally. "Band - Song (1999)" with "%R - %N (%Y)" therefore splits into Band, Song
// and 1999.
TEST(MetadataConversion, FileNames) {
    EXPECT_EQ(metadata::filenameTo3902("Band - Song.mp3", "%R - %N.mp3"),
              doc3902("<TIT2>Song</TIT2>\n<TPE1>Band</TPE1>\n"));
    EXPECT_EQ(metadata::filenameTo3901("Band - Song (1999)", "%R - %N (%Y)"),
              "<metadata>\n\t<length>0</length>\n\t<song>\n\t\t<name>Song</name>\n\t\t<artist>Band</artist>\n"
              "\t\t<year>1999</year>\n\t</song>\n</metadata>\n");

    // A name that does not fit its pattern falls back to the bare file name.
    struct Case {
        // The bare name has lost its directory, with either kind of slash, a drive prefix such as
        // "D:", and its extension. The first name has no " (year)" part, so the whole of "Artist -
        // Song" becomes the title instead of being split in two. The last row shows that a Latin-1
        // byte becomes UTF-8 here as well.
        utf8 name;
        const char* pattern;
        const char* bare;
    } cases[] = {
        {"/music/rock/Artist - Song.mp3", "%R - %N (%Y)", "Artist - Song"},
        {"C:\\music\\Track.ogg", "%# %N", "Track"},
        {"D:Track.ogg", "%N%", "Track"},
        {"dir/caf\xE9.mp3", "%N", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(metadata::filenameTo3902(c.name, c.pattern), doc3902("<TIT2>" + std::string(c.bare) + "</TIT2>\n"));
        // The name element stands at the start of its line with a tab after it, unlike the
        // indented form written for a name that matched.
        EXPECT_EQ(metadata::filenameTo3901(c.name, c.pattern),
                  utf8("<metadata>\n\t<length>0</length>\n\t<song>\n<name>" + std::string(c.bare) +
                       "</name>\t</song>\n</metadata>\n"));
    }
}

TEST(MetadataConversion, IcyTitleFitsTheMetadataBlock) {
    EXPECT_EQ(metadata::icyTitle("x"), "StreamTitle='x';");
    // The wrapper takes 15 bytes, 13 before the title and 2 after it, so 4064 title bytes give
    // 4079. This is the longest title that goes through uncut.
    utf8 exact(4064, 'a');
    EXPECT_EQ(metadata::icyTitle(exact).size(), 4079u);

    // An oversized title loses its own tail, never the closing "';", because a reader needs that
    // marker to find the end of the title.
    utf8 big(10240, 'a');
    utf8 icy = metadata::icyTitle(big);
    EXPECT_EQ(icy.size(), metadata::maxIcyMetadataText);
    EXPECT_EQ(icy.substr(0, 13), "StreamTitle='");
    EXPECT_EQ(icy.substr(icy.size() - 2), "';");
    EXPECT_EQ(metadata::icyTitleFrom3902(metadata::plainTitleTo3902(big)), icy);

    // Three-byte characters: the cut falls before a whole character.
    utf8 euros;
    for (int i = 0; i < 3000; ++i) euros += "\xE2\x82\xAC";
    utf8 cut = metadata::icyTitle(euros);
    EXPECT_LE(cut.size(), metadata::maxIcyMetadataText);
    EXPECT_EQ(cut.substr(cut.size() - 2), "';");
    // Strips the 13 bytes before the title and the 2 after it. The 4064 bytes available hold 1354
    // whole three-byte characters, 4062 bytes, with two bytes over. A cut text may therefore end
    // short of the limit, which is why its size is checked with EXPECT_LE.
    utf8 inner = cut.substr(13, cut.size() - 15);
    EXPECT_EQ(inner.size() % 3, 0u);
    EXPECT_NO_THROW(uniString::validateUtf8(inner));
}

TEST(MetadataConversion, IcyBlocksAreWellFormed) {
    // Text bytes and the 16-byte units of the block: at least one zero follows the text.
    const std::pair<size_t, size_t> sizes[] = {{0, 0}, {1, 1}, {15, 1}, {16, 2}, {4079, 255}};
    // The block is one length byte followed by that many 16-byte units. Fifteen bytes of text and
    // a zero fill one unit, but 16 bytes need a second unit for the zero. 4079 is the most that
    // 255 units, 4080 bytes, can hold, and an empty text is just the length byte 0.
    for (const auto& size : sizes) {
        std::vector<uint8_t> block;
        metadata::icyMetadataBlock(utf8(size.first, 'a'), block);
        ASSERT_EQ(block.size(), 16 * size.second + 1) << size.first;
        EXPECT_EQ(block[0], size.second);
        EXPECT_EQ(static_cast<size_t>(std::count(block.begin() + 1, block.end(), 'a')), size.first);
    }
    // Beyond what the length byte can describe, the title is kept, cut to fit.
    const utf8 title(9000, 't');
    std::vector<uint8_t> block;
    // The text is already wrapped when it gets here, so cutting its end bluntly would lose the
    // "';". The result must equal what icyTitle makes of the bare title.
    metadata::icyMetadataBlock("StreamTitle='" + title + "';", block);
    const utf8 capped = metadata::icyTitle(title);
    ASSERT_EQ(block.size(), 16u * 255 + 1);
    EXPECT_EQ(utf8(reinterpret_cast<const char*>(block.data() + 1), capped.size()), capped);
    EXPECT_EQ(block[1 + capped.size()], 0);
}

// The two helpers read their second argument differently. textBeforeLast looks for it as a whole,
// so " - " cuts "x - y - z" to "x - y". textAfterLast takes it as a set of characters, so "/\\"
// stops at whichever slash comes last. Both return the full text when nothing matches.
TEST(MetadataText, BeforeAndAfterLast) {
    EXPECT_EQ(textBeforeLast("a.b.c", "."), "a.b");
    EXPECT_EQ(textBeforeLast("abc", "."), "abc");
    EXPECT_EQ(textBeforeLast("x - y - z", " - "), "x - y");
    EXPECT_EQ(textAfterLast("a/b/", "/"), "");
    EXPECT_EQ(textAfterLast("abc", "/"), "abc");
    EXPECT_EQ(textAfterLast("a/b\\c", "/\\"), "c");
}

TEST(MetadataContainer, ValuesXmlAndCopies) {
    // The two TXXX entries are both kept, in the order of insertion. valueText gives the first
    // value only, "A" of the two artists and "1" of the two TXXX texts, whereas both XML forms
    // write them all.
    metadata m;
    EXPECT_TRUE(m.lacksTitle());
    m.insert("TIT2", std::make_unique<metadata::metaValue<utf8>>("Song & Dance"));
    m.insert("TPE1", std::make_unique<metadata::metaValue<ID3V2::textList_t>>(ID3V2::textList_t{"A", "B"}));
    m.insert("TXXX", std::make_unique<metadata::metaValue<ID3V2::userText_t>>(ID3V2::userText_t{"other", "1"}));
    m.insert("TXXX", std::make_unique<metadata::metaValue<ID3V2::userText_t>>(
                         ID3V2::userText_t{"replaygain_track_gain", "-6.2 dB"}));
    // A tag may be stored with a null value; the XML forms below leave it out.
    m.insert("COMM", nullptr);
    EXPECT_FALSE(m.lacksTitle());
    EXPECT_EQ(m.valueText("TPE1"), "A");
    EXPECT_EQ(m.valueText("TALB"), "");
    EXPECT_EQ(m.valueText("TXXX"), "1");

    EXPECT_EQ(m.songXml(), "<metadata>\n\t<length>0</length>\n\t<song>\n\t\t<name>Song &amp; Dance</name>\n"
                           "\t\t<artist>A</artist><artist>B</artist>\n\t\t\n\t\t\n\t\t\n\t\t\n\t</song>\n</metadata>\n");
    EXPECT_EQ(m.toXml(), decl + "<metadata>\n\n<TIT2>Song &amp; Dance</TIT2>\n<TPE1>A</TPE1><TPE1>B</TPE1>\n"
                                "<TXXX id=\"other\">1</TXXX>\n<TXXX id=\"replaygain_track_gain\">-6.2 dB</TXXX>\n"
                                "</metadata>\n");

    double gain = 0;
    EXPECT_TRUE(m.replayGainFromTXXX(gain));
    EXPECT_DOUBLE_EQ(gain, -6.2);

    // The copy owns its own values, so clearing the source must not affect it.
    metadata copy(m);
    m.clear();
    EXPECT_TRUE(m.lacksTitle());
    EXPECT_EQ(copy.valueText("TIT2"), "Song & Dance");
    EXPECT_TRUE(copy.hasReplayGain());
    EXPECT_EQ(copy.findValue("COMM"), nullptr); // null values are not copied
    copy.erase("TXXX");
    EXPECT_FALSE(copy.hasReplayGain());

    // The replay gain description is matched with regard to case. When it is not found, the
    // caller's variable keeps its value, here 5.
    metadata mixedCase;
    mixedCase.insert("TXXX", std::make_unique<metadata::metaValue<ID3V2::userText_t>>(
                                 ID3V2::userText_t{"ReplayGain_Track_Gain", "1"}));
    gain = 5;
    EXPECT_FALSE(mixedCase.replayGainFromTXXX(gain));
    EXPECT_EQ(gain, 5);
}

} // namespace
