/*
 * Runs HTTP requests as a chain of steps: m_state names the member function the next time slice
 * calls, and a step either picks its successor or returns what it waits for. A request leaves
 * state_Idle for state_SendRequest, takes a detour through resolving and connecting when no kept
 * socket fits, and is then sent, answered and handed over in state_ResponseComplete. It stays at
 * the head of the queue until it is answered or has used up its attempts. Steps report trouble by
 * throwing; pvt_runStep turns that into a retry and has it counted on the head.
 */
#include "directory/webClient.h"

#include "base/logMask.h"
#include "base/logger.h"
#include "base/numberText.h"
#include "base/url.h"
#include "config/config.h"
#include "core/serverIdentity.h"
#include "core/socketIo.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace {

const char connectingText[] = "Connecting to ";
const char unresolvedText[] = " Could not resolve host address ";
const char connectTimeoutText[] = " Connect timeout";
const char unknownConnectText[] = " Unknown non-blocking connect state.";
const char redirectText[] = " Received redirect to ";
const char tooManyRedirectsText[] = " Max redirects exceeded";
const char requestText[] = " Request [";
const char errorStatusText[] = "] returned error ";
const char unknownStatusText[] = "] generated unknown HTTP response code (";
const char retriesExceededText[] = "] failed. Retries exceeded.";
const char badUrlText[] = " Parse error in url (";
const char dataTimeoutText[] = " Timeout waiting for data (";
const char dataErrorText[] = " Socket error while waiting for stream data. ";
const char retryingText[] = " retrying";
const char restartingText[] = " Restarting in one minute";
const char fatalText[] = " Fatal error. Cannot recover";
const char cleaningUpText[] = " cleaning up socket at ";

// The pause after a failure that a new connection at once would not mend.
const int failurePause = 60;
// One receive of body data at most this large.
const size_t receiveSize = 32768;

void info(const utf8& text) { QEV_logger::log(QEV_logger::infoMessage(text)); }
void warning(const utf8& text) { QEV_logger::log(QEV_logger::warningMessage(text)); }
void error(const utf8& text) { QEV_logger::log(QEV_logger::errorMessage(text)); }

// Only the two line limits come from the options; the body limit keeps the default of the limits
// type.
webResponseReader::limits responseLimits() {
    webResponseReader::limits bounds;
    bounds.lineBytes = gOptions.maxheaderlinesize();
    bounds.lineCount = gOptions.maxheaderlinecount();
    return bounds;
}

} // namespace

webClient::webClient(const utf8& logPrefix)
    : m_logPrefix(logPrefix), m_reader(logPrefix), m_state(&webClient::state_Idle) {}

webClient::~webClient() {
    for (auto& kept : m_keptSockets) {
        info(m_logPrefix + cleaningUpText + kept.first);
        // The connection in use is usually in the map too. Forgetting it here keeps the close
        // after the loop from hitting the same descriptor twice; a socket still connecting is in
        // m_socket alone and is closed there.
        if (kept.second == m_socket) m_socket = socketOps::invalidSocket;
        socketOps::closeSocket(kept.second);
    }
    m_keptSockets.clear();
    socketOps::closeSocket(m_socket);
    for (socketOps::tSOCKET& s : m_retired) socketOps::closeSocket(s);
}

void webClient::queueRequest(const request& r) {
    scopedLock lock(m_queueLock);
    bool replaced = false;
    if (r.report) {
        // Never the head: the network thread may be working on it.
        for (size_t i = 1; i < m_queue.size() && !replaced; ++i) {
            request& waiting = m_queue[i];
            if (waiting.report && waiting.owner == r.owner && waiting.key == r.key && waiting.command == r.command &&
                waiting.path == r.path) {
                // The newer report takes over the older one's place in the queue, and its own
                // retryCount with it.
                waiting = r;
                replaced = true;
            }
        }
    }
    if (!replaced) m_queue.push_back(r);
    // Set while the queue lock is held, as state_Idle clears the signal under the same lock; a
    // request queued around that moment cannot lose its wake-up.
    m_queued.set();
}

