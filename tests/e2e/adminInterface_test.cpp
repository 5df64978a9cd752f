// The admin interface through the real binary, spoken to as browsers, scripts and
// broadcast tools speak to it: its authentication and guards byte for byte, the
// summary, stream, ban and reserved-IP pages with players and a source whose name
// would be markup, the log view (escaped, following a quiet log), the XML views read
// by xmllint, and title updates reaching the song texts, the statistics and a
// player's metadata. Headless Chromium shows the pages.
#include "tests/support/headlessBrowser.h"
#include "tests/support/icyPeers.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::bodyOf;
using testsupport::countOf;
using testsupport::httpGet;
using testsupport::icySource;
using testsupport::icyStreamReader;
using testsupport::readFile;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::tcpClient;
using testsupport::waitForFileText;

const std::string adminLines = "screenlog=0\npublicserver=never\n";
// Stream 2 has passwords of its own.
const std::string twoStreams =
    "streamid_1=1\nstreamid_2=2\nstreampassword_2=two-pass\nstreamadminpassword_2=two-admin\n";

// Basic credentials of admin:admin-pass (the server's admin password), admin:source-pass
// (its source password), admin:two-admin (stream 2's admin password) and admin:nope.
const std::string asAdmin = "Authorization: Basic YWRtaW46YWRtaW4tcGFzcw==\r\n";
const std::string asSource = "Authorization: Basic YWRtaW46c291cmNlLXBhc3M=\r\n";
const std::string asTwoAdmin = "Authorization: Basic YWRtaW46dHdvLWFkbWlu\r\n";
const std::string asNobody = "Authorization: Basic YWRtaW46bm9wZQ==\r\n";

const std::string unauthorized = "HTTP/1.0 401 Unauthorized\r\nServer:Marlowind VRAK\r\nWWW-authenticate:basic "
                                 "realm=\"Marlowind Server\"\r\nContent-type:text/html\r\n\r\n<html><head>Unauthorized"
                                 "<title>Marlowind Administrator</title></head></html>";
const std::string invalidResource = "HTTP/1.0 200 OK\r\nContent-Type:text/html\r\n\r\n<html><head><title>Marlowind "
                                    "Server</title></head><body><h3>Invalid resource</h3>\n</body></html>";
const std::string titleAccepted = "HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
const std::string notFound = "HTTP/1.1 404 Not Found\r\n\r\n";
const std::string unknownRequest =
    "HTTP/1.1 404\r\nContent-Type:text/plain\r\nContent-Length:15\r\nConnection:close\r\n\r\nUnknown request";
const std::string xmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";
const std::string version = "<VERSION>2.0.0.28 (posix(linux x86))</VERSION>";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string redirectTo(const std::string& location) {
    return "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:" + location +
           "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" + location +
           "\">HERE</a> for redirect.</body></html>";
}

std::string admin(int port, const std::string& query, const std::string& headers = asAdmin) {
    return httpGet(port, "/admin.cgi" + (query.empty() ? std::string() : "?" + query), headers);
}

// "HTTP/1.1 200 OK", the content type and the length line of the page's framing:
// a blank after "Content-Length:" or none.
::testing::AssertionResult framedAs(const std::string& answer, const std::string& type, bool blank) {
    const std::string body = bodyOf(answer);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type:" + type + "\r\nContent-Length:" + (blank ? " " : "") +
                             std::to_string(body.size()) + "\r\n\r\n";
    if (answer.compare(0, head.size(), head) == 0 && answer.size() == head.size() + body.size())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not framed as " << head << ": " << answer.substr(0, 200);
}

// A player of stream 1 that has its answer.
std::unique_ptr<tcpClient> connectPlayer(int port, const std::string& agent) {
    auto player = std::make_unique<tcpClient>(port);
    EXPECT_TRUE(player->send(testsupport::playerRequest("/stream/1/", true, agent)));
    EXPECT_EQ("ICY 200 OK\r\n", player->receiveUntil("\r\n"));
    return player;
}

