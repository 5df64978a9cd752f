// httpServer_SocketListener: one listening socket of the HTTP server, bound to an
// endpoint. It accepts connections after checking the peer against its white and
// black lists (the white list wins; a peer on neither is accepted) and slices the
// connections it accepted inside its own time slice. It holds the resource table
// and the queue of requests that wait for an application thread; both take their
// own locks, so application threads may use them while the runner runs. Everything
// else (states, sockets, connections, limits) belongs to the runner thread once the
// listener has been added. It is the T of refCountedTimeSlicer<httpServer_SocketListener,
// trigger>; runners hold it as a refPtr.
#pragma once

#include "base/socketOps.h"
#include "base/sync.h"
#include "base/utf8.h"
#include "httplib/httpServerConnection.h"
#include "httplib/httpServerRequestEntry.h"
#include "httplib/httpServerRequestReader.h"
#include "httplib/httpServerResource.h"
#include "httplib/refCount.h"
#include "httplib/stateMachine.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// Entries are four dotted parts, each compared as text or "*" for any; ports play
// no part.
typedef std::vector<socketOps::endpoint> httpServer_AddressList;

class httpServer_SocketListener {
public:
    typedef fsmMessage message_t;
    enum { stopMessage = 3 }; // from the runner, once, when it shuts down

    // Closes the listening socket and the sockets of the connections still held.
    ~httpServer_SocketListener();
    httpServer_SocketListener(const httpServer_SocketListener&) = delete;
    httpServer_SocketListener& operator=(const httpServer_SocketListener&) = delete;

    // Runner's addListener (or before the listener is added): create, bind to the
    // endpoint and listen, non-blocking. createSocket throws when a socket exists.
    void createSocket();
    void recreateSocket();
    void closeSocket();
    void setNonblock(bool on);
    const socketOps::endpoint& getEndpoint() const { return m_endpoint; }
    // The local address of the socket: the port chosen for port 0.
    void getBoundEndpoint(socketOps::endpoint& out) const;

    bool isWhiteListed(const socketOps::endpoint& peer);
    bool isBlackListed(const socketOps::endpoint& peer);
    // Throws "Bad address format being tested against white or black list." or
    // "Bad address format in white or black list." for a text that is not four parts.
    static bool matchAddress(const socketOps::endpoint& peer, const socketOps::endpoint& entry);

    // The resource table; any thread. An add for a path that has an entry replaces it.
    httpServer_ResourceTable& resourceTable() { return m_resourceTable; }
    void setDefaultToApplication(int userData);
    void setDefaultToHandler(httpServer_RequestHandler handler, int userData);
    void setDefaultToFile(const std::string& contentType, const std::string& filePath);
    void setDefaultToContent(const std::string& contentType, const std::string& content);
    void addApplicationResource(const std::string& path, int userData);
    void addHandlerResource(const std::string& path, httpServer_RequestHandler handler, int userData);
    void addFileResource(const std::string& path, const std::string& contentType, const utf8& filePath);
    void addContentResource(const std::string& path, const std::string& contentType, const std::string& content);
    void addSocketResource(const std::string& path, httpServer_SocketHandler handler, int userData);
    void removeResource(const std::string& path);

    // The requests that wait for an application; any thread. requestEvent (auto-
    // reset) is set with every queued request; getNextRequest never waits and gives
    // null when none waits.
    void queueRequest(refPtr<httpServer_RequestEntry> entry);
    refPtr<httpServer_RequestEntry> getNextRequest();
    bool noPendingRequests();
    event& requestEvent() { return m_requestEvent; }

    // Bounds of every connection, which takes them when it is accepted: set them
    // before the listener is added. A crossed bound closes the connection without
    // a response. The idle time (0: none) ends a connection that neither receives
    // nor sends while it reads a request or sends a response.
    void setLineLimit(size_t bytes) { m_limits.lineBytes = bytes; }
    void setLineCountLimit(size_t lines) { m_limits.lineCount = lines; }
    void setBodyLimit(uint64_t bytes) { m_limits.bodyBytes = bytes; }
    void setIdleSeconds(int seconds) { m_idleSeconds = seconds; }
    const httpServer_RequestReader::limits& requestLimits() const { return m_limits; }
    int idleSeconds() const { return m_idleSeconds; }

    // States. Only the fsm (and the runner's stop) calls them.
    trigger initialState(const message_t& m);
    trigger acceptWaitState(const message_t& m);
    trigger errorState(const message_t& m);
    trigger shutdownState(const message_t& m);

protected:
    // Built only as part of its fsm. An address list entry that is not four dotted
    // parts throws "Bad address format in white or black list.". No socket yet.
    httpServer_SocketListener(const socketOps::endpoint& endpoint, const httpServer_AddressList& whiteList,
                              const httpServer_AddressList& blackList);
    httpServer_SocketListener(int port, const std::string& address, const httpServer_AddressList& whiteList,
                              const httpServer_AddressList& blackList);

private:
    typedef trigger (httpServer_SocketListener::*state)(const message_t&);
    typedef refPtr<httpServer_ConnectionSlicer> connectionRef;

    void pvt_setState(state next);
    void runConnections(trigger& t);
    void pvt_accept(trigger& t);
    bool pvt_listed(const httpServer_AddressList& list, const socketOps::endpoint& peer);

    httpServer_ResourceTable m_resourceTable;
    socketOps::endpoint m_endpoint;
    socketOps::tSOCKET m_socket = socketOps::invalidSocket;
    std::string m_lastError;
    QEV_namespace::mutex m_addressListLock;
    const httpServer_AddressList m_whiteList;
    const httpServer_AddressList m_blackList;
    QEV_namespace::mutex m_requestLock;
    std::deque<refPtr<httpServer_RequestEntry> > m_pendingRequests;
    event m_requestEvent{false};
    std::vector<connectionRef> m_connections;
    httpServer_RequestReader::limits m_limits;
    int m_idleSeconds = 30;
    uint64_t m_acceptPausedUntilMs = 0; // after an accept found no descriptor or memory
};

typedef refCountedTimeSlicer<httpServer_SocketListener, trigger> httpServer_ListenerSlicer;
