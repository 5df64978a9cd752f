/*
 * Posts XML commands that add, update and remove stations, and keeps one map entry per key whose
 * state decides what may be sent next. An add makes the entry addPending, and its answer makes it
 * listed with a server id, or failed and due again after a pause. Updates go out only for a listed
 * entry; a removal asked for while the add is pending waits for that answer. The static entry
 * points take the singleton lock and then the entry lock, while gotResponse and gotFailure take
 * only the entry lock. Authhash actions share the request queue but keep their results in a map of
 * their own.
 */
#include "directory/yp2.h"

#include "base/logger.h"
#include "base/numberText.h"
#include "base/unicode.h"
#include "base/xml.h"
#include "config/config.h"
#include "core/threadedRunner.h"

#include <algorithm>
#include <climits>
#include <memory>

namespace {

// The head leaves the yp element open and the tail closes cmd and yp, so each document builder
// must open exactly one cmd in between.
const char documentHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\">\n";
const char documentTail[] = "</cmd>\n</yp>";
const char unknownSource[] = "Legacy / Unknown";
const char contentType[] = "text/xml; charset=utf-8";

const char listedText[] = "[YP2] Connected to ";
const char listedTailText[] = ". The station should now be listed in the Marlowind Radio Directory (YP).";
const char delistedText[] = "[YP2] Disconnected from ";
const char delistedTailText[] = ". The station should now be de-listed from the Marlowind Radio Directory (YP).";
const char attemptFailedText[] = "[YP2] Connection attempt failed. YP2 error code is ";
const char reissueText[] = "[YP2] Remove called while add was pending. Reissuing remove. ";
const char deleteEntryText[] = "[YP2] Remove called while add was pending. Deleting serverMap entry ";
const char noAuthhashText[] = "No authhash found for stream config #";
const char noAuthhashTailText[] = ". Aborting registering stream with YP.";

QEV_namespace::mutex& singletonLock() {
    static QEV_namespace::mutex lock;
    return lock;
}
yp2* s_instance = nullptr; // guarded by singletonLock

utf8 keyText(int key) { return "key=" + tos(key); }

// Relies on the authhash commands being numbered without a gap from createAuthHash to
// removeAuthHash. The callers test their own add, update and remove commands first.
bool isAuthHashCommand(int command) { return command >= createAuthHash && command <= removeAuthHash; }

// A result key as the admin page's tempid gives it.
bool resultKey(const utf8& text, int& key) {
    long long value = 0;
    // The bounds are those of int, so the cast below keeps the value. On failure key is left as it
    // was.
    if (!numberText::readLeadingDecimal(text, INT_MIN, INT_MAX, value)) return false;
    key = static_cast<int>(value);
    return true;
}

utf8 esc(const utf8& text) { return uniString::escapeXML(text); }

void errorLine(const utf8& text) { QEV_logger::log(QEV_logger::errorMessage("[YP2] " + text)); }

utf8 entryDescription(const yp2::serverMapEntry& e) {
    return keyText(e.key) + " state=" + tos(e.state) + " serverId=" + e.serverId + " title=" + e.station.name +
           " genre=" + e.station.genre;
}

// The caller owns the tree and must keep it for as long as it reads nodes found in it.
std::unique_ptr<xmlNode> answerDocument(const webResponse& answer) {
    return parseXML(answer.body.data(), static_cast<int>(answer.body.size()));
}

// A value the answer must carry.
const xmlNode* required(const xmlNode* root, const char* path) {
    // The exception is what turns an incomplete answer into a failed addition: response_add
    // catches it and sets the state.
    if (!root) throwRuntimeError("node NULL");
    const xmlNode* n = xmlFindNode(root, path);
    if (!n) throwRuntimeError(utf8(path) + " missing");
    return n;
}

} // namespace

const char* const yp2::unreachableText = "Directory server could not be reached";

yp2::yp2() : webClient("[YP2] ") {
    scopedLock lock(singletonLock());
    s_instance = this;
}

yp2::~yp2() {
    scopedLock lock(singletonLock());
    // Clears the pointer only if no newer instance has replaced it, and only once no entry point
    // is inside the singleton lock.
    if (s_instance == this) s_instance = nullptr;
}

