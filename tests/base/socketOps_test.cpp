/*
 * Runs the socket helpers against real loopback sockets and checks return codes, exception texts
 * and what happens to output arguments on failure. Most helpers come in a plain form that returns
 * an error and a THROW form that raises it as text, and several tests compare the two.
 * Non-blocking connects go through startConnect(), then awaitConnect() polls connectStatus() until
 * there is an outcome. Listeners come from loopbackSocket, and fdGuard closes the other
 * descriptors even when an ASSERT leaves a test early.
 */
#include "base/socketOps.h"

#include "tests/support/thrownText.h"
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace socketOps;
using testsupport::loopbackSocket;

// Closes the descriptor at the end of the test, whatever happens.
struct fdGuard {
    tSOCKET fd;
    // Takes over the descriptor. A copy of the guard would close the same number twice, so a guard
    // stays where it was made.
    explicit fdGuard(tSOCKET f) : fd(f) {}
    ~fdGuard() { closeSocket(fd); }
};

// Returns a socket whose connect may still be under way; the caller has to close it. The
// non-blocking mode is set before connect(), which therefore returns at once with 0 or
// EINPROGRESS.
tSOCKET startConnect(int port) {
    tSOCKET s = createTCPSocketTHROW();
    EXPECT_EQ(setNonblock(s, true), 0);
    int r = connect(s, "127.0.0.1", port);
    EXPECT_TRUE(r == 0 || errno == EINPROGRESS) << lastErrMsg();
    return s;
}

// Polls until the connect has an outcome; 1 again after five seconds means it never got one.
int awaitConnect(tSOCKET s, std::string& error) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status;
    // 1 means still connecting; 2 (connected) or 0 (failed, with the reason in error) ends the
    // loop.
    while ((status = connectStatus(s, error)) == 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return status;
}

using testsupport::thrownText;

TEST(SocketOps, BindToBusyPortNamesAddressPortAndReason) {
    loopbackSocket busy;
    fdGuard s(createTCPSocketTHROW());
    std::string expected = "Could not bind to 127.0.0.1:" + std::to_string(busy.port()) + " because Address already in use";
    EXPECT_EQ(thrownText([&] { bindTHROW(s.fd, busy.port(), "127.0.0.1"); }), expected);
    EXPECT_EQ(thrownText([&] { bindTHROW(s.fd, endpoint{"127.0.0.1", busy.port()}); }), expected);
}

TEST(SocketOps, BindRefusesPortsOutsideSixteenBits) {
    fdGuard s(createTCPSocketTHROW());
    // Cut to 16 bits, 65536 + 8000 would become the valid port 8000, so the range has to be
    // checked before the conversion.
    for (int port : {-1, 65536, 65536 + 8000}) {
        // Cleared each time so that the EINVAL seen below comes from this call and not from the
        // previous pass.
        errno = 0;
        EXPECT_EQ(bind(s.fd, port, "127.0.0.1"), socketError) << port;
        EXPECT_EQ(errno, EINVAL) << port;
    }
    EXPECT_EQ(connect(s.fd, "127.0.0.1", 70000), socketError);
    // Port 0 is allowed and lets the kernel choose one. It also shows that the refused calls left
    // the socket unbound.
    EXPECT_EQ(bindTHROW(s.fd, 0, "127.0.0.1"), 0);
}

TEST(SocketOps, BindWithEmptyAddressTakesEveryInterface) {
    fdGuard s(createTCPSocketTHROW());
    ASSERT_EQ(bind(s.fd, 0, ""), 0);
    // Preset to values that no bound socket reports, so the checks below prove that both were
    // filled in.
    endpoint local{"unset", -1};
    ASSERT_EQ(getsocknameTHROW(s.fd, local), 0);
    EXPECT_EQ(local.address, "0.0.0.0");
    EXPECT_GT(local.port, 0);
}

TEST(SocketOps, NonBlockingAcceptWithNothingPendingIsQuiet) {
    loopbackSocket listener;
    ASSERT_EQ(setNonblockTHROW(listener.fd(), true), 0);
    std::string address = "untouched";
    int port = 42;
    // Having no pending connection is normal for a non-blocking listener: the THROW form returns
    // invalidSocket here, without raising, and leaves both outputs alone.
    EXPECT_EQ(acceptTHROW(listener.fd(), address, port, true), invalidSocket);
    EXPECT_EQ(address, "untouched");
    EXPECT_EQ(port, 42);
}

