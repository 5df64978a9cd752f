// The public pages, song texts and XML documents through the front end, for a
// stream made in the process: its titles set as the admin interface's title
// updates set them, its values chosen to show what each place escapes.
#include "web/publicPages.h"

#include "config/config.h"
#include "core/handlerHooks.h"
#include "core/threadedRunner.h"
#include "streams/streamData.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"
#include "tests/web/webTestSupport.h"
#include "web/pageParts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The song-text tests compare the whole answer with this head, so a header line that is added,
// dropped or reordered fails them even when the title is right.
const std::string titleHead = "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n\r\n";
const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The body of an answer that has a length line.
std::string bodyOf(const std::string& answer) {
    // The 4 skips the blank line's CR LF CR LF. An answer without one gives an empty string, which
    // fails a check that text is present but passes a check that text is absent.
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// A 0x3902 document whose extension announces the titles after the one playing.
utf8 nextTitlesDocument(const std::vector<std::string>& next) {
    // The playing title is written twice, as TIT2 and as seq 1 of the extension, so the titles in
    // next start at seq 2.
    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<metadata><TIT2>Now</TIT2><extension>"
                    "<title seq=\"1\">Now</title>";
    // With {"Next one", "Later"} the loop writes seq 2 and seq 3, which /nextsongs then numbers 1
    // and 2. Titles go in unescaped, so a caller must pass text that is already valid inside XML.
    for (size_t i = 0; i < next.size(); ++i)
        d += "<title seq=\"" + std::to_string(i + 2) + "\">" + next[i] + "</title>";
    return utf8(d + "</extension></metadata>");
}

byteVector bytesOf(const utf8& text) { return byteVector(text.begin(), text.end()); }

// Starts a runner for each test, because get() hands its request to a handler scheduled there. A
// test that needs a source calls feed(), which makes stream 1 and remembers it so that TearDown
// can release it.
class publicPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_runner = std::make_unique<threadedRunner>();
        m_runner->start();
    }
    void TearDown() override {
        // A non-null m_stream means the source is still held. A test that releases it must clear
        // the pointer or feed again, or it would be released twice. The release comes first, while
        // the runner still exists.
        if (m_stream) streamData::releaseSource(m_stream);
        m_runner.reset();
        gOptions.reset();
    }
    // Stream 1 with a source, described so.
    streamData* feed(const streamDescription& d) {
        streamSource source;
        source.host = "127.0.0.1";
        source.port = 5000;
        // This overwrites the remembered pointer, so an earlier stream has to be released before
        // feed() is called again, or TearDown would lose track of it.
        m_stream = streamData::createStream(1, d, source);
        EXPECT_TRUE(m_stream);
        return m_stream;
    }
    // The same text goes into name, genre and URL, so one fed stream shows how a text is treated
    // in several places of a page.
    static streamDescription described(const utf8& text) {
        streamDescription d;
        d.name = text;
        d.genre = text;
        d.url = text;
        // "N/A" here and in zeb, and "0" in qor, count as no contact given:
        // messengerContactsOnlyWhenGiven expects no row and no element for them.
        d.irc = "N/A";
        d.zeb = "N/A";
        d.qor = "0";
        d.contentType = "audio/mpeg";
        d.setKbps(128);
        d.maxPayloadSize = 16377;
        return d;
    }
    std::string get(const std::string& target) {
        // The handler gets the request line directly, so the lone CR LF sent from the peer is the
        // blank line that ends an empty header block.
        return webtest::exchange("GET " + target + " HTTP/1.1", "\r\n", protocolMask::webPages);
    }

    std::unique_ptr<threadedRunner> m_runner;
    // The stream fed at the moment, or null when there is none for TearDown to release.
    streamData* m_stream = nullptr;
    testsupport::tempDir m_dir;
};

} // namespace

TEST(uptimeText, leadingZeroUnitsAreLeftOutLaterOnesWritten) {
    // Writing starts at the first unit that is not zero and then goes down to seconds, zeros
    // included: 3600 has no days but keeps "0 minutes 0 seconds". 90061 is 86400 + 3600 + 60 + 1,
    // one of each unit, and 0 gives an empty text.
    struct row {
        int seconds;
        const char* text;
    } rows[] = {
        {0, ""},
        {59, "59 seconds "},
        {60, "1 minutes 0 seconds "},
        {3600, "1 hours 0 minutes 0 seconds "},
        {86400, "1 days 0 hours 0 minutes 0 seconds "},
        {90061, "1 days 1 hours 1 minutes 1 seconds "},
    };
    for (const row& r : rows) EXPECT_EQ(utf8(r.text), uptimeText(r.seconds)) << r.seconds;
}

TEST_F(publicPagesTest, songTextsWithoutASourceAreTheirHeadsAlone) {
    // Without a source the answer is still a 200 with an empty body, not an error.
    EXPECT_EQ(titleHead, get("/currentsong?sid=1"));
    EXPECT_EQ(titleHead, get("/nextsong?sid=1"));
    EXPECT_EQ(declaration + "<MARLOWINDSERVER><NEXTSONGS></NEXTSONGS></MARLOWINDSERVER>",
              bodyOf(get("/nextsongs?sid=1")));
    EXPECT_TRUE(contains(get("/played.html?sid=1"), "<tr><td colspan=\"2\">No Songs Played</td></tr>"));
}

