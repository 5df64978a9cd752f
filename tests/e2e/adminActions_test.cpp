// The admin interface's actions through the real binary, with a legacy source,
// Peltonic sources and players written here, and curl as the browser that follows
// the redirects: kicks of sources and listeners, the ban and reserved-IP lists and
// what a ban refuses, the peak reset, reloads of an edited configuration file, log
// rotation with its numbered backups, and the relay start.
#include "tests/support/eventually.h"
#include "tests/support/icyPeers.h"
#include "tests/support/peltPeers.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::bodyOf;
using testsupport::countOf;
using testsupport::eventually;
using testsupport::httpGet;
using testsupport::icySource;
using testsupport::peltSource;
using testsupport::readFile;
using testsupport::redirectAnswerTo;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::tcpClient;
using testsupport::waitForFileCount;
using testsupport::waitForFileText;

const std::string adminLines = "screenlog=0\npublicserver=never\n";
const std::string asAdmin = "Authorization: Basic YWRtaW46YWRtaW4tcGFzcw==\r\n"; // admin:admin-pass

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string admin(int port, const std::string& query) { return httpGet(port, "/admin.cgi?" + query, asAdmin); }

bool sourceFeeds(int port, int sid = 1) {
    return contains(httpGet(port, "/stats?sid=" + std::to_string(sid)), "<STREAMSTATUS>1</STREAMSTATUS>");
}

// A player of stream 1 from the address, with its answer read.
std::unique_ptr<tcpClient> connectPlayer(int port, const std::string& agent, const std::string& from = "") {
    auto player = std::make_unique<tcpClient>(port, from);
    EXPECT_TRUE(player->send(testsupport::playerRequest("/stream/1/", true, agent)));
    EXPECT_EQ("ICY 200 OK\r\n", player->receiveUntil("\r\n"));
    return player;
}

// The id in the kick link of the stream page's row of the listener with that agent.
std::string kickIdOf(const std::string& page, const std::string& agent) {
    const size_t row = page.find("<td>" + agent + "</td>");
    const std::string marker = "&mode=kickdst&kickdst=";
    const size_t at = row == std::string::npos ? row : page.find(marker, row);
    if (at == std::string::npos) return "(no row for " + agent + ")";
    const size_t from = at + marker.size();
    return page.substr(from, page.find('"', from) - from);
}

// The answer to a request for the path from a loopback address of its own.
std::string requestFrom(int port, const std::string& from, const std::string& path) {
    tcpClient client(port, from);
    if (!client.send("GET " + path + " HTTP/1.1\r\n\r\n")) return "(no connection)";
    return client.receive(1 << 20);
}

// A Peltonic 2.0 source of the stream, sending its first audio.
std::unique_ptr<peltSource> connectPeltSource(int port, int streamID) {
    auto source = std::make_unique<peltSource>(port);
    EXPECT_TRUE(source->start(false, streamID, "source-pass", testsupport::peltStreamFrames()));
    EXPECT_TRUE(source->send(testsupport::peltFrameText(0x7000, testsupport::patternBytes(0, 4096))));
    EXPECT_TRUE(testsupport::waitForSourceStatus(port, streamID));
    return source;
}

std::unique_ptr<icySource> connectIcySource(int port, const std::string& password = "source-pass") {
    auto source = std::make_unique<icySource>(port + 1);
    EXPECT_TRUE(source->login(password, testsupport::plainSourceHeaders()));
    source->start(16000);
    EXPECT_TRUE(testsupport::waitForSourceStatus(port));
    return source;
}