TEST(SocketOps, AcceptFailureTextsDependOnBlockingMode) {
    fdGuard notListening(createTCPSocketTHROW()); // accept on it fails with EINVAL
    endpoint peer;
    try {
        acceptTHROW(notListening.fd, peer, false);
        FAIL() << "blocking accept did not raise";
    } catch (const acceptError& e) {
        // In blocking mode the text is just the system's reason; in non-blocking mode, below, the
        // same error gets a prefix naming accept().
        EXPECT_STREQ(e.what(), "Invalid argument");
        EXPECT_EQ(e.errorNumber(), EINVAL);
        EXPECT_FALSE(e.isResourceShortage());
    }
    EXPECT_EQ(thrownText([&] { acceptTHROW(notListening.fd, peer, true); }),
              "Could not call accept() on socket because Invalid argument");
    // The same failure without an exception, for a listening socket that goes on.
    int error = 0;
    EXPECT_EQ(acceptNonBlocking(notListening.fd, peer, error), invalidSocket);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(acceptErrorText(error), "Could not call accept() on socket because Invalid argument");
}

TEST(SocketOps, AcceptNamesThePeer) {
    loopbackSocket listener;
    fdGuard client(createTCPSocketTHROW());
    ASSERT_EQ(bind(client.fd, 0, "127.0.0.2"), 0);
    ASSERT_EQ(connect(client.fd, "127.0.0.1", listener.port()), 0) << lastErrMsg();
    endpoint clientEnd;
    ASSERT_EQ(getsockname(client.fd, clientEnd), 0);

    endpoint peer;
    fdGuard accepted(acceptTHROW(listener.fd(), peer, true));
    ASSERT_NE(accepted.fd, invalidSocket);
    EXPECT_EQ(peer, (endpoint{"127.0.0.2", clientEnd.port}));

    std::string address;
    int port = 0;
    ASSERT_EQ(getpeernameTHROW(accepted.fd, address, port), 0);
    EXPECT_EQ(address, "127.0.0.2");
    EXPECT_EQ(port, clientEnd.port);
}

// A listener that runs out of descriptors must be told apart from a broken one, so
// that it can back off instead of spinning on the pending connection.
TEST(SocketOps, AcceptOutOfDescriptorsRaisesResourceShortage) {
    loopbackSocket listener;
    fdGuard client(startConnect(listener.port()));
    std::string error;
    // The connection has to be complete and waiting before descriptors run out, otherwise accept
    // could fail for having nothing to take.
    ASSERT_EQ(awaitConnect(client.fd, error), 2) << error;

    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Lowers only the soft limit. The hard limit stays, so an unprivileged process can raise the
    // soft one again.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // Duplicates the listener until dup() fails, which leaves no free descriptor for accept to
    // return.
    for (int fd; (fd = dup(listener.fd())) != -1;) fillers.push_back(fd);

    // Inspected once descriptors are free again: in the sanitizer build every
    // member call on an exception object may need a pipe for the vptr check.
    std::exception_ptr raised;
    try {
        endpoint peer;
        acceptTHROW(listener.fd(), peer, true);
    } catch (...) {
        raised = std::current_exception();
    }
    // Frees the descriptors and restores the limit before the checks, since later tests in this
    // process need both.
    for (int fd : fillers) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_TRUE(raised);
    try {
        std::rethrow_exception(raised);
    } catch (const acceptError& e) {
        EXPECT_EQ(e.errorNumber(), EMFILE);
        EXPECT_TRUE(e.isResourceShortage());
        EXPECT_STREQ(e.what(), "Could not call accept() on socket because Too many open files");
    } catch (...) {
        FAIL() << "not an acceptError";
    }
    // Covers the per-process and system-wide descriptor limits and the two memory shortages. EBADF
    // means the socket itself is unusable, so waiting would not help.
    for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) EXPECT_TRUE(isResourceShortage(e)) << e;
    EXPECT_FALSE(isResourceShortage(EBADF));
}

