// webClient: the queued HTTP/1.1 client that carries both directory protocols, a
// runnable whose time slices run one non-blocking step each. Any thread queues
// requests (queueRequest); the one network thread that runs the client sends them
// one at a time, oldest first, over a connection kept per host and port, follows
// redirects, reads the answer (webResponseReader) and hands every 200 answer to
// gotResponse. A request that fails is tried again (at once on a new connection, or
// after a minute) until it has had ypmaxretries attempts; then it goes to
// gotFailure and is dropped. yp1 and yp2 derive from it. The queue mutex is the
// innermost lock: it is never held while a hook runs, and the hooks may queue.
#pragma once

#include "base/sync.h"
#include "base/utf8.h"
#include "core/handlerSteps.h"
#include "core/runnable.h"
#include "directory/webResponse.h"

#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <vector>

class webClient : public runnable {
public:
    struct request {
        int method = 0; // 0 GET, 1 POST
        utf8 host;
        int port = 80;
        utf8 path = "/";
        utf8Map query; // query parameters (GET), or form fields (POST without a body)
        std::vector<uint8_t> body;
        utf8 contentType;
        int retryCount = 0; // failed attempts so far
        bool keepAlive = false;
        // The caller's own: carried untouched to the hooks, never sent.
        int key = 0;
        int command = 0;
        utf8 owner;
        // A report: while it waits behind the request in progress, a later report of
        // the same owner, key, command and path takes its place.
        bool report = false;
    };
    typedef webResponse response;
    typedef webImmediateRetry immediate_retry_exception;

    static const int get = 0;
    static const int post = 1;

    // logPrefix: "[YP1] " or "[YP2] ". Throws when the wake-up signal cannot be made.
    explicit webClient(const utf8& logPrefix);
    // Closes every socket it made.
    ~webClient() override;
    webClient(const webClient&) = delete;
    webClient& operator=(const webClient&) = delete;

    // Any thread.
    void queueRequest(const request& r);
    // Queued requests, the one in progress included. Any thread.
    int queueSize();

    timeSliceResult timeSlice() override;

    // The request as it goes out: request line, Host, User-Agent, Connection,
    // Accept, Content-Type, Content-Length, the empty line and the body.
    static std::string toRequest(const request& r, const utf8& userAgent);
    // The map's entries in key order, URL-encoded, joined by "&"; an empty value
    // gives the key alone.
    static std::string queryString(const utf8Map& query);
    // Rewrites host, port and path of r from a redirect's location. Raises when the
    // location has no "://" or names no usable port.
    static void parseUrl(const utf8& location, request& r, const utf8& logPrefix);
    // "http://host:port/path", no query.
    static utf8 requestUrlText(const request& r);
    static utf8 headersText(const utf8Map& headers);
    static utf8 responseText(const response& r);

protected:
    // Network thread. A copy of the head request and the complete 200 answer; the
    // head is dropped when this returns normally. May throw webImmediateRetry (a new
    // attempt at once) or another error (a new attempt after a minute).
    virtual void gotResponse(const request& r, const response& answer);
    // Network thread, on the head itself, once per attempt before it is sent.
    virtual void prepareRequest(request&) {}
    // Network thread: the head used up its attempts and is dropped.
    virtual void gotFailure(const request&) {}

    // A debug line of the prefix and text, its secrets masked.
    void debugLine(const utf8& text) const;
    const utf8& logPrefix() const { return m_logPrefix; }

private:
    typedef timeSliceResult (webClient::*step)();

    timeSliceResult state_Idle();
    timeSliceResult state_SendRequest();
    timeSliceResult state_ResolveServer();
    timeSliceResult state_CreateSocket();
    timeSliceResult state_Connect();
    timeSliceResult state_ConnectWait();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_WaitForResponse();
    timeSliceResult state_RecvLine();
    timeSliceResult state_GotLine();
    timeSliceResult state_RecvBody();
    timeSliceResult state_ResponseComplete();
    timeSliceResult state_Wait();

    timeSliceResult pvt_runStep();
    // Makes next the step and asks to run it at once.
    timeSliceResult pvt_goTo(step next);
    timeSliceResult pvt_afterFeed();
    timeSliceResult pvt_headDone();
    void pvt_countFailure();
    bool pvt_keptSocket(const utf8& host, int port);
    void pvt_closeCurrentSocket();
    void pvt_closeRetired();
    request& pvt_head();

    static utf8 hostPortKey(const utf8& host, int port);

    const utf8 m_logPrefix;
    std::map<utf8, socketOps::tSOCKET> m_keptSockets;       // by hostPortKey
    socketOps::tSOCKET m_socket = socketOps::invalidSocket; // the connection in use
    utf8 m_host;
    int m_port = 0;
    std::string m_resolvedAddress;
    utf8 m_resolvedFor;          // the hostPortKey that m_resolvedAddress belongs to
    bool m_reuseAddress = false; // set by an immediate retry for the next attempt
    // Sockets given up during a slice, closed at its end.
    std::vector<socketOps::tSOCKET> m_retired;
    std::string m_sendText;
    outboundBuffer m_send;
    utf8 m_lineBuffer;
    webResponseReader m_reader;
    std::vector<uint8_t> m_receiveBuffer;
    time_t m_lastActivity = 0;
    time_t m_waitStart = 0;
    int m_waitLength = 0;
    step m_state;
    step m_nextState = nullptr;
    int m_redirectCount = 0;

    QEV_namespace::mutex m_queueLock;                // guards m_queue and the head's retry count
    std::deque<request> m_queue;                     // the head is the request in progress
    pipeDrivenSignal<QEV_namespace::mutex> m_queued; // set by queueRequest
};
