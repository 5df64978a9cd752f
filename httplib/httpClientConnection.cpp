/*
 * Carries queued HTTP requests over one TCP socket, one at a time, as a state machine driven by
 * enter and run messages. A queued request's state stays at the front of m_requests through
 * connecting, sending and reading, and leaves it on completion or when its attempts are used up.
 * Each state function returns a trigger that names the socket to wait for or asks to run again.
 * pvt_working frames the working states and turns their exceptions into errorState, which renews
 * the socket before the next attempt. While a response is read, the reader's current part decides
 * which state comes next.
 */
#include "httplib/httpClientConnection.h"

#include "base/utf8.h"
#include "httplib/httpClientRequest.h"

#include <arpa/inet.h>
#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

// These texts become m_lastError when a state's work throws something not derived from
// std::exception, which has no what() to report; the state is named instead.
const char* const unknownEstablish =
    "trigger httpClient_Connection::establishConnectionState(const httpClient_Connection::message_t&) - Unknown exception";
const char* const unknownWaiting =
    "trigger httpClient_Connection::waitingForConnectionState(const httpClient_Connection::message_t&) - Unknown exception";
const char* const unknownSend =
    "trigger httpClient_Connection::sendRequestState(const httpClient_Connection::message_t&) - Unknown exception";
const char* const unknownStatusLine =
    "trigger httpClient_Connection::readStatusLineState(const httpClient_Connection::message_t&) - Unknown exception";
const char* const unknownHeaderLine =
    "trigger httpClient_Connection::readHeaderLineState(const httpClient_Connection::message_t&) - Unknown exception";
const char* const unknownBody =
    "trigger httpClient_Connection::readBodyState(const httpClient_Connection::message_t&) - Unknown exception";
const char* const unknownChunked =
    "trigger httpClient_Connection::readBodyChunkedState(const httpClient_Connection::message_t&) - Unknown exception.";
const char* const unknownTrailers =
    "trigger httpClient_Connection::entityTrailersState(const httpClient_Connection::message_t&) - Unknown exception";

// The three signatures prefix the errors pvt_queue throws, so the message tells which overload was
// called.
const char* const queueFull =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, void "
    "(*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), void (*)(refPtr<httpClient_Request>, const "
    "std::string&, void*), bool (*)(refPtr<httpClient_Request>, void*), void*)";
const char* const queueWithoutKeepGoing =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, void "
    "(*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), void (*)(refPtr<httpClient_Request>, const "
    "std::string&, void*), void*)";
const char* const queueAlone = "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>)";

const char* const timeoutText = "Timeout";
// Upper bound for one receive and the size of pvt_read's stack buffer; a longer response takes
// several runs.
const size_t receiveMost = 32768;

// Milliseconds of the wall clock in 32 bits; it wraps, and timedOut copes.
unsigned int msNow() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Unsigned arithmetic makes the overflow well defined: the value starts again from 0 after
    // 4294967295 ms, about 49.7 days.
    return static_cast<unsigned int>(tv.tv_sec) * 1000u + static_cast<unsigned int>(tv.tv_usec / 1000);
}

// A clock that went back (or wrapped) restarts the phase.
bool timedOut(unsigned int& startMs, int timeoutMs) {
    const unsigned int now = msNow();
    // startMs is the request's own field, so the restart lasts: with a start of 4294967000 and now
    // at 200 it becomes 200, and the full time-out runs again from there.
    if (now < startMs) startMs = now;
    // A time-out of 0 or less means no limit. With 5000, an elapsed 5000 ms still passes and 5001
    // fails.
    return timeoutMs > 0 && now - startMs > static_cast<unsigned int>(timeoutMs);
}

// EINTR counts too: an interrupted send or receive leaves the state as it is and is repeated on a
// later run instead of costing an attempt.
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS || e == EINTR; }

// CR, LF or NUL in a method or header would let a caller's text add lines.
bool breaksLines(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// One match in the method, a header name or a header value refuses the whole request.
bool requestBreaksLines(const httpClient_Request& request) {
    if (breaksLines(request.method())) return true;
    for (const auto& h : request.m_headers)
        if (breaksLines(h.first) || breaksLines(h.second)) return true;
    return false;
}

} // namespace

