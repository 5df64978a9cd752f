/*
 * Queues a stream's additions, touches and removals as GET requests and keeps what the directory
 * answers for each stream. The static entry points find the instance under the singleton lock,
 * build a request and queue it, so they return without waiting for an answer. Before a request
 * goes out, prepareRequest adds the directory id known at that moment, and gotResponse later
 * parses the answer and updates the record. A touch therefore returns what earlier answers left in
 * the record, not the answer to itself.
 */
#include "directory/yp1.h"

#include "base/logger.h"
#include "base/numberText.h"
#include "config/config.h"
#include "core/threadedRunner.h"

#include <climits>

namespace {

// Indexed by the command enum, so the order must stay add, touch, remove.
const char* const pathOf[] = {"/addsrv", "/tchsrv", "/remsrv"};

const char listedText[] = " ack for stream ";
const char listedTailText[] = ". The station should now be listed in the Marlowind Radio Directory (YP). id=";
const char delistedTailText[] = ". The station should now be de-listed from the Marlowind Radio Directory (YP).";
const char errorForStreamText[] = " error for stream ";
const char zeroIdText[] = "addsrv error for stream ";
const char zeroIdTailText[] = ". Zero server ID";

// A local static is built on first use, so the lock exists however early the first caller comes.
QEV_namespace::mutex& singletonLock() {
    static QEV_namespace::mutex lock;
    return lock;
}
yp1* s_instance = nullptr; // guarded by singletonLock

// "name: value" lines of an answer, names lower-cased; a later line wins.
utf8Map answerLines(const std::vector<uint8_t>& body) {
    utf8Map lines;
    const utf8 text(reinterpret_cast<const char*>(body.data()), body.size());
    for (const utf8& line : tokenize(text, '\n')) {
        // Only the first colon splits the line, so a value may hold colons itself: "icy-backup:
        // host:8000" is kept as "host:8000" under "icy-backup".
        const size_t colon = line.find(':');
        if (colon == utf8::npos) continue;
        lines[toLower(stripWhitespace(line.substr(0, colon)))] = stripWhitespace(line.substr(colon + 1));
    }
    return lines;
}

// A decimal figure of the answer, 0 when it is missing or no number in 0..max.
int answerNumber(const utf8Map& lines, const char* name, int max) {
    int value = 0;
    if (!numberText::readInteger(mapGet(lines, name, ""), value) || value < 0 || value > max) return 0;
    return value;
}

} // namespace

yp1::yp1() : webClient("[YP1] ") {
    // The instance made last is the one the entry points reach.
    scopedLock lock(singletonLock());
    s_instance = this;
}

yp1::~yp1() {
    scopedLock lock(singletonLock());
    // Taking the lock first waits for an entry point still using the instance. The comparison
    // leaves a newer instance in place if one has taken over.
    if (s_instance == this) s_instance = nullptr;
}

webClient::request yp1::pvt_request(const char* path, command c, const utf8& handle, int streamID) {
    request r;
    r.method = get;
    r.host = gOptions.ypaddr();
    r.port = gOptions.ypport();
    r.path = path;
    // Owner and key together name the registration; prepareRequest and gotResponse build the
    // streamKey from them again.
    r.owner = handle;
    r.key = streamID;
    r.command = c;
    return r;
}

void yp1::addsrv(const utf8& handle, int streamID, int bitrate, int port, int maxListeners, const utf8& name,
                 const utf8& genre, const utf8& contentType, const utf8& url, const utf8& irc, const utf8& qor,
                 const utf8& zeb, const utf8& relayHost, int relayPort) {
    scopedLock lock(singletonLock());
    // Only an addition is refused after the stop; tchsrv and remsrv check just for an instance, so
    // a stream can still sign off.
    if (!s_instance || exitRequested()) return;
    request r = pvt_request(pathOf[add], add, handle, streamID);
    utf8Map& q = r.query;
    q["v"] = "1";
    q["br"] = tos(bitrate);
    q["p"] = tos(port);
    q["m"] = tos(maxListeners);
    q["t"] = name;
    // The pointers refer to the caller's arguments, which outlive this loop. An empty value leaves
    // its parameter out of the query altogether.
    const std::pair<const char*, const utf8*> optional[] = {
        {"g", &genre}, {"content", &contentType}, {"url", &url}, {"irc", &irc}, {"qor", &qor}, {"zeb", &zeb}};
    for (const auto& o : optional)
        if (!o.second->empty()) q[o.first] = *o.second;
    // A relayed stream is known by the server it comes from instead.
    if (!relayHost.empty() && relayPort != 0)
        q["r"] = relayHost + ":" + tos(relayPort);
    else if (streamID != 0)
        q["sid"] = tos(streamID);
    s_instance->queueRequest(r);
}