TEST(SocketOps, ConnectStatusReportsSuccessAgainstAListeningPort) {
    loopbackSocket listener;
    fdGuard s(startConnect(listener.port()));
    std::string error = "untouched";
    EXPECT_EQ(awaitConnect(s.fd, error), 2);
    EXPECT_EQ(error, "untouched");
}

TEST(SocketOps, ConnectStatusReportsRefusalFromAClosedPort) {
    loopbackSocket closedPort(false);
    fdGuard s(startConnect(closedPort.port()));
    std::string error;
    // On a non-blocking socket the refusal arrives after connect() has returned, so
    // connectStatus() has to fetch it and turn it into text.
    EXPECT_EQ(awaitConnect(s.fd, error), 0);
    EXPECT_EQ(error, errMsg(ECONNREFUSED));
    EXPECT_EQ(error, "Connection refused");
}

// With a listen backlog of 0 the kernel drops further SYNs once one connection is
// queued, so a later connect stays in progress.
TEST(SocketOps, ConnectStatusWhileStillConnectingLeavesErrorAlone) {
    loopbackSocket listener(true, 0);
    std::vector<tSOCKET> clients;
    bool pending = false;
    for (int i = 0; i < 8 && !pending; ++i) {
        clients.push_back(startConnect(listener.port()));
        // Gives the kernel time to finish the handshake, so a status of 1 afterwards means a
        // connect that is really held up.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string error = "untouched";
        if (connectStatus(clients.back(), error) == 1) {
            pending = true;
            EXPECT_EQ(error, "untouched");
        }
    }
    // Iterates by reference because closeSocket() overwrites the variable it is given.
    for (tSOCKET& c : clients) closeSocket(c);
    if (!pending) GTEST_SKIP() << "the kernel completed every connect; no pending connect to observe";
}

TEST(SocketOps, ConnectStatusWorksOnDescriptorsAbove1024) {
    // Beyond the 1024 descriptors that an fd_set holds, so a wait built on select() could not
    // handle it.
    const int high = 1500;
    // The limit is one more than the highest usable number, hence high + 1.
    if (!testsupport::raiseDescriptorLimit(high + 1)) GTEST_SKIP() << "hard descriptor limit below " << high + 1;
    loopbackSocket listener;
    tSOCKET s = startConnect(listener.port());
    // Both numbers refer to the same socket, so closing s leaves the connect running under the
    // high one.
    ASSERT_EQ(dup2(s, high), high);
    close(s);
    fdGuard moved(high);
    std::string error;
    EXPECT_EQ(awaitConnect(moved.fd, error), 2) << error;
}

TEST(SocketOps, ConnectStatusOnAnInvalidDescriptorFails) {
    std::string error;
    EXPECT_EQ(connectStatus(invalidSocket, error), 0);
    EXPECT_EQ(error, errMsg(EBADF));
}

TEST(SocketOps, CloseSocketInvalidatesAndIsIdempotent) {
    tSOCKET s = createTCPSocketTHROW();
    // Takes its argument by reference and sets it to invalidSocket, so a second call can't close
    // an unrelated descriptor that has since received the same number.
    closeSocket(s);
    EXPECT_EQ(s, invalidSocket);
    closeSocket(s);
    EXPECT_EQ(s, invalidSocket);
}

TEST(SocketOps, SetNonblockTogglesOnlyThatFlag) {
    fdGuard s(createTCPSocketTHROW());
    int before = fcntl(s.fd, F_GETFL);
    ASSERT_EQ(setNonblock(s.fd, true), 0);
    // Compares the whole flag word, so losing any other flag would fail too.
    EXPECT_EQ(fcntl(s.fd, F_GETFL), before | O_NONBLOCK);
    ASSERT_EQ(setNonblockTHROW(s.fd, false), 0);
    EXPECT_EQ(fcntl(s.fd, F_GETFL), before & ~O_NONBLOCK);
    EXPECT_EQ(setNonblock(invalidSocket, true), -1);
    EXPECT_EQ(thrownText([] { setNonblockTHROW(invalidSocket, true); }),
              "socketOps::setNonblockTHROW() - Could not get socket flags because Bad file descriptor");
}