int webClient::queueSize() {
    scopedLock lock(m_queueLock);
    return static_cast<int>(m_queue.size());
}

void webClient::gotResponse(const request&, const response& answer) {
    if (gOptions.webclientdebug()) debugLine(" " + responseText(answer));
}

void webClient::debugLine(const utf8& text) const {
    // Requests and answers of the directory carry its API key and the stream's
    // authorisation hash.
    QEV_logger::log(QEV_logger::debugMessage(maskNamedSecrets(m_logPrefix + text, {"k", "authhash"})));
}

// ---- texts

std::string webClient::queryString(const utf8Map& query) {
    std::string out;
    for (const auto& entry : query) {
        if (!out.empty()) out += "&";
        out += urlEncode(entry.first);
        if (!entry.second.empty()) out += "=" + urlEncode(entry.second);
    }
    return out;
}

// A POST without a body sends its query as form fields, a GET puts it behind the path, and a POST
// with a body sends that body alone. Content-Length counts the bytes after encoding and goes out
// even when it is 0.
std::string webClient::toRequest(const request& r, const utf8& userAgent) {
    const bool isPost = r.method == post;
    std::string text = isPost ? "POST " : "GET ";
    text += r.path.empty() ? std::string("/") : r.path.toStdString();
    if (!isPost && !r.query.empty()) text += "?" + queryString(r.query);
    text += " HTTP/1.1\r\n";
    text += "Host:" + r.host.toStdString() + "\r\n";
    text += "User-Agent:" + userAgent.toStdString() + " \r\n";
    if (r.keepAlive) text += "Connection:Keep-Alive\r\n";
    text += "Accept:*/*\r\n";
    std::string body;
    if (isPost && r.body.empty()) {
        text += "Content-Type:application/x-www-form-urlencoded\r\n";
        body = queryString(r.query);
    } else {
        if (!r.contentType.empty()) text += "Content-Type:" + r.contentType.toStdString() + "\r\n";
        if (isPost) body.assign(r.body.begin(), r.body.end());
    }
    text += "Content-Length:" + tos(body.size()) + "\r\n\r\n";
    text += body;
    return text;
}

void webClient::parseUrl(const utf8& location, request& r, const utf8& logPrefix) {
    const size_t scheme = location.find(utf8("://"));
    // A redirect without a location header arrives here as an empty text and is refused too, as is
    // a relative one.
    if (scheme == utf8::npos) throwRuntimeError(logPrefix + badUrlText + location + ")");
    const utf8 rest = location.substr(scheme + 3);
    const size_t slash = rest.find('/');
    const size_t colon = rest.find(':');
    utf8 host = rest.substr(0, slash);
    int port = 80;
    // A colon behind the first slash belongs to the path: "host/a:b" keeps port 80.
    if (colon != utf8::npos && (slash == utf8::npos || colon < slash)) {
        host = rest.substr(0, colon);
        const utf8 portText = rest.substr(colon + 1, slash == utf8::npos ? utf8::npos : slash - colon - 1);
        long long value = 0;
        if (!numberText::readDecimal(portText, 1, 65535, value))
            throwRuntimeError(logPrefix + badUrlText + location + ")");
        port = static_cast<int>(value);
    }
    r.host = host;
    r.port = port;
    r.path = slash == utf8::npos ? utf8() : rest.substr(slash);
}

utf8 webClient::requestUrlText(const request& r) { return "http://" + r.host + ":" + tos(r.port) + r.path; }

utf8 webClient::headersText(const utf8Map& headers) {
    utf8 out = "headers=[" + eol();
    for (const auto& h : headers) out += "    " + h.first + " : " + h.second + eol();
    return out + "]" + eol();
}

utf8 webClient::responseText(const response& r) {
    utf8 out = "code=" + tos(r.code) + " reason=" + r.reason + eol() + headersText(r.headers) + "body=[" + eol();
    out.append(r.body.begin(), r.body.end());
    return out + eol() + "]";
}