TEST_F(publicPagesTest, titlesNewestFirst) {
    streamData* s = feed(described("Station"));
    // A connected source that has sent no title yet gives the same answers as no source.
    EXPECT_TRUE(contains(get("/played.html?sid=1"), "No Songs Played"));
    EXPECT_EQ(titleHead, get("/currentsong?sid=1"));

    s->updateSongTitle("First song");
    s->updateSongTitle("Second song");
    EXPECT_EQ(titleHead + "Second song", get("/currentsong?sid=1"));
    const std::string played = get("/played?sid=1");
    EXPECT_FALSE(contains(played, "No Songs Played"));
    // The current song is the first row, and only it says so; the times are digits.
    std::string shape = played;
    // The play times differ from run to run, so each digit is replaced before comparing: 12:34:56
    // becomes DD:DD:DD. The song titles used here hold no digits and stay readable.
    for (char& c : shape)
        if (c >= '0' && c <= '9') c = 'D';
    // The text runs on to the end of the table, so the match also proves that no older row follows
    // "First song".
    EXPECT_TRUE(contains(shape, "<tr><td>DD:DD:DD</td><td>Second song</td><td><b>Current Song</b></td></tr>"
                                "<tr><td>DD:DD:DD</td><td>First song</td></tr></table><br>"))
        << played;
    EXPECT_TRUE(contains(get("/index.html?sid=1"), "<a href=\"currentsong?sid=1\">Second song</a>"));
    EXPECT_FALSE(contains(get("/index.html?sid=1"), "Next Song: "));

    // The packet replaces the playing title as well: its TIT2 is "Now", which the statistics show
    // below in place of "Second song".
    s->addMetadataPacket(0x3902, bytesOf(nextTitlesDocument({"Next one", "Later"})));
    EXPECT_EQ(titleHead + "Next one", get("/nextsong?sid=1"));
    EXPECT_EQ(declaration + "<MARLOWINDSERVER><NEXTSONGS><TITLE seq=\"1\">Next one</TITLE><TITLE seq=\"2\">Later"
                               "</TITLE></NEXTSONGS></MARLOWINDSERVER>",
              bodyOf(get("/nextsongs?sid=1")));
    EXPECT_TRUE(contains(get("/index.html?sid=1"), "<a href=\"nextsong?sid=1\">Next one</a>"));
    EXPECT_TRUE(contains(bodyOf(get("/stats?sid=1")), "<SONGTITLE>Now</SONGTITLE><NEXTTITLE>Next one</NEXTTITLE>"));
}

