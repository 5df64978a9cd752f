/*
 * Builds the text of an HTTP/1.1 request and carries its outcome from the runner thread back to
 * the thread that asked. The default callbacks push entries onto a queue guarded by m_resultLock,
 * and nextResult takes them off, woken by m_resultReady. The blocking fetch forms all come down to
 * waitForResponse, which queues the request and discards entries until a response or an error
 * turns up. The forms with separate outputs copy them from that entry.
 */
#include "httplib/httpClientRequest.h"

#include "base/utf8.h"
#include "httplib/httpClientConnection.h"
#include "httplib/httpClientRunner.h"

#include <stdexcept>

namespace {

const uint64_t defaultResponseLimit = httpClient_ResponseReader::limits().responseBytes;

typedef refPtr<httpClient_RequestResponseEntry> entryRef;

// The response entry that one of the entry forms of fetch hands back.
template <typename Fetch>
entryRef fetched(Fetch fetchEntry) {
    // Starts null, but the entry forms either set it to a response entry or throw, so callers read
    // through the result without a test.
    entryRef e;
    fetchEntry(e);
    return e;
}

void copyAll(const entryRef& e, std::string& version, int& statusCode, httpHeaderMap& headers, std::string& body) {
    version = e->m_version;
    statusCode = e->m_statusCode;
    headers = e->m_headers;
    body = e->m_body;
}

void copyCodeAndBody(const entryRef& e, int& statusCode, std::string& body) {
    statusCode = e->m_statusCode;
    body = e->m_body;
}

// The cast holds only when userData is the connection's request state, so the default callbacks
// cannot be queued with a userData of the caller's own.
httpClient_Connection::httpClient_RequestState& requestState(void* userData) {
    return *static_cast<httpClient_Connection::httpClient_RequestState*>(userData);
}

void pushEntry(void* userData, int kind, const std::string& text) {
    refPtr<httpClient_RequestResponseEntry> e(new httpClient_RequestResponseEntry);
    e->m_kind = kind;
    e->m_text = text;
    requestState(userData).m_request->pushResult(e);
}

} // namespace

httpClient_Request::httpClient_Request(const std::string& host, const std::string& path)
    : httpClient_Request(uri(host, "80", path), "GET") {}

httpClient_Request::httpClient_Request(const std::string& host, int port, const std::string& path)
    : httpClient_Request(uri(host, tos(port), path), "GET") {}

httpClient_Request::httpClient_Request(const std::string& host, int port, const std::string& method,
                                       const std::string& path)
    : httpClient_Request(uri(host, tos(port), path), method) {}

httpClient_Request::httpClient_Request(const uri& target, const std::string& method)
    : m_uri(target), m_method(method), m_responseLimit(defaultResponseLimit) {
    m_headers["Accept"] = "*/*";
    m_headers["Host"] = host();
}

std::string httpClient_Request::host() const { return m_uri.authority.host.toStdString(); }

int httpClient_Request::port() const { return parseInt(m_uri.authority.port); }

// The length is the byte count of m_body: a body of "hello" sends Content-Length:5, an empty one
// Content-Length:0.
std::string httpClient_Request::requestText() const {
    std::string text = m_method + " " + m_uri.pathAndQuery() + " HTTP/1.1\r\n";
    for (const auto& h : m_headers) {
        // The body's framing is the client's own: exactly one length line goes out.
        if (equalsIgnoreCase(utf8(h.first), utf8("Content-Length")) ||
            equalsIgnoreCase(utf8(h.first), utf8("Transfer-Encoding")))
            continue;
        text += h.first + ": " + h.second + "\r\n";
    }
    text += "Content-Length:" + tos(static_cast<unsigned long>(m_body.size())) + "\r\n\r\n";
    text += m_body;
    return text;
}

void httpClient_Request::pushResult(refPtr<httpClient_RequestResponseEntry> entry) {
    scopedLock l(m_resultLock);
    m_results.push_back(entry);
    // Two sets before a wait count as one. That loses nothing, as nextResult waits only after
    // finding the queue empty.
    m_resultReady.set();
}

bool httpClient_Request::resultsEmpty() {
    scopedLock l(m_resultLock);
    return m_results.empty();
}

refPtr<httpClient_RequestResponseEntry> httpClient_Request::popResult() {
    scopedLock l(m_resultLock);
    refPtr<httpClient_RequestResponseEntry> e;
    if (m_results.empty()) return e;
    e = m_results.front();
    m_results.pop_front();
    return e;
}

// The event is auto-reset and set with every entry, so an entry pushed after the
// emptiness test ends the wait that follows it.
refPtr<httpClient_RequestResponseEntry> httpClient_Request::nextResult() {
    // A wake-up does not prove that an entry is there. If one is pushed and popped before any
    // wait, the event stays set; the next call finds the queue empty, its wait returns at once,
    // and the loop must test again.
    for (;;) {
        refPtr<httpClient_RequestResponseEntry> e = popResult();
        if (e.get()) return e;
        m_resultReady.wait();
    }
}