utf8 webClient::hostPortKey(const utf8& host, int port) { return hostPortString(host, port); }

// ---- time slices

timeSliceResult webClient::timeSlice() {
    timeSliceResult result = pvt_runStep();
    // A socket given up in this slice is closed only as the slice hands back a
    // result that names it no more: its number cannot come back for a new socket of
    // the same slice, whose descriptor the network thread would then take for the
    // one it already watches.
    if (!result.m_runAgain) pvt_closeRetired();
    return result;
}

timeSliceResult webClient::pvt_runStep() {
    try {
        return (this->*m_state)();
    } catch (const webImmediateRetry& e) {
        // Counted before state_SendRequest runs again, because that step compares the count with
        // the limit; this is what ends a row of immediate retries.
        pvt_countFailure();
        // Straight back to the address just used, unless the request goes elsewhere now.
        m_reuseAddress = true;
        warning(m_logPrefix + " " + e.what() + retryingText);
        return pvt_goTo(&webClient::state_SendRequest);
    } catch (const std::exception& e) {
        pvt_countFailure();
        m_waitStart = ::time(nullptr);
        m_waitLength = failurePause;
        m_state = &webClient::state_Wait;
        // state_Wait goes on to m_nextState, so whatever the failed step had stored there must be
        // replaced.
        m_nextState = &webClient::state_SendRequest;
        error(m_logPrefix + " " + e.what() + restartingText);
        timeSliceResult result;
        result.timeout(failurePause);
        return result;
    } catch (...) {
        // What is not a std::exception is passed on to the caller of the slice, with no failure
        // counted and no step changed.
        error(m_logPrefix + fatalText);
        throw;
    }
}

void webClient::pvt_countFailure() {
    {
        scopedLock lock(m_queueLock);
        if (!m_queue.empty()) ++m_queue.front().retryCount;
    }
    // The connection goes with the failed attempt: the rest of a half-read answer could still
    // arrive on it and be taken for the start of the next one.
    pvt_closeCurrentSocket();
}

// Sets m_host, m_port and m_socket even when nothing is found. The resolving and connecting steps
// work from these members, and m_socket is then invalidSocket.
bool webClient::pvt_keptSocket(const utf8& host, int port) {
    m_host = host;
    m_port = port;
    const auto found = m_keptSockets.find(hostPortKey(host, port));
    m_socket = found == m_keptSockets.end() ? socketOps::invalidSocket : found->second;
    return found != m_keptSockets.end();
}

void webClient::pvt_closeCurrentSocket() {
    if (m_socket == socketOps::invalidSocket) return;
    // Looked up by m_host and m_port, not by the head request, which a redirect may already have
    // pointed elsewhere. The entry is erased only if it holds this very descriptor.
    const auto found = m_keptSockets.find(hostPortKey(m_host, m_port));
    if (found != m_keptSockets.end() && found->second == m_socket) m_keptSockets.erase(found);
    m_retired.push_back(m_socket);
    m_socket = socketOps::invalidSocket;
}

void webClient::pvt_closeRetired() {
    for (socketOps::tSOCKET& s : m_retired) socketOps::closeSocket(s);
    m_retired.clear();
}

webClient::request& webClient::pvt_head() {
    // Appending never moves queued requests, and only this thread removes the head.
    scopedLock lock(m_queueLock);
    // Needs a queue that is not empty; the callers run only while a request is in progress.
    return m_queue.front();
}

