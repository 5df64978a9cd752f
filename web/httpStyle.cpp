#include "web/httpStyle.h"

#include "base/logMask.h"
#include "base/logger.h"
#include "config/config.h"
#include "core/handlerHooks.h"
#include "core/redirectAnswer.h"
#include "core/handlerSteps.h"
#include "listeners/listenerTable.h"
#include "listeners/streamPath.h"
#include "streams/addressRule.h"
#include "streams/listenerAgents.h"
#include "web/admin/protocol_admincgi.h"
#include "web/fixedAnswers.h"
#include "web/publicPages.h"

#include <algorithm>
#include <climits>

namespace {

const char forbiddenAnswer[] = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
// Broadcast tools probe with "OPTIONS *" whether the port offers TLS; it does not.
const char optionsAnswer[] = "HTTP/1.1 200 OK\r\nAllow: GET, POST\r\nContent-Length: 0\r\n\r\n";

const char tooManyHeadersText[] = " Max HTTP header lines exceeded";
const char badHeaderText[] = " connection rejected. Bad HTTP header string [";
const char badRequestText[] = " Badly formed HTTP request [";
// The refusal of readHeaderLine, for a POST body announced larger than a line may be.
const char bodyTooLargeText[] = " protocol header line is too large";

bool contains(const utf8& text, const char* part) { return text.find(utf8(part)) != utf8::npos; }


// A Content-Length of decimal digits only; false for anything else. Values beyond
// limit come back as limit + 1, so a huge number never wraps into a small one.
bool parseContentLength(const utf8& text, size_t limit, size_t& length) {
    const utf8 digits = stripWhitespace(text);
    if (digits.empty()) return false;
    length = 0;
    for (unsigned char c : digits) {
        if (c < '0' || c > '9') return false;
        if (length <= limit) length = length * 10 + (c - '0');
    }
    if (length > limit) length = limit + 1;
    return true;
}

// The pages a web port answers itself, by exact path (or its second name). The
// stream pages show the summary when the request names no stream.
struct pageRow {
    const char* path;
    const char* otherPath;
    utf8 (*answer)(const dispatchContext&);
};

const pageRow pageRows[] = {
    {"/robots.txt", nullptr, [](const dispatchContext&) { return robotsAnswer(); }},
    {"/favicon.ico", nullptr, [](const dispatchContext&) { return iconAnswer(); }},
    {"/index.css", nullptr, [](const dispatchContext&) { return styleSheetAnswer(); }},
    {"/index.html", nullptr,
     [](const dispatchContext& c) { return c.noStream ? summaryPage() : streamStatusPage(c.streamId); }},
    {"/crossdomain.xml", nullptr, [](const dispatchContext&) { return crossdomainAnswer(); }},
    {"/played.html", "/played",
     [](const dispatchContext& c) { return c.noStream ? summaryPage() : playedPage(c.streamId); }},
    {"/home.html", "/home",
     [](const dispatchContext& c) { return c.noStream ? summaryPage() : homeRedirect(c.streamId); }},
    {"/currentsong", nullptr,
     [](const dispatchContext& c) { return c.noStream ? summaryPage() : songTitleAnswer(c.streamId, false); }},
    {"/nextsong", nullptr,
     [](const dispatchContext& c) { return c.noStream ? summaryPage() : songTitleAnswer(c.streamId, true); }},
    {"/nextsongs", nullptr,
     [](const dispatchContext& c) { return c.noStream ? summaryPage() : nextSongsXml(c.streamId); }},
    {"/stats", nullptr,
     [](const dispatchContext& c) {
         return c.noStream || gOptions.hidestats() ? summaryPage() : statsXml(c.streamId, c.streamPath);
     }},
    {"/listen.pls", "/listen",
     [](const dispatchContext& c) { return playlistAnswer(playlistKind::pls, c.streamId, c.streamPath, c.hostName); }},
    {"/listen.m3u", nullptr,
     [](const dispatchContext& c) { return playlistAnswer(playlistKind::m3u, c.streamId, c.streamPath, c.hostName); }},
    {"/listen.asx", nullptr,
     [](const dispatchContext& c) { return playlistAnswer(playlistKind::asx, c.streamId, c.streamPath, c.hostName); }},
};

bool relayAllowed(int streamId) {
    if (streamId >= 1 && gOptions.streamallowrelay_isSet(streamId)) return gOptions.streamallowrelay(streamId);
    return gOptions.allowrelay();
}

} // namespace