// Has no time limit of its own. The connection must stay alive and sliced until this returns,
// since destroying it drops queued requests without a callback and the wait would not end.
void httpClient_Request::waitForResponse(entryRef& result, httpClient_Connection& connection) {
    connection.queueRequest(refPtr<httpClient_Request>(this));
    for (;;) {
        result = nextResult();
        // Status entries match neither test and are dropped. On an error, result is left holding
        // the error entry.
        if (result->m_kind == httpClient_RequestResponseEntry::errorKind) throwRuntimeError(result->m_text);
        if (result->m_kind == httpClient_RequestResponseEntry::responseKind) return;
    }
}

void httpClient_Request::fetch(entryRef& result, httpClient_Connection& connection) {
    waitForResponse(result, connection);
}

// The endpoint comes from the request itself, so the connection's check for another host or port
// is met. Creation stands outside the try: if it throws, there is no connection to remove.
void httpClient_Request::fetch(entryRef& result, httpClient_Runner& runner) {
    httpClient_Runner::connectionRef connection = runner.createConnection(httpClient_Endpoint(host(), port()));
    try {
        waitForResponse(result, *connection);
    } catch (...) {
        runner.removeConnection(connection);
        throw;
    }
    runner.removeConnection(connection);
}

// The runner is destroyed after the inner fetch has removed its connection; the entry lives on
// through the caller's refPtr.
void httpClient_Request::fetch(entryRef& result) {
    httpClient_Runner runner{httpClient_Runner::selectTiming()};
    fetch(result, runner);
}

// Copying starts only after the fetch has succeeded, so a failure leaves the caller's variables
// unchanged.
void httpClient_Request::fetch(std::string& version, int& statusCode, httpHeaderMap& headers, std::string& body,
                               httpClient_Connection& connection) {
    copyAll(fetched([&](entryRef& e) { fetch(e, connection); }), version, statusCode, headers, body);
}

void httpClient_Request::fetch(int& statusCode, std::string& body, httpClient_Connection& connection) {
    copyCodeAndBody(fetched([&](entryRef& e) { fetch(e, connection); }), statusCode, body);
}

void httpClient_Request::fetch(std::string& body, httpClient_Connection& connection) {
    body = fetched([&](entryRef& e) { fetch(e, connection); })->m_body;
}

void httpClient_Request::fetch(std::string& version, int& statusCode, httpHeaderMap& headers, std::string& body,
                               httpClient_Runner& runner) {
    copyAll(fetched([&](entryRef& e) { fetch(e, runner); }), version, statusCode, headers, body);
}

void httpClient_Request::fetch(int& statusCode, std::string& body, httpClient_Runner& runner) {
    copyCodeAndBody(fetched([&](entryRef& e) { fetch(e, runner); }), statusCode, body);
}

// Gives no sign of the status: the body of a 404 comes back just like that of a 200.
void httpClient_Request::fetch(std::string& body, httpClient_Runner& runner) {
    body = fetched([&](entryRef& e) { fetch(e, runner); })->m_body;
}

void httpClient_Request::fetch(std::string& version, int& statusCode, httpHeaderMap& headers, std::string& body) {
    copyAll(fetched([&](entryRef& e) { fetch(e); }), version, statusCode, headers, body);
}

void httpClient_Request::fetch(int& statusCode, std::string& body) {
    copyCodeAndBody(fetched([&](entryRef& e) { fetch(e); }), statusCode, body);
}

void httpClient_Request::fetch(std::string& body) {
    body = fetched([&](entryRef& e) { fetch(e); })->m_body;
}

// Queues the state's own entry, not a copy, so the state must be done with it. The kind is set
// before the push because waitForResponse decides by it on another thread.
void httpClient_Request::queueResponseEntry(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>,
                                            void* userData) {
    httpClient_Connection::httpClient_RequestState& s = requestState(userData);
    s.m_response->m_kind = httpClient_RequestResponseEntry::responseKind;
    s.m_request->pushResult(s.m_response);
}

void httpClient_Request::queueStatusEntry(refPtr<httpClient_Request>, const std::string& text, void* userData) {
    pushEntry(userData, httpClient_RequestResponseEntry::statusKind, text);
}

// waitForResponse throws at the first entry of this kind, so it must mean the end of the request,
// not an attempt that will be repeated.
void httpClient_Request::queueErrorEntry(refPtr<httpClient_Request>, const std::string& text, void* userData) {
    pushEntry(userData, httpClient_RequestResponseEntry::errorKind, text);
}

bool httpClient_Request::alwaysKeepGoing(refPtr<httpClient_Request>, void*) { return true; }