// ---- documents

utf8 yp2::addDocument(const utf8& authhash, int streamID, int bitrate, const uri& streamAddress, int maxListeners,
                      const utf8& mimeType, const utf8& relayUrl, const utf8& sourceText) {
    const utf8 scheme = streamAddress.scheme.empty() ? utf8("http") : utf8(streamAddress.scheme);
    // Without a path of its own the stream gets the default one: id 3 gives "/stream/3/", and id 0
    // gives "/stream/1/".
    const utf8 path =
        !streamAddress.path.empty() ? streamAddress.path : "/stream/" + tos(streamID == 0 ? 1 : streamID) + "/";
    utf8 d = documentHead;
    // Text is escaped before it goes between the tags, so a character such as an ampersand in a
    // path or source cannot break the document. The numbers need no escaping.
    d += "<cmd op=\"add\" seq=\"1\">\n<url>\n<protocol>" + esc(scheme) + "</protocol>\n<port>" +
         esc(streamAddress.authority.port) + "</port>\n<path>" + esc(path) + "</path>\n</url>\n<bitrate>" +
         tos(bitrate) + "</bitrate>\n<mimetype>" + esc(mimeType) + "</mimetype>\n<maxclients>" + tos(maxListeners) +
         "</maxclients>\n<authhash>" + esc(authhash) + "</authhash>\n<source>" +
         esc(sourceText.empty() ? utf8(unknownSource) : sourceText) + "</source>\n";
    if (!relayUrl.empty()) d += "<relayurl>" + esc(relayUrl) + "</relayurl>\n";
    return d + documentTail;
}

utf8 yp2::updateDocument(const utf8& serverId, const utf8& authhash, int listeners, int averageListenTime,
                         int newSessions, int connects, const utf8& metadata, const utf8& sourceText) {
    // The fragment goes in as it is, so it must close what it opens and nothing
    // else: a title must not end the command and start one of its own.
    utf8 fragment = metadata;
    try {
        // Parsed only as a test, and the tree is dropped at once. A title element left open, for
        // instance, makes the parse throw; the report then still goes out with its figures, but
        // with empty metadata.
        parseXML("<metadata>" + metadata + "</metadata>");
    } catch (const std::exception&) {
        fragment.clear();
    }
    utf8 d = documentHead;
    // The fragment is the one text here that is not escaped, because it is markup itself; hence
    // the test above.
    d += "<cmd op=\"update\" seq=\"1\">\n<id>" + esc(serverId) + "</id>\n<authhash>" + esc(authhash) +
         "</authhash>\n<source>" + esc(sourceText.empty() ? utf8(unknownSource) : sourceText) +
         "</source>\n<stats>\n<listeners>" + tos(listeners) + "</listeners>\n<avglistentime>" + tos(averageListenTime) +
         "</avglistentime>\n<newsessions>" + tos(newSessions) + "</newsessions>\n<connects>" + tos(connects) +
         "</connects>\n</stats>\n<metadata>\n" + fragment + "</metadata>\n";
    return d + documentTail;
}

utf8 yp2::removeDocument(const utf8& serverId, const utf8& authhash) {
    utf8 d = documentHead;
    d += "<cmd op=\"remove\" seq=\"1\">\n<id>" + esc(serverId) + "</id>\n<authhash>" + esc(authhash) + "</authhash>\n";
    return d + documentTail;
}

// ---- entry points

yp2AddResult yp2::add(int key, const utf8& authhash, int streamID, int bitrate, const uri& streamAddress,
                      int maxListeners, const utf8& mimeType, const utf8& relayUrl, const utf8& sourceText) {
    scopedLock lock(singletonLock());
    // Tested before anything else, so a stream without a hash gets no entry and the returned key
    // is 0.
    if (authhash.empty()) {
        errorLine(noAuthhashText + tos(streamID) + noAuthhashTailText);
        return yp2AddResult(0, false);
    }
    // After the stop a stream keeps its handle, so that its removal still goes out.
    if (!s_instance || exitRequested()) return yp2AddResult(s_instance ? key : 0, false);
    // Errors end here as a log line, so the calling stream never sees an exception. The zero key
    // returned then makes a later add that passes it on start with a new entry.
    try {
        scopedLock entries(s_instance->m_entryLock);
        return s_instance->pvt_add(key, authhash, streamID, bitrate, streamAddress, maxListeners, mimeType, relayUrl,
                                   sourceText);
    } catch (const std::exception& e) {
        errorLine(e.what());
        return yp2AddResult(0, false);
    }
}

