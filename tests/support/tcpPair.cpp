/*
 * Connects two sockets over the loopback address within one thread and lets a test drive the peer
 * end against code that holds the server end. Sending and closing at the peer wait until the
 * effect shows at the server end, so that a non-blocking read there does not come too early. A
 * descriptor of -1 marks an end that is closed or given away, which later closes skip.
 */
#include "tests/support/tcpPair.h"

#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <chrono>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

void closeWithOptionalReset(int& fd, bool reset) {
    if (fd < 0) return;
    if (reset) {
        // Lingering for zero seconds makes close drop unsent data and send a reset.
        linger l;
        l.l_onoff = 1;
        l.l_linger = 0;
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    ::close(fd);
    fd = -1;
}

} // namespace

tcpPair::tcpPair(bool serverNonBlocking) {
    loopbackSocket listener;
    m_peer = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(listener.port()));
    // The kernel completes the handshake for a listening socket by itself, so a blocking connect
    // returns before accept is called and no second thread is needed.
    if (m_peer < 0 || ::connect(m_peer, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        throw std::runtime_error("tcpPair: connect failed");
    m_server = ::accept(listener.fd(), nullptr, nullptr);
    if (m_server < 0) throw std::runtime_error("tcpPair: accept failed");
    int on = 1;
    setsockopt(m_peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (serverNonBlocking) fcntl(m_server, F_SETFL, fcntl(m_server, F_GETFL, 0) | O_NONBLOCK);
}

tcpPair::~tcpPair() {
    closeWithOptionalReset(m_server, false);
    closeWithOptionalReset(m_peer, false);
}

void tcpPair::peerSend(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(m_peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("tcpPair: send failed");
        done += static_cast<size_t>(n);
    }
    // A time-out here is not an error, as the result of poll is not looked at.
    pollfd p{m_server, POLLIN, 0};
    ::poll(&p, 1, 2000);
}

std::string tcpPair::peerReceive(size_t n) {
    std::string out;
    char buffer[65536];
    while (out.size() < n) {
        pollfd p{m_peer, POLLIN, 0};
        // The 5 seconds apply to each wait anew. A time-out, a close or an error ends the loop,
        // and the result is then shorter than n.
        if (::poll(&p, 1, 5000) <= 0) break;
        size_t want = n - out.size() < sizeof(buffer) ? n - out.size() : sizeof(buffer);
        ssize_t got = ::recv(m_peer, buffer, want, 0);
        if (got <= 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

void tcpPair::closePeer(bool reset) {
    closeWithOptionalReset(m_peer, reset);
    if (m_server >= 0) {
        // A close or reset also wakes poll.
        pollfd p{m_server, POLLIN, 0};
        ::poll(&p, 1, 2000);
    }
}

void tcpPair::closeServer(bool reset) { closeWithOptionalReset(m_server, reset); }

int tcpPair::releaseServer() {
    int fd = m_server;
    // Keeps the destructor from closing a descriptor that now belongs to the caller.
    m_server = -1;
    return fd;
}

bool descriptorIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

std::string receiveUntilClosed(int fd) {
    std::string out;
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Short waits let the loop look at its 5 second limit even when nothing arrives.
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

} // namespace testsupport