TEST(adminInterface, authenticationAndGuardsByteForByte) {
    serverFolder folder(adminLines + twoStreams);
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int port = folder.port();
    icySource source(port + 1);
    ASSERT_TRUE(source.login("source-pass", testsupport::plainSourceHeaders()));
    source.start(16000);
    ASSERT_TRUE(testsupport::waitForSourceStatus(port));

    // No credential, a wrong one, the source password, and Authorization headers of
    // one word.
    for (const std::string& headers :
         {std::string(), asNobody, asSource, std::string("Authorization: YWRtaW46YWRtaW4tcGFzcw==\r\n"),
          std::string("Authorization: Basic\r\n")}) {
        EXPECT_EQ(unauthorized, admin(port, "", headers)) << headers;
        EXPECT_EQ(unauthorized, admin(port, "sid=1", headers)) << headers;
    }
    const std::string summary = admin(port, "");
    EXPECT_TRUE(framedAs(summary, "text/html", true));
    EXPECT_TRUE(contains(summary, "<title>Marlowind VRAK Administrator Summary</title>")) << summary;
    const std::string streamPage = admin(port, "sid=1");
    EXPECT_TRUE(framedAs(streamPage, "text/html", true));
    EXPECT_TRUE(contains(streamPage, "&nbsp;Marlowind Listeners and Status")) << streamPage;

    // The source password updates titles and opens nothing else.
    EXPECT_EQ(unauthorized, admin(port, "pass=source-pass&mode=viewxml", ""));
    EXPECT_EQ(unauthorized, admin(port, "pass=source-pass&sid=1", ""));
    EXPECT_EQ(titleAccepted, admin(port, "pass=source-pass&mode=updinfo&song=Allowed", ""));
    EXPECT_TRUE(framedAs(admin(port, "pass=admin-pass&sid=1&mode=viewxml", ""), "text/xml", false));

    // A stream with an admin password of its own: the global credential only from the
    // pages that link there, the stream's own never for what is the whole server's.
    EXPECT_EQ(unauthorized, admin(port, "sid=2&mode=viewxml"));
    const std::string origin = "Referer: http://127.0.0.1:" + std::to_string(port);
    for (const char* referer : {"/admin.cgi", "/admin.cgi?sid=0"})
        EXPECT_TRUE(framedAs(admin(port, "sid=2&mode=viewxml", asAdmin + origin + referer + "\r\n"), "text/xml", false))
            << referer;
    EXPECT_EQ(unauthorized, admin(port, "sid=2&mode=viewxml", asAdmin + origin + "/admin.cgi?sid=1\r\n"));
    EXPECT_EQ(unknownRequest,
              admin(port, "sid=2&mode=processing&tempid=1", asAdmin + origin + "/admin.cgi?sid=2&mode=register\r\n"));
    EXPECT_EQ(unauthorized, admin(port, "sid=2&mode=processing&tempid=1", asAdmin + origin + "/admin.cgi\r\n"));
    EXPECT_TRUE(framedAs(admin(port, "sid=2&mode=viewxml", asTwoAdmin), "text/xml", false));
    for (const char* query : {"sid=2&mode=reload", "sid=2&mode=rotate", "sid=2&mode=viewxml&page=6", "mode=reload"})
        EXPECT_EQ(unauthorized, admin(port, query, asTwoAdmin)) << query;
    EXPECT_EQ(redirectTo("/admin.cgi?sid=0"), admin(port, "mode=reload"));
    EXPECT_TRUE(framedAs(admin(port, "sid=1&mode=viewxml&page=6"), "text/xml", false));

    // Guards and conditions of the mode table.
    const std::string page = admin(port, "sid=1");
    for (const char* query : {"mode=kicksrc", "sid=0&mode=kicksrc", "sid=-1&mode=kicksrc", "sid=-1"})
        EXPECT_EQ(redirectTo("/index.html"), admin(port, query)) << query;
    EXPECT_EQ(redirectTo("/admin.cgi"), admin(port, "sid=0&mode=register"));
    EXPECT_EQ(page, admin(port, "sid=1&mode=kickdst"));
    EXPECT_EQ(page, admin(port, "sid=1&mode=kickdst&kickdst="));
    EXPECT_EQ(page, admin(port, "sid=1&mode=createauthhash"));
    EXPECT_EQ(summary, admin(port, "sid=0&mode=createauthhash"));
    EXPECT_EQ(invalidResource, admin(port, "sid=1&mode=banip&ip1=10&ip2=0&ip3=0&banmsk=255"));
    EXPECT_EQ(invalidResource, admin(port, "sid=0&mode=banip&ip1=10&ip2=0&ip3=0&ip4=&banmsk=255"));
    // The actions, once the credential opens them.
    EXPECT_EQ(unauthorized, admin(port, "sid=1&mode=kicksrc", asNobody));
    EXPECT_EQ(redirectTo("/admin.cgi?sid=1"), admin(port, "sid=1&mode=kickdst&kickdst=1"));
    EXPECT_EQ(redirectTo("/admin.cgi?sid=1"), admin(port, "sid=1&mode=kicksrc"));

    source.close();
    testsupport::stopServer(*server);
}

