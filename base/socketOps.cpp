/*
 * Wraps the IPv4 socket calls in two layers: plain functions that hand back the system result, and
 * throwing ones that call them and put the reason into a message. Address text and port go in
 * through makeAddress and come out through splitAddress, so byte order is dealt with in those two
 * places. Failures travel in errno, which must be read before another call changes it, or in a
 * getaddrinfo code for the look-ups. A non-blocking client calls connect, asks connectStatus until
 * it reports an outcome, and then lets sendOutputBuffer resume from the count kept in the buffer.
 */
#include "base/socketOps.h"

#include "base/utf8.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace socketOps {

namespace {

// strerror_r comes in a GNU (char*) and an XSI (int) flavour; both end up here.
[[maybe_unused]] const char* strerrorText(const char* gnuResult, const char*) { return gnuResult; }
// The result type of strerror_r selects the overload, so errMsg compiles with either flavour. A
// failed XSI call gives null, and errMsg then falls back to the bare number.
[[maybe_unused]] const char* strerrorText(int xsiResult, const char* buffer) { return xsiResult == 0 ? buffer : nullptr; }

// A port outside the 16-bit range would silently become another port in htons.
bool makeAddress(const std::string& address, int port, bool emptyIsAny, sockaddr_in& out) {
    if (port < 0 || port > 65535) {
        // Setting errno makes this look like a failed system call, so the callers and lastErrMsg
        // need no separate path for it.
        errno = EINVAL;
        return false;
    }
    memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    // bind passes emptyIsAny as true and connect passes false. inet_addr reads numeric text only,
    // so a host name has to go through resolve first.
    out.sin_addr.s_addr = (emptyIsAny && address.empty()) ? htonl(INADDR_ANY) : inet_addr(address.c_str());
    return true;
}

// inet_ntop into a local buffer: inet_ntoa's static buffer is shared between threads.
void splitAddress(const sockaddr_in& in, std::string& address, int& port) {
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
    address = text;
    port = ntohs(in.sin_port);
}

// Errors that Linux reports from accept() for a connection that already went away
// again; like EAGAIN they only mean that nothing was accepted this time.
bool isQuietAcceptError(int e) {
    switch (e) {
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ECONNABORTED:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        // On Linux EWOULDBLOCK has the same value as EAGAIN, and a duplicate case label would not
        // compile, so it is compared here.
        return e == EWOULDBLOCK;
    }
}

} // namespace

bool operator==(const endpoint& a, const endpoint& b) { return a.address == b.address && a.port == b.port; }
bool operator!=(const endpoint& a, const endpoint& b) { return !(a == b); }
bool operator<(const endpoint& a, const endpoint& b) {
    if (a.address != b.address) return a.address < b.address;
    return a.port < b.port;
}

std::string endpointText(const endpoint& e) { return e.address + ":" + tos(e.port); }

bool isResourceShortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// The qualification is needed: the plain name would find this member, which takes no argument.
TW_NO_VPTR_CHECK bool acceptError::isResourceShortage() const { return socketOps::isResourceShortage(m_errorNumber); }

void raiseDescriptorLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    // A process may raise its soft limit as far as the hard limit without special privileges.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int errCode() { return errno; }

std::string errMsg(int errorNumber) {
    char buffer[256] = {0};
    const char* text = strerrorText(strerror_r(errorNumber, buffer, sizeof(buffer)), buffer);
    if (!text || !*text) return "error code " + tos(errorNumber);
    return text;
}

std::string lastErrMsg() { return errMsg(errCode()); }

tSOCKET createTCPSocket() { return ::socket(AF_INET, SOCK_STREAM, 0); }

int setNonblock(tSOCKET s, bool on) {
    int flags = ::fcntl(s, F_GETFL, 0);
    if (flags == -1) return -1;
    // F_SETFL replaces the status flags as a set, so the current ones are read first and only
    // O_NONBLOCK changes.
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(s, F_SETFL, flags) == -1 ? -1 : 0;
}

