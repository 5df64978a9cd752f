// The public pages through the real binary, with a legacy source on stream 1: the
// fixed answers byte for byte (the icon read by `file`), the statistics document
// (read by xmllint), the status, summary and song history pages as headless
// Chromium shows them (the style sheet applied, nothing of the source's name made
// into markup), the home redirect, and the playlists whose stream URL ffmpeg plays.
#include "tests/support/headlessBrowser.h"
#include "tests/support/icyPeers.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::bodyOf;
using testsupport::icySource;
using testsupport::readFile;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::tcpClient;

// Base configuration for the servers started in this file. It ends with a line end, so a test can
// append its own lines straight after it.
const std::string pageLines = "screenlog=0\npublicserver=never\n";
// The length counts the body without a final line end: 12 bytes for the first line, 2 for the CRLF
// and 10 for the second line make 24.
const std::string robotsBuiltIn = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:24"
                                  "\r\n\r\nUser-agent:*\r\nDisallow:/";
const std::string notFound = "HTTP/1.1 404 Not Found\r\n\r\n";
const std::string xmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Returns the whole answer, status line and header included, which is what the byte for byte
// comparisons need; bodyOf cuts the header off where a test wants the document alone.
std::string fetch(int port, const std::string& target) { return testsupport::httpGet(port, target); }

// Wraps the fields in the root element with the version behind them, so a caller lists just what
// depends on the stream. The result is compared as text: the order of the elements counts, there
// is no white space between them, and a changed version string has to be changed here too.
std::string statsDocument(const std::string& fields) {
    return xmlDeclaration + "<MARLOWINDSERVER>" + fields +
           "<VERSION>2.0.0.28 (posix(linux x86))</VERSION></MARLOWINDSERVER>";
}

// The length is the document's size in bytes, not in characters. Unlike the robots answer, this
// header has no Connection line; the statistics and the cross-domain policy share it.
std::string xmlAnswer(const std::string& document) {
    return "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:" + std::to_string(document.size()) +
           "\r\n\r\n" + document;
}


// Time limit handed to runToEnd for file and curl; the ffmpeg run further down has its own,
// shorter one.
const int toolMs = 60000;