bool httpClient_isDottedAddress(const std::string& host) {
    in_addr a;
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// A dotted address is used as it stands and anything else is resolved once, here, so later
// reconnects go to the same address. host keeps the text as given, because pvt_queue compares
// requests with it.
httpClient_Endpoint::httpClient_Endpoint(const std::string& host, int port) : host(host), port(port) {
    if (httpClient_isDottedAddress(host)) {
        address = host;
        return;
    }
    address = socketOps::resolve(host, 0);
    // An endpoint that was built therefore has a non-empty address.
    if (address.empty()) throwRuntimeError("Could not resolve address for " + host);
}

// Only the socket is made here; connecting waits until a request is queued and
// establishConnectionState runs.
httpClient_Connection::httpClient_Connection(const httpClient_Endpoint& endpoint) : m_endpoint(endpoint) {
    createSocket();
    try {
        setNonblock(true);
    } catch (...) {
        closeSocket(); // no destructor runs for an object that was not built
        throw;
    }
}

httpClient_Connection::~httpClient_Connection() { closeSocket(); }

// The callbacks may be null: each is tested before it is called, and a null keepGoing lets the
// request go on. userData is handed back to them as given.
refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request,
                                                               httpClient_ResponseCallback onResponse,
                                                               httpClient_TextCallback onError,
                                                               httpClient_TextCallback onStatus,
                                                               httpClient_KeepGoingCallback keepGoing, void* userData) {
    return pvt_queue(queueFull, request, onResponse, onError, onStatus, keepGoing, userData, false);
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request,
                                                               httpClient_ResponseCallback onResponse,
                                                               httpClient_TextCallback onError,
                                                               httpClient_TextCallback onStatus, void* userData) {
    return pvt_queue(queueWithoutKeepGoing, request, onResponse, onError, onStatus, httpClient_Request::alwaysKeepGoing,
                     userData, false);
}

// With no callbacks from the caller, httpClient_Request's own functions take the outcome. The
// final true gives them the request state to work on, as there is no userData to pass.
refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request) {
    return pvt_queue(queueAlone, request, httpClient_Request::queueResponseEntry, httpClient_Request::queueErrorEntry,
                     httpClient_Request::queueStatusEntry, httpClient_Request::alwaysKeepGoing, nullptr, true);
}

// The default callbacks get the new request state as their user data.
refPtr<httpClient_Request> httpClient_Connection::pvt_queue(const char* signature, refPtr<httpClient_Request> request,
                                                            httpClient_ResponseCallback onResponse,
                                                            httpClient_TextCallback onError,
                                                            httpClient_TextCallback onStatus,
                                                            httpClient_KeepGoingCallback keepGoing, void* userData,
                                                            bool stateAsUserData) {
    const std::string where(signature);
    if (request->host() != m_endpoint.host)
        throwRuntimeError(where + " - IP host in request does not match connection object");
    if (request->port() != m_endpoint.port)
        throwRuntimeError(where + " - IP port in request does not match connection object");
    if (requestBreaksLines(*request)) throwRuntimeError(where + " - Bad character in request");
    stateRef s(new httpClient_RequestState);
    s->m_onResponse = onResponse;
    s->m_onError = onError;
    s->m_onStatus = onStatus;
    s->m_keepGoing = keepGoing;
    // A plain pointer, because a counted reference from the state to itself would keep it alive
    // for good. It is valid during a callback since the calling method holds a stateRef meanwhile.
    s->m_userData = stateAsUserData ? static_cast<void*>(s.get()) : userData;
    s->m_response = refPtr<httpClient_RequestResponseEntry>(new httpClient_RequestResponseEntry);
    s->m_request = request;
    // Attempts, time-out and limits are copied now, so later changes to the request do not reach
    // them. The request text, in contrast, is built at each sending.
    s->m_maxAttempts = request->m_maxAttempts;
    s->m_timeoutMs = request->m_timeoutMs;
    s->m_limits.responseBytes = request->responseLimit();
    s->m_limits.lineBytes = m_lineLimit;
    s->m_limits.lineCount = m_lineCountLimit;
    m_requests.push(s);
    return request;
}

