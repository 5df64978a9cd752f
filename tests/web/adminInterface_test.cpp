// The admin interface through the front end, for streams made in the process: title
// updates in every form a tool sends them, the metadata view of an item cut into
// parts, pictures, the refresh pages and the rows that only a configuration without
// a running relay shows.
#include "web/admin/adminPages.h"

#include "config/config.h"
#include "core/handlerHooks.h"
#include "core/peltConstants.h"
#include "core/threadedRunner.h"
#include "streams/streamData.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"
#include "tests/web/webTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::string accepted = "HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
const std::string notFound = "HTTP/1.1 404 Not Found\r\n\r\n";
const std::string titleHead = "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n\r\n";
const std::string adminCredential = "Authorization: Basic YWRtaW46YWRtaW4tcGFzcw==\r\n"; // admin:admin-pass

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class adminInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        useConfig("");
        m_runner = std::make_unique<threadedRunner>();
        m_runner->start();
    }
    void TearDown() override {
        if (m_stream) streamData::releaseSource(m_stream);
        m_runner.reset();
        gOptions.reset();
        gOptions.prepareCredentials(gOptions.getStreamConfigs());
    }
    void useConfig(const std::string& lines) {
        gOptions.reset();
        ASSERT_TRUE(
            gOptions.load(utf8(m_dir.write("admin.conf", "password=source-pass\nadminpassword=admin-pass\n" + lines))));
        gOptions.prepareCredentials(gOptions.getStreamConfigs());
    }
    // Stream 1 with a source whose frames carry at most maxPayload bytes.
    void feed(int maxPayload = 16377) {
        streamDescription d;
        d.name = "in-process";
        d.contentType = "audio/mpeg";
        d.setKbps(128);
        d.maxPayloadSize = maxPayload;
        streamSource source;
        source.host = "127.0.0.1";
        source.port = 5000;
        m_stream = streamData::createStream(1, d, source);
        ASSERT_TRUE(m_stream);
    }
    std::string get(const std::string& target, const std::string& headers = "") {
        return webtest::exchange("GET " + target + " HTTP/1.1", headers + "\r\n", protocolMask::webPages);
    }
    std::string admin(const std::string& query) { return get("/admin.cgi?" + query, adminCredential); }
    std::string update(const std::string& query) { return get("/admin.cgi?pass=source-pass&mode=updinfo&" + query); }
    std::string currentSong() {
        const std::string answer = get("/currentsong?sid=1");
        return answer.compare(0, titleHead.size(), titleHead) == 0 ? answer.substr(titleHead.size()) : answer;
    }

    testsupport::tempDir m_dir;
    std::unique_ptr<threadedRunner> m_runner;
    streamData* m_stream = nullptr;
};

} // namespace

TEST_F(adminInterfaceTest, titleUpdatesInEveryFormToolsSendThem) {
    feed();
    struct row {
        const char* query;
        const char* title;
    } rows[] = {
        {"song=A%20%3C%20B", "A < B"},
        {"song=Caf%E9", "Caf\xC3\xA9"},              // Latin-1
        {"song=Caf%C3%A9%20Bar", "Caf\xC3\xA9 Bar"}, // UTF-8
        {"song=%E2%82%AC5", "\xE2\x82\xAC"
                            "5"}, // not "¬" and two bytes more
        {"charset=UTF%2d8&artist=X&title=Y", "X - Y"},
        {"artist=Solo", "Solo"},
        {"title=Alone", "Alone"},
        // Present but empty: nothing changes, and the tool still gets its answer.
        {"song=&artist=Ignored", "Alone"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.query);
        EXPECT_EQ(accepted, update(r.query));
        EXPECT_EQ(r.title, currentSong());
    }
}

TEST_F(adminInterfaceTest, aTitleSentAgainLeavesTheStreamAlone) {
    feed();
    testsupport::logCapture log;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(accepted, update("song=Twice"));
    EXPECT_EQ(accepted, update("song=Other"));
    EXPECT_EQ(accepted, update("song=Twice"));
    const std::string history = admin("sid=1&mode=viewxml&page=4");
    EXPECT_EQ(2u, countOf(history, "<TITLE>Twice</TITLE>")) << history;
    EXPECT_EQ(1u, countOf(history, "<TITLE>Other</TITLE>")) << history;
    EXPECT_TRUE(log.waitForText("[ADMINCGI] Title update [Twice]"));
}

TEST_F(adminInterfaceTest, titleUpdatesOfAStreamThatIsNotThere) {
    testsupport::logCapture log;
    EXPECT_EQ(notFound, update("sid=2&song=Lost"));
    ASSERT_TRUE(log.waitForText("title rejected"));
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ((std::vector<std::string>{"I\tmsg:[ADMINCGI] Title update [Lost]",
                                        "E\tmsg:[ADMINCGI] title rejected. Stream does not exist"}),
              lines);
}

