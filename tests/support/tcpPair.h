// Test helper: a connected TCP connection over 127.0.0.1, both ends owned by the
// object, for tests of code that reads and writes a connection. The server end
// (the side the code under test usually holds) can be made non-blocking; the peer
// end stays blocking for the test to drive. Built on raw POSIX calls. One test
// thread uses each object.
#pragma once

#include <string>

namespace testsupport {

class tcpPair {
public:
    explicit tcpPair(bool serverNonBlocking = true);
    ~tcpPair();
    tcpPair(const tcpPair&) = delete;
    tcpPair& operator=(const tcpPair&) = delete;

    int server() const { return m_server; }
    int peer() const { return m_peer; }

    // Writes all bytes from the peer end, each call one segment (TCP_NODELAY is on),
    // and waits up to 2 s until the server end has something to read.
    void peerSend(const std::string& bytes);
    // Reads exactly n bytes at the peer end (blocking, up to 5 s).
    std::string peerReceive(size_t n);
    // Closes the peer end; with reset, it sends a reset instead of an orderly close.
    void closePeer(bool reset = false);
    // Closes the server end, with a reset when asked.
    void closeServer(bool reset = false);
    // Gives up the server end without closing it (its new owner closes it).
    int releaseServer();

private:
    int m_server = -1;
    int m_peer = -1;
};

// True when fd names an open descriptor.
bool descriptorIsOpen(int fd);

// Everything that arrives on fd until the other end closes (orderly or with a
// reset), at most 5 seconds.
std::string receiveUntilClosed(int fd);

} // namespace testsupport