// Takes host and port from the endpoint, so the request meets pvt_queue's first two checks. It is
// not queued yet.
refPtr<httpClient_Request> httpClient_Connection::createRequest(const std::string& method, const std::string& path) {
    return refPtr<httpClient_Request>(new httpClient_Request(m_endpoint.host, m_endpoint.port, method, path));
}

void httpClient_Connection::createSocket() {
    // Overwriting a live descriptor would leak it, so closeSocket must come first.
    if (m_socket != socketOps::invalidSocket)
        throw std::logic_error(
            "httpClient_Connection::createSocket() - Attempt to create a socket when one already exists");
    m_socket = socketOps::createTCPSocketTHROW();
}

void httpClient_Connection::setNonblock(bool on) {
    if (m_socket == socketOps::invalidSocket)
        throw std::logic_error("httpClient_Connection::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_socket, on);
}

// May be called repeatedly: without a socket it just resets the fields.
void httpClient_Connection::closeSocket() {
    if (m_socket != socketOps::invalidSocket) {
        // The destructor comes through here, and an exception leaving it would end the process. A
        // failed change of mode must not prevent the close either.
        try {
            setNonblock(false);
        } catch (...) {
        }
        socketOps::shutdownAndClose(m_socket);
    }
    // Without this, pvt_connect would take the next socket for a connected one and go straight to
    // sending.
    m_connected = false;
    m_socket = socketOps::invalidSocket;
}

void httpClient_Connection::resetSocket() {
    closeSocket();
    // Failures are not reported from here. If creation fails, m_socket stays invalidSocket, which
    // closeSocket accepts, so a later reset can try again.
    try {
        createSocket();
        setNonblock(true);
    } catch (...) {
    }
}

void httpClient_Connection::pvt_setState(state next) { fsmOf<trigger>(*this).setState(next); }

void httpClient_Connection::reportStatus(const std::string& text) {
    stateRef r;
    // Does nothing with an empty queue or a null callback. An exception from the callback passes
    // to the caller: pvt_enter drops it, but under pvt_connect it fails the attempt.
    if (m_requests.tryFront(r) && r->m_onStatus) r->m_onStatus(r->m_request, text, r->m_userData);
}

trigger httpClient_Connection::pvt_socketTrigger(bool write) const {
    trigger t;
    (write ? t.writeSockets : t.readSockets).push_back(m_socket);
    return t;
}

// Enter work never fails a state: whatever it throws is dropped.
void httpClient_Connection::pvt_enter(const char* status, void (httpClient_Connection::*enterWork)(httpClient_RequestState&)) {
    try {
        stateRef r;
        // The work precedes the status report, so the callback finds the phase prepared; if the
        // work throws, no status is reported.
        if (enterWork && m_requests.tryFront(r)) (this->*enterWork)(*r);
        if (status) reportStatus(status);
    } catch (...) {
    }
}

// The frame of every working state's run: the keep-going question, the phase's
// time-out, the state's own work; any failure becomes the error state.
trigger httpClient_Connection::pvt_working(const message_t& m, trigger t, const char* unknownText,
                                           const char* timeout, work run) {
    // For messages other than run the prepared trigger goes back unchanged, which lets the state
    // functions end in this call whatever the message.
    if (m.code != fsmMessage::run) return t;
    stateRef r;
    // Without a front request there is nothing to work on, and idleState waits for the next one.
    if (!m_requests.tryFront(r)) {
        pvt_setState(&httpClient_Connection::idleState);
        t.runAgain = true;
        return t;
    }
    try {
        // A refusal takes the same path as a network error and uses up one attempt; if attempts
        // remain, the request starts over and the question is asked again.
        if (r->m_keepGoing && !r->m_keepGoing(r->m_request, r->m_userData)) throwRuntimeError("User abort");
        // A null timeout skips the check, as establishConnectionState does because its phase has
        // only just begun.
        if (timeout && timedOut(r->m_startMs, r->m_timeoutMs)) throwRuntimeError(timeout);
        (this->*run)(*r, t);
        return t;
    } catch (const std::exception& e) {
        m_lastError = e.what();
    } catch (...) {
        m_lastError = unknownText;
    }
    // Only the state changes here; the count of attempts and the callbacks belong to errorState's
    // enter message.
    pvt_setState(&httpClient_Connection::errorState);
    t.runAgain = true;
    return t;
}

trigger httpClient_Connection::initialState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.code == fsmMessage::run) pvt_setState(&httpClient_Connection::idleState);
    return t;
}