protocol_HTTPStyle::protocol_HTTPStyle(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                                       const std::string& requestLine, int protocolMask, bool post, time_t firstByte)
    : m_socket(std::move(socket)), m_clientHostName(hostName), m_clientAddr(address), m_clientPort(port),
      m_logPrefix(dstLogPrefix(hostName, port)), m_firstLine(requestLine), m_protocolMask(protocolMask),
      m_requestStart(firstByte ? firstByte : ::time(nullptr)), m_lastActivity(::time(nullptr)),
      m_state(&protocol_HTTPStyle::state_Initial),
      m_headerState(post ? &protocol_HTTPStyle::state_GotPostHeaderLine : &protocol_HTTPStyle::state_GotHeaderLine),
      m_nextState(m_headerState) {}

utf8 protocol_HTTPStyle::redirectResponse(const utf8& location) {
    return redirectAnswer(location, redirectPage::lowerCase);
}

// A client that never sends its headers is dropped after the data time-out, and so
// is one that trickles them in: the time-out counts from the request's first byte,
// not from the last one.
timeSliceResult protocol_HTTPStyle::state_Initial() { return waitForLine(m_headerState); }

void protocol_HTTPStyle::limitToRequestTime(timeSliceResult& r) const {
    if (r.m_runAgain) return;
    r.timeout(secondsLeft(gOptions.effectiveAutoDumpSourceTime(1), m_requestStart, ::time(nullptr)));
}

timeSliceResult protocol_HTTPStyle::state_RecvLine() {
    timeSliceResult r;
    // The step measures its time-out from the time it is given, which the bytes it
    // receives move on: given the request's start, it is not moved for this object.
    time_t since = m_requestStart;
    if (readLineStep(m_socket.get(), m_lineBuffer, since, m_logPrefix, r)) m_state = m_nextState;
    limitToRequestTime(r);
    return r;
}

timeSliceResult protocol_HTTPStyle::waitForLine(state next) {
    m_lineBuffer.clear();
    m_state = &protocol_HTTPStyle::state_RecvLine;
    m_nextState = next;
    timeSliceResult r;
    r.read(m_socket.get());
    limitToRequestTime(r);
    return r;
}

timeSliceResult protocol_HTTPStyle::dispatchNext() {
    m_state = &protocol_HTTPStyle::state_DispatchRequest;
    timeSliceResult r;
    r.m_runAgain = true;
    return r;
}

void protocol_HTTPStyle::countLine() {
    m_lastActivity = ::time(nullptr);
    // Every header line counts, a repeated name too, or one line sent again and
    // again would never reach the limit; checked for every line, the line that ends
    // the headers and a POST's body line included.
    if (m_headerLines >= gOptions.maxheaderlinecount()) throwRuntimeError(m_logPrefix + tooManyHeadersText);
}

void protocol_HTTPStyle::storeHeader(const utf8& line, bool post) {
    const size_t colon = line.find(':');
    if (colon == utf8::npos && !post) throwRuntimeError(m_logPrefix + badHeaderText + maskHeaderLine(line) + "]");
    // A POST header line without a colon is both its name and its value.
    const utf8 name = colon == utf8::npos ? line : stripWhitespace(line.substr(0, colon));
    const utf8 value = colon == utf8::npos ? line : stripWhitespace(line.substr(colon + 1));
    if (name.empty()) throwRuntimeError(m_logPrefix + badHeaderText + maskHeaderLine(line) + "]");
    m_request.m_httpHeaders[toLower(name)] = value;
    ++m_headerLines;
}