// The listener ids of a stream page, in the order of its rows.
std::vector<std::string> kickIds(const std::string& page) {
    std::vector<std::string> ids;
    const std::string marker = "&mode=kickdst&kickdst=";
    for (size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at + 1)) {
        const size_t from = at + marker.size();
        ids.push_back(page.substr(from, page.find('"', from) - from));
    }
    return ids;
}

std::string hexOf(const std::string& decimal) {
    char text[32];
    snprintf(text, sizeof(text), "0x%llx", std::stoull(decimal));
    return text;
}

TEST(adminInterface, summaryStreamAndListPages) {
    serverFolder folder(adminLines + "streamid_1=1\nstreamid_2=2\nstreambanfile_2=two.ban\nstreamripfile_2=two.rip\n");
    folder.write("tw.ban", "10.1.2.3;255;e2e <ban>\n10.4.5.0;0;subnet\n");
    folder.write("tw.rip", "10.9.8.7\n");
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int port = folder.port();

    const std::string empty = admin(port, "");
    EXPECT_TRUE(framedAs(empty, "text/html", true));
    EXPECT_TRUE(contains(empty, "No stream sources are currently connected.")) << empty;
    EXPECT_TRUE(contains(empty, "Available Streams: 0&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;Server Listeners: 0"
                                "&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;Unique Listeners: 0"))
        << empty;

    std::vector<std::string> headers = testsupport::plainSourceHeaders();
    headers[0] = "icy-name:<b id=x>";
    icySource source(port + 1);
    ASSERT_TRUE(source.login("source-pass", headers));
    source.start(16000);
    ASSERT_TRUE(testsupport::waitForSourceStatus(port));
    // Two players from one address.
    std::unique_ptr<tcpClient> one = connectPlayer(port, "e2e <player> one");
    std::unique_ptr<tcpClient> two = connectPlayer(port, "e2e &player two");

    const std::string summary = admin(port, "sid=0");
    EXPECT_TRUE(framedAs(summary, "text/html", true));
    for (const char* part :
         {"Available Streams: 1&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;Server Listeners: 2&nbsp;&nbsp;&nbsp;|&nbsp;"
          "&nbsp;&nbsp;Unique Listeners: 1",
          "<a href=\"index.html?sid=1\">Stream #1</a> <a href=\"admin.cgi?sid=1\">(Admin Login)</a>",
          "<a href=\"admin.cgi?sid=1&mode=register\">Create Authhash</a>", "Stream Listeners: 2 (1 unique)",
          "<a href=\"admin.cgi?sid=1&mode=viewxml&page=5\">Stream Metadata</a>",
          "<a href=\"admin.cgi?sid=1&mode=viewxml&page=6\">Yes</a>"})
        EXPECT_TRUE(contains(summary, part)) << part;

    const std::string page = admin(port, "sid=1");
    EXPECT_TRUE(framedAs(page, "text/html", true));
    const std::vector<std::string> ids = kickIds(page);
    ASSERT_EQ(2u, ids.size()) << page;
    EXPECT_NE(ids[0], ids[1]);
    const std::string listeners = bodyOf(admin(port, "sid=1&mode=viewxml&page=3"));
    const char* const agents[] = {"e2e &lt;player&gt; one", "e2e &amp;player two"};
    for (size_t i = 0; i < 2; ++i) {
        const std::string& id = ids[i];
        const std::string base = "<a href=\"/admin.cgi?sid=1&mode=";
        const std::string row = std::string("<tr><td>127.0.0.1</td><td>") + agents[i] + "</td><td>";
        ASSERT_TRUE(contains(page, row)) << row << "\n" << page;
        const std::string links = "</td><td>" + base + "kickdst&kickdst=" + id + "\">Kick</a></td><td>" + base +
                                  "bandst&bandst=127.0.0.1&banmsk=255&kickdst=" + id + "\">Ban</a></td><td>" + base +
                                  "bandst&bandst=127.0.0.1&banmsk=0&kickdst=" + id + "\">Ban </a></td><td>" + base +
                                  "ripdst&ripdst=127.0.0.1\">Reserve</a></td></tr>";
        EXPECT_TRUE(contains(page.substr(page.find(row)), links)) << links;
        // The id the kick links carry is the listener's UID in the XML views.
        EXPECT_TRUE(contains(listeners, "<UID>" + hexOf(id) + "</UID>")) << listeners;
    }
    for (const char* part : {"Source idle timeouts are 30s", "Intro file is empty", "Backup file is empty",
                             "Source connected from 127.0.0.1", "<b>&lt;b id=x&gt;</b>",
                             "Stream is up at 128 kbps with 2 of 32 listeners (1 unique)"})
        EXPECT_TRUE(contains(page, part)) << part;
    EXPECT_FALSE(contains(page, "<b id=x>"));

    const std::string bans = admin(port, "sid=1&mode=viewban");
    EXPECT_TRUE(framedAs(bans, "text/html", false));
    for (const char* part :
         {"&nbsp;Marlowind Ban List",
          "<b>Ban Entry List:</b><ol><li><b>10.1.2.3</b> : <b>e2e &lt;ban&gt;</b> - single "
          "ip ban - <a href=\"/admin.cgi?sid=1&mode=unbandst&bandst=10.1.2.3&banmsk=255\">unban</a></li>",
          "<li><b>10.4.5.0</b> : <b>subnet</b> - subnet ban - <a href=\"/admin.cgi?sid=1&mode=unbandst&bandst="
          "10.4.5.0&banmsk=0\">unban</a></li></ol></font>",
          "<input type=\"hidden\" name=\"mode\" value=\"banip\"><input type=\"hidden\" name=\"sid\" value=\"1\">"})
        EXPECT_TRUE(contains(bans, part)) << part;
    EXPECT_TRUE(contains(admin(port, "sid=2&mode=viewban"), "<b>No Ban Entries</b><br>"));
    const std::string reserved = admin(port, "sid=1&mode=viewrip");
    EXPECT_TRUE(framedAs(reserved, "text/html", false));
    EXPECT_TRUE(contains(reserved, "<b>Reserved IP Entry List:</b><ol><li><b>10.9.8.7</b> - <a href=\"/admin.cgi?"
                                   "sid=1&mode=unripdst&ripdst=10.9.8.7\">Clear Entry</a></li></ol></font>"))
        << reserved;
    EXPECT_TRUE(contains(admin(port, "sid=2&mode=viewrip"), "<b>No Reserved IP Entries</b><br>"));

    one->close();
    two->close();
    source.close();
    testsupport::stopServer(*server);
}