// An idle connection names no socket: the runner's passes pace it.
trigger httpClient_Connection::idleState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    // The request is looked at, not taken: the working states find it again through tryFront.
    if (m.code == fsmMessage::run && !m_requests.empty()) pvt_setState(&httpClient_Connection::establishConnectionState);
    return t;
}

trigger httpClient_Connection::establishConnectionState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    // This starts the clock for the wait that may follow as well, since waitingForConnectionState
    // has no enter work of its own.
    if (m.code == fsmMessage::enter) pvt_enter(nullptr, &httpClient_Connection::pvt_startPhase);
    return pvt_working(m, t, unknownEstablish, nullptr, &httpClient_Connection::pvt_connect);
}

trigger httpClient_Connection::waitingForConnectionState(const message_t& m) {
    trigger t;
    // The default is to run again; pvt_awaitConnect withdraws it while the connect is still
    // pending.
    t.runAgain = true;
    return pvt_working(m, t, unknownWaiting, "Connect timeout", &httpClient_Connection::pvt_awaitConnect);
}

trigger httpClient_Connection::sendRequestState(const message_t& m) {
    // The request text must be built before the first run, because pvt_send only works through
    // m_requestText.
    if (m.code == fsmMessage::enter) pvt_enter("Sending request", &httpClient_Connection::pvt_startSend);
    return pvt_working(m, pvt_socketTrigger(true), unknownSend, timeoutText, &httpClient_Connection::pvt_send);
}

trigger httpClient_Connection::readStatusLineState(const message_t& m) {
    // The reader is started once per attempt, here; the later reading states carry on with what it
    // holds.
    if (m.code == fsmMessage::enter) pvt_enter("Reading response status", &httpClient_Connection::pvt_startResponse);
    return pvt_working(m, pvt_socketTrigger(false), unknownStatusLine, timeoutText, &httpClient_Connection::pvt_readPart);
}

trigger httpClient_Connection::readHeaderLineState(const message_t& m) {
    if (m.code == fsmMessage::enter) pvt_enter("Reading response headers", nullptr);
    return pvt_working(m, pvt_socketTrigger(false), unknownHeaderLine, timeoutText, &httpClient_Connection::pvt_readPart);
}

trigger httpClient_Connection::readBodyState(const message_t& m) {
    if (m.code == fsmMessage::enter) pvt_enter("Reading response body (identity encoding)", nullptr);
    return pvt_working(m, pvt_socketTrigger(false), unknownBody, timeoutText, &httpClient_Connection::pvt_readPart);
}

trigger httpClient_Connection::readBodyChunkedState(const message_t& m) {
    if (m.code == fsmMessage::enter) pvt_enter("Reading response body (chunked encoding)", nullptr);
    return pvt_working(m, pvt_socketTrigger(false), unknownChunked, timeoutText,
                       &httpClient_Connection::pvt_readChunkedPart);
}

trigger httpClient_Connection::entityTrailersState(const message_t& m) {
    // Entered without a status report. Unlike in the chunked body, a failed receive is an error
    // again.
    return pvt_working(m, pvt_socketTrigger(false), unknownTrailers, timeoutText, &httpClient_Connection::pvt_readPart);
}