yp2UpdateResult yp2::update(int key, const utf8& authhash, int listeners, int averageListenTime, int newSessions,
                            int connects, const utf8& metadata, const utf8& sourceText) {
    scopedLock lock(singletonLock());
    // With no instance, or after an error below, there is no station interval to give, so the
    // configured report interval is returned instead.
    if (!s_instance) return yp2UpdateResult(gOptions.ypreportinterval(), false);
    try {
        scopedLock entries(s_instance->m_entryLock);
        return s_instance->pvt_update(key, authhash, listeners, averageListenTime, newSessions, connects, metadata,
                                      sourceText);
    } catch (const std::exception& e) {
        errorLine(e.what());
        return yp2UpdateResult(gOptions.ypreportinterval(), false);
    }
}

void yp2::remove(int key, const utf8& authhash) {
    scopedLock lock(singletonLock());
    if (!s_instance) return;
    // pvt_entry raises for a key that is not in the map, so removing an unknown key ends as an
    // error line and changes nothing.
    try {
        scopedLock entries(s_instance->m_entryLock);
        s_instance->pvt_remove(key, authhash);
    } catch (const std::exception& e) {
        errorLine(e.what());
    }
}

int yp2::getState(int key, stationInfo& station) {
    scopedLock lock(singletonLock());
    if (!s_instance) return fresh;
    scopedLock entries(s_instance->m_entryLock);
    const auto found = s_instance->m_serverMap.find(key);
    if (found == s_instance->m_serverMap.end()) return fresh;
    // The station is filled in only for a listed entry; in any other state the caller's object
    // keeps what it held.
    if (found->second.state == listed) station = found->second.station;
    return found->second.state;
}

int yp2::pendingRequests() {
    scopedLock lock(singletonLock());
    return s_instance ? s_instance->queueSize() : 0;
}

void yp2::runAuthHashAction(const utf8& keyString, int streamID, int command, const utf8& path,
                            const utf8Map& fields) {
    scopedLock lock(singletonLock());
    int key = 0;
    // An action without fields or without a readable key is dropped silently; no result is created
    // for it.
    if (!s_instance || fields.empty() || keyString.empty() || !resultKey(keyString, key)) return;
    try {
        scopedLock entries(s_instance->m_entryLock);
        s_instance->pvt_runAuthHashAction(key, streamID, command, path, fields);
    } catch (const std::exception& e) {
        errorLine(e.what());
    }
}

bool yp2::getAuthHashActionResult(const utf8& keyString, int streamID, authHashActionResult& result, bool erase) {
    scopedLock lock(singletonLock());
    int key = 0;
    if (!s_instance || keyString.empty() || !resultKey(keyString, key)) return false;
    scopedLock entries(s_instance->m_entryLock);
    const auto found = s_instance->m_authHashResults.find(key);
    // The stream id must match as well as the key, so one stream's page cannot read the result of
    // another that chose the same key.
    if (found == s_instance->m_authHashResults.end() || found->second.streamID != streamID) return false;
    result = found->second;
    // Erasing an action that is still waiting is allowed: gotResponse and gotFailure both look the
    // key up again and do nothing when it is gone.
    if (erase) s_instance->m_authHashResults.erase(found);
    return true;
}

// ---- under the entry lock

