// Listening sockets: opening, accepting bursts, the hand-over to protocol detection,
// reverse look-ups, the exit flag and the back-off when descriptors run out.
#include "core/microServer.h"

#include "base/socketOps.h"
#include "config/config.h"
#include "core/threadedRunner.h"
#include "tests/core/handoverRecorder.h"
#include "tests/support/logcapture.h"
#include "tests/support/loopback.h"
#include "tests/support/serverFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <netinet/in.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::handover;
using testsupport::handoverRecorder;
using testsupport::logCapture;

// A blocking client connected to 127.0.0.1:port, -1 when the connection failed;
// its own port in localPort.
int connectTo(int port, int* localPort = nullptr) {
    // Blocking, so connect returns with the outcome known and callers need no wait of their own.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        // Closed on failure too; otherwise failed attempts would use up descriptors, which one of
        // the tests below counts.
        close(fd);
        return -1;
    }
    if (localPort) {
        // sa is used again: getsockname overwrites the server's address with the client's own,
        // whose port identifies the connection on the server side.
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        *localPort = ntohs(sa.sin_port);
    }
    return fd;
}

bool sendText(int fd, const std::string& text) { return send(fd, text.data(), text.size(), 0) == ssize_t(text.size()); }

// Counts the entries of /proc/self/fd, leaving out "." and "..". With 0, 1 and 2 open the listing
// also shows the descriptor of the directory, so 4 entries give 3.
int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1; // the directory's own descriptor
}

// User and system time of the whole process, so a busy server thread shows up even while the
// calling thread sleeps.
double cpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs a real runner thread on a port of its own and records the hand-overs at the far end, so a
// test covers the path from accept through detection.
class MicroServer : public ::testing::Test {
protected:
    void SetUp() override {
        m_runner.start();
        m_port = testsupport::freePortPair();
    }
    // The runner is stopped and joined before the global flag and options are reset, so its thread
    // cannot see them change underneath it.
    void TearDown() override {
        m_runner.stop(1);
        m_runner.join();
        resetExitRequest();
        gOptions.reset();
    }
    // A failed assertion in here returns from listen() alone; the test itself goes on.
    void listen(int mask) { ASSERT_TRUE(threadedRunner::schedule(new microServer("127.0.0.1", m_port, mask))); }

    logCapture m_log;
    handoverRecorder m_recorder;
    // Declared after the log capture and the recorder and thus destroyed before them, as its
    // thread may still use both.
    threadedRunner m_runner;
    int m_port = 0;
};

// The failure has to surface from the constructor, before a server without a socket could be
// scheduled.
TEST_F(MicroServer, APortInUseCannotBeOpened) {
    testsupport::loopbackSocket taken;
    try {
        microServer server("127.0.0.1", taken.port(), protocolMask::all);
        FAIL() << "opened";
    } catch (const std::runtime_error& e) {
        const std::string port = std::to_string(taken.port());
        EXPECT_EQ("Error opening port " + port + " because Could not bind to 127.0.0.1:" + port +
                      " because Address already in use",
                  e.what());
    }
    // Expected although the opening failed, so the message is written before the outcome of the
    // bind is known.
    EXPECT_TRUE(m_log.waitForText("[MICROSERVER] Listening for connection on port " + std::to_string(taken.port())));
}

// All clients connect before the first one sends, so many connections are pending or undecided at
// once. Hand-overs may come in any order, which is why peers are matched by port.
TEST_F(MicroServer, EveryConnectionOfABurstIsHandedToDetection) {
    listen(39);
    const int burst = 200;
    std::vector<int> clients;
    std::set<int> ports;
    for (int i = 0; i < burst; ++i) {
        int local = 0;
        const int fd = connectTo(m_port, &local);
        ASSERT_GE(fd, 0) << i;
        clients.push_back(fd);
        ports.insert(local);
    }
    for (int fd : clients) ASSERT_TRUE(sendText(fd, "GET / HTTP/1.0\r\n"));
    // Hand-overs happen on the runner's thread, so the test has to wait for the full number before
    // it looks at them.
    ASSERT_TRUE(m_recorder.waitFor(burst));
    std::set<int> handed;
    for (const handover& h : m_recorder.taken()) {
        EXPECT_EQ("protocol_HTTPStyle", h.handler);
        EXPECT_EQ("127.0.0.1", h.address);
        EXPECT_EQ("127.0.0.1", h.host);
        EXPECT_EQ(39, h.mask);
        handed.insert(h.port);
    }
    // The clients are all still open and so have different ports. Equal sets mean that none of the
    // 200 was lost or mixed up with another.
    EXPECT_EQ(ports, handed);
    for (int fd : clients) close(fd);
}