TEST(publicPages, fixedAnswersByteForByte) {
    const std::string fileTool = testsupport::findOnPath("file");
    if (fileTool.empty()) GTEST_SKIP() << "file is not installed (tools/test.sh installs it)";
    // The name serves the failure trace alone, while the text of lines picks the branch of checks
    // below: no lines, then "robots.txt", then "empty.txt", then the rest. A new row that mentions
    // one of those file names lands in that branch, whatever else it sets.
    struct config {
        const char* name;
        std::string lines;
    } configs[] = {
        {"built-in answers", ""},
        {"files", "robotstxtfile=robots.txt\nadmincssfile=site.css\nflashpolicyfile=policy.xml\n"},
        {"empty robots file, dark style sheet", "robotstxtfile=empty.txt\nadmincssfile=v1\n"},
        {"missing style sheet", "admincssfile=later.css\n"},
    };
    // Plain LF line ends and a space after each colon, so this text of 35 bytes can't be mistaken
    // for the built-in answer of 24.
    const std::string robotsFile = "User-agent: *\nDisallow: /admin.cgi\n";
    const std::string policy = "<?xml version=\"1.0\"?><cross-domain-policy><allow-access-from domain=\"*\"/>"
                               "</cross-domain-policy>";
    for (const config& c : configs) {
        SCOPED_TRACE(c.name);
        serverFolder folder(pageLines + c.lines);
        // The files are written for each configuration, before the server starts; the
        // configuration lines alone decide which of them are used. later.css is left out here on
        // purpose, because the last row needs it to be missing.
        folder.write("robots.txt", robotsFile);
        folder.write("empty.txt", "");
        // The style sheet ends at its first zero byte.
        folder.write("site.css", std::string("body{color:#123456;}\0junk", 25));
        // The zero byte is added as a string of its own, since a literal starting with a zero
        // would append nothing. The text behind it must not be served: the answer expected below
        // holds the policy alone.
        folder.write("policy.xml", policy + std::string(1, '\0') + "junk");
        // Declared after the folder, so when a failed assertion leaves the round early, the server
        // object is destroyed before the folder it runs in.
        std::unique_ptr<serverProcess> server = folder.start();
        ASSERT_TRUE(server);
        const int port = folder.port();
        const std::string style = fetch(port, "/index.css");
        const std::string styleBody = bodyOf(style);
        // Cutting the body's size off the end leaves the header, so this checks that the announced
        // length agrees with the bytes that follow, whichever style sheet the configuration
        // picked.
        EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/css\r\nContent-Length:" + std::to_string(styleBody.size()) +
                      "\r\n\r\n",
                  style.substr(0, style.size() - styleBody.size()));

        if (c.lines.empty()) {
            EXPECT_EQ(robotsBuiltIn, fetch(port, "/robots.txt"));
            EXPECT_EQ(notFound, fetch(port, "/crossdomain.xml"));
            EXPECT_TRUE(contains(styleBody, ".logo{color:#DEAC2F;"));
            // The size pins the light style sheet, so an edit to the built-in text has to change
            // this number as well.
            EXPECT_EQ(676u, styleBody.size());

            const std::string icon = fetch(port, "/favicon.ico");
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type:image/x-icon\r\nConnection:close\r\n"
                                     "Content-Length:1406\r\n\r\n";
            // Fatal on a mismatch, because taking the image from behind the header would throw if
            // the answer were shorter than the header.
            ASSERT_EQ(head, icon.substr(0, head.size()));
            const std::string image = icon.substr(head.size());
            EXPECT_EQ(1406u, image.size());
            // The length is given because the text starts with a zero byte; without it the
            // expected string would be empty.
            EXPECT_EQ(std::string("\0\0\1\0\1\0", 6), image.substr(0, 6));
            std::string kind, errors;
            // write returns the path of the saved icon, which becomes the tool's argument. The -b
            // option keeps the file name out of the output; otherwise "icon" would be found in
            // "icon.ico" whatever the tool made of the content.
            ASSERT_TRUE(testsupport::runToEnd(fileTool, {"-b", folder.write("icon.ico", image)}, folder.path(),
                                              toolMs, kind, errors))
                << errors;
            EXPECT_TRUE(contains(kind, "icon") && contains(kind, "16x16")) << kind;
        } else if (contains(c.lines, "robots.txt")) {
            EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:" +
                          std::to_string(robotsFile.size()) + "\r\n\r\n" + robotsFile,
                      fetch(port, "/robots.txt"));
            EXPECT_EQ(xmlAnswer(policy), fetch(port, "/crossdomain.xml"));
            // 20 of the 25 bytes written to site.css: the zero byte and the four letters after it
            // are dropped.
            EXPECT_EQ("body{color:#123456;}", styleBody);
        } else if (contains(c.lines, "empty.txt")) {
            // An empty file counts as none, so the built-in text is served and not an empty body.
            EXPECT_EQ(robotsBuiltIn, fetch(port, "/robots.txt"));
            // No file called v1 exists in the folder: the value selects the built-in dark style
            // sheet.
            EXPECT_TRUE(contains(styleBody, ";background:black;"));
            EXPECT_EQ(576u, styleBody.size());
        } else {
            // Read once: the light style sheet stands for the missing file until a restart.
            EXPECT_TRUE(contains(styleBody, ".logo{color:#DEAC2F;"));
            folder.write("later.css", "body{color:#654321;}");
            // The whole first answer is expected again although the file exists by now.
            EXPECT_EQ(style, fetch(port, "/index.css"));
        }
        testsupport::stopServer(*server);
    }
}