void yp2::pvt_runAuthHashAction(int key, int streamID, int command, const utf8& path, const utf8Map& fields) {
    const auto held = m_authHashResults.find(key);
    // Another stream's page chose the same key: its action stays its own.
    if (held != m_authHashResults.end() && held->second.streamID != streamID) return;
    authHashActionResult& result = m_authHashResults[key];
    // A new action of the same stream under the same key starts from an empty result, so the
    // previous answer cannot be taken for the new one.
    result = authHashActionResult();
    result.streamID = streamID;
    result.command = command;
    if (gOptions.yp2debug())
        debugLine("pvt_runAuthHashActionRequest " + keyText(key) + " cmd=" + tos(command) + eol());
    request r;
    r.method = post;
    r.host = gOptions.ypaddr();
    r.port = gOptions.ypport();
    r.path = path;
    r.query = fields;
    // The key the page chose travels with the request and leads the answer back to this result. It
    // is unrelated to the keys of the server map.
    r.key = key;
    r.command = command;
    queueRequest(r);
}

int yp2::pvt_nextKey() {
    const int key = m_nextKey;
    // Starts again at 1 after INT32_MAX, which avoids overflow and skips 0, the value pvt_add
    // reads as "no entry yet".
    m_nextKey = m_nextKey == INT32_MAX ? 1 : m_nextKey + 1;
    return key;
}

yp2::serverMapEntry& yp2::pvt_entry(int key) {
    // Looks up without creating, so an update or removal with a stale key raises an error instead
    // of leaving an empty entry behind.
    const auto found = m_serverMap.find(key);
    if (found == m_serverMap.end())
        throwRuntimeError("Internal error. " + keyText(key) + " does not exist in server map.");
    return found->second;
}

void yp2::pvt_queue(int key, command c, const utf8& document) {
    request r;
    r.method = post;
    r.host = gOptions.ypaddr();
    r.port = gOptions.ypport();
    r.path = gOptions.yppath();
    r.contentType = contentType;
    r.body.assign(document.begin(), document.end());
    // Key and command are all that ties an answer to its entry: gotResponse and gotFailure pick
    // the case by the command and find the entry by the key.
    r.key = key;
    r.command = c;
    // Set for updates only; additions and removals go without this mark.
    r.report = c == updateCommand;
    queueRequest(r);
}

yp2AddResult yp2::pvt_add(int key, const utf8& authhash, int streamID, int bitrate, const uri& streamAddress,
                          int maxListeners, const utf8& mimeType, const utf8& relayUrl, const utf8& sourceText) {
    const bool debug = gOptions.yp2debug();
    // Key 0 stands for a stream with no entry yet. Any other key is looked up, so that repeated
    // calls work on the same entry.
    auto found = key == 0 ? m_serverMap.end() : m_serverMap.find(key);
    // An entry whose removal is under way ends with its answer: a stream that
    // registers again (its hash changed) gets an entry of its own.
    if (found != m_serverMap.end() && (found->second.removing || found->second.state == removeAfterAdd)) {
        key = 0;
        found = m_serverMap.end();
    }
    if (key == 0) key = pvt_nextKey();
    if (found == m_serverMap.end() && debug) debugLine("pvt_add No entry for " + keyText(key));
    serverMapEntry& e = m_serverMap[key];
    // Stored even when no request is due, because a removal put off until the add is answered
    // takes its hash from the entry.
    e.authhash = authhash;
    e.key = key;

    const time_t now = ::time(nullptr);
    // If the clock was set back, the last attempt is moved to the present. With lastAdd 1000 and
    // now 400, a failed entry would otherwise wait 600 seconds on top of the pause.
    if (now < e.lastAdd) e.lastAdd = now;
    // A negative pause means it has not been set; the configured timeout is then read and kept for
    // later calls.
    if (m_retryPause < 0) m_retryPause = gOptions.yptimeout();
    // Pending and listed entries are never due, so calling add again for them sends nothing and
    // just returns the key. With a pause of 30, an entry that failed after an add at 1000 is
    // refused at 1029 and sent again at 1030.
    const bool due = e.state == fresh || (e.state == failed && now - e.lastAdd >= m_retryPause);
    if (!due) return yp2AddResult(key, false);

    const utf8 document =
        addDocument(authhash, streamID, bitrate, streamAddress, maxListeners, mimeType, relayUrl, sourceText);
    // Queued before the state changes, so if queueing raises, the entry stays due for another
    // attempt. The answer cannot overtake the change below, since gotResponse waits for the entry
    // lock held here.
    pvt_queue(key, addCommand, document);
    if (debug) debugLine("pvt_add add for " + keyText(key) + " [" + tos(e.count) + "]" + eol() + document);
    ++e.count;
    e.previousState = e.state;
    e.state = addPending;
    e.lastAdd = now;
    return yp2AddResult(key, true);
}