timeSliceResult webClient::pvt_goTo(step next) {
    m_state = next;
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

timeSliceResult webClient::state_Idle() {
    timeSliceResult result;
    scopedLock lock(m_queueLock);
    // Cleared before the queue is looked at, both under the lock. The other order without the lock
    // could wipe out the signal of a request that came in between, and it would lie there unsent.
    m_queued.clear();
    if (m_queue.empty()) {
        result.wakeOn(m_queued);
        return result;
    }
    return pvt_goTo(&webClient::state_SendRequest);
}

// Runs twice for a request that needs a new connection: first it finds no kept socket and starts
// connecting, then state_ConnectWait comes back here and the new socket is found. prepareRequest
// is reached only on the pass that has a socket, hence once per attempt.
timeSliceResult webClient::state_SendRequest() {
    {
        scopedLock lock(m_queueLock);
        if (m_queue.empty()) {
            m_queued.clear();
            return pvt_goTo(&webClient::state_Idle);
        }
    }
    request& head = pvt_head();
    const bool reuseAddress = m_reuseAddress;
    // Good for one attempt only; later ones resolve the name again unless another immediate retry
    // sets it.
    m_reuseAddress = false;
    // With a limit of 3, a request starting at 0 is tried three times; after the third failure the
    // count is 3 and it is given up here.
    if (head.retryCount >= gOptions.ypmaxretries()) {
        error(m_logPrefix + requestText + requestUrlText(head) + retriesExceededText);
        // Called before the head is removed, as it receives the head by reference, and without the
        // lock, as the hook may queue requests itself.
        gotFailure(head);
        {
            scopedLock lock(m_queueLock);
            m_queue.pop_front();
        }
        pvt_closeCurrentSocket();
        return pvt_goTo(&webClient::state_SendRequest);
    }
    if (!pvt_keptSocket(head.host, head.port)) {
        // The key is compared as well, because the head may have been given another host or port
        // since the address was resolved.
        const bool sameAddress = reuseAddress && m_resolvedFor == hostPortKey(m_host, m_port);
        return pvt_goTo(sameAddress ? &webClient::state_CreateSocket : &webClient::state_ResolveServer);
    }
    // A kept connection may have been quiet for a long time; its idle time counts from this
    // request, not from the last one.
    m_lastActivity = ::time(nullptr);
    prepareRequest(head);
    // Built after prepareRequest, so that what the hook changes in the head goes out. The text is
    // a member because sending it can take several slices.
    m_sendText = toRequest(head, userAgent());
    if (gOptions.webclientdebug()) debugLine("toRequest " + m_sendText);
    m_send.point(m_sendText.data(), m_sendText.size());
    m_nextState = &webClient::state_WaitForResponse;
    return pvt_goTo(&webClient::state_SendBuffer);
}

timeSliceResult webClient::state_ResolveServer() {
    // Emptied first: if resolving fails, no later attempt can take the stored address for a valid
    // one.
    m_resolvedFor.clear();
    m_resolvedAddress = socketOps::resolve(m_host.toStdString(), m_port);
    if (m_resolvedAddress.empty()) throwRuntimeError(m_logPrefix + unresolvedText + m_host);
    m_resolvedFor = hostPortKey(m_host, m_port);
    return pvt_goTo(&webClient::state_CreateSocket);
}

timeSliceResult webClient::state_CreateSocket() {
    m_socket = socketOps::createTCPSocketTHROW();
    // Must come before the connect, which would otherwise hold up the network thread until the
    // other side answers.
    socketOps::setNonblockTHROW(m_socket, true);
    return pvt_goTo(&webClient::state_Connect);
}

timeSliceResult webClient::state_Connect() {
    info(m_logPrefix + connectingText + m_host);
    if (socketOps::connect(m_socket, m_resolvedAddress, m_port) != 0) {
        // A connect refused at once leaves a socket that looks connected to the
        // status check.
        const int err = errno;
        // An interrupted connect carries on in the background like one in progress, so both go on
        // to state_ConnectWait.
        if (err != EINPROGRESS && err != EINTR) throwRuntimeError(m_logPrefix + " " + socketOps::errMsg(err));
    }
    m_lastActivity = ::time(nullptr);
    return pvt_goTo(&webClient::state_ConnectWait);
}

timeSliceResult webClient::state_ConnectWait() {
    timeSliceResult result;
    const int limit = gOptions.yptimeout();
    const time_t now = ::time(nullptr);
    // A limit of 0 turns the timeout off. With a limit of 30 and a start at 100, the step still
    // waits at 130 and gives up at 131.
    if (limit > 0 && now - m_lastActivity > limit) throwRuntimeError(m_logPrefix + connectTimeoutText);
    std::string failure;
    switch (socketOps::connectStatus(m_socket, failure)) {
    case 1:
        result.read(m_socket);
        result.write(m_socket);
        result.timeout(secondsLeft(limit, m_lastActivity, now));
        return result;
    case 2:
        m_lastActivity = now;
        // Only a connected socket enters the map, which is how state_SendRequest finds it on its
        // second pass.
        m_keptSockets[hostPortKey(m_host, m_port)] = m_socket;
        return pvt_goTo(&webClient::state_SendRequest);
    case 0:
        throwRuntimeError(m_logPrefix + " " + failure);
    default:
        throwRuntimeError(m_logPrefix + unknownConnectText);
    }
}

timeSliceResult webClient::state_SendBuffer() {
    timeSliceResult result;
    try {
        if (!sendStep(m_socket, m_send, m_lastActivity, utf8(), result)) return result;
    } catch (const std::exception& e) {
        // The other side may have closed a kept connection since its last use, so a failure here
        // is worth a new connection at once instead of the pause.
        throwImmediateRetry(std::string(e.what()));
    }
    m_sendText.clear();
    m_state = m_nextState;
    return result;
}

timeSliceResult webClient::state_WaitForResponse() {
    // Discards the previous answer, which the reader holds until this point.
    m_reader.start(responseLimits());
    m_lineBuffer.clear();
    m_nextState = &webClient::state_GotLine;
    return pvt_goTo(&webClient::state_RecvLine);
}

timeSliceResult webClient::state_RecvLine() {
    timeSliceResult result;
    try {
        if (!readLineStep(m_socket, m_lineBuffer, m_lastActivity, utf8(), result)) return result;
    } catch (const std::exception& e) {
        throwImmediateRetry(std::string(e.what()));
    }
    m_state = m_nextState;
    return result;
}

timeSliceResult webClient::state_GotLine() {
    m_lastActivity = ::time(nullptr);
    m_reader.feed(m_lineBuffer);
    m_lineBuffer.clear();
    return pvt_afterFeed();
}

// Turns what the reader needs next into the next step. Chunk sizes and trailers are lines as well,
// so a chunked body switches between state_RecvLine and state_RecvBody.
timeSliceResult webClient::pvt_afterFeed() {
    switch (m_reader.next()) {
    case webResponseReader::headDone:
        return pvt_headDone();
    case webResponseReader::bodyData:
        return pvt_goTo(&webClient::state_RecvBody);
    case webResponseReader::complete:
        return pvt_goTo(&webClient::state_ResponseComplete);
    case webResponseReader::line:
    default:
        m_nextState = &webClient::state_GotLine;
        return pvt_goTo(&webClient::state_RecvLine);
    }
}

timeSliceResult webClient::pvt_headDone() {
    const response& answer = m_reader.response();
    if (gOptions.webclientdebug()) debugLine(headersText(answer.headers));
    const int code = answer.code;
    if (code == 200) {
        m_redirectCount = 0;
        m_reader.readBody();
        // No endless recursion: readBody leaves the reader wanting a line, body data or nothing,
        // but not headDone again.
        return pvt_afterFeed();
    }
    request& head = pvt_head();
    if (code >= 300 && code <= 399) {
        const utf8 location = mapGet(answer.headers, "location", "");
        warning(m_logPrefix + redirectText + location);
        // Counts redirects in a row. With a maximum of 5 the sixth raises, and the request then
        // waits out the pause like any other failure.
        if (++m_redirectCount > gOptions.maxhttpredirects()) {
            // The next attempt may follow as many again.
            m_redirectCount = 0;
            throwRuntimeError(m_logPrefix + tooManyRedirectsText);
        }
        // Rewrites the head itself, so later retries go straight to the new place. A followed
        // redirect does not raise retryCount.
        parseUrl(location, head, m_logPrefix);
        // The connection served the old place; the request goes to the new one.
        pvt_closeCurrentSocket();
        return pvt_goTo(&webClient::state_Idle);
    }
    m_redirectCount = 0;
    if (code >= 400 && code <= 499)
        throwRuntimeError(m_logPrefix + requestText + requestUrlText(head) + errorStatusText + tos(code) + " " +
                          answer.reason);
    // Reached by codes such as 204 or 503. As with the 4xx codes, the request is tried again after
    // the pause.
    throwRuntimeError(m_logPrefix + requestText + requestUrlText(head) + unknownStatusText + tos(code) + ") " +
                      answer.reason);
}

timeSliceResult webClient::state_RecvBody() {
    timeSliceResult result;
    const int limit = gOptions.yptimeout();
    time_t now;
    try {
        now = raiseWhenIdle(limit, m_lastActivity, m_logPrefix, dataTimeoutText);
    } catch (const std::exception& e) {
        throwImmediateRetry(std::string(e.what()));
    }
    if (m_receiveBuffer.empty()) m_receiveBuffer.resize(receiveSize);
    while (m_reader.next() == webResponseReader::bodyData) {
        const long long left = m_reader.bodyLeft();
        // Never asks for more than the current part still holds, since the bytes behind a chunk
        // must stay in the socket for state_RecvLine. With 40000 bytes left the first receive asks
        // for 32768 and, if that comes in full, the next for 7232.
        const size_t want = left > 0 ? std::min<size_t>(receiveSize, static_cast<size_t>(left)) : receiveSize;
        const ssize_t got = ::recv(m_socket, m_receiveBuffer.data(), want, 0);
        if (got == 0) {
            // Completes a body that has no stated length; in other cases it throws an immediate
            // retry.
            m_reader.closed();
            break;
        }
        if (got < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                // m_state is unchanged, so the next slice resumes the body where this one stopped.
                result.read(m_socket);
                result.timeout(secondsLeft(limit, m_lastActivity, now));
                return result;
            }
            throwImmediateRetry(m_logPrefix + dataErrorText + socketErrorString(err));
        }
        m_reader.feed(m_receiveBuffer.data(), static_cast<size_t>(got));
        // Both are renewed, so a wait that follows gets the full limit again, counted from the
        // newest data.
        m_lastActivity = now = ::time(nullptr);
    }
    return pvt_afterFeed();
}