TEST(publicPages, statisticsDocument) {
    serverFolder folder(pageLines);
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int port = folder.port();
    // Before a source connects, the text fields are there as empty pairs of tags, and the listener
    // limit is 32 without any line that sets it.
    EXPECT_EQ(xmlAnswer(statsDocument("<CURRENTLISTENERS>0</CURRENTLISTENERS><PEAKLISTENERS>0</PEAKLISTENERS>"
                                      "<MAXLISTENERS>32</MAXLISTENERS><UNIQUELISTENERS>0</UNIQUELISTENERS>"
                                      "<AVERAGETIME>0</AVERAGETIME><SERVERGENRE></SERVERGENRE><SERVERURL></SERVERURL>"
                                      "<SERVERTITLE></SERVERTITLE><SONGTITLE></SONGTITLE><NEXTTITLE></NEXTTITLE>"
                                      "<STREAMHITS>0</STREAMHITS><STREAMSTATUS>0</STREAMSTATUS>"
                                      "<STREAMPATH>/stream/1/</STREAMPATH><BITRATE>0</BITRATE><CONTENT></CONTENT>")),
              fetch(port, "/stats?sid=1"));

    // Sources log in on the port after the one that serves pages and players.
    icySource source(port + 1);
    ASSERT_TRUE(source.login("source-pass", testsupport::plainSourceHeaders()));
    source.start(16000);
    ASSERT_TRUE(testsupport::waitForSourceStatus(port));
    // The counters are still zero after the earlier request, so reading the statistics counts
    // neither as a listener nor as a hit.
    EXPECT_EQ(xmlAnswer(statsDocument("<CURRENTLISTENERS>0</CURRENTLISTENERS><PEAKLISTENERS>0</PEAKLISTENERS>"
                                      "<MAXLISTENERS>32</MAXLISTENERS><UNIQUELISTENERS>0</UNIQUELISTENERS>"
                                      "<AVERAGETIME>0</AVERAGETIME><SERVERGENRE>Test</SERVERGENRE>"
                                      "<SERVERURL>http://example.org/</SERVERURL><SERVERTITLE>e2e station</SERVERTITLE>"
                                      "<SONGTITLE></SONGTITLE><NEXTTITLE></NEXTTITLE><STREAMHITS>0</STREAMHITS>"
                                      "<STREAMSTATUS>1</STREAMSTATUS><STREAMPATH>/stream/1/</STREAMPATH>"
                                      "<BITRATE>128</BITRATE><CONTENT>audio/mpeg</CONTENT>")),
              fetch(port, "/stats?sid=1"));

    tcpClient player(port);
    ASSERT_TRUE(player.send(testsupport::playerRequest()));
    // Waiting for the first line of the answer makes sure the server has accepted the player
    // before the statistics are read.
    ASSERT_EQ("ICY 200 OK\r\n", player.receiveUntil("\r\n"));
    const std::string withPlayer = fetch(port, "/stats?sid=1");
    // Parts are compared here instead of the whole document, which leaves AVERAGETIME unchecked
    // while a player is connected. The current and peak figures form one string, so they must also
    // stand next to each other.
    for (const char* figure : {"<CURRENTLISTENERS>1</CURRENTLISTENERS><PEAKLISTENERS>1</PEAKLISTENERS>",
                               "<UNIQUELISTENERS>1</UNIQUELISTENERS>", "<STREAMHITS>1</STREAMHITS>"})
        EXPECT_TRUE(contains(withPlayer, figure)) << withPlayer;
    player.close();
    source.close();
    testsupport::stopServer(*server);

    // Hidden statistics: the summary page instead.
    serverFolder hidden(pageLines + "hidestats=1\n");
    server = hidden.start();
    ASSERT_TRUE(server);
    const std::string summary = fetch(hidden.port(), "/stats?sid=1");
    EXPECT_TRUE(contains(summary, "<title>Marlowind VRAK Summary</title>")) << summary;
    // Both answers must be identical to the byte, header included, even though the first request
    // named a stream.
    EXPECT_EQ(summary, fetch(hidden.port(), "/index.html"));
    testsupport::stopServer(*server);
}