timeSliceResult protocol_HTTPStyle::state_GotHeaderLine() {
    countLine();
    const utf8 line = stripWhitespace(m_lineBuffer);
    if (line.empty()) return dispatchNext();
    storeHeader(line, false);
    return waitForLine(&protocol_HTTPStyle::state_GotHeaderLine);
}

timeSliceResult protocol_HTTPStyle::state_GotPostHeaderLine() {
    countLine();
    if (m_lineBuffer == "\n" || m_lineBuffer == "\r\n") return startBody();
    // A line of blanks before its line end ends the headers too, without a body.
    const utf8 line = stripWhitespace(m_lineBuffer);
    if (line.empty()) return dispatchNext();
    storeHeader(line, true);
    return waitForLine(&protocol_HTTPStyle::state_GotPostHeaderLine);
}

timeSliceResult protocol_HTTPStyle::startBody() {
    // A form from a browser ends without a line end: its Content-Length says where it
    // ends. A client that announces none sends one line.
    size_t length = 0;
    const size_t limit = std::min<size_t>(gOptions.maxheaderlinesize(), INT_MAX);
    if (!parseContentLength(mapGet(m_request.m_httpHeaders, "content-length", utf8()), limit, length))
        return waitForLine(&protocol_HTTPStyle::state_GotBodyLine);
    if (length > limit) throwRuntimeError(m_logPrefix + bodyTooLargeText);
    m_lineBuffer.clear();
    m_request.m_postData.assign(length, 0);
    m_bodyRemaining = static_cast<int>(length);
    if (length == 0) return dispatchNext();
    m_state = &protocol_HTTPStyle::state_RecvBody;
    timeSliceResult r;
    r.m_runAgain = true;
    return r;
}

timeSliceResult protocol_HTTPStyle::state_GotBodyLine() {
    countLine();
    m_request.m_postData = m_lineBuffer; // as received, its line end included
    m_lineBuffer.clear();
    return dispatchNext();
}

timeSliceResult protocol_HTTPStyle::state_RecvBody() {
    timeSliceResult r;
    utf8& body = m_request.m_postData;
    const size_t offset = body.size() - static_cast<size_t>(m_bodyRemaining);
    time_t since = m_requestStart; // as for the header lines
    if (receiveStep(m_socket.get(), &body[0], offset, m_bodyRemaining, since, m_logPrefix, r))
        m_state = &protocol_HTTPStyle::state_DispatchRequest;
    limitToRequestTime(r);
    return r;
}

void protocol_HTTPStyle::logHeaders() {
    if (!gOptions.httpstyledebug()) return;
    for (const auto& header : m_request.m_httpHeaders)
        QEV_logger::log(QEV_logger::debugMessage(m_logPrefix + " http header [" + maskHeaderLine(header.first) + ":" +
                                                 maskHeaderValue(header.first, header.second) + "]"));
}

void protocol_HTTPStyle::parseRequestLine() {
    if (!::parseRequestLine(m_firstLine, m_request))
        throwRuntimeError(m_logPrefix + badRequestText + maskPassValues(m_firstLine) + "]");
    if (!gOptions.httpstyledebug()) return;
    QEV_logger::log(QEV_logger::debugMessage(m_logPrefix + " Request [" + m_request.m_method + "]"));
    QEV_logger::log(QEV_logger::debugMessage(m_logPrefix + " Url     [" + maskPassValues(m_request.m_url) + "]"));
    QEV_logger::log(QEV_logger::debugMessage(m_logPrefix + " Protocol[" + m_request.m_protocol + "]"));
    QEV_logger::log(QEV_logger::debugMessage(m_logPrefix + " Version [" + m_request.m_version + "]"));
}

bool protocol_HTTPStyle::webPort() const { return (m_protocolMask & protocolMask::webPages) != 0; }