// As the log view escapes what it shows.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        case '\0': break;
        default: out += c;
        }
    }
    return out;
}

TEST(adminInterface, logView) {
    serverFolder folder(adminLines + "autodumpsourcetime=5\n" + twoStreams);
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int port = folder.port();
    const std::string log = folder.logFile();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nConnection:close\r\n\r\n";
    const std::string pageEnd = "</pre></font></body></html>";

    // A player's agent reaches the log as the player sent it.
    {
        tcpClient player(port);
        ASSERT_TRUE(player.send(testsupport::playerRequest("/stream/1/", true, "<x>")));
        ASSERT_TRUE(waitForFileText(log, "Stream not available. <x>"));
    }
    const std::string view = admin(port, "sid=1&mode=viewlog");
    ASSERT_EQ(0u, view.find(head)) << view;
    const std::string opening = "<b>Marlowind Log</b><pre>";
    ASSERT_NE(std::string::npos, view.find(opening)) << view;
    const std::string shown = view.substr(view.find(opening) + opening.size());
    EXPECT_TRUE(contains(shown, "Stream not available. &lt;x&gt;")) << shown;
    EXPECT_FALSE(contains(shown, "<x>"));
    EXPECT_EQ(0u, escaped(readFile(log)).find(shown)) << "the whole file, escaped, and nothing after it";
    EXPECT_FALSE(contains(view, pageEnd));

    // A read that starts with zero bytes is escaped too.
    {
        FILE* f = fopen(log.c_str(), "wb");
        ASSERT_TRUE(f);
        const char raw[] = "\0\0<script>alert(1)</script>&'\"\n";
        const std::string bytes(raw, sizeof raw - 1);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    const std::string zeros = admin(port, "sid=1&mode=viewlog");
    EXPECT_TRUE(contains(zeros, opening + "&lt;script&gt;alert(1)&lt;/script&gt;&amp;&apos;&quot;\n")) << zeros;
    EXPECT_FALSE(contains(zeros, "<script>"));

    // The tail view outlives a log quieter than the send time-out, and shows what
    // comes next.
    tcpClient tail(port);
    ASSERT_TRUE(tail.send("GET /admin.cgi?sid=1&mode=viewlog&viewlog=tail HTTP/1.1\r\n" + asAdmin + "\r\n"));
    const std::string tailOpening = "<b>Marlowind Log (Tailing)</b><pre>";
    std::string tailed = tail.receiveUntil("&apos;&quot;\n");
    ASSERT_TRUE(contains(tailed, tailOpening + "&lt;script&gt;")) << tailed;
    EXPECT_TRUE(contains(tailed, "&nbsp;Marlowind Log (Tailing)"));
    std::this_thread::sleep_for(std::chrono::seconds(8));
    {
        tcpClient player(port);
        ASSERT_TRUE(player.send(testsupport::playerRequest("/stream/1/", true, "after <quiet>")));
        ASSERT_TRUE(waitForFileText(log, "Stream not available. after <quiet>"));
    }
    tailed = tail.receiveUntil("after &lt;quiet&gt;", 65536, 15000);
    EXPECT_TRUE(contains(tailed, "Stream not available. after &lt;quiet&gt;")) << tailed;
    tail.close();

    // Not for a stream of its own admin password, whatever the password; and none
    // without a file.
    const std::string notAllowed = "<b>Marlowind Log</b><pre>Viewing Not Allowed With Current Permissions" + pageEnd;
    for (const std::string& query :
         {std::string("sid=2&mode=viewlog"), std::string("sid=2&mode=viewlog&pass=two-admin"),
          std::string("sid=2&mode=viewlog&pass=YWRtaW46YWRtaW4tcGFzcw==")}) {
        const std::string answer = admin(port, query, query.find("pass=") == std::string::npos ? asTwoAdmin : "");
        EXPECT_EQ(0u, answer.find(head)) << answer;
        EXPECT_EQ(notAllowed, answer.substr(answer.size() - std::min(answer.size(), notAllowed.size()))) << query;
    }
    ASSERT_EQ(0, unlink(log.c_str()));
    const std::string missing = admin(port, "sid=1&mode=viewlog");
    EXPECT_TRUE(contains(missing, "<b>Marlowind Log</b><pre>Log File Not Found" + pageEnd)) << missing;
    testsupport::stopServer(*server);
}

// The document with the values that move with time and ids replaced by "*", each
// checked first: decimal seconds, or "0x" and lower-case hexadecimal digits.
std::string masked(const std::string& document) {
    std::string out = document;
    for (const char* name : {"AVERAGETIME", "CONNECTTIME", "PLAYEDAT", "UID"}) {
        const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
        for (size_t at = out.find(open); at != std::string::npos; at = out.find(open, at + 1)) {
            const size_t from = at + open.size();
            const size_t to = out.find(close, from);
            if (to == std::string::npos) break;
            std::string value = out.substr(from, to - from);
            const bool hex = std::string(name) == "UID";
            if (hex) {
                EXPECT_EQ(0u, value.find("0x")) << value;
                value = value.substr(std::min<size_t>(2, value.size()));
            }
            EXPECT_FALSE(value.empty()) << name;
            EXPECT_EQ(std::string::npos, value.find_first_not_of(hex ? "0123456789abcdef" : "0123456789"))
                << name << " " << value;
            out.replace(from, to - from, "*");
        }
    }
    return out;
}

TEST(adminInterface, xmlViewsByteForByte) {
    const std::string xmllint = testsupport::findOnPath("xmllint");
    if (xmllint.empty()) GTEST_SKIP() << "xmllint is not installed (tools/test.sh installs it)";
    serverFolder folder(adminLines + "streamid_1=1\nstreamid_2=2\nstreammaxuser_2=5\nstreamauthhash_2=hash<2>\n"
                                     "streampath_2=two\nstreampublicserver_2=always\nstreamallowrelay_2=0\n");
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int port = folder.port();
    auto view = [&](const std::string& query) {
        const std::string answer = admin(port, "mode=viewxml&" + query);
        EXPECT_TRUE(framedAs(answer, "text/xml", false)) << query;
        EXPECT_TRUE(testsupport::xmllintAccepts(xmllint, folder, bodyOf(answer))) << query;
        return bodyOf(answer);
    };
    const std::string emptyStats =
        "<CURRENTLISTENERS>0</CURRENTLISTENERS><PEAKLISTENERS>0</PEAKLISTENERS><MAXLISTENERS>32</MAXLISTENERS>"
        "<UNIQUELISTENERS>0</UNIQUELISTENERS><AVERAGETIME>0</AVERAGETIME><SERVERGENRE></SERVERGENRE><SERVERURL>"
        "</SERVERURL><SERVERTITLE></SERVERTITLE><SONGTITLE></SONGTITLE><NEXTTITLE></NEXTTITLE><STREAMHITS>0"
        "</STREAMHITS><STREAMSTATUS>0</STREAMSTATUS><STREAMPATH>/stream/9/</STREAMPATH><BITRATE>0</BITRATE><CONTENT>"
        "</CONTENT>" +
        version;
    EXPECT_EQ(xmlDeclaration + "<MARLOWINDSERVER>" + emptyStats +
                  "<LISTENERS></LISTENERS><SONGHISTORY></SONGHISTORY>"
                  "</MARLOWINDSERVER>",
              view("sid=9"));
    EXPECT_EQ(xmlDeclaration + "<MARLOWINDSERVER><SONGMETADATA></SONGMETADATA></MARLOWINDSERVER>",
              view("sid=1&page=5"));

    icySource source(port + 1);
    ASSERT_TRUE(source.login("source-pass", testsupport::plainSourceHeaders()));
    source.start(16000);
    ASSERT_TRUE(testsupport::waitForSourceStatus(port));
    const time_t before = ::time(nullptr);
    EXPECT_EQ(titleAccepted, admin(port, "pass=source-pass&mode=updinfo&song=First", ""));
    EXPECT_EQ(titleAccepted, admin(port, "pass=source-pass&mode=updinfo&song=A%20%26%20%3CB%3E", ""));
    std::unique_ptr<tcpClient> player = connectPlayer(port, "e2e xml <agent>");

    const std::string stats =
        "<CURRENTLISTENERS>1</CURRENTLISTENERS><PEAKLISTENERS>1</PEAKLISTENERS><MAXLISTENERS>32</MAXLISTENERS>"
        "<UNIQUELISTENERS>1</UNIQUELISTENERS><AVERAGETIME>*</AVERAGETIME><SERVERGENRE>Test</SERVERGENRE><SERVERURL>"
        "http://example.org/</SERVERURL><SERVERTITLE>e2e station</SERVERTITLE><SONGTITLE>A &amp; &lt;B&gt;"
        "</SONGTITLE><NEXTTITLE></NEXTTITLE><STREAMHITS>1</STREAMHITS><STREAMSTATUS>1</STREAMSTATUS><STREAMPATH>"
        "/stream/1/</STREAMPATH><BITRATE>128</BITRATE><CONTENT>audio/mpeg</CONTENT>" +
        version;
    const std::string listeners = "<LISTENERS><LISTENER><HOSTNAME>127.0.0.1</HOSTNAME><USERAGENT>e2e xml &lt;agent&gt;"
                                  "</USERAGENT><CONNECTTIME>*</CONNECTTIME><UID>*</UID></LISTENER></LISTENERS>";
    const std::string history = "<SONGHISTORY><SONG><PLAYEDAT>*</PLAYEDAT><TITLE>A &amp; &lt;B&gt;</TITLE></SONG>"
                                "<SONG><PLAYEDAT>*</PLAYEDAT><TITLE>First</TITLE></SONG></SONGHISTORY>";
    auto document = [](const std::string& sections) {
        return xmlDeclaration + "<MARLOWINDSERVER>" + sections + "</MARLOWINDSERVER>";
    };
    const std::string page0 = document(stats + listeners + history);
    for (const char* query : {"sid=1", "sid=1&page=0", "sid=1&page=7", "sid=1&page=-1", "sid=1&page=x"})
        EXPECT_EQ(page0, masked(view(query))) << query;
    EXPECT_EQ(document(stats), masked(view("sid=1&page=1")));
    EXPECT_EQ(document(listeners), masked(view("sid=1&page=3")));
    EXPECT_EQ(document("<LISTENERS><LISTENER><HOSTNAME>127.0.0.1</HOSTNAME></LISTENER></LISTENERS>"),
              view("sid=1&page=3&iponly=1"));
    EXPECT_EQ(document(history), masked(view("sid=1&page=4")));
    EXPECT_EQ(document("<SONGMETADATA><TIT2>A &amp; &lt;B&gt;</TIT2></SONGMETADATA>"), view("sid=1&page=5"));
    EXPECT_EQ(
        document("<STREAMCONFIGS><REQUIRECONFIGS>0</REQUIRECONFIGS><SERVERMAXLISTENERS>32</SERVERMAXLISTENERS>"
                 "<TOTALCONFIGS>2</TOTALCONFIGS><STREAMCONFIG id=\"1\"><STREAMAUTHHASH></STREAMAUTHHASH>"
                 "<STREAMPATH>/stream/1/</STREAMPATH><STREAMRELAYURL></STREAMRELAYURL><STREAMMAXLISTENERS>"
                 "SERVERMAXLISTENERS</STREAMMAXLISTENERS><STREAMPUBLIC>never</STREAMPUBLIC><STREAMALLOWRELAY>1"
                 "</STREAMALLOWRELAY><STREAMPUBLICRELAY>1</STREAMPUBLICRELAY></STREAMCONFIG><STREAMCONFIG id=\"2\">"
                 "<STREAMAUTHHASH>hash&lt;2&gt;</STREAMAUTHHASH><STREAMPATH>/two</STREAMPATH><STREAMRELAYURL>"
                 "</STREAMRELAYURL><STREAMMAXLISTENERS>5</STREAMMAXLISTENERS><STREAMPUBLIC>always</STREAMPUBLIC>"
                 "<STREAMALLOWRELAY>0</STREAMALLOWRELAY><STREAMPUBLICRELAY>1</STREAMPUBLICRELAY></STREAMCONFIG>"
                 "</STREAMCONFIGS>"),
        view("sid=1&page=6"));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nConnection:close\r\n\r\n",
              admin(port, "sid=1&mode=viewxml&page=2"));

    // The start times are those of the updates.
    const std::string raw = view("sid=1&page=4");
    const size_t at = raw.find("<PLAYEDAT>") + 10;
    const long long played = std::stoll(raw.substr(at, raw.find('<', at) - at));
    EXPECT_GE(played, static_cast<long long>(before));
    EXPECT_LE(played, static_cast<long long>(::time(nullptr)));

    player->close();
    source.close();
    testsupport::stopServer(*server);
}