TEST(adminActions, kicksListsAndPeak) {
    const std::string curl = testsupport::findOnPath("curl");
    if (curl.empty()) GTEST_SKIP() << "curl is not installed (tools/test.sh installs it)";
    serverFolder folder(adminLines + "streamid_1=1\nstreamid_2=2\nstreambanfile_2=\n");
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int port = folder.port();
    const std::string log = folder.logFile();
    std::unique_ptr<icySource> source = connectIcySource(port);

    std::unique_ptr<tcpClient> stays = connectPlayer(port, "e2e stays");
    std::unique_ptr<tcpClient> kicked = connectPlayer(port, "e2e kicked");
    std::unique_ptr<tcpClient> banned = connectPlayer(port, "e2e banned", "127.0.0.2");
    const std::string page = admin(port, "sid=1");

    // A kick ends that player only.
    const std::string kick = "sid=1&mode=kickdst&kickdst=" + kickIdOf(page, "e2e kicked");
    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=1"), admin(port, kick));
    EXPECT_TRUE(kicked->drainUntilClosed());
    EXPECT_FALSE(stays->receiveSome().empty());
    EXPECT_FALSE(banned->receiveSome().empty());

    // The stream page's ban link, as a browser follows it: banned and kicked at once,
    // then the ban list.
    std::string shown, errors;
    ASSERT_TRUE(testsupport::runToEnd(curl,
                                      {"-s", "-L", "-u", "admin:admin-pass",
                                       "http://127.0.0.1:" + std::to_string(port) +
                                           "/admin.cgi?sid=1&mode=bandst&bandst=127.0.0.2&banmsk=255&kickdst=" +
                                           kickIdOf(page, "e2e banned")},
                                      folder.path(), 20000, shown, errors))
        << errors;
    EXPECT_TRUE(contains(shown, "<b>127.0.0.2</b> : <b></b> - single ip ban")) << shown;
    EXPECT_TRUE(banned->drainUntilClosed());
    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=1&mode=viewban"), admin(port, "sid=1&mode=bandst&bandst=127.0.0.2"));
    ASSERT_TRUE(waitForFileText(log, "\tI\tmsg:[127.0.0.2/255 (0)] Added to ban list\n"));
    EXPECT_EQ(1u, countOf(readFile(log), "Added to ban list"));
    EXPECT_TRUE(contains(requestFrom(port, "127.0.0.2", "/index.html"), "HTTP/1.1 403 Service Forbidden\r\n"));
    EXPECT_TRUE(contains(requestFrom(port, "127.0.0.1", "/index.html"), "HTTP/1.1 200 OK\r\n"));

    // The list modes, each with its redirect and its line.
    struct row {
        std::string query;
        std::string location;
        std::string line;
    } rows[] = {
        {"sid=1&mode=banip&ip1=10&ip2=9&ip3=9&ip4=0&banmsk=0", "/admin.cgi?sid=1&mode=viewban",
         "\tI\tmsg:[10.9.9.0/0 (0)] Added to ban list\n"},
        {"sid=1&mode=unbandst&bandst=127.0.0.2&banmsk=255", "/admin.cgi?sid=1&mode=viewban",
         "\tI\tmsg:[127.0.0.2/255 (0)] Removed from ban list\n"},
        {"sid=1&mode=ripip&ip1=10&ip2=8&ip3=8&ip4=8", "/admin.cgi?sid=1&mode=viewrip",
         "\tI\tmsg:[10.8.8.8 (0)] Added to rip list\n"},
        {"sid=1&mode=ripdst&ripdst=127.0.0.3", "/admin.cgi?sid=1&mode=viewrip",
         "\tI\tmsg:[127.0.0.3 (0)] Added to rip list\n"},
        {"sid=1&mode=unripdst&ripdst=127.0.0.3", "/admin.cgi?sid=1&mode=viewrip",
         "\tI\tmsg:[127.0.0.3 (0)] Removed from rip list\n"},
        {"sid=1&mode=bandst&bandst=x", "/admin.cgi?sid=1", "\tE\tmsg:Invalid IP\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.query);
        EXPECT_EQ(redirectAnswerTo(r.location), admin(port, r.query));
        EXPECT_TRUE(waitForFileText(log, r.line));
    }
    EXPECT_TRUE(contains(requestFrom(port, "127.0.0.2", "/index.html"), "HTTP/1.1 200 OK\r\n"));
    const std::string bans = admin(port, "sid=1&mode=viewban");
    EXPECT_TRUE(contains(bans, "<b>10.9.9.0</b> : <b></b> - subnet ban")) << bans;
    EXPECT_FALSE(contains(bans, "127.0.0.2"));
    const std::string reserved = admin(port, "sid=1&mode=viewrip");
    EXPECT_TRUE(contains(reserved, "<b>10.8.8.8</b>")) << reserved;
    EXPECT_FALSE(contains(reserved, "127.0.0.3"));

    // A stream whose ban file is set but empty uses the server's list, so its page
    // shows the ban and its link removes it.
    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=2&mode=viewban"), admin(port, "sid=2&mode=bandst&bandst=10.7.7.7"));
    const std::string two = admin(port, "sid=2&mode=viewban");
    const std::string unban = "/admin.cgi?sid=2&mode=unbandst&bandst=10.7.7.7&banmsk=255";
    ASSERT_TRUE(contains(two, "<a href=\"" + unban + "\">unban</a>")) << two;
    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=2&mode=viewban"), httpGet(port, unban, asAdmin));
    EXPECT_FALSE(contains(admin(port, "sid=2&mode=viewban"), "10.7.7.7"));

    // Three listeners at most, one now: the peak follows the count.
    const std::string peakOf3 = "<PEAKLISTENERS>3</PEAKLISTENERS>";
    EXPECT_TRUE(contains(httpGet(port, "/stats?sid=1"), "<CURRENTLISTENERS>1</CURRENTLISTENERS>" + peakOf3));
    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=1"), admin(port, "sid=1&mode=resetxml"));
    EXPECT_TRUE(contains(httpGet(port, "/stats?sid=1"),
                         "<CURRENTLISTENERS>1</CURRENTLISTENERS><PEAKLISTENERS>1</PEAKLISTENERS>"));

    // The source's kick ends the stream; once its player has gone, nothing of it is left.
    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=1"), admin(port, "sid=1&mode=kicksrc"));
    EXPECT_TRUE(contains(httpGet(port, "/stats?sid=1"), "<STREAMSTATUS>0</STREAMSTATUS>"));
    EXPECT_TRUE(eventually([&] { return source->failed(); }));
    EXPECT_TRUE(stays->drainUntilClosed());
    EXPECT_TRUE(eventually([&] { return contains(admin(port, ""), "No stream sources are currently connected."); }));

    source->close();
    testsupport::stopServer(*server);
}

TEST(adminActions, reloadsOfAnEditedConfiguration) {
    const std::string streams12 = "streamid_1=1\nstreamid_2=2\n";
    serverFolder folder(adminLines + "cpucount=4\n" + streams12);
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int port = folder.port();
    const std::string log = folder.logFile();
    // The file as started, without its stream lines: each edit adds its own.
    std::string standard = readFile(folder.conf());
    standard.erase(standard.size() - streams12.size());
    const std::string starting = "[CONFIG] Starting stream config reload from `" + folder.conf() + "'";
    const std::string completed = "[CONFIG] Completed stream config reload from `" + folder.conf() + "'.";
    const std::string plain = "/admin.cgi?sid=0";
    const std::string refreshed = "/admin.cgi?sid=0&refresh=1";
    size_t reloads = 0, completions = 0;

    std::unique_ptr<icySource> source = connectIcySource(port);
    std::unique_ptr<peltSource> second;
    // One edit of the file, reloaded: the redirect, the lines that must follow the
    // start, and whether the legacy source (when there is one) is still connected.
    auto reload = [&](const std::string& lines, const std::string& location, const std::vector<std::string>& logged,
                      bool abandoned = false) {
        if (lines != "-") folder.write("tw.conf", standard + lines);
        EXPECT_EQ(redirectAnswerTo(location), admin(port, "mode=reload"));
        ++reloads;
        EXPECT_TRUE(waitForFileCount(log, starting, reloads));
        if (!abandoned) {
            EXPECT_TRUE(waitForFileCount(log, completed, ++completions));
        }
        for (const std::string& line : logged) EXPECT_TRUE(waitForFileText(log, line)) << line;
    };

    {
        SCOPED_TRACE("unchanged");
        reload(streams12, plain, {"\tI\tmsg:[CONFIG] No updates required for stream config# 2\n"});
        EXPECT_TRUE(sourceFeeds(port));
    }
    {
        SCOPED_TRACE("a listener limit changed");
        reload(streams12 + "streammaxuser_1=5\n", plain,
               {"\tI\tmsg:[CONFIG] Updates applied to stream config# 1 [code: 8]\n"});
        EXPECT_TRUE(sourceFeeds(port));
        EXPECT_TRUE(contains(httpGet(port, "/stats?sid=1"), "<MAXLISTENERS>5</MAXLISTENERS>"));
    }
    {
        SCOPED_TRACE("a live stream removed");
        second = connectPeltSource(port, 2);
        reload("streamid_1=1\n", refreshed, {"\tI\tmsg:[CONFIG] Removed stream config# 2\n"});
        EXPECT_TRUE(second->client().closedByServer());
        EXPECT_TRUE(sourceFeeds(port));
    }
    {
        SCOPED_TRACE("a configuration added to a server with one");
        reload(streams12, refreshed,
               {"\tI\tmsg:[CONFIG] Forcing stream source disconnect due to addition of stream config(s).\n",
                "\tI\tmsg:[CONFIG] Added stream config# 2\n"});
        EXPECT_FALSE(sourceFeeds(port));
        EXPECT_TRUE(eventually([&] { return source->failed(); }));
    }
    const std::string ownPassword = streams12 + "streampassword_1=new-pass\n";
    {
        SCOPED_TRACE("a stream password changed");
        source = connectIcySource(port);
        reload(ownPassword, refreshed, {"\tI\tmsg:[CONFIG] Updates applied to stream config# 1 [code: 16]\n"});
        EXPECT_FALSE(sourceFeeds(port));
        EXPECT_TRUE(eventually([&] { return source->failed(); }));
        source = connectIcySource(port, "new-pass");
    }
    // Nothing changes: the source stays and so do the settings.
    {
        SCOPED_TRACE("the file deleted");
        ASSERT_EQ(0, unlink(folder.conf().c_str()));
        reload("-", plain,
               {"\tE\tmsg:[CONFIG] Stream config reload from `" + folder.conf() +
                "' abandoned: file could not be read\n"},
               true);
    }
    {
        SCOPED_TRACE("a bad relay URL");
        reload(ownPassword + "streamrelayurl_2=nonsense\n", plain,
               {"\tE\tmsg:[CONFIG] Stream config reload from `" + folder.conf() +
                "' abandoned: Parse error in relay url (nonsense)\n"},
               true);
    }
    {
        SCOPED_TRACE("an empty source password");
        reload(ownPassword + "password=\n", plain, {"\tW\tmsg:[CONFIG] Reload kept the running `password'.\n"});
    }
    EXPECT_TRUE(sourceFeeds(port));
    EXPECT_FALSE(source->failed());

    {
        SCOPED_TRACE("streams the configuration must list");
        reload("", refreshed, {"\tI\tmsg:[CONFIG] Removed stream config# 2\n"});
        source = connectIcySource(port);
        second = connectPeltSource(port, 2);
        reload("requirestreamconfigs=1\n", refreshed,
               {"\tI\tmsg:[CONFIG] Killing source for stream#1 as it is not in the known stream config(s).\n",
                "\tI\tmsg:[CONFIG] Killing source for stream#2 as it is not in the known stream config(s).\n"});
        EXPECT_TRUE(second->client().closedByServer());
        EXPECT_TRUE(eventually([&] { return source->failed(); }));
    }

    {
        SCOPED_TRACE("reloads at once");
        folder.write("tw.conf", standard + streams12);
        std::vector<std::thread> browsers;
        for (int i = 0; i < 6; ++i) browsers.emplace_back([&] { admin(port, "mode=reload"); });
        for (std::thread& t : browsers) t.join();
        reloads += 6;
        ASSERT_TRUE(waitForFileCount(log, completed, completions + 6));
        std::vector<std::string> pairs;
        for (const std::string& line : testsupport::logLinesWithoutTimestamps(log))
            if (contains(line, "stream config reload from")) pairs.push_back(line);
        ASSERT_EQ(2 * reloads - 2, pairs.size()) << "two were abandoned";
        for (size_t i = pairs.size() - 12; i < pairs.size(); ++i)
            EXPECT_TRUE(contains(pairs[i], i % 2 == 0 ? starting : completed)) << i << ": " << pairs[i];
    }

    source->close();
    testsupport::stopServer(*server);
}

TEST(adminActions, rotationLeavesNumberedBackups) {
    // The server runs in the folder: the stream's W3C log lies there too.
    serverFolder folder(adminLines + "streamid_1=1\nstreamid_2=2\nstreamw3clog_2=two_w3c.log\n");
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int port = folder.port();
    const std::string log = folder.logFile();
    auto exists = [&](const std::string& name) { return access(folder.file(name).c_str(), F_OK) == 0; };

    struct row {
        const char* query;
        const char* label;
        std::vector<const char*> backups; // the numbered files there are after it
        std::vector<const char*> missing;
    } rows[] = {
        // The log file was rotated once as the server started.
        {"mode=rotate", "all ", {"tw_2.log", "tw_w3c_1.log", "two_w3c_1.log"}, {"tw_3.log", "tw_w3c_2.log"}},
        {"mode=rotate&files=log", "", {"tw_3.log"}, {"tw_w3c_2.log", "two_w3c_2.log"}},
        {"mode=rotate&files=w3c", "W3C ", {"tw_w3c_2.log", "two_w3c_2.log"}, {"tw_4.log"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.query);
        EXPECT_EQ(redirectAnswerTo("/admin.cgi"), admin(port, r.query));
        const std::string rotated = "\tI\tmsg:[ADMINCGI] Rotated " + std::string(r.label) + "log file(s)\n";
        ASSERT_TRUE(waitForFileText(log, rotated));
        for (const char* name : r.backups) EXPECT_TRUE(exists(name)) << name;
        for (const char* name : r.missing) EXPECT_FALSE(exists(name)) << name;
    }
    // Each rotation of the log file leaves its first line in the backup it made.
    EXPECT_TRUE(contains(readFile(folder.file("tw_2.log")), "[ADMINCGI] Rotating all log file(s)"));
    EXPECT_TRUE(contains(readFile(folder.file("tw_1.log")), "[ADMINCGI] Rotating log file(s)"));
    EXPECT_TRUE(contains(readFile(log), "[ADMINCGI] Rotating W3C log file(s)"));
    testsupport::stopServer(*server);
}

TEST(adminActions, relayStart) {
    // Nothing listens where the relay URL points.
    const int nowhere = testsupport::freePortPair();
    serverFolder folder(adminLines + "relaydebug=1\nstreamid_1=1\nstreamrelayurl_1=http://127.0.0.1:" +
                        std::to_string(nowhere) + "/relayed\nstreamid_2=2\n");
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int port = folder.port();
    const std::string log = folder.logFile();
    const std::string relayLine = "\tD\tmsg:protocol_relay\n";
    // Start-up's own.
    ASSERT_TRUE(waitForFileCount(log, relayLine, 1));

    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=1&refresh=1"), admin(port, "sid=1&mode=startrelay"));
    EXPECT_TRUE(waitForFileCount(log, relayLine, 2));
    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=2&refresh=1"), admin(port, "sid=2&mode=startrelay"));
    EXPECT_TRUE(waitForFileText(log, "\tI\tmsg:[ADMINCGI] Relay for stream #2 not started\n"));
    std::unique_ptr<icySource> source = connectIcySource(port);
    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=1&refresh=1"), admin(port, "sid=1&mode=startrelay"));
    EXPECT_TRUE(waitForFileText(log, "\tI\tmsg:[ADMINCGI] Relay for stream #1 not started\n"));
    // A forced reload restarts the relayed stream, and with its source gone, starts
    // its relay.
    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=0&refresh=1"), admin(port, "mode=reload&force=1"));
    EXPECT_TRUE(waitForFileCount(log, relayLine, 3));
    EXPECT_TRUE(eventually([&] { return source->failed(); }));
    EXPECT_EQ(3u, countOf(readFile(log), relayLine));

    source->close();
    testsupport::stopServer(*server);
}

} // namespace