// The listener limit shown, and documents that stay well-formed for a name in
// Latin-1 with a control byte in it, as old sources send.
TEST(publicPages, maximumListenersAndNamesInLatin1) {
    const std::string xmllint = testsupport::findOnPath("xmllint");
    if (xmllint.empty()) GTEST_SKIP() << "xmllint is not installed (tools/test.sh installs it)";
    // A stream limit of 0 or one above the server's 32 shows 32, a lower one shows itself: 0 gives
    // 32, 5 gives 5, 40 gives 32. In the second name the byte E9 becomes the UTF-8 pair C3 A9, the
    // byte 01 disappears and the angle brackets are escaped. The space after \xE9 also ends the
    // escape, which would take in any hex digit following it.
    struct row {
        const char* streamLimit;
        const char* shown;
        std::string name;
        const char* nameShown;
    } rows[] = {
        {"0", "32", "e2e station", "e2e station"},
        {"5", "5", "Caf\xE9 \x01<Radio>", "Caf\xC3\xA9 &lt;Radio&gt;"},
        {"40", "32", "plain", "plain"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("streammaxuser_1=") + r.streamLimit);
        serverFolder folder(pageLines + "streamid_1=1\nstreammaxuser_1=" + r.streamLimit + "\n");
        std::unique_ptr<serverProcess> server = folder.start();
        ASSERT_TRUE(server);
        std::vector<std::string> headers = testsupport::plainSourceHeaders();
        // Replaces the first header, so this relies on plainSourceHeaders putting the name there.
        headers[0] = "icy-name:" + r.name;
        icySource source(folder.port() + 1);
        ASSERT_TRUE(source.login("source-pass", headers));
        source.start(16000);
        ASSERT_TRUE(testsupport::waitForSourceStatus(folder.port()));
        const std::string stats = bodyOf(fetch(folder.port(), "/stats?sid=1"));
        EXPECT_TRUE(contains(stats, std::string("<MAXLISTENERS>") + r.shown + "</MAXLISTENERS>")) << stats;
        EXPECT_TRUE(contains(stats, std::string("<SERVERTITLE>") + r.nameShown + "</SERVERTITLE>")) << stats;
        EXPECT_TRUE(testsupport::xmllintAccepts(xmllint, folder, stats));
        // The list of next songs is checked for being well-formed, not for what it says.
        EXPECT_TRUE(testsupport::xmllintAccepts(xmllint, folder, bodyOf(fetch(folder.port(), "/nextsongs?sid=1"))));
        source.close();
        testsupport::stopServer(*server);
    }
}