// shutdown ends the connection itself, even when a duplicated descriptor still refers to it; close
// alone would only give up this descriptor.
void shutdownAndClose(tSOCKET s) {
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
}

void closeSocket(tSOCKET& s) {
    if (s == invalidSocket) return;
    shutdownAndClose(s);
    // The system hands out closed descriptor numbers again, so closing a stale number could hit an
    // unrelated connection. Overwriting the caller's variable prevents that for this variable, but
    // not for copies of it.
    s = invalidSocket;
}

int bind(tSOCKET s, int port, const std::string& address) {
    sockaddr_in sa;
    if (!makeAddress(address, port, true, sa)) return socketError;
    return ::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
}

int bind(tSOCKET s, const endpoint& e) { return bind(s, e.port, e.address); }

int connect(tSOCKET s, const std::string& dottedAddress, int port) {
    sockaddr_in sa;
    if (!makeAddress(dottedAddress, port, false, sa)) return socketError;
    // On a non-blocking socket this normally returns socketError with errno EINPROGRESS;
    // connectStatus then tells how the attempt ends.
    return ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
}

int connect(tSOCKET s, const endpoint& e) { return connect(s, e.address, e.port); }

tSOCKET accept(tSOCKET listener, std::string& address, int& port) {
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    memset(&sa, 0, sizeof(sa));
    tSOCKET s = ::accept(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    // On failure address and port keep their old values, and errno is left for the caller.
    if (s != socketError) splitAddress(sa, address, port);
    return s;
}

tSOCKET accept(tSOCKET listener, endpoint& peer) { return accept(listener, peer.address, peer.port); }

int getpeername(tSOCKET s, std::string& address, int& port) {
    // The outputs are cleared first, so a failed call leaves "" and 0; accept and getsockname
    // leave the old values instead.
    address = "";
    port = 0;
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    memset(&sa, 0, sizeof(sa));
    int r = ::getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len);
    if (r == 0) splitAddress(sa, address, port);
    return r;
}

int getpeername(tSOCKET s, endpoint& peer) { return getpeername(s, peer.address, peer.port); }

int getsockname(tSOCKET s, std::string& address, int& port) {
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    memset(&sa, 0, sizeof(sa));
    int r = ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    if (r == 0) splitAddress(sa, address, port);
    return r;
}

int getsockname(tSOCKET s, endpoint& local) { return getsockname(s, local.address, local.port); }

int resolve(std::string& dottedAddress, const std::string& host, int port) {
    dottedAddress = "";
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    std::string service = tos(port);
    addrinfo* list = nullptr;
    // Port 0 passes no service at all; the port does not appear in the result either way.
    int r = ::getaddrinfo(host.c_str(), port ? service.c_str() : nullptr, &hints, &list);
    if (r != 0) return r;
    if (list) {
        int ignoredPort = 0;
        // Only the first address of the list is used, in the order the resolver chose.
        splitAddress(*reinterpret_cast<const sockaddr_in*>(list->ai_addr), dottedAddress, ignoredPort);
        ::freeaddrinfo(list);
    }
    return 0;
}

std::string resolve(const std::string& host, int port) {
    std::string address;
    resolve(address, host, port);
    return address;
}

int reverseResolve(const std::string& dottedAddress, int port, std::string& hostName) {
    std::string service = tos(port);
    addrinfo* list = nullptr;
    // This look-up only turns the address text into the socket address that getnameinfo needs. A
    // failure here leaves hostName unchanged, while a failure of getnameinfo empties it.
    int r = ::getaddrinfo(dottedAddress.c_str(), service.c_str(), nullptr, &list);
    if (r != 0) return r;
    if (!list) return EAI_NONAME;
    char host[NI_MAXHOST];
    memset(host, 0, sizeof(host));
    // With flags 0 an address that has no name comes back as its numeric text and counts as
    // success.
    r = ::getnameinfo(list->ai_addr, list->ai_addrlen, host, sizeof(host), nullptr, 0, 0);
    hostName = (r == 0) ? host : "";
    ::freeaddrinfo(list);
    return r;
}

