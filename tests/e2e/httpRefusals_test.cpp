// Bad and refused requests through the real binary, while a source streams and a
// player listens: over-long lines and too many header lines end the connection
// with their error lines and no answer; a banned address, a reserved-only stream
// and a full stream get their exact answers and log lines; the player goes on. And
// no password reaches the log, whatever the debug options.
#include "tests/support/icyPeers.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::countOf;
using testsupport::icySource;
using testsupport::icyStreamReader;
using testsupport::readFile;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::tcpClient;
using testsupport::waitForFileText;

const std::string forbidden = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
const std::string full = "ICY 503 Server Full\r\nicy-notice1:<BR>Marlowind Vrakhouse/posix(linux x86) v2.0.0.28<BR>\r\n"
                         "icy-notice2:This server has reached its user limit<BR>\r\n\r\n";

std::string dst(const tcpClient& c, const char* sid = "") {
    return "[DST 127.0.0.1:" + std::to_string(c.localPort()) + sid + "]";
}

// The probes of waitForStream leave the statistics once the server notices them gone.
bool probesGone(const std::string& log) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const std::string text = readFile(log);
        if (countOf(text, "accepted. e2e-probe/1.0") == countOf(text, "Agent: `e2e-probe/1.0'")) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(httpRefusals, badAndRefusedRequestsLeaveTheOthersStreaming) {
    serverFolder folder(testsupport::streamingLines("streamid_1=1\nstreammaxuser_1=2\nstreamid_2=2\n"
                                                    "streamriponly_2=1\n"));
    folder.write("tw.ban", "127.0.0.2;255;e2e\n");
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const std::string log = folder.logFile();
    icySource source(folder.port() + 1);
    ASSERT_TRUE(source.login("source-pass", testsupport::plainSourceHeaders()));
    source.start(32000);
    ASSERT_TRUE(testsupport::waitForStream(folder.port()));
    ASSERT_TRUE(probesGone(log));

    tcpClient player(folder.port());
    ASSERT_TRUE(player.send(testsupport::playerRequest()));
    icyStreamReader reader;
    ASSERT_TRUE(readAudio(player, reader, 8000));

    {
        // The request line itself: the connection detector still reads it.
        tcpClient longLine(folder.port());
        ASSERT_TRUE(longLine.send("GET /" + std::string(3000, 'a')));
        EXPECT_TRUE(longLine.closedByServer());
        EXPECT_TRUE(waitForFileText(log, "[SRC 127.0.0.1:" + std::to_string(longLine.localPort()) +
                                             "] protocol header line is too large"));
    }
    {
        tcpClient longHeader(folder.port());
        ASSERT_TRUE(longHeader.send("GET /stream/1/ HTTP/1.0\r\nX-Long: " + std::string(3000, 'a')));
        EXPECT_TRUE(longHeader.closedByServer());
        EXPECT_TRUE(waitForFileText(log, dst(longHeader) + " protocol header line is too large"));
    }
    {
        // 99 distinct names pass; the line after the 100th fails.
        std::string request = "GET /stream/1/ HTTP/1.0\r\n";
        for (int i = 0; i < 100; ++i) request += "X-Header-" + std::to_string(i) + ": v\r\n";
        tcpClient many(folder.port());
        ASSERT_TRUE(many.send(request + "\r\n"));
        EXPECT_TRUE(many.closedByServer());
        EXPECT_TRUE(waitForFileText(log, dst(many) + " Max HTTP header lines exceeded"));
    }
    {
        tcpClient banned(folder.port(), "127.0.0.2");
        ASSERT_TRUE(banned.connected());
        ASSERT_TRUE(banned.send(testsupport::playerRequest()));
        EXPECT_EQ(forbidden, banned.receive(1024));
        EXPECT_TRUE(waitForFileText(log, "[127.0.0.2] IP in ban list. Disconnecting"));
    }
    {
        tcpClient notReserved(folder.port());
        ASSERT_TRUE(notReserved.send(testsupport::playerRequest("/stream/2/")));
        EXPECT_EQ(forbidden, notReserved.receive(1024));
        EXPECT_TRUE(waitForFileText(log, "[127.0.0.1] IP not in rip list. Disconnecting"));
    }
    {
        // The player above and this one fill the stream's two places.
        tcpClient second(folder.port());
        ASSERT_TRUE(second.send(testsupport::playerRequest()));
        EXPECT_EQ("ICY 200 OK\r\n", second.receiveUntil("\r\n"));
        tcpClient third(folder.port());
        ASSERT_TRUE(third.send(testsupport::playerRequest()));
        EXPECT_EQ(full, third.receive(1024));
        EXPECT_TRUE(waitForFileText(log, dst(third, " sid=1") +
                                             " Marlowind 1 client connection rejected. Max users reached. e2e-player/1.0"));
    }

    // The first player never missed a byte.
    ASSERT_TRUE(readAudio(player, reader, 32000));
    EXPECT_EQ("", reader.fault());
    EXPECT_GE(testsupport::locateInPattern(reader.audio()), 0);
    const std::string text = readFile(log);
    EXPECT_EQ(0u, countOf(text, dst(player, " sid=1") + " Marlowind 1 client connection closed"));

    source.close();
    ASSERT_TRUE(server->signal(SIGTERM));
    ASSERT_TRUE(server->waitExit(10000));
    EXPECT_EQ(0, server->exitStatus());
}