timeSliceResult webClient::state_ResponseComplete() {
    // A copy, because keepAlive is still needed after the head has been removed.
    const request head = pvt_head();
    // Runs before the removal: if the hook throws, the request is still the head and is sent
    // again.
    gotResponse(head, m_reader.response());
    {
        scopedLock lock(m_queueLock);
        m_queue.pop_front();
    }
    m_state = &webClient::state_Idle;
    const utf8Map& headers = m_reader.response().headers;
    const auto connection = headers.find(utf8("connection"));
    // Otherwise the socket stays in the map for the next request to the same host and port.
    if ((connection != headers.end() && connection->second == "close") || !head.keepAlive) pvt_closeCurrentSocket();
    return pvt_goTo(&webClient::state_Idle);
}

timeSliceResult webClient::state_Wait() {
    timeSliceResult result;
    const time_t now = ::time(nullptr);
    // If the clock was set back, the wait starts over from now instead of lasting until the old
    // time is reached again.
    if (now < m_waitStart) m_waitStart = now;
    const time_t waited = now - m_waitStart;
    if (waited < m_waitLength) {
        // After a failure at 1000 with a length of 60, a slice at 1040 asks for 20 more seconds;
        // one at 1060 moves on.
        result.timeout(static_cast<int>(m_waitLength - waited));
        return result;
    }
    return pvt_goTo(m_nextState);
}
