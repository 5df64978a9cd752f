// A scripted HTTP server on 127.0.0.1, on a port the kernel picked, for tests of
// clients. It records every byte each accepted connection sends, split into
// requests (a head up to the empty line and a Content-Length body), and answers by
// scripts of steps: send bytes (at once, or in pieces with pauses), pause, wait for
// bytes or for the next request, hold until the test releases it, close, reset,
// stall. Scripts are picked in order, per request (the server's k-th request gets
// script k, run on its connection once the request is complete) or per connection
// (the k-th connection runs script k from its accept on); past the end of the list
// the last script is used again, and an empty list never answers. A connection
// whose script has run out stays open and goes on recording until the client
// closes it. One thread of its own serves every connection; any thread may call any
// member. Built on raw POSIX calls, independent of the code under test.
#pragma once

#include "tests/support/loopback.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct httpStep {
    enum kind { sending, pausing, awaitingBytes, awaitingRequest, holding, closing, resetting, stalling };
    explicit httpStep(kind k) : what(k) {}

    // pieceSize 0: all at once; otherwise pieces of that size, pauseMs apart, each
    // its own segment.
    static httpStep send(const std::string& bytes, size_t pieceSize = 0, int pauseMs = 0);
    static httpStep pause(int ms);
    // Until the connection has received at least n bytes in all.
    static httpStep waitForBytes(size_t n);
    // Until a request not yet taken by an earlier wait (or pick) is complete.
    static httpStep waitForRequest();
    // Until release() lets it go; each release lets one holding step go.
    static httpStep hold();
    // An orderly close, after reading what has arrived.
    static httpStep close();
    static httpStep reset();
    // Never goes on; the connection records until the client closes it.
    static httpStep stall();

    kind what;
    std::string bytes;
    size_t count = 0; // bytes to wait for, or the piece size
    int ms = 0;
};

typedef std::vector<httpStep> httpScript;

// "HTTP/1.1 <status>", the header lines (each ending in CRLF), Content-Length, the
// empty line and the body.
std::string httpAnswer(const std::string& status, const std::string& body, const std::string& headerLines = "");

class scriptedHttpServer {
public:
    enum selection { perRequest, perConnection };

    explicit scriptedHttpServer(std::vector<httpScript> scripts = {}, selection by = perRequest);
    // Closes every connection and stops the thread.
    ~scriptedHttpServer();
    scriptedHttpServer(const scriptedHttpServer&) = delete;
    scriptedHttpServer& operator=(const scriptedHttpServer&) = delete;

    int port() const { return m_listener.port(); }

    // Later picks take these, counting from their start.
    void setScripts(std::vector<httpScript> scripts);
    // Lets n holding steps go on, now or when they are reached.
    void release(size_t n = 1);

    size_t connectionCount() const;
    // Connections that have ended, by either side.
    size_t closedCount() const;
    // Steps waiting in hold now.
    size_t holdingCount() const;
    // Every byte connection k (0 first) has sent so far.
    std::string received(size_t connection) const;
    // The complete requests so far, of all connections, in the order they completed.
    std::vector<std::string> requests() const;

    bool waitForConnections(size_t n, int timeoutMs = 10000) const;
    bool waitForClosed(size_t n, int timeoutMs = 10000) const;
    bool waitForHolding(size_t n, int timeoutMs = 10000) const;
    bool waitForRequests(size_t n, int timeoutMs = 10000) const;

private:
    struct connection;

    void pvt_loop();
    void pvt_accept(std::vector<connection>& open);
    void pvt_receive(connection& c);
    void pvt_advance(connection& c);
    bool pvt_pick(size_t& counter, httpScript& script);
    void pvt_end(connection& c, bool reset);
    bool pvt_waitFor(const std::function<bool()>& done, int timeoutMs) const;

    loopbackSocket m_listener;
    const selection m_selection;
    int m_wake[2] = {-1, -1}; // written by release and the destructor

    mutable std::mutex m_lock; // guards everything below
    mutable std::condition_variable m_changed;
    std::vector<httpScript> m_scripts;
    size_t m_requestPicks = 0;
    size_t m_connectionPicks = 0;
    size_t m_releases = 0;
    size_t m_holding = 0;
    size_t m_closed = 0;
    bool m_stop = false;
    std::vector<std::string> m_received;
    std::vector<std::string> m_requests;

    std::thread m_thread;
};

} // namespace testsupport