TEST(httpRefusals, passwordsNeverReachTheLog) {
    serverFolder folder(testsupport::streamingLines(
        "httpstyledebug=1\nmarlowindsourcedebug=1\nmarlowind1clientdebug=1\nmicroserverdebug=1\n"
        "streamdatadebug=1\nstatsdebug=1\nthreadrunnerdebug=1\n"));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);

    {
        icySource nearMiss(folder.port() + 1);
        EXPECT_EQ("invalid password\r\n", nearMiss.sendPassword("source-pass-typo"));
    }
    icySource source(folder.port() + 1);
    ASSERT_TRUE(source.login("source-pass", testsupport::plainSourceHeaders()));
    source.start(32000);
    ASSERT_TRUE(testsupport::waitForStream(folder.port()));

    // A title update as the broadcast tools send it, admin requests, a request line
    // too broken to parse and a bad header line, each carrying a password.
    const std::vector<std::string> requests = {
        "GET /admin.cgi?mode=updinfo&pass=source%2dpass&song=Title HTTP/1.0\r\nUser-Agent: e2e (Mozilla "
        "compatible)\r\n\r\n",
        "GET /admin.cgi?pass=admin-pass&mode=viewxml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET /admin.cgi?sid=1&mode=viewxml HTTP/1.1\r\nAuthorization: Basic YWRtaW46YWRtaW4tcGFzcw==\r\n\r\n",
        "GET /stream/1/?pass=admin-pass\r\n\r\n",
        "GET /stream/1/ HTTP/1.0\r\nX-Broken pass=source-pass\r\n\r\n",
    };
    for (const std::string& request : requests) {
        tcpClient c(folder.port());
        ASSERT_TRUE(c.send(request));
        EXPECT_TRUE(c.drainUntilClosed()) << request;
    }
    source.close();
    ASSERT_TRUE(server->signal(SIGTERM));
    ASSERT_TRUE(server->waitExit(10000));
    EXPECT_EQ(0, server->exitStatus());

    const std::string text = readFile(folder.logFile());
    // The lines that would have carried them were written, masked.
    EXPECT_NE(std::string::npos, text.find(" http header [authorization:*****]"));
    EXPECT_NE(std::string::npos, text.find(" Badly formed HTTP request [GET /stream/1/?pass=*****]"));
    EXPECT_NE(std::string::npos, text.find(" connection rejected. Bad HTTP header string [X-Broken pass=*****]"));
    for (const char* secret : {"source-pass", "source%2dpass", "admin-pass", "YWRtaW46YWRtaW4tcGFzcw"})
        for (const std::string& line : testsupport::logLinesWithoutTimestamps(folder.logFile()))
            EXPECT_EQ(std::string::npos, line.find(secret)) << line;
}

} // namespace