TEST(adminInterface, titleUpdatesReachPagesAndPlayers) {
    serverFolder folder(adminLines);
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int port = folder.port();
    icySource source(port + 1);
    ASSERT_TRUE(source.login("source-pass", testsupport::plainSourceHeaders()));
    source.start(64000);
    ASSERT_TRUE(testsupport::waitForSourceStatus(port));
    tcpClient player(port);
    ASSERT_TRUE(player.send(testsupport::playerRequest()));
    icyStreamReader reader;
    ASSERT_TRUE(readAudio(player, reader, 8192));
    const std::string currentSong = "/currentsong?sid=1";

    EXPECT_EQ(titleAccepted, admin(port, "pass=source-pass&mode=updinfo&song=A%20%3C%20B", ""));
    EXPECT_TRUE(waitForFileText(folder.logFile(), "\tI\tmsg:[ADMINCGI] Title update [A < B]\n"));
    EXPECT_EQ("A < B", bodyOf(httpGet(port, currentSong)));
    EXPECT_TRUE(contains(httpGet(port, "/stats?sid=1"), "<SONGTITLE>A &lt; B</SONGTITLE>"));
    // The next block after the update carries it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::find(reader.blockTexts().begin(), reader.blockTexts().end(), "StreamTitle='A < B';") ==
               reader.blockTexts().end() &&
           std::chrono::steady_clock::now() < deadline)
        ASSERT_TRUE(readAudio(player, reader, reader.audioTotal() + 8192));
    EXPECT_EQ(1, std::count(reader.blockTexts().begin(), reader.blockTexts().end(), "StreamTitle='A < B';"));
    EXPECT_EQ("", reader.fault());

    // Latin-1 and UTF-8 alike arrive as UTF-8.
    for (const char* song : {"Caf%E9", "Caf%C3%A9%20Bar"}) {
        EXPECT_EQ(titleAccepted, admin(port, std::string("pass=source-pass&mode=updinfo&song=") + song, ""));
    }
    EXPECT_EQ("Caf\xC3\xA9 Bar", bodyOf(httpGet(port, currentSong)));
    EXPECT_TRUE(contains(httpGet(port, "/played.html?sid=1"), "Caf\xC3\xA9</td>"));

    // A stream that is not there.
    EXPECT_EQ(notFound, admin(port, "pass=source-pass&mode=updinfo&sid=2&song=Lost", ""));
    EXPECT_TRUE(waitForFileText(folder.logFile(), "\tE\tmsg:[ADMINCGI] title rejected. Stream does not exist\n"));

    player.close();
    source.close();
    testsupport::stopServer(*server);
}