TEST(SocketOps, PeerAndLocalNamesOfAnUnconnectedSocket) {
    fdGuard s(createTCPSocketTHROW());
    std::string address = "x";
    int port = 7;
    EXPECT_EQ(getpeername(s.fd, address, port), socketError);
    // A failed getpeername() clears both outputs, while the failed getsockname() below leaves its
    // endpoint as it was.
    EXPECT_EQ(address, "");
    EXPECT_EQ(port, 0);
    EXPECT_EQ(thrownText([&] { getpeernameTHROW(s.fd, address, port); }), "Transport endpoint is not connected");

    endpoint local{"kept", 9};
    EXPECT_EQ(getsockname(invalidSocket, local), socketError);
    EXPECT_EQ(local, (endpoint{"kept", 9}));
}

TEST(SocketOps, ResolveNumericAndEmptyHosts) {
    EXPECT_EQ(resolve("127.0.0.1", 8000), "127.0.0.1");
    EXPECT_EQ(resolve("127.0.0.2", 0), "127.0.0.2");
    std::string out = "stale";
    // A failed lookup returns non-zero and empties the output, so the old address can't be
    // mistaken for a result.
    EXPECT_NE(resolve(out, "", 0), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(resolve("", 80), "");
    EXPECT_EQ(resolveTHROW("127.0.0.1", 80), "127.0.0.1");
    EXPECT_NE(thrownText([] { resolveTHROW("", 80); }), "<nothing thrown>");
}

TEST(SocketOps, SendOutputBufferResumesWhereTheSocketBlocked) {
    loopbackSocket listener;
    fdGuard client(createTCPSocketTHROW());
    ASSERT_EQ(connect(client.fd, "127.0.0.1", listener.port()), 0);
    endpoint peer;
    fdGuard server(acceptTHROW(listener.fd(), peer, false));
    ASSERT_EQ(setNonblock(client.fd, true), 0);

    outputBuffer out;
    // 8 MiB is meant to exceed what the socket buffers take at once. Since 7 is odd, i * 7 runs
    // through all 256 byte values before repeating, so shifted data shows up.
    for (size_t i = 0; i < (8u << 20); ++i) out.data.push_back(static_cast<uint8_t>(i * 7));
    // False means bytes remain; out.sent records how many the kernel took, and the next call
    // continues from there.
    ASSERT_FALSE(sendOutputBuffer(client.fd, out));
    EXPECT_GT(out.sent, 0u);
    EXPECT_LT(out.sent, out.data.size());

    std::vector<uint8_t> received;
    std::vector<uint8_t> chunk(1 << 16);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // One thread plays both sides, so the client must not block: nobody would be reading. Each
    // pass sends what fits, then reads up to 64 KiB to make room.
    while (received.size() < out.data.size() && std::chrono::steady_clock::now() < deadline) {
        sendOutputBuffer(client.fd, out);
        pollfd p{server.fd, POLLIN, 0};
        // The server socket is blocking, so recv() runs only when poll() reports something to
        // read; otherwise it could wait past the deadline.
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(server.fd, chunk.data(), chunk.size(), 0);
        ASSERT_GT(n, 0);
        received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
    EXPECT_EQ(out.sent, out.data.size());
    EXPECT_TRUE(received == out.data);
    EXPECT_TRUE(sendOutputBuffer(client.fd, out)); // already complete
}

TEST(SocketOps, TextForms) {
    EXPECT_EQ(endpointText(endpoint{"10.0.0.1", 8000}), "10.0.0.1:8000");
    EXPECT_EQ(endpointText(endpoint{}), ":0");
    EXPECT_EQ(errMsg(0), "Success");
    EXPECT_EQ(errMsg(ECONNREFUSED), "Connection refused");
    EXPECT_FALSE(errMsg(987654).empty());
    errno = EPIPE;
    EXPECT_EQ(errCode(), EPIPE);
    EXPECT_EQ(lastErrMsg(), "Broken pipe");
    EXPECT_TRUE((endpoint{"1.2.3.4", 9}) < (endpoint{"1.2.3.5", 1}));
    EXPECT_TRUE((endpoint{"1.2.3.4", 1}) < (endpoint{"1.2.3.4", 9}));
    EXPECT_NE((endpoint{"1.2.3.4", 1}), (endpoint{"1.2.3.4", 2}));
}

} // namespace