int reverseResolve(const endpoint& e, std::string& hostName) { return reverseResolve(e.address, e.port, hostName); }

// poll, not select: select writes outside its fd_set for descriptors of 1024 and up.
// The readiness classes are those select would report: POLLPRI is its exception
// set, and POLLERR counts as readable and writable.
int connectStatus(tSOCKET s, std::string& error) {
    // poll skips negative descriptors and would return 0 for one, which would read as still
    // connecting.
    if (s < 0) {
        error = errMsg(EBADF);
        return 0;
    }
    pollfd p;
    p.fd = s;
    p.events = POLLIN | POLLOUT | POLLPRI;
    p.revents = 0;
    int r = ::poll(&p, 1, 0);
    if (r == 0) return 1;
    if (r < 0) {
        error = lastErrMsg();
        return 0;
    }
    if (p.revents & POLLNVAL) {
        error = errMsg(EBADF);
        return 0;
    }
    if (p.revents & POLLPRI) {
        error = "Connect failure";
        return 0;
    }
    bool readable = p.revents & (POLLIN | POLLHUP | POLLERR);
    bool writable = p.revents & (POLLOUT | POLLERR);
    if (!readable && !writable) {
        error = "Impossible connection failure";
        return 0;
    }
    // Being ready does not mean being connected, because a refused connect also makes the socket
    // ready. SO_ERROR holds the outcome: 0 for a connection, ECONNREFUSED for example otherwise.
    // Reading it clears it, so the reason has to be kept from this call.
    int soError = 0;
    socklen_t len = sizeof(soError);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) == -1) {
        error = lastErrMsg();
        return 0;
    }
    if (soError == 0) return 2;
    error = errMsg(soError);
    return 0;
}

// The buffer is not emptied at the end: a caller that reuses it must reset data and sent together.
// An empty buffer gives true without a system call.
bool sendOutputBuffer(tSOCKET s, outputBuffer& buffer) {
    while (buffer.sent < buffer.data.size()) {
        // MSG_NOSIGNAL: a peer that went away is reported as an error, not SIGPIPE.
        ssize_t r = ::send(s, buffer.data.data() + buffer.sent, buffer.data.size() - buffer.sent, MSG_NOSIGNAL);
        if (r > 0) {
            // send may take only part of the data. If 600 of 1000 bytes go out and the next call
            // would block, sent stays at 600 and the next round starts there.
            buffer.sent += static_cast<size_t>(r);
        } else if (r == 0) {
            throwRuntimeError("Connection closed by peer");
        } else {
            int e = errCode();
            if (e == EAGAIN || e == EWOULDBLOCK) return false;
            throwRuntimeError("Socket error " + tos(e));
        }
    }
    return true;
}

tSOCKET createTCPSocketTHROW() {
    tSOCKET s = createTCPSocket();
    if (s == invalidSocket) throwRuntimeError("socketOps::createTCPSocketTHROW() - Could not create socket because " + lastErrMsg());
    return s;
}

int setNonblockTHROW(tSOCKET s, bool on) {
    int r = setNonblock(s, on);
    if (r == -1) throwRuntimeError("socketOps::setNonblockTHROW() - Could not get socket flags because " + lastErrMsg());
    return r;
}

int bindTHROW(tSOCKET s, int port, const std::string& address) {
    int r = bind(s, port, address);
    if (r == socketError) {
        // The reason is fetched before the message is built, since building strings may allocate
        // memory and change errno.
        std::string err = lastErrMsg();
        throwRuntimeError("Could not bind to " + address + ":" + tos(port) + " because " + err);
    }
    return r;
}