trigger httpClient_Connection::requestCompleteState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.code != fsmMessage::run) return t;
    stateRef r;
    if (m_requests.tryFront(r)) {
        // Decided before the entry goes to the caller, who may use it from then on.
        const httpHeaderMap& headers = r->m_response->m_headers;
        const httpHeaderMap::const_iterator connection = headers.find("Connection");
        // The socket cannot serve another request if the server announced a close, if the close
        // itself marked the body's end, or if surplus bytes arrived, which would be taken for the
        // start of the next response.
        const bool close = (connection != headers.end() && connection->second == "close") ||
                           r->m_reader.endedByClose() || r->m_reader.bytesBeyondEnd();
        // r keeps the state alive after the pop. Popping and resetting first means the callback
        // finds the queue and socket already settled.
        m_requests.popFront();
        if (close) resetSocket();
        if (r->m_onResponse) r->m_onResponse(r->m_request, r->m_response, r->m_userData);
    }
    pvt_setState(&httpClient_Connection::idleState);
    return t;
}

// A failed attempt: a fresh socket, then the request is tried again or given up.
trigger httpClient_Connection::errorState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    // The work hangs on the enter message, so a failure is counted once; the run message only
    // moves on to idleState.
    if (m.code == fsmMessage::enter) {
        try {
            resetSocket();
            stateRef r;
            if (!m_requests.tryFront(r)) return t;
            r->m_lastError = m_lastError;
            r->m_attempts += 1;
            // With m_maxAttempts at 3, a failure that raises m_attempts to 2 leaves the request at
            // the front and goes to onStatus; the next raises it to 3, removes the request and
            // goes to onError. A maximum of 1 allows no second attempt.
            if (r->m_attempts >= r->m_maxAttempts) {
                m_requests.popFront();
                if (r->m_onError) r->m_onError(r->m_request, m_lastError, r->m_userData);
            } else if (r->m_onStatus) {
                r->m_onStatus(r->m_request, m_lastError, r->m_userData);
            }
        } catch (...) {
        }
    } else if (m.code == fsmMessage::run) {
        // A request still at the front is picked up there and connected anew, with no delay added
        // between attempts.
        pvt_setState(&httpClient_Connection::idleState);
    }
    return t;
}

void httpClient_Connection::pvt_startPhase(httpClient_RequestState& r) { r.m_startMs = msNow(); }

void httpClient_Connection::pvt_startSend(httpClient_RequestState& r) {
    // The clock restarts once the connection stands and is not touched again while reading: with
    // m_timeoutMs at 5000, connecting has 5 seconds, and sending plus the whole response share
    // another 5.
    r.m_startMs = msNow();
    r.m_requestText = r.m_request->requestText();
    // A retry goes over a new socket, so it must send from the first byte, whatever the last
    // attempt got through.
    r.m_bytesSent = 0;
}

void httpClient_Connection::pvt_startResponse(httpClient_RequestState& r) {
    // An answer to HEAD may carry a Content-Length yet has no body; the reader has to know, or it
    // would wait for bytes that do not come.
    r.m_reader.start(*r.m_response, r.m_request->method() == "HEAD", r.m_limits);
}

void httpClient_Connection::pvt_connect(httpClient_RequestState&, trigger&) {
    // A connection kept from the previous request is used again without connecting.
    if (m_connected) {
        pvt_setState(&httpClient_Connection::sendRequestState);
        return;
    }
    reportStatus("Connecting");
    state next = &httpClient_Connection::sendRequestState;
    if (socketOps::connect(m_socket, m_endpoint.address, m_endpoint.port) == socketOps::socketError) {
        // errno is saved at once, before another call can change it.
        const int e = errno;
        // On a non-blocking socket EINPROGRESS is the usual answer: the connect continues and its
        // result is collected in waitingForConnectionState.
        if (e != EINPROGRESS && e != EAGAIN) throwRuntimeError(socketOps::errMsg(e));
        next = &httpClient_Connection::waitingForConnectionState;
    } else {
        m_connected = true;
    }
    pvt_setState(next);
}

void httpClient_Connection::pvt_awaitConnect(httpClient_RequestState&, trigger& t) {
    std::string error;
    // 2 means connected and 1 still pending; other values fail the attempt with the text left in
    // error.
    switch (socketOps::connectStatus(m_socket, error)) {
    case 2:
        m_connected = true;
        pvt_setState(&httpClient_Connection::sendRequestState);
        return;
    case 1:
        // A connect that finishes makes the socket writable, so the state waits for that instead
        // of spinning.
        t.runAgain = false;
        t.writeSockets.push_back(m_socket);
        return;
    default: throwRuntimeError(error);
    }
}

