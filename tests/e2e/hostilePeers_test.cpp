// Slow and hostile peers through the real binary: a request that trickles in or
// repeats one header line is ended; a player that stops reading holds little kernel
// memory; a source that keeps guessing passwords is answered slowly and logged
// sparingly; secrets and control bytes never reach the log as sent; a listener
// overrun again and again logs it sparingly; a list save replaces what a killed one
// left.
#include "tests/support/icyPeers.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::countOf;
using testsupport::icySource;
using testsupport::readFile;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::tcpClient;
using testsupport::waitForFileText;

typedef std::chrono::steady_clock clock;

double secondsSince(clock::time_point start) {
    return std::chrono::duration<double>(clock::now() - start).count();
}

std::string dst(const tcpClient& c) { return "[DST 127.0.0.1:" + std::to_string(c.localPort()) + "]"; }

// Sends text a byte at a time, pause apart, until the server ends the connection
// or the text runs out; true when the server ended it.
bool trickleUntilClosed(tcpClient& c, const std::string& text, int pauseMs) {
    for (char byte : text) {
        if (!c.send(std::string(1, byte))) return true;
        if (c.closedByServer(pauseMs)) return true;
    }
    return c.closedByServer(1000);
}

struct trickleCase {
    const char* name;
    const char* atOnce;   // sent first, at once
    const char* trickled; // then a byte at a time
};

void PrintTo(const trickleCase& c, std::ostream* os) { *os << c.name; }

class trickle : public testing::TestWithParam<trickleCase> {};

// The request line and every header must be in within the time-out from the first
// byte, however steadily the bytes come.
TEST_P(trickle, aRequestTricklingInIsEndedOneTimeOutAfterItsFirstByte) {
    serverFolder folder("screenlog=0\nautodumpsourcetime=2\n");
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    tcpClient c(folder.port());
    ASSERT_TRUE(c.connected());
    const clock::time_point start = clock::now();
    ASSERT_TRUE(c.send(GetParam().atOnce));
    std::string slow = GetParam().trickled;
    while (slow.size() < 200) slow += "X-Filler: abcdefghij\r\n";
    EXPECT_TRUE(trickleUntilClosed(c, slow, 150));
    const double took = secondsSince(start);
    // The time-out is counted in whole seconds: two of them may end after one and a bit.
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 4.5) << "the server waited for the trickle";
    EXPECT_TRUE(waitForFileText(folder.logFile(), " Timeout waiting for data ("));
}

INSTANTIATE_TEST_SUITE_P(e2e, trickle,
                         testing::Values(trickleCase{"requestLine", "G", "ET /stream/1/ HTTP/1.1\r\n"},
                                         trickleCase{"headers", "GET /stream/1/ HTTP/1.1\r\n", "Host: x\r\n"}));

// One header line sent again and again counts each time.
TEST(hostilePeers, aRepeatedHeaderLineReachesTheLineLimit) {
    serverFolder folder("screenlog=0\n");
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    tcpClient c(folder.port());
    ASSERT_TRUE(c.connected());
    std::string request = "GET /stream/1/ HTTP/1.1\r\n";
    for (int i = 0; i < 150; ++i) request += "X:a\r\n";
    c.send(request);
    EXPECT_TRUE(c.closedByServer());
    EXPECT_TRUE(waitForFileText(folder.logFile(), dst(c) + " Max HTTP header lines exceeded"));
}

// Bytes that the kernel queues for a connection of the server, by its two ports.
long long serverSendQueue(int serverPort, int peerPort) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != serverPort ||
            std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) != peerPort)
            continue;
        return std::stoll(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    return -1;
}

// Left to the kernel's auto-tuning, a stalled player's socket queued megabytes.
TEST(hostilePeers, aPlayerThatStopsReadingHoldsAtMost256KiBOfKernelMemory) {
    serverFolder folder(testsupport::streamingLines());
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    icySource source(folder.port() + 1);
    ASSERT_TRUE(source.login("source-pass", testsupport::plainSourceHeaders()));
    source.start(2000000);
    ASSERT_TRUE(testsupport::waitForStream(folder.port()));
    tcpClient player(folder.port(), "", 4096);
    ASSERT_TRUE(player.send(testsupport::playerRequest("/stream/1/", false)));
    ASSERT_EQ(player.receiveUntil("\r\n", 256), "ICY 200 OK\r\n");
    // The player reads nothing more while the source sends on.
    long long queued = 0;
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        queued = std::max(queued, serverSendQueue(folder.port(), player.localPort()));
    }
    EXPECT_GT(queued, 64 * 1024) << "the player's connection never filled";
    EXPECT_LE(queued, 256 * 1024);
}

