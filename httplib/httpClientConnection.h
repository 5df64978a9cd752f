// httpClient_Connection: one keep-alive HTTP/1.1 client connection to one server.
// Callers on any thread queue requests (queueRequest); the connection runs them one
// at a time, in queue order, over one non-blocking socket that it keeps open between
// requests unless the response says otherwise. It never pipelines and never follows
// redirects. It is the T of refCountedTimeSlicer<httpClient_Connection, trigger>:
// only the runner thread that slices it runs its states and every callback of its
// requests. httpClient_Endpoint names its server.
#pragma once

#include "base/lockedqueue.h"
#include "base/socketOps.h"
#include "httplib/httpClientResponse.h"
#include "httplib/refCount.h"
#include "httplib/stateMachine.h"

#include <string>

class httpClient_Request;

// A host name or dotted IPv4 address, the address to connect to and the port.
class httpClient_Endpoint {
public:
    // A host that inet_pton takes for an IPv4 address is used as it is; any other
    // is resolved, and a host that does not resolve throws "Could not resolve
    // address for " + host.
    httpClient_Endpoint(const std::string& host, int port);

    std::string host;
    std::string address;
    int port;
};

// Whether the connection uses host as its address without resolving it.
bool httpClient_isDottedAddress(const std::string& host);

typedef void (*httpClient_ResponseCallback)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*);
typedef void (*httpClient_TextCallback)(refPtr<httpClient_Request>, const std::string&, void*);
typedef bool (*httpClient_KeepGoingCallback)(refPtr<httpClient_Request>, void*);

class httpClient_Connection {
public:
    typedef fsmMessage message_t;

    // The connection's working record of one queued request.
    class httpClient_RequestState : public refCountBaseMT {
    public:
        int m_timeoutMs = 0; // 0: none
        unsigned int m_startMs = 0; // start of the current phase (connect, then exchange)
        int m_attempts = 0;
        int m_maxAttempts = 1;
        std::string m_lastError;
        std::string m_requestText;
        size_t m_bytesSent = 0;
        httpClient_ResponseReader m_reader;
        httpClient_ResponseReader::limits m_limits;
        refPtr<httpClient_RequestResponseEntry> m_response; // reused by every attempt
        refPtr<httpClient_Request> m_request;
        httpClient_TextCallback m_onError = nullptr;
        httpClient_TextCallback m_onStatus = nullptr;
        httpClient_ResponseCallback m_onResponse = nullptr;
        httpClient_KeepGoingCallback m_keepGoing = nullptr;
        void* m_userData = nullptr;
    };

    // Closes the socket; queued requests go without any callback.
    ~httpClient_Connection();
    httpClient_Connection(const httpClient_Connection&) = delete;
    httpClient_Connection& operator=(const httpClient_Connection&) = delete;

    // Any thread. Refuses (runtime error, nothing queued) a request for another host
    // or port, and one whose method or header names or values hold CR, LF or NUL.
    // The callbacks may be null; keepGoing false aborts the attempt.
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request, httpClient_ResponseCallback onResponse,
                                            httpClient_TextCallback onError, httpClient_TextCallback onStatus,
                                            httpClient_KeepGoingCallback keepGoing, void* userData);
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request, httpClient_ResponseCallback onResponse,
                                            httpClient_TextCallback onError, httpClient_TextCallback onStatus,
                                            void* userData);
    // Reports into the request's own results (httpClient_Request::nextResult).
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request);

    refPtr<httpClient_Request> createRequest(const std::string& method, const std::string& path);
    const httpClient_Endpoint& endpoint() const { return m_endpoint; }

    // Bounds of the response lines. Each request takes them as it is queued, so set
    // them before queueing, on the thread that queues.
    void setLineLimit(size_t bytes) { m_lineLimit = bytes; }
    void setLineCountLimit(size_t lines) { m_lineCountLimit = lines; }
    size_t lineLimit() const { return m_lineLimit; }
    size_t lineCountLimit() const { return m_lineCountLimit; }

    // Runner thread only (or before the connection is handed to a runner).
    void createSocket();
    void setNonblock(bool on);
    void closeSocket();
    // A fresh unconnected socket; a failure leaves none, and the next connect fails.
    void resetSocket();

    // States. Only the fsm calls them.
    trigger initialState(const message_t& m);
    trigger idleState(const message_t& m);
    trigger establishConnectionState(const message_t& m);
    trigger waitingForConnectionState(const message_t& m);
    trigger sendRequestState(const message_t& m);
    trigger readStatusLineState(const message_t& m);
    trigger readHeaderLineState(const message_t& m);
    trigger readBodyState(const message_t& m);
    trigger readBodyChunkedState(const message_t& m);
    trigger entityTrailersState(const message_t& m);
    trigger requestCompleteState(const message_t& m);
    trigger errorState(const message_t& m);

protected:
    // Built only as part of its fsm: the states reach setState through it.
    // Creates a non-blocking socket; its failures propagate.
    explicit httpClient_Connection(const httpClient_Endpoint& endpoint);

private:
    typedef trigger (httpClient_Connection::*state)(const message_t&);
    typedef refPtr<httpClient_RequestState> stateRef;
    typedef void (httpClient_Connection::*work)(httpClient_RequestState&, trigger&);

    void reportStatus(const std::string& text);
    void pvt_setState(state next);
    trigger pvt_socketTrigger(bool write) const;
    refPtr<httpClient_Request> pvt_queue(const char* signature, refPtr<httpClient_Request> request,
                                         httpClient_ResponseCallback onResponse, httpClient_TextCallback onError,
                                         httpClient_TextCallback onStatus, httpClient_KeepGoingCallback keepGoing,
                                         void* userData, bool stateAsUserData);
    void pvt_enter(const char* status, void (httpClient_Connection::*enterWork)(httpClient_RequestState&));
    trigger pvt_working(const message_t& m, trigger t, const char* unknownText, const char* timeout, work run);

    void pvt_startPhase(httpClient_RequestState& r);
    void pvt_startSend(httpClient_RequestState& r);
    void pvt_startResponse(httpClient_RequestState& r);
    void pvt_connect(httpClient_RequestState& r, trigger& t);
    void pvt_awaitConnect(httpClient_RequestState& r, trigger& t);
    void pvt_send(httpClient_RequestState& r, trigger& t);
    void pvt_readPart(httpClient_RequestState& r, trigger& t);
    void pvt_readChunkedPart(httpClient_RequestState& r, trigger& t);
    void pvt_read(httpClient_RequestState& r, trigger& t, bool receiveErrorEnds);

    const httpClient_Endpoint m_endpoint;
    socketOps::tSOCKET m_socket = socketOps::invalidSocket;
    bool m_connected = false;
    std::string m_lastError;
    size_t m_lineLimit = httpClient_ResponseReader::limits().lineBytes;
    size_t m_lineCountLimit = httpClient_ResponseReader::limits().lineCount;
    lockedQueue<stateRef> m_requests; // the front one is in progress
};

typedef refCountedTimeSlicer<httpClient_Connection, trigger> httpClient_ConnectionSlicer;
