// Mode "processing": a management page polls for the directory's answer to the
// authorisation-hash action it queued under its tempid. A confirmed create or
// remove goes into the configuration file, the running configuration and the
// live stream; the answer's status tells the page's script how the action ended.
#include "web/admin/authHashParts.h"
#include "web/admin/protocol_admincgi.h"

#include "base/logger.h"
#include "config/config.h"
#include "core/directoryHooks.h"
#include "streams/streamData.h"

namespace {

const char pendingAnswer[] = "HTTP/1.1 666 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
const char doneAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
const char updatingText[] = "[ADMINCGI] Updating configuration file(s)";
const char notSavedText[] = "Error saving configuration file. Check you have write access.";
const char generatedText[] = "<br><br>Generated authhash is: ";
const char unknownRequestText[] = "Unknown request";
const int unknownRequest = 404;
const int checkedRows = 668;
const int notSaved = 667;

} // namespace

timeSliceResult protocol_admincgi::pollAuthHash(const adminRequest& r) {
    const utf8 tempid = r.query("tempid");
    authHashActionResult result;
    const directoryClientHooks& directory = directoryClients();
    if (!directory.yp2GetAuthHashActionResult(tempid, r.streamID, result, false))
        return sendResponse(plainAnswer(unknownRequest, unknownRequestText));
    const authHashReading reading = readAuthHashResult(result);
    if (reading.what == authHashReading::pending) return sendResponse(pendingAnswer);
    if (reading.what == authHashReading::plain) {
        if (!reading.parseError.empty())
            QEV_logger::log(QEV_logger::errorMessage("[ADMINCGI] " + reading.parseError));
        return sendResponse(plainAnswer(reading.status, reading.body));
    }
    // Only the poll that takes the result away acts on it.
    authHashActionResult taken;
    if (!directory.yp2GetAuthHashActionResult(tempid, r.streamID, taken, true))
        return sendResponse(plainAnswer(unknownRequest, unknownRequestText));

    const int command = result.command;
    const bool changesHash = command == createAuthHash || command == removeAuthHash;
    bool written = false;
    if (changesHash) {
        QEV_logger::log(QEV_logger::infoMessage(updatingText));
        bool found = false;
        written = gOptions.updateStreamAuthHash(r.streamID, gOptions.configFile(), reading.hash,
                                                command == createAuthHash, found, true) &&
                  found;
    }
    utf8 answer;
    if (written || command == updateAuthHash)
        answer = doneAnswer;
    else if (command == checkAuthHash)
        answer = plainAnswer(checkedRows, reading.detailRows);
    else
        answer = plainAnswer(notSaved, command == createAuthHash ? notSavedText + utf8(generatedText) + reading.hash
                                                                 : utf8(notSavedText));
    if (changesHash) {
        // The running server takes the change even when the file could not.
        const utf8 hash = command == createAuthHash ? reading.hash : utf8();
        gOptions.setOption("streamauthhash_" + tos(r.streamID), hash);
        streamReference live(r.streamID);
        if (live) live->updateAuthHashAndMaxUsers(hash, live->maxUsers());
    }
    return sendResponse(answer);
}