void httpClient_Connection::pvt_send(httpClient_RequestState& r, trigger& t) {
    const std::string& text = r.m_requestText;
    // One send per run, possibly partial: of 1000 bytes the socket may take 600, m_bytesSent
    // becomes 600, and the next run offers the remaining 400.
    if (r.m_bytesSent < text.size()) {
        const size_t rest = text.size() - r.m_bytesSent;
        // MSG_NOSIGNAL: a peer that is gone must not raise SIGPIPE in the caller's process.
        const ssize_t n = ::send(m_socket, text.data() + r.m_bytesSent, rest, MSG_NOSIGNAL);
        if (n < 0) {
            const int e = errno;
            // Nothing was sent and the state stays, so the trigger's wait for a writable socket
            // brings the next try.
            if (wouldBlock(e)) return;
            throwRuntimeError(socketOps::errMsg(e));
        }
        if (static_cast<size_t>(n) > rest) throwRuntimeError("Impossible socket send() error");
        r.m_bytesSent += static_cast<size_t>(n);
    }
    if (r.m_bytesSent == text.size()) {
        pvt_setState(&httpClient_Connection::readStatusLineState);
        // The trigger still names the socket for writing; running again at once lets the reading
        // state replace it with its own.
        t.runAgain = true;
    }
}

void httpClient_Connection::pvt_readPart(httpClient_RequestState& r, trigger& t) { pvt_read(r, t, false); }

// Here a failed receive ends the stream like a close does.
void httpClient_Connection::pvt_readChunkedPart(httpClient_RequestState& r, trigger& t) { pvt_read(r, t, true); }

void httpClient_Connection::pvt_read(httpClient_RequestState& r, trigger& t, bool receiveErrorEnds) {
    httpClient_ResponseReader& reader = r.m_reader;
    // Remembered to tell whether this run finished a part: a change of part is what moves the
    // state machine on.
    const httpClient_ResponseReader::part before = reader.current();
    // Bytes that came with an earlier part are parsed first: a response that arrived
    // whole is read without waiting for (or failing on) what follows it.
    if (reader.hasUnparsed()) reader.read(false);
    // If the buffered bytes already completed the part, the receive is skipped.
    if (reader.current() == before) {
        char buffer[receiveMost];
        const ssize_t n = ::recv(m_socket, buffer, reader.room(sizeof buffer), 0);
        // A receive of 0 bytes is the peer's orderly close. The reader is told, since for a body
        // without a stated length that is the regular end.
        bool ended = n == 0;
        if (n > 0) {
            reader.append(buffer, static_cast<size_t>(n));
        } else if (n < 0) {
            const int e = errno;
            if (!wouldBlock(e)) {
                if (!receiveErrorEnds) throwRuntimeError(socketOps::errMsg(e));
                // In the chunked body the reader decides whether what it has so far is a response,
                // as it does after a close.
                ended = true;
            }
        }
        reader.read(ended);
    }
    // The part needs more bytes: the state stays and the trigger waits for the socket to become
    // readable.
    if (reader.current() == before) return;
    switch (reader.current()) {
    case httpClient_ResponseReader::statusLine: pvt_setState(&httpClient_Connection::readStatusLineState); break;
    case httpClient_ResponseReader::headerLines: pvt_setState(&httpClient_Connection::readHeaderLineState); break;
    case httpClient_ResponseReader::identityBody: pvt_setState(&httpClient_Connection::readBodyState); break;
    case httpClient_ResponseReader::chunkedBody: pvt_setState(&httpClient_Connection::readBodyChunkedState); break;
    case httpClient_ResponseReader::trailerLines: pvt_setState(&httpClient_Connection::entityTrailersState); break;
    case httpClient_ResponseReader::complete: pvt_setState(&httpClient_Connection::requestCompleteState); break;
    }
    // The next part may already lie in the reader. If a 300-byte response came in one receive, the
    // socket may not turn readable again, and waiting for it would stall until the time-out.
    t.runAgain = true;
}