TEST_F(adminInterfaceTest, metadataDocumentsAndABadOneKeepNoReference) {
    feed();
    testsupport::logCapture log;
    EXPECT_EQ(accepted, update("type=xml&song=%3Cmetadata%3E%3CTIT2%3EXml%20Title%3C/TIT2%3E%3C/metadata%3E"));
    EXPECT_EQ("Xml Title", currentSong());
    EXPECT_EQ(accepted, update("type=xml&song=%3Cmetadata%3E%3CTIT2%3Ebroken"));
    EXPECT_EQ("Xml Title", currentSong());
    ASSERT_TRUE(log.waitForText("[ADMINCGI] XML title update [<metadata><TIT2>broken]"));
    size_t errors = 0;
    for (const std::string& line : log.lines()) errors += line.compare(0, 2, "E\t") == 0;
    EXPECT_EQ(1u, errors);
    // The source's reference was the last: nothing of the updates held on.
    streamData::releaseSource(m_stream);
    m_stream = nullptr;
    EXPECT_EQ(0, streamData::totalStreams());
}

TEST_F(adminInterfaceTest, theMetadataViewJoinsTheItemsParts) {
    // Frames of at most 40 payload bytes: the document comes in many parts, each led
    // by its part header.
    feed(40);
    const std::string inner = "<TIT2>A title long enough for several parts &amp; more</TIT2><TPE1>Artist</TPE1>";
    const std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata>\n  " + inner + "\n</metadata>";
    m_stream->addMetadataPacket(peltClass::metadata3902, byteVector(document.begin(), document.end()));
    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><MARLOWINDSERVER>"
                             "<SONGMETADATA>" +
                             inner + "</SONGMETADATA></MARLOWINDSERVER>";
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" +
                  body,
              admin("sid=1&mode=viewxml&page=5"));
}

TEST_F(adminInterfaceTest, picturesWithTheirTypes) {
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n", admin("sid=1&mode=art"));
    feed();
    const std::string station("\x89PNG\r\n\x1a\n\0station", 16);
    const std::string playing = "GIF89a playing";
    m_stream->addMetadataPacket(0x4001, byteVector(station.begin(), station.end()));
    m_stream->addMetadataPacket(0x4103, byteVector(playing.begin(), playing.end()));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:image/png\r\nContent-Length:16\r\n\r\n" + station,
              admin("sid=1&mode=art"));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:image/gif\r\nContent-Length:14\r\n\r\n" + playing,
              admin("sid=1&mode=art&art=playing"));
    const std::string page = admin("sid=1");
    EXPECT_TRUE(contains(page, "&nbsp;Stream artwork <b>available</b> [ <a href=\"/admin.cgi?sid=1&mode=art\">view"
                               "</a> ]</b>"))
        << page;
    EXPECT_TRUE(contains(page, "&nbsp;Playing artwork <b>available</b> [ <a href=\"/admin.cgi?sid=1&mode=art&art="
                               "playing\">view</a> ]</b>"))
        << page;
}

TEST_F(adminInterfaceTest, refreshPagesWaitForAReload) {
    feed();
    for (const char* sid : {"0", "1"}) {
        SCOPED_TRACE(sid);
        const std::string page = admin(std::string("sid=") + sid + "&refresh=1");
        EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length: "));
        EXPECT_TRUE(
            contains(page, std::string("<meta http-equiv=\"refresh\"content=\"5; url=admin.cgi?sid=") + sid + "\">"));
        EXPECT_TRUE(contains(page, "<td id=\"counter\" align=\"center\">Waiting 5 seconds for any configuration "
                                   "changes to take effect. <a href=\"admin.cgi?sid=" +
                                       std::string(sid) + "\">click here.</a>"))
            << page;
        EXPECT_FALSE(contains(page, "Stream #1")) << page;
        EXPECT_FALSE(contains(page, "Current Stream Information")) << page;
    }
    // The summary keeps its bar, with nothing counted, and its tools.
    const std::string summary = admin("sid=0&refresh=1");
    EXPECT_TRUE(contains(summary, "Available Streams: 0&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;Server Listeners: 0"));
    EXPECT_TRUE(contains(summary, "<a href=\"/admin.cgi?mode=reload&force=1\">Forced</a>"));
}

TEST_F(adminInterfaceTest, aStreamWithoutASourceOffersItsRelay) {
    useConfig("streamid_3=3\nstreamrelayurl_3=http://relay.example:8000/a?b=1&c=<x>\nstreamintrofile_3=intro.mp3\n"
              "backupfile=backup.mp3\nstreamautodumpsourcetime_3=7\n");
    const std::string page = admin("sid=3");
    for (const char* part :
         {"Server is currently down.<br>There is no source connected or no stream is configured for stream #3",
          "Start Relay Source:</font></td><td><font "
          "class=\"default\"><b>http://relay.example:8000/a?b=1&amp;c=&lt;x&gt;"
          "</b> [ <a href=\"/admin.cgi?sid=3&mode=startrelay\">start relay</a> ]</font></td></tr>",
          "Intro file is intro.mp3<br>Backup file is backup.mp3<br>Source idle timeouts are 7s</font>"})
        EXPECT_TRUE(contains(page, part)) << part << "\n" << page;
    EXPECT_FALSE(contains(page, "artwork")) << "no live stream, no pictures";
}