// An address that keeps guessing is answered after 2 s and logged one line per 10 s;
// a right password is answered at once.
TEST(hostilePeers, passwordGuessingIsSlowedAndItsLinesFolded) {
    serverFolder folder("screenlog=0\n");
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int sourcePort = folder.port() + 1;
    const std::string refusal = "invalid password\r\n";
    for (int i = 0; i < 5; ++i) {
        icySource guess(sourcePort);
        const clock::time_point start = clock::now();
        EXPECT_EQ(guess.sendPassword("guess-" + std::to_string(i)), refusal);
        EXPECT_LT(secondsSince(start), 1.0) << i;
    }
    const int slowed = 8;
    std::vector<std::unique_ptr<icySource>> guesses;
    for (int i = 0; i < slowed; ++i) guesses.emplace_back(new icySource(sourcePort));
    const clock::time_point start = clock::now();
    for (int i = 0; i < slowed; ++i) ASSERT_TRUE(guesses[i]->client().send("guess\r\n"));
    for (int i = 0; i < slowed; ++i) EXPECT_EQ(guesses[i]->client().receive(refusal.size()), refusal) << i;
    const double took = secondsSince(start);
    EXPECT_GE(took, 1.8);
    EXPECT_LT(took, 6.0);

    icySource right(sourcePort);
    const clock::time_point rightStart = clock::now();
    EXPECT_EQ(right.sendPassword("source-pass"), "OK2\r\nicy-caps:11\r\n\r\n");
    EXPECT_LT(secondsSince(rightStart), 1.0);

    ASSERT_TRUE(waitForFileText(folder.logFile(), " connection denied. Bad password. (1 wrong password from this "
                                                  "address since the last line, each answered after 2 seconds)"));
    EXPECT_EQ(countOf(readFile(folder.logFile()), " connection denied. Bad password."), 6u);
}

// A source that sends its password again after its login, a bad request line or a
// header line holding a password, a user agent with line ends: the log shows the
// passwords masked and the control bytes escaped.
TEST(hostilePeers, theLogShowsNoSecretAndNoForgedLine) {
    serverFolder folder(testsupport::streamingLines());
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const std::string log = folder.logFile();
    {
        icySource again(folder.port() + 1);
        ASSERT_EQ(again.sendPassword("source-pass"), "OK2\r\nicy-caps:11\r\n\r\n");
        ASSERT_TRUE(again.client().send("source-pass\r\n"));
        EXPECT_TRUE(again.client().closedByServer());
    }
    ASSERT_TRUE(waitForFileText(log, " connection rejected. Bad icy header string [*****]"));
    {
        tcpClient c(folder.port());
        c.send("GET /x?password=admin-pass HTTP\r\n\r\n");
        EXPECT_TRUE(c.closedByServer());
        ASSERT_TRUE(waitForFileText(log, dst(c) + " Badly formed HTTP request [GET /x?password=***** HTTP]"));
    }
    {
        tcpClient c(folder.port());
        c.send("GET / HTTP/1.1\r\nsource-pass\r\n\r\n");
        EXPECT_TRUE(c.closedByServer());
        ASSERT_TRUE(waitForFileText(log, dst(c) + " connection rejected. Bad HTTP header string [*****]"));
    }

    icySource source(folder.port() + 1);
    ASSERT_TRUE(source.login("source-pass", testsupport::plainSourceHeaders()));
    source.start(16000);
    ASSERT_TRUE(testsupport::waitForStream(folder.port()));
    tcpClient player(folder.port());
    ASSERT_TRUE(player.send("GET /stream/1/ HTTP/1.0\r\nUser-Agent: VLC\r2030-01-01 00:00:00\tE\tmsg:forged\r\n\r\n"));
    ASSERT_EQ(player.receiveUntil("\r\n", 256), "ICY 200 OK\r\n");
    ASSERT_TRUE(waitForFileText(log, " client connection accepted. VLC\\x0D2030-01-01 00:00:00\\x09E\\x09msg:forged"));

    const std::string text = readFile(log);
    EXPECT_EQ(text.find("source-pass"), std::string::npos);
    EXPECT_EQ(text.find("admin-pass"), std::string::npos);
    EXPECT_EQ(text.find("\n2030-01-01"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

// A source far faster than real time laps a slow listener again and again; its line
// says so once in 10 s.
TEST(hostilePeers, aListenerOverrunAgainAndAgainLogsItSparingly) {
    serverFolder folder(testsupport::streamingLines("fixedbuffersize=65536\n"));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    icySource source(folder.port() + 1);
    ASSERT_TRUE(source.login("source-pass", testsupport::plainSourceHeaders()));
    source.start(4000000);
    ASSERT_TRUE(testsupport::waitForStream(folder.port()));
    tcpClient slow(folder.port(), "", 4096, 1000);
    ASSERT_TRUE(slow.send(testsupport::playerRequest("/stream/1/", false)));
    ASSERT_EQ(slow.receiveUntil("\r\n", 256), "ICY 200 OK\r\n");
    const std::string prefix = "[DST 127.0.0.1:" + std::to_string(slow.localPort()) + " sid=1]";
    // A little at a time: each read lets the listener send once more, behind again.
    const clock::time_point start = clock::now();
    while (secondsSince(start) < 3.0) {
        slow.receive(2048, 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(waitForFileText(folder.logFile(), prefix + " Fell behind the stream by "));
    const std::string text = readFile(folder.logFile());
    EXPECT_EQ(countOf(text, prefix + " Fell behind") + countOf(text, prefix + " Overtaken"), 1u);
}

// A server killed while saving its ban list left the temporary file; the next save
// takes its place.
TEST(hostilePeers, aListSaveReplacesWhatAKilledSaveLeft) {
    serverFolder folder("screenlog=0\nsavebanlistonexit=1\n");
    folder.write("tw.ban", "10.0.0.5;255;kept\n");
    folder.write("tw.ban.new", "10.0.0.5;255;ha");
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->signal(SIGTERM));
    ASSERT_TRUE(server->waitExit(10000));
    EXPECT_EQ(readFile(folder.file("tw.ban")), "10.0.0.5;255;kept\n");
    EXPECT_FALSE(std::ifstream(folder.file("tw.ban.new")).good());
}

} // namespace
