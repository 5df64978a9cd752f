// Mode "viewlog": the server's log file as a page, streamed a read at a time; with
// "viewlog=tail" the page follows the file's growth until the browser goes away.
#include "web/admin/adminPages.h"
#include "web/admin/protocol_admincgi.h"

#include "base/file.h"
#include "base/unicode.h"
#include "config/config.h"

namespace {

const size_t logReadSize = 1024;
// How long a view that has shown the whole file waits before it looks again.
const int logPollSeconds = 10;

const char notAllowedText[] = "Viewing Not Allowed With Current Permissions";
const char notFoundText[] = "Log File Not Found";

} // namespace

const char* const logViewTail = "</pre></font></body></html>";

utf8 logViewHead(int streamID, bool tail) {
    const char* tailing = tail ? " (Tailing)" : "";
    return "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nConnection:close\r\n\r\n" +
           adminStreamFrame(streamID, "Log" + utf8(tailing)) + "<b>Marlowind Log" + tailing + "</b><pre>";
}

// Peers choose much of what the log holds (user agents, titles, names): none of it
// may reach the page as markup.
utf8 logViewText(const uint8_t* bytes, size_t length) {
    utf8 text;
    for (size_t i = 0; i < length; ++i)
        if (bytes[i] != 0) text.push_back(bytes[i]);
    return xmlEntityEscape(text);
}

timeSliceResult protocol_admincgi::showLog(const adminRequest& r) {
    m_tailing = r.modeArgument == "tail";
    m_logPageHead = logViewHead(r.streamID, m_tailing);
    m_logPageTail = logViewTail;
    // The log is the whole server's: only the global admin password shows it, and
    // never on the pages of a stream that has an admin password of its own.
    if (!gOptions.streamadminpassword(r.streamID).empty() || r.access < adminAccess::serverAdmin)
        return sendResponse(m_logPageHead + notAllowedText + m_logPageTail);
    m_logFile = openFile(gOptions.logfile(), "rb");
    if (!m_logFile) return sendResponse(m_logPageHead + notFoundText + m_logPageTail);
    m_state = &protocol_admincgi::state_SendLogPage;
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

timeSliceResult protocol_admincgi::state_SendLogPage() {
    m_send.point(m_logPageHead);
    m_state = &protocol_admincgi::state_Send;
    m_nextState = &protocol_admincgi::state_SendLogChunk;
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

timeSliceResult protocol_admincgi::state_SendLogChunk() {
    timeSliceResult result;
    m_readBuffer.resize(logReadSize);
    // The end-of-file mark sticks until cleared: without this a tail view would never
    // read what was written after it.
    ::clearerr(m_logFile);
    const size_t n = ::fread(m_readBuffer.data(), 1, logReadSize, m_logFile);
    if (n > 0) {
        // New lines count as activity: a tail view outlives a log quieter than the
        // send time-out.
        m_lastActivity = ::time(nullptr);
        m_logChunk = logViewText(m_readBuffer.data(), n);
        if (!m_logChunk.empty()) {
            m_send.point(m_logChunk);
            m_state = &protocol_admincgi::state_Send;
            m_nextState = &protocol_admincgi::state_SendLogChunk;
        }
        result.m_runAgain = true;
        return result;
    }
    if (!::ferror(m_logFile) && (m_tailing || !::feof(m_logFile))) {
        result.timeout(logPollSeconds);
        return result;
    }
    // The page is left open: the closing text is never sent.
    m_state = &protocol_admincgi::state_Close;
    result.m_runAgain = true;
    return result;
}
