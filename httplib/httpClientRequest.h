// httpClient_Request: one HTTP client request, filled by its caller, and the queue
// of what it yields (progress reports, then one response or one error), which the
// runner thread fills through the default callbacks and a caller thread drains with
// nextResult. The blocking fetch calls queue it and wait: on a given connection, on
// a given runner (over a connection of their own), or on a private runner. Requests
// are created with new and held by refPtrs. The caller prepares m_headers, m_body,
// m_maxAttempts, m_timeoutMs and the response limit before queueing, and changes
// nothing while the request is queued.
#pragma once

#include "base/sync.h"
#include "base/url.h"
#include "httplib/headerMap.h"
#include "httplib/httpClientResponse.h"
#include "httplib/refCount.h"

#include <cstdint>
#include <deque>
#include <string>

class httpClient_Connection;
class httpClient_Runner;

class httpClient_Request : public refCountBaseMT {
public:
    // All: scheme "http", no query, headers "Accept: */*" and "Host: <host>", one
    // attempt, a time-out of 30000 ms, an empty body.
    httpClient_Request(const std::string& host, const std::string& path); // port 80, GET
    httpClient_Request(const std::string& host, int port, const std::string& path); // GET
    httpClient_Request(const std::string& host, int port, const std::string& method, const std::string& path);
    httpClient_Request(const uri& target, const std::string& method);

    std::string host() const;
    int port() const;
    const uri& target() const { return m_uri; }
    const std::string& method() const { return m_method; }
    // The request as sent: request line, the header map (without any Content-Length
    // or Transfer-Encoding entry), "Content-Length:<n>", the empty line, the body.
    std::string requestText() const;

    void setResponseLimit(uint64_t bytes) { m_responseLimit = bytes; }
    uint64_t responseLimit() const { return m_responseLimit; }

    void pushResult(refPtr<httpClient_RequestResponseEntry> entry);
    bool resultsEmpty();
    // The oldest result, removed; null when there is none.
    refPtr<httpClient_RequestResponseEntry> popResult();
    // Waits until a result is there, then removes and returns the oldest.
    refPtr<httpClient_RequestResponseEntry> nextResult();

    // Queues this request on the connection and waits until it has finished: the
    // response entry, or a runtime error with the text of the last failed attempt.
    // Never on the thread of the runner that slices the connection.
    void waitForResponse(refPtr<httpClient_RequestResponseEntry>& result, httpClient_Connection& connection);

    // Blocking fetches. On a connection; on a runner, over a connection created for
    // the call and removed again on every way out; on a private runner of default
    // timing, stopped before they return. A response of any status is no error.
    void fetch(refPtr<httpClient_RequestResponseEntry>& result, httpClient_Connection& connection);
    void fetch(std::string& version, int& statusCode, httpHeaderMap& headers, std::string& body,
               httpClient_Connection& connection);
    void fetch(int& statusCode, std::string& body, httpClient_Connection& connection);
    void fetch(std::string& body, httpClient_Connection& connection);
    void fetch(refPtr<httpClient_RequestResponseEntry>& result, httpClient_Runner& runner);
    void fetch(std::string& version, int& statusCode, httpHeaderMap& headers, std::string& body,
               httpClient_Runner& runner);
    void fetch(int& statusCode, std::string& body, httpClient_Runner& runner);
    void fetch(std::string& body, httpClient_Runner& runner);
    void fetch(refPtr<httpClient_RequestResponseEntry>& result);
    void fetch(std::string& version, int& statusCode, httpHeaderMap& headers, std::string& body);
    void fetch(int& statusCode, std::string& body);
    void fetch(std::string& body);

    // The default callbacks; userData is the connection's request state.
    static void queueResponseEntry(refPtr<httpClient_Request> request, refPtr<httpClient_RequestResponseEntry> entry,
                                   void* userData);
    static void queueStatusEntry(refPtr<httpClient_Request> request, const std::string& text, void* userData);
    static void queueErrorEntry(refPtr<httpClient_Request> request, const std::string& text, void* userData);
    static bool alwaysKeepGoing(refPtr<httpClient_Request> request, void* userData);

    int m_maxAttempts = 1;
    int m_timeoutMs = 30000; // 0: none
    httpHeaderMap m_headers;
    std::string m_body;

private:
    uri m_uri;
    std::string m_method;
    uint64_t m_responseLimit;
    QEV_namespace::mutex m_resultLock;
    std::deque<refPtr<httpClient_RequestResponseEntry> > m_results;
    event m_resultReady{false}; // auto-reset, set with every result
};