yp2UpdateResult yp2::pvt_update(int key, const utf8& authhash, int listeners, int averageListenTime, int newSessions,
                                int connects, const utf8& metadata, const utf8& sourceText) {
    serverMapEntry& e = pvt_entry(key);
    const bool debug = gOptions.yp2debug();
    bool queued = false;
    // A listed entry whose removal has been sent gets no more updates, though its state still
    // reads listed until the answer.
    if (e.state == listed && !e.removing) {
        if (e.serverId.empty()) throwRuntimeError("Internal error. serverID for " + keyText(key) + " is empty.");
        const utf8 document = updateDocument(e.serverId, authhash, listeners, averageListenTime, newSessions, connects,
                                             metadata, sourceText);
        pvt_queue(key, updateCommand, document);
        if (debug) debugLine("pvt_update " + keyText(key) + eol() + document);
        queued = true;
    } else if (e.state != e.previousState) {
        e.previousState = e.state;
        ++e.count;
        if (debug)
            debugLine("pvt_update add still pending for " + keyText(key) + " [" + tos(e.state) + "] [" + tos(e.count) +
                      "]");
    }
    // The interval is the last one the directory gave for this station, returned whether or not an
    // update was queued.
    return yp2UpdateResult(e.station.updateFrequency, queued);
}

void yp2::pvt_remove(int key, const utf8& authhash) {
    serverMapEntry& e = pvt_entry(key);
    switch (e.state) {
    case fresh:
    case failed:
        if (gOptions.yp2debug()) debugLine("pvt_remove erasing map entry for " + keyText(key));
        // The entry has no request under way and is not listed, so nothing is sent. The reference
        // e is dead after this line, hence the immediate return.
        m_serverMap.erase(key);
        return;
    case addPending:
        // The server id needed for a removal comes only with the add's answer, so the wish is
        // noted in the state. response_add then sends the removal, or drops the entry if the add
        // failed.
        e.previousState = addPending;
        e.state = removeAfterAdd;
        return;
    case listed:
        // A removal is already on its way, so a second call sends nothing more.
        if (e.removing) return;
        if (e.serverId.empty()) throwRuntimeError("Internal error. serverID for " + keyText(key) + " is empty.");
        if (gOptions.yp2debug()) debugLine("Sending remove for " + entryDescription(e));
        pvt_queue(key, removeCommand, removeDocument(e.serverId, authhash));
        // The entry stays until the removal is answered or given up. Meanwhile this flag stops
        // updates, and makes pvt_add open a new entry for a stream that registers again.
        e.removing = true;
        return;
    default:
        throwRuntimeError("[YP2] pvt_remove Internal error. Bad state");
    }
}

// ---- answers, on the network thread

void yp2::gotResponse(const request& r, const response& answer) {
    // Held for the whole handling of an answer, so an entry point sees an entry either before or
    // after it, never in between.
    scopedLock lock(m_entryLock);
    if (gOptions.yp2debug()) {
        utf8 text =
            "gotResponseRequest " + keyText(r.key) + " cmd=" + tos(r.command) + eol() + "Response body=[" + eol();
        text.append(answer.body.begin(), answer.body.end());
        debugLine(text + "]" + eol() + "Response code=[" + tos(answer.code) + "]");
    }
    switch (r.command) {
    case addCommand:
        response_add(r, answer);
        return;
    case removeCommand:
        response_remove(r, answer);
        return;
    case updateCommand:
        response_update(r, answer);
        return;
    default:
        if (isAuthHashCommand(r.command)) {
            const auto found = m_authHashResults.find(r.key);
            // Already taken away: nobody waits for it.
            if (found == m_authHashResults.end()) return;
            // The kept text ends at the first zero byte, if there is one: the bytes O, K, 0, X are
            // stored as "OK".
            const auto zero = std::find(answer.body.begin(), answer.body.end(), 0);
            found->second.body.assign(answer.body.begin(), zero);
            found->second.httpCode = answer.code;
            return;
        }
        throwRuntimeError("[YP2] Internal error. Unknown cmd value in response (" + tos(r.command) + ")");
    }
}

