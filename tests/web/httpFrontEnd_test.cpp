// The front end behind a real listening socket: accept, protocol detection and the
// registered factory, with clients that connect from chosen loopback addresses.
#include "web/httpStyle.h"

#include "config/config.h"
#include "core/handlerHooks.h"
#include "core/microServer.h"
#include "core/threadedRunner.h"
#include "streams/banList.h"
#include "tests/support/tcpPair.h"
#include "tests/support/logcapture.h"
#include "tests/support/loopback.h"
#include "web/publicPages.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char forbidden[] = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
// The length is 12 for the first line, 2 for its line end and 10 for "Disallow:/", 24 in all; the
// last line has no line end.
const char robots[] = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:24\r\n\r\n"
                      "User-agent:*\r\nDisallow:/";
const char optionsAnswer[] = "HTTP/1.1 200 OK\r\nAllow: GET, POST\r\nContent-Length: 0\r\n\r\n";
const char libshoutProbe[] = "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nUser-Agent: libshout/2.4.6\r\n"
                             "Connection: Upgrade\r\nUpgrade: TLS/1.0, HTTP/1.1\r\n\r\n";

// A blocking client bound to a chosen loopback address, connected to the port.
int connectFrom(const char* address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The port stays 0 from the initialiser, so the system picks a free one while the address is
    // the caller's choice.
    inet_pton(AF_INET, address, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // Binding has to come before connecting, or the system would choose the source address and the
    // server would not see the one under test.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the request and returns all that comes back until the server closes.
std::string ask(const char* from, int port, const std::string& request) {
    const int fd = connectFrom(from, port);
    // This text differs from the empty string, so a test that expects a close without an answer
    // cannot pass because the connection failed.
    if (fd < 0) return "(no connection)";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string out = testsupport::receiveUntilClosed(fd);
    ::close(fd);
    return out;
}

// Each test runs with the HTTP factory registered and a runner started. The factory table, ban
// list and options are shared by the whole process, so TearDown puts them back for the next test.
class httpFrontEnd : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = handlers();
        handlers().httpStyle = &createHttpStyle;
        m_runner = std::make_unique<threadedRunner>();
        m_runner->start();
    }
    void TearDown() override {
        // The runner goes first, so the shared state is changed back only after it is gone.
        m_runner.reset();
        handlers() = m_saved;
        banList::remove("127.0.0.2", 255, 0, false);
        gOptions.reset();
    }
    // A listening socket with the mask on a port found free; its port.
    int listen(int mask) {
        int port = 0;
        {
            // The inner block destroys the probe before the server is given the port; only the
            // number outlives it.
            testsupport::loopbackSocket probe(false);
            port = probe.port();
        }
        // An ASSERT needs a function that returns void, so a failure here is recorded and the port
        // is returned all the same.
        EXPECT_TRUE(threadedRunner::schedule(new microServer("127.0.0.1", port, mask)));
        return port;
    }

    testsupport::logCapture m_log;
    std::unique_ptr<threadedRunner> m_runner;
    handlerFactories m_saved;
};

} // namespace

TEST_F(httpFrontEnd, optionsProbeOnAnHttpPort) {
    const int port = listen(protocolMask::all);
    EXPECT_EQ(optionsAnswer, ask("127.0.0.1", port, libshoutProbe));
    // A second request on the same port shows that answering the probe did not end the listening.
    EXPECT_EQ(robots, ask("127.0.0.1", port, "GET /robots.txt HTTP/1.1\r\n\r\n"));
}

TEST_F(httpFrontEnd, optionsOnTheSourcePortIsNoHttpRequest) {
    const int port = listen(protocolMask::icySources);
    EXPECT_NE(optionsAnswer, ask("127.0.0.1", port, libshoutProbe));
    // The line went to the legacy source handler as its password line.
    EXPECT_TRUE(m_log.waitForText(" Marlowind 1 source connection."));
}

TEST_F(httpFrontEnd, bannedClientAddress) {
    banList::add("127.0.0.2", 255, "test", 0);
    const int port = listen(protocolMask::all);
    EXPECT_EQ(forbidden, ask("127.0.0.2", port, "GET /index.html HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(m_log.waitForText("[127.0.0.2] IP in ban list. Disconnecting"));
    EXPECT_EQ(summaryPage().toStdString(), ask("127.0.0.3", port, "GET /index.html HTTP/1.1\r\n\r\n"));
}

TEST_F(httpFrontEnd, overLongRequestLineIsClosedWithoutAnswer) {
    gOptions.setOption("maxheaderlinesize", "64");
    const int port = listen(protocolMask::all);
    // The request line is 5 + 100 + 9 = 114 characters, well over the limit of 64 set above.
    EXPECT_EQ("", ask("127.0.0.1", port, "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(m_log.waitForText(" protocol header line is too large"));
}
