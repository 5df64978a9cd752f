/*
 * Carries one request through a chain of states, one step for each timeSlice: authenticate and
 * dispatch, send, close. Handlers that answer with one whole text end in sendResponse, which
 * stores it and sets the next two states; refuse takes the same way.
 */
#include "web/admin/protocol_admincgi.h"

#include "core/socketIo.h"

namespace {

const char unauthorizedAnswer[] = "HTTP/1.0 401 Unauthorized\r\nServer:Marlowind VRAK\r\n"
                                  "WWW-authenticate:basic realm=\"Marlowind Server\"\r\nContent-type:text/html\r\n\r\n"
                                  "<html><head>Unauthorized<title>Marlowind Administrator</title></head></html>";

} // namespace

protocol_admincgi::protocol_admincgi(ownedSocket socket, const utf8& hostName, int port, const httpRequestInfo& request)
    : m_socket(std::move(socket)), m_logPrefix(dstLogPrefix(hostName, port)), m_request(request),
      m_lastActivity(::time(nullptr)), m_state(&protocol_admincgi::state_ProcessRequest),
      m_nextState(&protocol_admincgi::state_Close) {}

protocol_admincgi::~protocol_admincgi() {
    // Null unless a log file was opened.
    if (m_logFile) ::fclose(m_logFile);
}

timeSliceResult protocol_admincgi::state_ProcessRequest() {
    m_lastActivity = ::time(nullptr);
    // Built before the authentication, which needs its sid, streamID and mode; it refers to
    // m_request, which outlives it.
    adminRequest r(m_request);
    r.access = authenticate(m_request, r.sid, r.streamID, r.mode);
    if (r.access == adminAccess::refused) return refuse();
    return dispatch(r);
}

timeSliceResult protocol_admincgi::sendResponse(const utf8& text) {
    // The text may be a caller's temporary, so the member keeps it; m_response must not change
    // until m_send is through.
    m_response = text;
    m_send.point(m_response);
    m_state = &protocol_admincgi::state_Send;
    m_nextState = &protocol_admincgi::state_Close;
    timeSliceResult r;
    r.m_runAgain = true;
    return r;
}

timeSliceResult protocol_admincgi::refuse() { return sendResponse(unauthorizedAnswer); }

timeSliceResult protocol_admincgi::state_Send() {
    timeSliceResult r;
    // Until sendStep returns true the state stays, and the next slice continues the same buffer.
    if (sendStep(m_socket.get(), m_send, m_lastActivity, m_logPrefix, r)) m_state = m_nextState;
    return r;
}

timeSliceResult protocol_admincgi::state_Close() {
    timeSliceResult r;
    r.m_done = true;
    return r;
}