TEST_F(MicroServer, NameLookupsNameThePeerOrKeepItsAddress) {
    gOptions.setOption("namelookups", "1");
    gOptions.setOption("microserverdebug", "1");
    listen(protocolMask::all);
    int local = 0;
    const int fd = connectTo(m_port, &local);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendText(fd, "pw\r\n"));
    ASSERT_TRUE(m_recorder.waitFor(1));
    std::string expected;
    if (socketOps::reverseResolve("127.0.0.1", local, expected) != 0 || expected.empty()) expected = "127.0.0.1";
    EXPECT_EQ(expected, m_recorder.taken()[0].host);
    EXPECT_EQ("127.0.0.1", m_recorder.taken()[0].address);
    EXPECT_TRUE(m_log.waitForText("[MICROSERVER] Connection received from 127.0.0.1:" + std::to_string(local)));
    close(fd);
}

// The first connection proves that the port was open; otherwise a server that never listened would
// pass.
TEST_F(MicroServer, TheExitFlagClosesTheListeningSocket) {
    listen(protocolMask::all);
    const int first = connectTo(m_port);
    ASSERT_GE(first, 0);
    close(first);
    requestExit();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int fd;
    // The server needs a moment to notice the flag, and until it closes the socket the kernel goes
    // on completing connections. The loop therefore tries until one is refused or five seconds are
    // over.
    while ((fd = connectTo(m_port)) >= 0 && std::chrono::steady_clock::now() < deadline) {
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(fd, 0) << "still accepting";
}

// Uses up the descriptors of the process, leaves one connection that cannot be accepted, and
// checks that the server waits quietly and picks it up once descriptors are free again.
TEST_F(MicroServer, RunningOutOfDescriptorsPausesAcceptingAndIsLoggedOnce) {
    listen(protocolMask::all);
    // One connection first, so that everything on its way has run once.
    const int warm = connectTo(m_port);
    ASSERT_GE(warm, 0);
    ASSERT_TRUE(sendText(warm, "pw\r\n"));
    ASSERT_TRUE(m_recorder.waitFor(1));
    // And reaped: the sanitizer build checks the first virtual call of each type
    // (here the runner's deletes) with a descriptor of its own, which the shortage
    // below would deny it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit low = saved;
    // Leaves room for about 32 more descriptors, which keeps the filling loop short.
    low.rlim_cur = static_cast<rlim_t>(openDescriptors() + 32);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> fillers;
    // Ends at the first failure. errno has to be checked directly afterwards, before another call
    // can change it.
    for (int fd; (fd = socket(AF_INET, SOCK_STREAM, 0)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(EMFILE, errno);
    // The client takes the last free descriptor: the server finds none to accept it.
    close(fillers.back());
    fillers.pop_back();
    // Succeeds without an accept, because the kernel completes the connection and keeps it in the
    // listen queue.
    const int starved = connectTo(m_port);
    ASSERT_GE(starved, 0);
    ASSERT_TRUE(sendText(starved, "pw\r\n"));

    // A pending connection keeps the listening socket readable, so waiting on it again at once
    // would use a full core. Half a second of processor time in one second separates that from a
    // pause.
    const double cpuBefore = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const double cpuUsed = cpuSeconds() - cpuBefore;
    EXPECT_LT(cpuUsed, 0.5) << "the listening socket spins";
    // Still just the warm-up connection.
    EXPECT_EQ(1u, m_recorder.count());

    // Frees several descriptors, leaving the server more than the single one that accept needs.
    for (int i = 0; i < 8; ++i) {
        close(fillers.back());
        fillers.pop_back();
    }
    EXPECT_TRUE(m_recorder.waitFor(2));
    for (int fd : fillers) close(fd);
    // The limit applies to the whole process and would otherwise hold for the tests that follow.
    setrlimit(RLIMIT_NOFILE, &saved);

    // Retries during the shortage fail for the same reason, yet the message may appear just once.
    int shortages = 0;
    for (const std::string& t : m_log.texts())
        if (t.find("[MICROSERVER] Could not call accept() on socket because Too many open files") == 0) ++shortages;
    EXPECT_EQ(1, shortages);
    close(warm);
    close(starved);
}

} // namespace