void yp2::response_add(const request& r, const response& answer) {
    const auto found = m_serverMap.find(r.key);
    if (found == m_serverMap.end())
        throwRuntimeError("Internal error in response_add serverMap entry missing for " + keyText(r.key));
    serverMapEntry& e = found->second;
    // Declared outside the try block so that the handler below can still read the error code and
    // message from a document that did parse.
    std::unique_ptr<xmlNode> doc;
    try {
        doc = answerDocument(answer);
        // An answer without a status code counts as 200; whether it is really complete is then
        // decided by the required values further down.
        const int code = xmlPathAsInt(doc.get(), "/yp/resp/status/statuscode", 200);
        if (code != 200)
            throwRuntimeError("add error. " + keyText(r.key) + " code=" + tos(code) +
                              " text=" + xmlPathText(doc.get(), "/yp/resp/status/statustext", ""));
        if (e.state == removeAfterAdd) {
            QEV_logger::log(QEV_logger::warningMessage(reissueText + keyText(r.key)));
            const utf8 id = xmlPathText(doc.get(), "/yp/resp/id", "");
            // The stream has already left, so the id just received is used only to take the
            // station off again. The state stays removeAfterAdd until response_remove or
            // gotFailure erases the entry.
            pvt_queue(r.key, removeCommand, removeDocument(id, e.authhash));
            return;
        }
        // Every value is read before any is kept, so a missing one changes nothing.
        stationInfo station = e.station;
        const xmlNode* root = doc.get();
        // The update interval, name, genre and id must be present. The other values fall back to
        // what the entry held before.
        station.updateFrequency = xmlNodeTextAsInt(required(root, "/yp/resp/updatefreq"));
        station.backupServer = xmlPathText(root, "/yp/resp/backupserver", station.backupServer);
        station.name = xmlNodeText(required(root, "/yp/resp/station/name"));
        station.genre = xmlNodeText(required(root, "/yp/resp/station/genre"));
        station.url = xmlPathText(root, "/yp/resp/station/url", station.url);
        station.irc = xmlPathText(root, "/yp/resp/station/irc", station.irc);
        station.qor = xmlPathText(root, "/yp/resp/station/qor", station.qor);
        station.zeb = xmlPathText(root, "/yp/resp/station/zeb", station.zeb);
        const utf8 id = xmlNodeText(required(root, "/yp/resp/id"));
        e.station = station;
        e.serverId = id;
        e.count = 0;
        e.previousState = e.state;
        e.state = listed;
        QEV_logger::log(QEV_logger::infoMessage(listedText + gOptions.ypaddr() + listedTailText));
    } catch (const std::exception& x) {
        errorLine(x.what());
        // A removal was waiting for this add. As the add failed there is no id to remove by, so
        // the entry is dropped and nothing is sent.
        if (e.state == removeAfterAdd) {
            QEV_logger::log(QEV_logger::warningMessage(deleteEntryText + keyText(r.key)));
            m_serverMap.erase(found);
            return;
        }
        e.previousState = e.state;
        // From here pvt_add sends the addition again once the retry pause, counted from the last
        // attempt, has passed.
        e.state = failed;
        const xmlNode* root = doc.get();
        QEV_logger::log(QEV_logger::errorMessage(attemptFailedText + xmlPathText(root, "/yp/resp/error/code", "") +
                                                 " (" + xmlPathText(root, "/yp/resp/error/message", "") + ")"));
    }
}

