// Mode "rotate": the log file, the W3C logs or both ("files" = "log", "w3c", anything
// else) move to their numbered backups and start empty.
#include "web/admin/protocol_admincgi.h"

#include "base/logger.h"
#include "config/config.h"
#include "streams/w3cLog.h"
#include "web/httpStyle.h"

timeSliceResult protocol_admincgi::rotateLogs(const adminRequest& r) {
    const utf8 files = r.query("files");
    const bool logFile = files != "w3c";
    const bool w3cLogs = files != "log";
    const utf8 label = !w3cLogs ? "" : !logFile ? "W3C " : "all ";
    QEV_logger::log(QEV_logger::infoMessage("[ADMINCGI] Rotating " + label + "log file(s)"));
    if (logFile) QEV_logger::log(QEV_logger::rotateMessage());
    if (w3cLogs) {
        if (gOptions.w3cenable()) w3cLog::rotate(gOptions.w3clog(), 0);
        for (const auto& entry : gOptions.getStreamConfigs()) {
            const int id = static_cast<int>(entry.first);
            if (gOptions.streamw3clog_isSet(id)) w3cLog::rotate(gOptions.streamw3clog(id), id);
        }
    }
    QEV_logger::log(QEV_logger::infoMessage("[ADMINCGI] Rotated " + label + "log file(s)"));
    return sendResponse(protocol_HTTPStyle::redirectResponse("/admin.cgi"));
}
