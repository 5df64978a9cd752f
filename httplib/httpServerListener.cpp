/*
 * Accepts peers on one listening socket and drives their connections, all from slices of its own
 * state machine. acceptWaitState slices the connections first and accepts afterwards; a failed
 * accept leads to errorState, which goes on serving the existing connections while it recreates
 * the socket. A stop message leads to shutdownState, which ends once the connections are gone. The
 * resource setters fill the table that connections look up, and requests meant for an application
 * pass through a locked queue to getNextRequest.
 */
#include "httplib/httpServerListener.h"

#include "httplib/monotonicClock.h"

#include <stdexcept>
#include <sys/socket.h>

namespace {

const char* const badListEntry = "Bad address format in white or black list.";

// A burst of connections is taken in few slices: each slice slices every
// connection again before it accepts.
const int acceptsPerSlice = 64;
// How long the listening socket stays out of the wait after an accept found no
// descriptor or memory: the pending peer would wake the wait at once, and the
// runner's own wake-ups (at least one a second) bring the next try.
const uint64_t shortagePauseMs = 100;

// Only the number of parts is tested, so "10.0.*.*" is accepted.
bool isFourParts(const std::string& address) { return tokenize(address, '.').size() == 4; }

} // namespace

httpServer_SocketListener::httpServer_SocketListener(const socketOps::endpoint& endpoint,
                                                     const httpServer_AddressList& whiteList,
                                                     const httpServer_AddressList& blackList)
    : m_endpoint(endpoint), m_whiteList(whiteList), m_blackList(blackList) {
    // Checked here, once, rather than by every accept that reaches a bad entry.
    for (const httpServer_AddressList* list : {&m_whiteList, &m_blackList})
        for (const socketOps::endpoint& entry : *list)
            if (!isFourParts(entry.address)) throwRuntimeError(badListEntry);
    // Answers paths without a resource until one of the setDefault calls replaces it.
    m_resourceTable.setDefault(httpServer_Resource::content("text/html", httpServer_notFoundPage()));
}

httpServer_SocketListener::httpServer_SocketListener(int port, const std::string& address,
                                                     const httpServer_AddressList& whiteList,
                                                     const httpServer_AddressList& blackList)
    : httpServer_SocketListener(socketOps::endpoint{address, port}, whiteList, blackList) {}

httpServer_SocketListener::~httpServer_SocketListener() {
    closeSocket();
    // Connections are counted references and may be held elsewhere, so their sockets are closed
    // here instead of waiting for the last reference to go.
    for (connectionRef& c : m_connections) c->closeSocket();
}