void yp2::response_update(const request& r, const response& answer) {
    const auto found = m_serverMap.find(r.key);
    // An update may be answered after its entry has gone or failed; such a late answer is ignored.
    if (found == m_serverMap.end() || found->second.state != listed) return;
    serverMapEntry& e = found->second;
    try {
        const std::unique_ptr<xmlNode> doc = answerDocument(answer);
        const xmlNode* root = doc.get();
        const int code = xmlPathAsInt(root, "/yp/resp/status/statuscode", 200);
        if (code != 200)
            throwRuntimeError("update error. " + keyText(r.key) + " code=" + tos(code) +
                              " msg=" + xmlPathText(root, "/yp/resp/status/statustext", ""));
        // Written straight into the entry, unlike in response_add: no value is required here, and
        // one missing from the answer keeps its present setting.
        stationInfo& s = e.station;
        s.updateFrequency = xmlPathAsInt(root, "/yp/resp/updatefreq", s.updateFrequency);
        s.backupServer = xmlPathText(root, "/yp/resp/backupserver", s.backupServer);
        s.name = xmlPathText(root, "/yp/resp/station/name", s.name);
        s.genre = xmlPathText(root, "/yp/resp/station/genre", s.genre);
        s.url = xmlPathText(root, "/yp/resp/station/url", s.url);
        s.irc = xmlPathText(root, "/yp/resp/station/irc", s.irc);
        s.qor = xmlPathText(root, "/yp/resp/station/qor", s.qor);
        s.zeb = xmlPathText(root, "/yp/resp/station/zeb", s.zeb);
    } catch (const std::exception& x) {
        errorLine(x.what());
        // The next report tick adds the station again.
        e.previousState = e.state;
        // The pause counts from the last add, so a station listed for longer than that is due at
        // once: with a pause of 30 and an add at 1000, an update refused at 5000 lets the next add
        // go out immediately.
        e.state = failed;
    }
}

void yp2::response_remove(const request& r, const response& answer) {
    if (gOptions.yp2debug()) debugLine("response_remove Erasing serverMap entry for " + keyText(r.key));
    // Erased before the answer is read, so the entry goes even when the directory reports an error
    // or the document does not parse.
    m_serverMap.erase(r.key);
    try {
        const std::unique_ptr<xmlNode> doc = answerDocument(answer);
        const xmlNode* root = doc.get();
        const int code = xmlPathAsInt(root, "/yp/resp/status/statuscode", 200);
        if (code != 200)
            throwRuntimeError("remove error. " + keyText(r.key) + " code=" + tos(code) +
                              " text=" + xmlPathText(root, "/yp/resp/status/statustext", ""));
        utf8 text = delistedText + gOptions.ypaddr();
        // A missing error code counts as 0 and gets the full message. With a code of 404, say,
        // only the disconnection is logged.
        if (xmlPathAsInt(root, "/yp/resp/error/code", 0) < 400) text += delistedTailText;
        QEV_logger::log(QEV_logger::infoMessage(text));
    } catch (const std::exception& x) {
        errorLine(x.what());
    }
}

void yp2::gotFailure(const request& r) {
    scopedLock lock(m_entryLock);
    if (gOptions.yp2debug()) debugLine("gotFailureRequest " + keyText(r.key) + " cmd=" + tos(r.command) + eol());
    // Only the add and remove cases use this lookup. For an authhash action the key belongs to the
    // other map, and this result is ignored.
    const auto found = m_serverMap.find(r.key);
    switch (r.command) {
    case addCommand:
        if (found == m_serverMap.end()) return;
        if (found->second.state == removeAfterAdd) {
            // Without an answer there is no id for the waiting removal to use, so the entry simply
            // goes.
            m_serverMap.erase(found);
        } else if (found->second.state == addPending) {
            // The periodic addition tries again after the pause.
            found->second.previousState = addPending;
            found->second.state = failed;
        }
        return;
    case removeCommand:
        // A removal that got no answer is not queued again here; the entry is dropped just as
        // after an answer.
        if (found != m_serverMap.end()) m_serverMap.erase(found);
        return;
    case updateCommand:
        // A lost update leaves the entry listed, and the next report carries fresh figures.
        return;
    default:
        if (isAuthHashCommand(r.command)) {
            // The page polls until a result has a code: this one will get no answer.
            const auto held = m_authHashResults.find(r.key);
            // Only a result still without a code is filled in, so an answer that has already
            // arrived is not overwritten.
            if (held != m_authHashResults.end() && held->second.httpCode == 0) {
                held->second.httpCode = unreachableCode;
                held->second.body = unreachableText;
            }
            return;
        }
        errorLine("Internal error. Unknown cmd value in failure ( " + tos(r.command) + ")");
    }
}