// Every text from the source is escaped where it lands in markup and stays as sent
// where it is plain text; only web addresses become links.
TEST_F(publicPagesTest, sourceTextsAreEscapedForWhereTheyGo) {
    // The first three rows need escaping. The last has nothing to escape and is there for the link
    // checks, since its text must appear without becoming an href.
    struct row {
        const char* text;
        const char* escaped;
    } rows[] = {
        {"A<&>B", "A&lt;&amp;&gt;B"},
        {"<b id=x>", "&lt;b id=x&gt;"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"javascript:alert(1)", "javascript:alert(1)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        streamData* s = feed(described(r.text));
        s->updateSongTitle(r.text);
        const std::string status = get("/index.html?sid=1");
        const std::string played = get("/played.html?sid=1");
        const std::string stats = bodyOf(get("/stats?sid=1"));
        const std::string escaped = r.escaped;
        EXPECT_TRUE(contains(status, "<b>" + escaped + "</b>")) << status; // name and genre
        EXPECT_TRUE(contains(status, "<a href=\"currentsong?sid=1\">" + escaped + "</a>"));
        EXPECT_TRUE(contains(played, "<td>" + escaped + "</td>"));
        EXPECT_TRUE(contains(stats, "<SERVERTITLE>" + escaped + "</SERVERTITLE>"));
        EXPECT_TRUE(contains(stats, "<SONGTITLE>" + escaped + "</SONGTITLE>"));
        EXPECT_TRUE(contains(stats, "<SERVERURL>" + escaped + "</SERVERURL>"));
        // Plain text gets the title unescaped, unlike the pages and XML above.
        EXPECT_EQ(titleHead + r.text, get("/currentsong?sid=1"));
        EXPECT_TRUE(contains(get("/listen.asx?sid=1"), "<title>" + escaped + "</title>"));
        // Not a web address: no link, only the text.
        EXPECT_TRUE(contains(status, "Stream URL: </font></td><td><font class=\"default\"><b>" + escaped + "</b>"));
        // Where escaping changes nothing, as with the javascript row, the raw text is rightly on
        // the page and this check would fail.
        if (escaped != r.text) {
            EXPECT_FALSE(contains(status + played + stats, r.text));
        }
        EXPECT_FALSE(contains(status, "href=\"javascript"));
        // Each round needs stream 1 free for the next feed(). Clearing m_stream then keeps
        // TearDown from releasing the last one again.
        streamData::releaseSource(s);
        m_stream = nullptr;
    }
}

TEST_F(publicPagesTest, onlyAddressesOfTheirSchemeBecomeLinks) {
    struct row {
        const char* url;
        const char* irc;
        const char* shown; // the two rows as the status page shows them
    } rows[] = {
        {"http://example.org/?a=1&b=2", "irc://irc.example/#chan",
         "<a href=\"http://example.org/?a=1&amp;b=2\">http://example.org/?a=1&amp;b=2</a></b></font></td></tr>"
         "<tr><td valign=\"top\"><font class=\"default\">Stream IRC: </font></td><td><font class=\"default\"><b>"
         "<a href=\"irc://irc.example/#chan\">irc.example/#chan</a>"},
        {"HTTPS://Example.org/", "#chan",
         "<a href=\"HTTPS://Example.org/\">HTTPS://Example.org/</a></b></font></td></tr>"
         "<tr><td valign=\"top\"><font class=\"default\">Stream IRC: </font></td><td><font class=\"default\"><b>#chan"},
        {"JavaScript:alert(1)", "javascript:irc://x",
         "JavaScript:alert(1)</b></font></td></tr>"
         "<tr><td valign=\"top\"><font class=\"default\">Stream IRC: </font></td><td><font class=\"default\"><b>"
         "javascript:irc://x"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.url);
        streamDescription d = described("Station");
        d.url = r.url;
        d.irc = r.irc;
        streamData* s = feed(d);
        EXPECT_TRUE(contains(get("/index.html?sid=1"), r.shown)) << get("/index.html?sid=1");
        streamData::releaseSource(s);
        m_stream = nullptr;
    }
}

TEST_F(publicPagesTest, messengerContactsOnlyWhenGiven) {
    streamDescription d = described("Station");
    feed(d);
    const std::string status = get("/index.html?sid=1");
    const std::string stats = bodyOf(get("/stats?sid=1"));
    for (const char* label : {"Stream QOR: ", "Stream ZEB: ", "Stream IRC: "}) EXPECT_FALSE(contains(status, label));
    for (const char* element : {"<IRC>", "<QOR>", "<ZEB>"}) EXPECT_FALSE(contains(stats, element));
    // m_stream needs no clearing here, because the next feed() overwrites it before TearDown runs.
    streamData::releaseSource(m_stream);

    d.irc = "#chan";
    d.qor = "12345";
    // This value needs two encodings: percent signs in the link target (space as %20, < as %3C)
    // and entities in the visible text.
    d.zeb = "dj <one>";
    feed(d);
    const std::string given = get("/index.html?sid=1");
    EXPECT_TRUE(contains(given, "<a href=\"https://qor.example/contact?uin=12345\">12345</a>"));
    EXPECT_TRUE(contains(given, "<a href=\"zeb:goim?screenname=dj%20%3Cone%3E\">dj &lt;one&gt;</a>"));
    // The match spans neighbouring elements, so it also fixes their order, between NEXTTITLE and
    // STREAMHITS.
    EXPECT_TRUE(contains(bodyOf(get("/stats?sid=1")),
                         "<NEXTTITLE></NEXTTITLE><IRC>#chan</IRC><QOR>12345</QOR><ZEB>dj &lt;one&gt;</ZEB>"
                         "<STREAMHITS>"));
}

// Old sources send Latin-1, and any byte at all: the documents stay well-formed.
TEST_F(publicPagesTest, xmlDocumentsStayWellFormedWhateverTheSourceSends) {
    const std::string xmllint = testsupport::findOnPath("xmllint");
    if (xmllint.empty()) GTEST_SKIP() << "xmllint is not installed (tools/test.sh installs it)";
    // Each part breaks XML differently: E9 before a space is not valid UTF-8, 01 is a control
    // character that XML 1.0 forbids, < and & are markup, and EF BF BF encodes U+FFFF, which is
    // not an XML character.
    const std::string hostile = "Caf\xE9 \x01<&\xEF\xBF\xBF";
    streamData* s = feed(described(hostile));
    s->addMetadataPacket(0x3902, bytesOf(nextTitlesDocument({"Caf&#233; &lt;1&gt;", "Later"})));
    s->updateSongTitle(hostile);
    for (const char* target : {"/stats?sid=1", "/nextsongs?sid=1"}) {
        SCOPED_TRACE(target);
        const std::string file = m_dir.write("document.xml", bodyOf(get(target)));
        std::string errors;
        // With --noout xmllint parses the file and prints nothing but errors, so a failure shows
        // what made the document malformed.
        EXPECT_TRUE(testsupport::runToEnd(xmllint, {"--noout", file}, m_dir.path(), 10000, errors)) << errors;
    }
    // E9 becomes C3 A9, the 01 is gone, and EF becomes C3 AF. One invalid byte thus makes the
    // whole text read as Latin-1, including the bytes that would be valid UTF-8 by themselves.
    EXPECT_TRUE(contains(bodyOf(get("/stats?sid=1")), "<SERVERTITLE>Caf\xC3\xA9 &lt;&amp;\xC3\xAF"));
}
