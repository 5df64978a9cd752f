// One source, a thousand players at once, through the real binary: every player
// receives an exact stretch of the live audio and keeps up with the source, while
// one player that stops reading slows nobody and is dropped by the send time-out.
#include "tests/support/icyPeers.h"
#include "tests/support/loopback.h"
#include "tests/support/manyPlayers.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::icySource;
using testsupport::icyStreamReader;
using testsupport::readFile;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::tcpClient;

typedef std::chrono::steady_clock steadyClock;

const int playerCount = 1000;

const int bytesPerSecond = 32000;

// One player that reads all the time, following the pattern byte by byte.
struct player {
    std::unique_ptr<tcpClient> client;
    icyStreamReader reader;
    std::string unlocated; // audio before its place in the pattern is known
    long long next = -1;   // pattern position of the next audio byte
    bool closed = false;
    std::string fault;

    void follow() {
        std::string audio = reader.takeAudio();
        if (next < 0) {
            unlocated += audio;
            if (unlocated.size() < 8) return;
            next = testsupport::locateInPattern(unlocated);
            if (next < 0) {
                fault = "audio is no stretch of the pattern";
                return;
            }
            next += static_cast<long long>(unlocated.size());
            unlocated.clear();
            return;
        }
        for (char c : audio) {
            if (static_cast<uint8_t>(c) != testsupport::patternByte(static_cast<uint64_t>(next))) {
                if (fault.empty()) fault = "audio differs at pattern position " + std::to_string(next);
                return;
            }
            ++next;
        }
    }
};

TEST(icyFanout, aThousandPlayersKeepUpWhileAStalledOneIsDropped) {
    testsupport::machineHeavyTest heavy;
    rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    const rlim_t needed = playerCount + 300;
    if (!testsupport::raiseDescriptorLimit(needed))
        GTEST_SKIP() << "the descriptor limit " << limit.rlim_max << " is too low for " << playerCount << " players";

    // A player that sends nothing for 3 seconds is dropped.
    serverFolder folder(testsupport::streamingLines("autodumpsourcetime=3\n"));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    icySource source(folder.port() + 1);
    ASSERT_TRUE(source.login("source-pass", testsupport::plainSourceHeaders(256)));
    // A head start, so that a new player is offered more than a small socket holds.
    source.start(1000000, testsupport::patternBytes, 256 * 1024);
    ASSERT_TRUE(source.waitSent(256 * 1024));
    source.start(bytesPerSecond);
    ASSERT_TRUE(testsupport::waitForStream(folder.port()));

    // A small segment size and receive buffer keep the server's send buffer for it
    // small, so that its sends block at once.
    tcpClient stalled(folder.port(), "", 4096, 536);
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(stalled.send(testsupport::playerRequest()));

    const int epoll = epoll_create1(0);
    ASSERT_GE(epoll, 0);
    std::vector<player> players(playerCount);
    for (int i = 0; i < playerCount; ++i) {
        players[i].client = std::make_unique<tcpClient>(folder.port());
        ASSERT_TRUE(players[i].client->connected()) << "player " << i;
        ASSERT_TRUE(players[i].client->send(testsupport::playerRequest()));
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(i);
        ASSERT_EQ(0, epoll_ctl(epoll, EPOLL_CTL_ADD, players[i].client->fd(), &e));
    }

    const std::string dropped =
        "[DST 127.0.0.1:" + std::to_string(stalled.localPort()) + " sid=1] Timeout waiting to send data (";
    const auto deadline = steadyClock::now() + std::chrono::seconds(30);
    while (readFile(folder.logFile()).find(dropped) == std::string::npos && steadyClock::now() < deadline)
        testsupport::readFollowingPlayers(epoll, players, 200);
    EXPECT_NE(std::string::npos, readFile(folder.logFile()).find(dropped));
    EXPECT_TRUE(stalled.drainUntilClosed());

    // Everyone else is at the live edge: within the wait the listener takes to
    // gather a send (16 KiB: half a second at this rate) and a second of slack.
    testsupport::readFollowingPlayers(epoll, players, 1000);
    const long long live = static_cast<long long>(source.sent());
    testsupport::readFollowingPlayers(epoll, players, 1500);
    testsupport::expectPlayersKeptUp(players, "ICY 200 OK\r\n", live, bytesPerSecond);
    EXPECT_FALSE(source.failed());
    close(epoll);

    players.clear();
    source.close();
    ASSERT_TRUE(server->signal(SIGTERM));
    ASSERT_TRUE(server->waitExit(20000));
    EXPECT_EQ(0, server->exitStatus());
}

} // namespace