TEST(publicPages, statusPagesInABrowser) {
    serverFolder folder(pageLines);
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int port = folder.port();
    testsupport::headlessBrowser chromium(folder, port);
    if (!chromium.present() || testsupport::findOnPath("ffmpeg").empty())
        GTEST_SKIP() << "chromium or ffmpeg is not installed (tools/test.sh installs them)";

    // Asked before any source logs in: the stream's own page reports it as down, and the summary
    // below counts no streams.
    EXPECT_TRUE(contains(fetch(port, "/index.html?sid=1"),
                         "Server is currently down.<br>There is no source connected or no stream is configured for "
                         "stream #1"));
    EXPECT_TRUE(contains(fetch(port, "/index.html"), "Available Streams: 0"));

    // A name that would be markup, and a web address with a lone CR in it.
    icySource source(port + 1);
    ASSERT_TRUE(source.login("source-pass", {"icy-name:<b id=\"injected\">Evil</b>", "icy-genre:Test",
                                             "icy-url:http://example.org/a\rb", "icy-pub:0", "icy-br:128",
                                             "content-type:audio/mpeg"}));
    source.start(16000);
    ASSERT_TRUE(testsupport::waitForSourceStatus(port));
    // This player stays connected until the end of the test; the "1 of 32 listeners (1 unique)"
    // expected below is this one.
    tcpClient player(port);
    ASSERT_TRUE(player.send(testsupport::playerRequest()));
    ASSERT_EQ("ICY 200 OK\r\n", player.receiveUntil("\r\n"));

    std::string status, played, summary;
    ASSERT_TRUE(chromium.dumpDom("/index.html?sid=1", status));
    ASSERT_TRUE(chromium.dumpDom("/played.html?sid=1", played));
    ASSERT_TRUE(chromium.dumpDom("/index.html", summary));
    // The browser prints the page back from its parsed elements. A name that stayed text comes out
    // with its angle brackets escaped but its quotes plain, as in the last string; a name taken as
    // markup would come out as a real b element, which the check after the loop rules out.
    for (const char* text : {"Server is currently up and private",
                             "Stream is up at 128 kbps with 1 of 32 listeners (1 unique)", "Listener Peak: ",
                             "&lt;b id=\"injected\"&gt;Evil&lt;/b&gt;"})
        EXPECT_TRUE(contains(status, text)) << text << "\n" << status;
    EXPECT_FALSE(contains(status, "<b id=\"injected\">")) << status;
    EXPECT_TRUE(contains(played, "No Songs Played")) << played;
    EXPECT_TRUE(contains(summary, "Available Streams: 1")) << summary;
    EXPECT_TRUE(contains(summary, "<a href=\"index.html?sid=1\">Stream #1</a>")) << summary;

    // In the test's folder beside the server's files, removed with it.
    const std::pair<const char*, const char*> shots[] = {
        {"/index.html?sid=1", "status.png"}, {"/played.html?sid=1", "played.png"}, {"/index.html", "summary.png"}};
    for (const auto& shot : shots) EXPECT_TRUE(chromium.screenshot(shot.first, folder.file(shot.second)));
    // The logo's colour: the linked style sheet was applied.
    EXPECT_TRUE(testsupport::pictureHolds(folder, folder.file("status.png"), 0xDEAC2F));

    // The CR never reaches the header; the link is escaped.
    const std::string home = fetch(port, "/home.html?sid=1");
    // The address "a\rb" has become "ab" both in the header and in the link of the body.
    EXPECT_EQ("HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation: http://example.org/ab"
              "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"http://example.org/ab\">here</a>"
              " for redirect.</body></html>",
              home);

    // No stream named: the summary, for every stream page.
    const std::string summaryAnswer = fetch(port, "/index.html");
    // Seven paths with three forms of the stream number make 21 requests, each compared with the
    // one summary taken above. Source and player are closed after this loop, since a change in
    // their state could change the page between two requests.
    for (const char* path : {"/index.html", "/played.html", "/home.html", "/currentsong", "/nextsong", "/nextsongs",
                             "/stats"})
        for (const char* sid : {"", "?sid=0", "?sid=-2"})
            EXPECT_EQ(summaryAnswer, fetch(port, std::string(path) + sid)) << path << sid;

    player.close();
    source.close();
    testsupport::stopServer(*server);
}