void httpServer_SocketListener::createSocket() {
    const std::string where = "void httpServer_SocketListener::createSocket() - ";
    try {
        if (m_socket != socketOps::invalidSocket) throw std::logic_error(where + " socket already exists");
        m_socket = socketOps::createTCPSocketTHROW();
        const int on = 1;
        // Must precede the bind: without it, binding can fail after a restart while old
        // connections on the port are still in TIME_WAIT.
        if (::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            throwRuntimeError(where + " could not set socket address reuse becase " + socketOps::lastErrMsg());
        socketOps::bindTHROW(m_socket, m_endpoint);
        // A burst of peers must find room in the queue.
        socketOps::listenTHROW(m_socket, SOMAXCONN);
        setNonblock(true);
    } catch (...) {
        // closeSocket also sets m_socket to invalid, so errorState can call recreateSocket again
        // after a failure part way.
        closeSocket();
        throw;
    }
}

void httpServer_SocketListener::recreateSocket() {
    // createSocket refuses to run while a socket exists.
    closeSocket();
    createSocket();
}

void httpServer_SocketListener::closeSocket() {
    if (m_socket != socketOps::invalidSocket) {
        socketOps::setNonblock(m_socket, false);
        socketOps::shutdownAndClose(m_socket);
    }
    m_socket = socketOps::invalidSocket;
}

void httpServer_SocketListener::setNonblock(bool on) {
    if (m_socket == socketOps::invalidSocket)
        throw std::logic_error(
            "httpServer_SocketListener::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_socket, on);
}

// With port 0 in the endpoint the system picks a free port at the bind, and this tells which.
void httpServer_SocketListener::getBoundEndpoint(socketOps::endpoint& out) const {
    socketOps::getsocknameTHROW(m_socket, out);
}

bool httpServer_SocketListener::matchAddress(const socketOps::endpoint& peer, const socketOps::endpoint& entry) {
    const std::vector<std::string> peerParts = tokenize(peer.address, '.');
    if (peerParts.size() != 4) throwRuntimeError("Bad address format being tested against white or black list.");
    const std::vector<std::string> entryParts = tokenize(entry.address, '.');
    if (entryParts.size() != 4) throwRuntimeError(badListEntry);
    for (size_t i = 0; i < 4; ++i)
        if (entryParts[i] != "*" && entryParts[i] != peerParts[i]) return false;
    return true;
}

bool httpServer_SocketListener::pvt_listed(const httpServer_AddressList& list, const socketOps::endpoint& peer) {
    scopedLock l(m_addressListLock);
    for (const socketOps::endpoint& entry : list)
        if (matchAddress(peer, entry)) return true;
    return false;
}

bool httpServer_SocketListener::isWhiteListed(const socketOps::endpoint& peer) { return pvt_listed(m_whiteList, peer); }

bool httpServer_SocketListener::isBlackListed(const socketOps::endpoint& peer) { return pvt_listed(m_blackList, peer); }

// This and the following setters only store a resource. A connection looks its resource up when a
// request is complete, so a change applies to requests completed after it. A file is opened for
// each request, not here.
void httpServer_SocketListener::setDefaultToApplication(int userData) {
    m_resourceTable.setDefault(httpServer_Resource::application(userData));
}

void httpServer_SocketListener::setDefaultToHandler(httpServer_RequestHandler handler, int userData) {
    m_resourceTable.setDefault(httpServer_Resource::handler(handler, userData));
}

void httpServer_SocketListener::setDefaultToFile(const std::string& contentType, const std::string& filePath) {
    m_resourceTable.setDefault(httpServer_Resource::file(contentType, filePath));
}

void httpServer_SocketListener::setDefaultToContent(const std::string& contentType, const std::string& content) {
    m_resourceTable.setDefault(httpServer_Resource::content(contentType, content));
}

void httpServer_SocketListener::addApplicationResource(const std::string& path, int userData) {
    m_resourceTable.setResource(path, httpServer_Resource::application(userData));
}

void httpServer_SocketListener::addHandlerResource(const std::string& path, httpServer_RequestHandler handler,
                                                   int userData) {
    m_resourceTable.setResource(path, httpServer_Resource::handler(handler, userData));
}

void httpServer_SocketListener::addFileResource(const std::string& path, const std::string& contentType,
                                                const utf8& filePath) {
    m_resourceTable.setResource(path, httpServer_Resource::file(contentType, filePath.toStdString()));
}

void httpServer_SocketListener::addContentResource(const std::string& path, const std::string& contentType,
                                                   const std::string& content) {
    m_resourceTable.setResource(path, httpServer_Resource::content(contentType, content));
}

void httpServer_SocketListener::addSocketResource(const std::string& path, httpServer_SocketHandler handler,
                                                  int userData) {
    m_resourceTable.setResource(path, httpServer_Resource::socket(handler, userData));
}

void httpServer_SocketListener::removeResource(const std::string& path) { m_resourceTable.removeResource(path); }

void httpServer_SocketListener::queueRequest(refPtr<httpServer_RequestEntry> entry) {
    scopedLock l(m_requestLock);
    m_pendingRequests.push_back(entry);
    // Set after the push, so a thread woken by the event does not look before the entry is there.
    m_requestEvent.set();
}

refPtr<httpServer_RequestEntry> httpServer_SocketListener::getNextRequest() {
    scopedLock l(m_requestLock);
    // An empty queue gives a null reference at once; this call does not wait. Requests leave in
    // the order they came.
    if (m_pendingRequests.empty()) return refPtr<httpServer_RequestEntry>();
    refPtr<httpServer_RequestEntry> next = m_pendingRequests.front();
    m_pendingRequests.pop_front();
    return next;
}

// A snapshot: another thread can queue or take a request as soon as the lock is released, so
// getNextRequest may still return null after a false.
bool httpServer_SocketListener::noPendingRequests() {
    scopedLock l(m_requestLock);
    return m_pendingRequests.empty();
}

void httpServer_SocketListener::pvt_setState(state next) { fsmOf<trigger>(*this).setState(next); }

// Connections never make their listener run again; each runs until it waits.
void httpServer_SocketListener::runConnections(trigger& t) {
    t.runAgain = false;
    sliceEach(m_connections, t);
}

trigger httpServer_SocketListener::initialState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.code == fsmMessage::run) pvt_setState(&httpServer_SocketListener::acceptWaitState);
    // A listener added just before the stop has not run yet; it stops all the same.
    if (m.code == stopMessage) pvt_setState(&httpServer_SocketListener::shutdownState);
    return t;
}