TEST(adminInterface, pagesInABrowser) {
    serverFolder folder(adminLines);
    folder.write("tw.ban", "10.1.2.3;255;e2e\n");
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int port = folder.port();
    testsupport::headlessBrowser chromium(folder, port);
    if (!chromium.present() || testsupport::findOnPath("ffmpeg").empty())
        GTEST_SKIP() << "chromium or ffmpeg is not installed (tools/test.sh installs them)";

    icySource source(port + 1);
    ASSERT_TRUE(source.login("source-pass", {"icy-name:<b id=\"injected\">Evil</b><script>document.title='x'</script>",
                                             "icy-genre:<i id=\"genre\">g</i>", "icy-url:javascript:alert(1)",
                                             "icy-pub:0", "icy-br:128", "content-type:audio/mpeg"}));
    source.start(16000);
    ASSERT_TRUE(testsupport::waitForSourceStatus(port));
    std::unique_ptr<tcpClient> player = connectPlayer(port, "e2e <i id=\"agent\">player</i>");

    // The browser cannot send a Basic credential by itself: the password in the address.
    std::string summary, page, bans;
    ASSERT_TRUE(chromium.dumpDom("/admin.cgi?pass=admin-pass", summary));
    ASSERT_TRUE(chromium.dumpDom("/admin.cgi?pass=admin-pass&sid=1", page));
    ASSERT_TRUE(chromium.dumpDom("/admin.cgi?pass=admin-pass&sid=1&mode=viewban", bans));
    EXPECT_TRUE(contains(summary, "Server Listeners: 1")) << summary;
    EXPECT_TRUE(contains(page, "<td>127.0.0.1</td><td>e2e &lt;i id=\"agent\"&gt;player&lt;/i&gt;</td>")) << page;
    EXPECT_TRUE(contains(page, "&lt;b id=\"injected\"&gt;Evil&lt;/b&gt;")) << page;
    for (const std::string& dom : {summary, page, bans}) {
        for (const char* element : {"id=\"injected\">", "id=\"genre\">", "id=\"agent\">", "href=\"javascript:"})
            EXPECT_FALSE(contains(dom, element)) << element << "\n" << dom;
        EXPECT_TRUE(contains(dom, "<title>Marlowind")) << dom;
    }
    EXPECT_TRUE(contains(bans, "<a href=\"/admin.cgi?sid=1&amp;mode=unbandst&amp;bandst=10.1.2.3&amp;banmsk=255\">"
                               "unban</a>"))
        << bans;

    const std::pair<const char*, const char*> shots[] = {{"/admin.cgi?pass=admin-pass", "summary.png"},
                                                         {"/admin.cgi?pass=admin-pass&sid=1", "stream.png"},
                                                         {"/admin.cgi?pass=admin-pass&sid=1&mode=viewban", "bans.png"}};
    for (const auto& shot : shots) {
        ASSERT_TRUE(chromium.screenshot(shot.first, folder.file(shot.second)));
        // The logo's colour: the style sheet the pages link was applied.
        EXPECT_TRUE(testsupport::pictureHolds(folder, folder.file(shot.second), 0xDEAC2F)) << shot.second;
    }

    player->close();
    source.close();
    testsupport::stopServer(*server);
}

} // namespace