// The stream URL of each playlist: the server's public address, or the request's host
// name when that address is a loop-back one.
TEST(publicPages, playlistsPointAtTheStream) {
    const std::string curl = testsupport::findOnPath("curl");
    const std::string ffmpeg = testsupport::findOnPath("ffmpeg");
    if (curl.empty() || ffmpeg.empty()) GTEST_SKIP() << "curl or ffmpeg is not installed (tools/test.sh installs them)";
    struct row {
        const char* name;
        std::string lines;
        const char* address; // where the server listens for players
        const char* urlHost; // what the playlists say
        const char* path;
    } rows[] = {
        {"loop-back address: the request's host", "", "127.0.0.1", "example", "/stream/1/"},
        {"configured stream path", "streamid_1=1\nstreampath_1=live\n", "127.0.0.1", "example", "/live"},
        {"public address: the Host header ignored", "srcip=127.0.0.2\ndstip=127.0.0.2\n", "127.0.0.2", "127.0.0.2",
         "/stream/1/"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        serverFolder folder(pageLines + r.lines);
        std::unique_ptr<serverProcess> server = folder.start();
        ASSERT_TRUE(server);
        const std::string base = "http://" + std::string(r.address) + ":" + std::to_string(folder.port());
        // Uses curl and not fetch, because the request needs a Host header of its own and an
        // address that differs by row. The -i option puts the header into the output, so whole
        // answers can be compared. The check inside is a non-fatal one, as a fatal assertion can't
        // be used in a function that returns a value.
        auto get = [&](const std::string& target) {
            std::string answer, errors;
            EXPECT_TRUE(testsupport::runToEnd(curl, {"-s", "-i", "-H", "Host: example:9999", base + target},
                                              folder.path(), toolMs, answer, errors))
                << errors;
            return answer;
        };
        // The port is the server's own: from "Host: example:9999" the playlists take the name
        // "example" and drop 9999.
        const std::string url = "http://" + std::string(r.urlHost) + ":" + std::to_string(folder.port()) + r.path;
        // No source is connected in this loop, so the titles are empty in all three formats.
        EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:audio/x-twpls\r\nConnection:close\r\n\r\n[playlist]\n"
                  "NumberOfEntries=1\nFile1=" + url + "\nTitle1=\nLength1=-1\nVersion=2\n",
                  get("/listen.pls"));
        EXPECT_EQ(get("/listen.pls"), get("/listen"));
        EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:audio/x-mpegurl\r\nConnection:close\r\n\r\n#EXTM3U\n#EXTINF:-1,\n" +
                      url + "\n",
                  get("/listen.m3u"));
        EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:video/x-ms-asf\r\nConnection:close\r\n\r\n<asx version=\"3.0\">"
                  "<title></title><entry><ref href=\"" + url + "\"/></entry></asx>",
                  get("/listen.asx"));
        testsupport::stopServer(*server);
    }

    // A player takes the stream URL from each playlist, the name with it.
    serverFolder folder(pageLines);
    std::string errors;
    ASSERT_TRUE(testsupport::makeToneMp3(ffmpeg, folder.path(), 30, errors)) << errors;
    const std::string mp3 = readFile(folder.file("tone.mp3"));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int port = folder.port();
    icySource source(port + 1);
    ASSERT_TRUE(source.login("source-pass", testsupport::plainSourceHeaders()));
    // The callback hands out the piece of the MP3 at an offset. Past the end it returns an empty
    // string, where substr would throw. It holds a reference, so the MP3 has to outlive the
    // source, which the order of declaration ensures.
    source.start(
        16000, [&mp3](uint64_t from, size_t n) { return from < mp3.size() ? mp3.substr(from, n) : std::string(); },
        mp3.size());
    ASSERT_TRUE(testsupport::waitForSourceStatus(port));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stream/1/";
    // The text for listen.m3u includes the station name and the line end, so finding the URL there
    // also proves that the name was written.
    struct playlist {
        const char* target;
        const char* before; // the text in front of the URL, which ends at the next quote or line end
    } playlists[] = {
        {"/listen.pls", "File1="}, {"/listen.m3u", "#EXTINF:-1,e2e station\n"}, {"/listen.asx", "href=\""}};
    for (const playlist& p : playlists) {
        SCOPED_TRACE(p.target);
        const std::string text = bodyOf(fetch(port, p.target));
        const size_t start = text.find(p.before);
        ASSERT_NE(std::string::npos, start) << text;
        const size_t from = start + std::string(p.before).size();
        // Cuts at the first quote or line end after the URL: the closing quote of href in the asx
        // file, the line end in the other two. With neither present, the rest of the text is taken
        // and the comparison below fails.
        const std::string found = text.substr(from, text.find_first_of("\"\n", from) - from);
        EXPECT_EQ(url, found);
        // Plays the address found in the playlist, not the expected one. One second of output is
        // 44100 * 4 = 176400 bytes, and the size check accepts 98 percent of that, 172872 bytes.
        EXPECT_TRUE(testsupport::runToEnd(ffmpeg, {"-nostdin", "-v", "error", "-i", found, "-t", "1", "-f", "s16le",
                                                   "decoded.raw"},
                                          folder.path(), 30000, errors))
            << errors;
        // A second of 16-bit stereo at 44.1 kHz.
        EXPECT_GE(readFile(folder.file("decoded.raw")).size(), 44100u * 4 * 98 / 100);
        // Removed so that the next playlist can't pass on this one's output; ffmpeg, run without a
        // terminal to ask on, would also refuse to overwrite the file.
        unlink(folder.file("decoded.raw").c_str());
    }
    // With a source connected, the title that was empty in the loop above carries the station's
    // name.
    EXPECT_TRUE(contains(fetch(port, "/listen.pls"), "\nTitle1=e2e station\n"));
    source.close();
    testsupport::stopServer(*server);
}

} // namespace
