#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

loopbackSocket::loopbackSocket(bool listening, int backlog) : m_fd(-1), m_port(0) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0) throw std::runtime_error("loopbackSocket: socket failed");
    sockaddr_in sa;
    // The zeroed address leaves port 0, which makes bind pick a free port; getsockname then writes
    // that port back into sa for m_port.
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        (listening && ::listen(m_fd, backlog) != 0) ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(m_fd);
        throw std::runtime_error("loopbackSocket: bind, listen or getsockname failed");
    }
    m_port = ntohs(sa.sin_port);
}

loopbackSocket::~loopbackSocket() { ::close(m_fd); }

bool raiseDescriptorLimit(rlim_t n) {
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= n) return true;
    // Only the soft limit changes: with soft 1024 and hard 4096, asking for 2000 sets 2000, 5000
    // returns false, and 512 leaves 1024.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < n) return false;
    lim.rlim_cur = n;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

} // namespace testsupport