yp1::streamRecord yp1::tchsrv(const utf8& handle, int streamID, int port, int listeners, int averageListenTime,
                              int longConnected, int newListeners, const utf8& currentTitle) {
    scopedLock lock(singletonLock());
    if (!s_instance) return streamRecord();
    request r = pvt_request(pathOf[touch], touch, handle, streamID);
    r.report = true;
    r.query["p"] = tos(port);
    r.query["li"] = tos(listeners);
    r.query["alt"] = tos(averageListenTime);
    r.query["ct"] = currentTitle;
    r.query["cm"] = tos(longConnected);
    r.query["ht"] = tos(newListeners);
    // Taken before queueing, so the network thread cannot change the record between the queueing
    // and the copy returned below: prepareRequest and gotResponse both need this lock.
    scopedLock records(s_instance->m_recordLock);
    s_instance->queueRequest(r);
    return s_instance->m_records[streamKey{handle, streamID}];
}

void yp1::remsrv(const utf8& handle, int streamID, int port) {
    scopedLock lock(singletonLock());
    if (!s_instance) return;
    request r = pvt_request(pathOf[remove], remove, handle, streamID);
    r.query["p"] = tos(port);
    s_instance->queueRequest(r);
}

bool yp1::isListed() {
    scopedLock lock(singletonLock());
    if (!s_instance) return false;
    scopedLock records(s_instance->m_recordLock);
    // Uses find rather than the index operator, so asking never creates a record.
    const auto found = s_instance->m_records.find(s_instance->m_currentKey);
    return found != s_instance->m_records.end() && found->second.directoryId != 0;
}

int yp1::pendingRequests() {
    scopedLock lock(singletonLock());
    return s_instance ? s_instance->queueSize() : 0;
}

void yp1::prepareRequest(request& r) {
    scopedLock lock(m_recordLock);
    // Remembered for isListed, which reports on this registration until the next request is
    // prepared.
    m_currentKey = streamKey{r.owner, r.key != 0 ? r.key : 1};
    if (r.command == add) {
        // Not listed until the answer says so.
        m_records.erase(m_currentKey);
        return;
    }
    // The id as it stands now, so a retry after the addition's answer carries it.
    r.query["id"] = tos(m_records[m_currentKey].directoryId);
}

void yp1::gotResponse(const request& r, const response& answer) {
    scopedLock lock(m_recordLock);
    if (gOptions.yp1debug()) {
        utf8 text = "gotResponse Response body=[" + eol();
        text.append(answer.body.begin(), answer.body.end());
        debugLine(text + eol() + "]");
    }
    // Any number other than add or touch counts as remove, which keeps the index into pathOf
    // within its three entries.
    const command c = r.command == add || r.command == touch ? static_cast<command>(r.command) : remove;
    const utf8 path = pathOf[c];
    // Must be formed exactly as in prepareRequest, 0 becoming 1, or the answer would land in
    // another record than the one the id is read from.
    const streamKey key{r.owner, r.key != 0 ? r.key : 1};
    const utf8 stream = tos(key.streamID);
    const utf8Map lines = answerLines(answer.body);
    const utf8 verdict = mapGet(lines, "icy-response", "");
    // An answer without an icy-response line gives an empty verdict and is refused like an
    // explicit error.
    if (verdict != "ack")
        throwImmediateRetry(path + errorForStreamText + stream + ". " + verdict + " " + mapGet(lines, "icy-error", ""));

    streamRecord said;
    // The bound keeps the product inside an int: 35791394 times 60 is 2147483640, while a figure
    // of 35791395 is read as 0.
    said.touchInterval = answerNumber(lines, "icy-tchfrq", INT_MAX / 60) * 60;
    said.backupServer = mapGet(lines, "icy-backup", "");
    said.directoryId = answerNumber(lines, "icy-id", INT_MAX);
    const utf8 ack = "[YP1] " + path + listedText + stream;
    switch (c) {
    case add:
        // Raised before the record is stored, so an acknowledgement without a usable id never
        // makes the stream look listed.
        if (said.directoryId == 0) throwImmediateRetry(zeroIdText + stream + zeroIdTailText);
        m_records[key] = said;
        QEV_logger::log(QEV_logger::infoMessage(ack + listedTailText + tos(said.directoryId) +
                                                " tchfreq=" + tos(said.touchInterval)));
        return;
    case touch: {
        // Only the interval and the backup server are replaced; the id from the addition stays,
        // whatever id this answer carries.
        streamRecord& record = m_records[key];
        record.touchInterval = said.touchInterval;
        record.backupServer = said.backupServer;
        QEV_logger::log(
            QEV_logger::infoMessage(ack + ". tchfreq=" + tos(said.touchInterval) + " backup=" + said.backupServer));
        return;
    }
    case remove:
        QEV_logger::log(QEV_logger::infoMessage(ack + delistedTailText));
        return;
    }
}