bool protocol_HTTPStyle::admitted(const dispatchContext& context) {
    const int streamId = context.accessStreamId;
    const addressVerdict verdict = checkAddress(m_clientAddr, streamId);
    if (verdict == addressVerdict::notReserved) {
        logAddressRefusal(m_clientAddr, verdict);
        return false;
    }
    if (verdict == addressVerdict::banned) {
        // The admin pages keep their style sheet for a banned administrator.
        const bool styleSheet = m_request.m_url == "/index.css";
        if (!(styleSheet && webPort() &&
              contains(mapGet(m_request.m_httpHeaders, "referer", utf8()), "/admin.cgi?sid="))) {
            if (webPort() && !styleSheet) logAddressRefusal(m_clientAddr, verdict);
            return false;
        }
    }
    if (isRelayUserAgent(context.userAgent) && !relayAllowed(streamId)) {
        QEV_logger::log(QEV_logger::infoMessage(m_logPrefix + " Relay not allowed"));
        return false;
    }
    if (contains(context.userAgent, "rip") || contains(context.userAgent, "copy")) {
        QEV_logger::log(QEV_logger::infoMessage(m_logPrefix + " Stream savers not allowed"));
        return false;
    }
    return true;
}

timeSliceResult protocol_HTTPStyle::state_DispatchRequest() {
    logHeaders();
    parseRequestLine();
    if (m_request.m_method == "OPTIONS") return sendResponse(optionsAnswer);

    const dispatchContext context = makeDispatchContext(m_request);
    if (!admitted(context)) return sendResponse(forbiddenAnswer);

    const utf8& url = m_request.m_url;
    if (webPort()) {
        for (const pageRow& row : pageRows)
            if (url == row.path || (row.otherPath && url == row.otherPath)) return sendResponse(row.answer(context));
        if (url == "/admin.cgi") return handOverToAdmin();
    }

    if (url == "/" && contains(context.userAgent, "mozilla")) return sendResponse(redirectResponse("/index.html"));

    // "/stream/<n>" without the closing "/" is a browser asking about a stream; the
    // metadata pullers get the stream itself.
    if (startsWith(url, "/stream/") && !isMetadataPuller(context.userAgent)) {
        const utf8 rest = url.substr(8);
        int n = 0;
        if (!readStreamNumber(rest, n)) n = 0;
        if (rest.find('/') == utf8::npos && n != 0) return sendResponse(redirectResponse("/index.html?sid=" + tos(n)));
    }
    return handOverToListener(context);
}

timeSliceResult protocol_HTTPStyle::handOverToListener(const dispatchContext& context) {
    timeSliceResult r;
    r.m_done = true;
    // No listener kind of this port takes the request: closed without an answer,
    // with this object.
    const listenerRow* row = chooseListener(m_protocolMask, context.userAgent);
    if (row) r.handOver(row->make(std::move(m_socket), m_clientHostName, m_clientAddr, m_clientPort, m_request));
    return r;
}

timeSliceResult protocol_HTTPStyle::handOverToAdmin() {
    timeSliceResult r;
    r.handOver(new protocol_admincgi(std::move(m_socket), m_clientHostName, m_clientPort, m_request));
    return r;
}

timeSliceResult protocol_HTTPStyle::sendResponse(const utf8& answer) {
    m_response = answer;
    m_send.point(m_response);
    m_state = &protocol_HTTPStyle::state_Send;
    m_nextState = &protocol_HTTPStyle::state_Close;
    timeSliceResult r;
    r.m_runAgain = true;
    return r;
}

timeSliceResult protocol_HTTPStyle::state_Send() {
    timeSliceResult r;
    if (sendStep(m_socket.get(), m_send, m_lastActivity, m_logPrefix, r)) m_state = m_nextState;
    return r;
}

timeSliceResult protocol_HTTPStyle::state_Close() {
    timeSliceResult r;
    r.m_done = true;
    return r;
}

runnable* createHttpStyle(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                          const utf8& requestLine, int protocolMask, bool post, time_t firstByte) {
    return new protocol_HTTPStyle(std::move(socket), hostName, address, port, requestLine.toStdString(),
                                  protocolMask, post, firstByte);
}
