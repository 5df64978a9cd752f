// Stateless wrappers over IPv4 TCP sockets: create, bind, listen, accept, connect
// and poll a non-blocking connect, name both ends, resolve names, close, and turn
// error numbers into texts. Plain forms return the system result; the THROW forms
// raise a runtime error with the complete message. Any thread may call any of them;
// only the resolver calls block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace socketOps {

typedef int tSOCKET;

const tSOCKET invalidSocket = -1; // a variable that holds no socket
const int socketError = -1;       // the result of a failed call

// A dotted IPv4 address (empty: any) and a host-order port.
struct endpoint {
    std::string address;
    int port = 0;
};

bool operator==(const endpoint& a, const endpoint& b);
bool operator!=(const endpoint& a, const endpoint& b);
bool operator<(const endpoint& a, const endpoint& b); // address text first, then port

std::string endpointText(const endpoint& e); // "<address>:<port>"

// Bytes waiting to be sent; the first `sent` of them have gone out.
struct outputBuffer {
    std::vector<uint8_t> data;
    size_t sent = 0;
};

// The sanitizer's vptr check opens a pipe to probe memory, which fails exactly when
// acceptError reports a lack of descriptors, so raising one must not be checked.
// (In that build a caller's own member calls on any exception object are still
// checked: a listening socket that must ride out a shortage uses acceptNonBlocking,
// and a test that exhausts descriptors inspects the error after freeing some.)
#define TW_NO_VPTR_CHECK __attribute__((no_sanitize("vptr")))

// Raised by acceptTHROW. The error number lets a listener tell a shortage of
// descriptors or memory (isResourceShortage) from a broken listening socket.
class acceptError : public std::runtime_error {
public:
    TW_NO_VPTR_CHECK acceptError(const std::string& text, int errorNumber)
        : std::runtime_error(text), m_errorNumber(errorNumber) {}
    TW_NO_VPTR_CHECK int errorNumber() const { return m_errorNumber; }
    TW_NO_VPTR_CHECK bool isResourceShortage() const;

private:
    int m_errorNumber;
};

// EMFILE, ENFILE, ENOBUFS, ENOMEM: the accept will work again once resources free up.
bool isResourceShortage(int errorNumber);

// Sets the soft limit on open descriptors to the hard limit: a server with thousands
// of connections needs as many as the system allows. Failures are ignored.
void raiseDescriptorLimit();

int errCode();
std::string errMsg(int errorNumber);
std::string lastErrMsg();

tSOCKET createTCPSocket();
int setNonblock(tSOCKET s, bool on);
void shutdownAndClose(tSOCKET s);
void closeSocket(tSOCKET& s); // no-op on invalidSocket; leaves invalidSocket behind

// An empty address binds every local address. A port outside 0..65535 fails with
// EINVAL rather than binding or connecting to some other port.
int bind(tSOCKET s, int port, const std::string& address);
int bind(tSOCKET s, const endpoint& e);
int connect(tSOCKET s, const std::string& dottedAddress, int port);
int connect(tSOCKET s, const endpoint& e);
tSOCKET accept(tSOCKET listener, std::string& address, int& port);
tSOCKET accept(tSOCKET listener, endpoint& peer);
int getpeername(tSOCKET s, std::string& address, int& port);
int getpeername(tSOCKET s, endpoint& peer);
int getsockname(tSOCKET s, std::string& address, int& port);
int getsockname(tSOCKET s, endpoint& local);

// Blocking look-ups. Results are getaddrinfo/getnameinfo codes (0 on success).
int resolve(std::string& dottedAddress, const std::string& host, int port);
std::string resolve(const std::string& host, int port); // "" on failure
int reverseResolve(const std::string& dottedAddress, int port, std::string& hostName);
int reverseResolve(const endpoint& e, std::string& hostName);

// After a non-blocking connect: 1 still connecting, 2 connected, 0 failed with the
// reason in error (untouched otherwise). Never waits.
int connectStatus(tSOCKET s, std::string& error);

// true once everything is sent, false when the socket would block.
bool sendOutputBuffer(tSOCKET s, outputBuffer& buffer);

tSOCKET createTCPSocketTHROW();
int setNonblockTHROW(tSOCKET s, bool on);
int bindTHROW(tSOCKET s, int port, const std::string& address);
int bindTHROW(tSOCKET s, const endpoint& e);
int listenTHROW(tSOCKET s, int backlog);
// With nonBlocking set, a connection that is not there (nothing pending, interrupted,
// or already gone again) gives invalidSocket without raising; any other failure
// raises acceptError.
tSOCKET acceptTHROW(tSOCKET listener, std::string& address, int& port, bool nonBlocking);
tSOCKET acceptTHROW(tSOCKET listener, endpoint& peer, bool nonBlocking);
// The non-blocking accept of a listening socket that goes on through failures: the
// new socket; or invalidSocket with error 0 when no connection is there, as for
// acceptTHROW; or invalidSocket with the error number of any other failure, which
// acceptErrorText words as acceptError would. No exception object on the way, so a
// lack of descriptors is handled without the sanitizers needing one.
tSOCKET acceptNonBlocking(tSOCKET listener, endpoint& peer, int& error);
std::string acceptErrorText(int errorNumber); // "Could not call accept() on socket because <reason>"
int connectTHROW(tSOCKET s, const std::string& dottedAddress, int port);
int connectTHROW(tSOCKET s, const endpoint& e);
int getpeernameTHROW(tSOCKET s, std::string& address, int& port);
int getpeernameTHROW(tSOCKET s, endpoint& peer);
int getsocknameTHROW(tSOCKET s, std::string& address, int& port);
int getsocknameTHROW(tSOCKET s, endpoint& local);
std::string resolveTHROW(const std::string& host, int port);
int reverseResolveTHROW(const std::string& dottedAddress, int port, std::string& hostName);
int reverseResolveTHROW(const endpoint& e, std::string& hostName);

} // namespace socketOps
