// The legacy ICY source through the real binary: the source port hands a password
// line to the source, which refuses a probe and takes a login, and shutdown ends an
// attached source.
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::waitForFileText;

// Talks to the source port over a plain blocking socket and compares the exact reply bytes, then
// searches the server's log. A refused probe runs on a connection of its own; a second connection
// logs in, sends headers with filler audio, and stays open and silent while SIGTERM goes out. The
// log is polled before the signal, so that the stream exists by the time shutdown begins. The
// constant bounds each poll and the wait for exit, not the test as a whole.
const int generousMs = 10000;

class client {
public:
    explicit client(int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    }
    ~client() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    bool connected() const { return m_connected; }
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // The kernel may take only part of the bytes, so the loop goes on from done.
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the test program.
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Up to n bytes; fewer when the server closes or nothing comes for a while.
    std::string receive(size_t n) {
        std::string out;
        char buffer[4096];
        while (out.size() < n) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, generousMs) <= 0) break;
            // Never asks for more than is still wanted, so later bytes stay in the socket for the
            // next call.
            const ssize_t got = ::recv(m_fd, buffer, std::min(sizeof(buffer), n - out.size()), 0);
            if (got <= 0) break;
            out.append(buffer, static_cast<size_t>(got));
        }
        return out;
    }
    // True when the server closes the connection within the wait.
    bool closedByServer() {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, generousMs) <= 0) return false;
        char c;
        // Zero is an orderly close and a negative result a reset; both count. A byte of data gives
        // false and is consumed.
        return ::recv(m_fd, &c, 1, 0) <= 0;
    }

private:
    int m_fd;
    bool m_connected = false;
};

TEST(icySource, probeIsRefusedLoginStreamsAndShutdownEndsTheSource) {
    serverFolder folder("screenlog=0\nstreamdatadebug=1\n");
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int sourcePort = folder.port() + 1;

    {
        client probe(sourcePort);
        ASSERT_TRUE(probe.connected());
        ASSERT_TRUE(probe.send("!POKE\nicy-name:libshout server poke request\n\n"));
        EXPECT_EQ(probe.receive(64), "invalid password\r\n");
    }
    EXPECT_TRUE(waitForFileText(folder.logFile(), " connection denied. Bad password."));

    client source(sourcePort);
    ASSERT_TRUE(source.connected());
    ASSERT_TRUE(source.send("source-pass\n"));
    // The answer is exactly 20 bytes (5 + 13 + 2), so this returns without waiting for more.
    EXPECT_EQ(source.receive(20), "OK2\r\nicy-caps:11\r\n\r\n");
    ASSERT_TRUE(source.send("icy-name:Tool\nicy-genre:Rock\nicy-url:http://example.org/\nicy-aim:\nicy-icq:\n"
                            "icy-pub:0\nicy-br:0\n\n" + std::string(4096, '\x55')));
    ASSERT_TRUE(waitForFileText(folder.logFile(), "_createNewStream Creating new stream for ID 1"));

    // Shutdown has a source to end, and ends it although it is silent.
    ASSERT_TRUE(server->signal(SIGTERM));
    EXPECT_TRUE(source.closedByServer());
    ASSERT_TRUE(server->waitExit(generousMs));
    EXPECT_EQ(server->exitStatus(), 0);

    bool terminating = false;
    // Read after the exit, so that the lines written during shutdown are searched too.
    for (const std::string& line : testsupport::logLinesWithoutTimestamps(folder.logFile())) {
        EXPECT_EQ(line.find("source-pass"), std::string::npos) << line;
        EXPECT_EQ(line.find("Bad icy header string"), std::string::npos) << line;
        if (line == "I\tmsg:[MAIN] Terminating sources (may take up to 10 seconds if required)") terminating = true;
    }
    EXPECT_TRUE(terminating);
}

} // namespace