trigger httpServer_SocketListener::acceptWaitState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.code == stopMessage) pvt_setState(&httpServer_SocketListener::shutdownState);
    if (m.code != fsmMessage::run) return t;
    runConnections(t);
    try {
        pvt_accept(t);
        return t;
    } catch (const std::exception& e) {
        m_lastError = e.what();
    } catch (...) {
        m_lastError = "trigger httpServer_SocketListener::acceptWaitState(const httpServer_SocketListener::message_t&) "
                      "-  - Unknown exception";
    }
    pvt_setState(&httpServer_SocketListener::errorState);
    t.runAgain = true;
    return t;
}

void httpServer_SocketListener::pvt_accept(trigger& t) {
    if (monotonicMs() < m_acceptPausedUntilMs) return; // out of the wait, too
    for (int k = 0; k < acceptsPerSlice; ++k) {
        socketOps::endpoint peer;
        int error = 0;
        const socketOps::tSOCKET s = socketOps::acceptNonBlocking(m_socket, peer, error);
        // Tested before the general error, because a shortage can pass by itself and must not cost
        // the listening socket. The return skips the last line, which leaves the socket out of the
        // wait: a shortage at 5000 pauses accepting until 5100.
        if (socketOps::isResourceShortage(error)) {
            m_acceptPausedUntilMs = monotonicMs() + shortagePauseMs;
            return;
        }
        if (error) throw socketOps::acceptError(socketOps::acceptErrorText(error), error);
        // No error and no socket: the backlog is empty.
        if (s == socketOps::invalidSocket) break;
        // s belongs to this function until a connection has taken it over, so a throw from the
        // list checks or the constructor must close it here.
        try {
            // The white list overrides the black one: with black "*.*.*.*" and white "10.0.0.*",
            // only 10.0.0.x gets in. A peer on neither list is accepted, so two empty lists admit
            // everyone. A refused peer gets no response and uses up one of the slice's accepts.
            if (!isWhiteListed(peer) && isBlackListed(peer)) {
                socketOps::shutdownAndClose(s);
                continue;
            }
            m_connections.push_back(connectionRef(new httpServer_ConnectionSlicer(s, *this)));
        } catch (...) {
            socketOps::shutdownAndClose(s);
            throw;
        }
        t.runAgain = true; // the new connection gets its first slices at once
    }
    // Reached when the backlog is empty or the slice has used up its accepts; peers left over keep
    // the socket readable, so they do not wait long.
    t.readSockets.push_back(m_socket);
}

// Retried once a pass (at least once a second) while it fails, so that the others
// are served meanwhile and a stop still takes effect.
trigger httpServer_SocketListener::errorState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.code == fsmMessage::enter) closeSocket();
    if (m.code == stopMessage) pvt_setState(&httpServer_SocketListener::shutdownState);
    if (m.code != fsmMessage::run) return t;
    // Clears runAgain, so a failed recreateSocket waits for the next pass; only success asks for
    // another slice at once.
    runConnections(t);
    try {
        recreateSocket();
        pvt_setState(&httpServer_SocketListener::acceptWaitState);
        t.runAgain = true;
    } catch (const std::exception& e) {
        m_lastError = e.what();
    } catch (...) {
        m_lastError = "Unknown exception";
    }
    return t;
}

// The socket stays open but out of the wait: new peers wait in the backlog.
trigger httpServer_SocketListener::shutdownState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    // The flag is read in readRequestLineState, so a connection in the middle of a request first
    // answers it and ends when it returns there.
    if (m.code == fsmMessage::enter)
        for (connectionRef& c : m_connections) c->requestClose();
    if (m.code != fsmMessage::run) return t;
    runConnections(t);
    // Connections waiting for an application are not timed, so such a request keeps the listener
    // in this state until it is answered or fails.
    t.done = m_connections.empty();
    return t;
}