int bindTHROW(tSOCKET s, const endpoint& e) {
    int r = bind(s, e);
    if (r == socketError) {
        std::string err = lastErrMsg();
        throwRuntimeError("Could not bind to " + endpointText(e) + " because " + err);
    }
    return r;
}

int listenTHROW(tSOCKET s, int backlog) {
    int r = ::listen(s, backlog);
    if (r == socketError) throwRuntimeError("Could not call listen() on socket because " + lastErrMsg());
    return r;
}

std::string acceptErrorText(int errorNumber) {
    return "Could not call accept() on socket because " + errMsg(errorNumber);
}

tSOCKET acceptNonBlocking(tSOCKET listener, endpoint& peer, int& error) {
    error = 0;
    tSOCKET s = accept(listener, peer);
    if (s != socketError) return s;
    const int e = errCode();
    // A quiet error such as EAGAIN leaves error at 0, so the caller simply tries again later;
    // EMFILE, for one, is passed on.
    if (!isQuietAcceptError(e)) error = e;
    return invalidSocket;
}

tSOCKET acceptTHROW(tSOCKET listener, std::string& address, int& port, bool nonBlocking) {
    if (nonBlocking) {
        // The peer goes into a local first, so address and port change only when there is a
        // connection.
        endpoint peer;
        int e = 0;
        tSOCKET s = acceptNonBlocking(listener, peer, e);
        if (e) throw acceptError(acceptErrorText(e), e);
        if (s != invalidSocket) {
            address = peer.address;
            port = peer.port;
        }
        return s;
    }
    tSOCKET s = accept(listener, address, port);
    if (s != socketError) return s;
    int e = errCode();
    // In this branch every failure raises, including those that the non-blocking branch treats as
    // quiet.
    throw acceptError(errMsg(e), e);
}

tSOCKET acceptTHROW(tSOCKET listener, endpoint& peer, bool nonBlocking) {
    return acceptTHROW(listener, peer.address, peer.port, nonBlocking);
}

int connectTHROW(tSOCKET s, const std::string& dottedAddress, int port) {
    int r = connect(s, dottedAddress, port);
    // A connect still in progress on a non-blocking socket counts as a failure here, so that case
    // calls for plain connect.
    if (r == socketError) {
        std::string err = lastErrMsg();
        throwRuntimeError("Could not connect to " + dottedAddress + ":" + tos(port) + " because " + err);
    }
    return r;
}

int connectTHROW(tSOCKET s, const endpoint& e) { return connectTHROW(s, e.address, e.port); }

int getpeernameTHROW(tSOCKET s, std::string& address, int& port) {
    int r = getpeername(s, address, port);
    if (r == socketError) throwRuntimeError(lastErrMsg());
    return r;
}

int getpeernameTHROW(tSOCKET s, endpoint& peer) { return getpeernameTHROW(s, peer.address, peer.port); }

int getsocknameTHROW(tSOCKET s, std::string& address, int& port) {
    int r = getsockname(s, address, port);
    if (r == socketError) throwRuntimeError(lastErrMsg());
    return r;
}

int getsocknameTHROW(tSOCKET s, endpoint& local) { return getsocknameTHROW(s, local.address, local.port); }

std::string resolveTHROW(const std::string& host, int port) {
    std::string address;
    int r = resolve(address, host, port);
    // Look-up codes have their own numbering, so gai_strerror words them; errMsg would give the
    // text of an unrelated error.
    if (r != 0) throwRuntimeError(gai_strerror(r));
    return address;
}

int reverseResolveTHROW(const std::string& dottedAddress, int port, std::string& hostName) {
    int r = reverseResolve(dottedAddress, port, hostName);
    if (r != 0) throwRuntimeError(gai_strerror(r));
    return r;
}

int reverseResolveTHROW(const endpoint& e, std::string& hostName) { return reverseResolveTHROW(e.address, e.port, hostName); }

} // namespace socketOps
