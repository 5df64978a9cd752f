// Test helpers for socket tests: a TCP socket on 127.0.0.1 with a port the kernel
// picked (listening, or bound only so that connections to it are refused), and a
// way to raise the process's descriptor limit. Built on raw POSIX calls so that
// they do not depend on the code under test. One test thread uses each object.
#pragma once

#include <sys/resource.h>

namespace testsupport {

class loopbackSocket {
public:
    // listening: listen with the given backlog; otherwise only bind, so the port
    // stays reserved and refuses connections.
    explicit loopbackSocket(bool listening = true, int backlog = 16);
    ~loopbackSocket();
    loopbackSocket(const loopbackSocket&) = delete;
    loopbackSocket& operator=(const loopbackSocket&) = delete;

    int fd() const { return m_fd; }
    int port() const { return m_port; }

private:
    int m_fd;
    int m_port;
};

// Raises the soft limit on open descriptors to at least n (never lowers it);
// false when the hard limit does not allow it.
bool raiseDescriptorLimit(rlim_t n);

} // namespace testsupport
