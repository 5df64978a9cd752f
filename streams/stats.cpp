/*
 * Records the admitted listeners of each stream and decides who gets in. The public calls read any
 * configuration they need first and then enter the single statsImpl, whose mutex guards the
 * streams, their counters and the server-wide total. A kick only marks the record and tells the
 * client; the listener goes on counting until removeClient erases its record. Report figures are
 * worked out from the records on request. The pvt_ methods expect the mutex to be held already.
 */
#include "streams/stats.h"

#include "base/logger.h"
#include "base/numberText.h"
#include "base/sync.h"
#include "config/config.h"
#include "streams/clientProtocol.h"
#include "streams/listenerAgents.h"

#include <atomic>
#include <climits>
#include <map>
#include <set>

namespace {

// The comparison is strict: a listener connected for exactly 300 seconds is not yet counted as
// long-connected, at 301 it is.
const time_t longConnectedSeconds = 300;

// The report figures are int while the counters behind them are wider, so large values stop at the
// limit: 3000000000 hits are reported as 2147483647 and not as a negative number.
int clampToInt(long long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

struct clientRecord {
    listenerStats info;
    // Not owned. Kicks call through it, so the listener must be taken out with removeClient before
    // its object goes away.
    clientProtocol* client;
};

struct streamStats {
    unsigned peak = 0;
    // Counts the attempts that reach statsImpl::addClient, refused ones included, until resetPeak
    // sets it back to the current number of listeners.
    unsigned hits = 0;
    std::map<uint64_t, clientRecord> clients; // by client id
};

unsigned configuredStreamLimit(int streamID) { return gOptions.streammaxuser(streamID); }

// Atomic because the setters take no lock, while other threads may be reading the pointer.
std::atomic<stats::streamLimitReader> s_limitReader{nullptr};
std::atomic<stats::clockReader> s_clock{nullptr};

time_t now() {
    stats::clockReader clock = s_clock.load();
    return clock ? clock() : time(nullptr);
}

class statsImpl {
public:
    bool addClient(int streamID, clientProtocol* client, const utf8& address, int port, const utf8& userAgent,
                   bool reserved, unsigned streamLimit, unsigned maxUser, bool debug);
    void removeClient(int streamID, clientProtocol* client, bool debug);
    void kickClient(int streamID, uint64_t uid);
    void resetPeak(int streamID);
    void getClientData(int streamID, std::vector<listenerStats>& out);
    void getStats(int streamID, int& listeners, int& averageTime, int& longUnreported, int& newUnreported,
                  int& peak, int& unique, int& hits, bool mark);
    bool kickAnother(int streamID, bool anyStream);
    unsigned systemClientTotal();

private:
    bool pvt_kickAnother(int streamID, bool anyStream);
    bool pvt_kickFromStream(int streamID);
    void pvt_logTotal() const;

    QEV_namespace::mutex m_lock;
    std::map<int, streamStats> m_streams;
    // Always the number of records over all streams: it moves only when a record
    // is really inserted or erased, so no sequence of calls can make it drift.
    unsigned m_systemClientTotal = 0;
};

void statsImpl::pvt_logTotal() const {
    QEV_logger::log(QEV_logger::debugMessage("[STATS] System wide client total now " + tos(m_systemClientTotal)));
}

bool statsImpl::addClient(int streamID, clientProtocol* client, const utf8& address, int port,
                          const utf8& userAgent, bool reserved, unsigned streamLimit, unsigned maxUser, bool debug) {
    scopedLock l(m_lock);
    // Creates the stream's entry on first use, so a stream whose first listener is refused still
    // exists afterwards, with one hit and no clients.
    streamStats& s = m_streams[streamID];
    ++s.hits;
    // Either limit is enough: with a stream limit of 50 and a maxuser of 100, the stream is full
    // at 50 listeners, or earlier once the server as a whole has 100. A maxuser of 0 makes every
    // stream full.
    bool full = s.clients.size() >= stats::listenerLimit(streamLimit, maxUser) || m_systemClientTotal >= maxUser;
    if (full) {
        if (!reserved) return false;
        // Admitted whatever the kick finds: the kicked listener leaves at its next
        // time slice, so for a while the stream is one over its limit.
        pvt_kickAnother(streamID, true);
    }

    uint64_t id = client->clientId();
    // Filled by position, so the order must follow listenerStats: both report flags start false,
    // id goes into uid and clientID alike, and the last false is kicked.
    listenerStats info{now(), false, false, address, port, userAgent, id, reserved, id, false};
    // When the id is already present, nothing is inserted: the old record is overwritten with a
    // new connect time and cleared flags, and the total stays as it is.
    auto inserted = s.clients.insert({id, clientRecord{info, client}});
    if (inserted.second)
        ++m_systemClientTotal;
    else
        inserted.first->second = clientRecord{info, client};
    if (s.clients.size() > s.peak) s.peak = static_cast<unsigned>(s.clients.size());
    if (debug) pvt_logTotal();
    return true;
}

void statsImpl::removeClient(int streamID, clientProtocol* client, bool debug) {
    scopedLock l(m_lock);
    streamStats& s = m_streams[streamID];
    // The erase gives 0 for an id without a record. The total may only go down for a real erase,
    // since it is unsigned and would wrap below 0.
    if (s.clients.erase(client->clientId()) != 0) --m_systemClientTotal;
    if (debug) pvt_logTotal();
}

// Picks by id alone and so, unlike pvt_kickFromStream, does not spare a reserved listener. An
// unknown stream or id is ignored.
void statsImpl::kickClient(int streamID, uint64_t uid) {
    scopedLock l(m_lock);
    auto s = m_streams.find(streamID);
    if (s == m_streams.end()) return;
    auto c = s->second.clients.find(uid);
    if (c == s->second.clients.end()) return;
    // Keeps pvt_kickFromStream from choosing this listener again while it is on its way out.
    c->second.info.kicked = true;
    c->second.client->kick();
}

void statsImpl::resetPeak(int streamID) {
    scopedLock l(m_lock);
    auto s = m_streams.find(streamID);
    if (s == m_streams.end()) return;
    s->second.peak = s->second.hits = static_cast<unsigned>(s->second.clients.size());
}

void statsImpl::getClientData(int streamID, std::vector<listenerStats>& out) {
    scopedLock l(m_lock);
    auto s = m_streams.find(streamID);
    if (s == m_streams.end()) return;
    for (const auto& c : s->second.clients) out.push_back(c.second.info);
}

void statsImpl::getStats(int streamID, int& listeners, int& averageTime, int& longUnreported, int& newUnreported,
                         int& peak, int& unique, int& hits, bool mark) {
    listeners = averageTime = longUnreported = newUnreported = peak = unique = hits = 0;
    scopedLock l(m_lock);
    auto found = m_streams.find(streamID);
    if (found == m_streams.end()) return;
    streamStats& s = found->second;
    peak = clampToInt(s.peak);
    hits = clampToInt(s.hits);
    listeners = clampToInt(static_cast<long long>(s.clients.size()));

    time_t t = now();
    std::set<utf8> addresses;
    int64_t totalSeconds = 0;
    for (auto& c : s.clients) {
        listenerStats& r = c.second.info;
        // The set accepts each address once, so three listeners from two addresses give a unique
        // of 2.
        if (addresses.insert(r.address).second) ++unique;
        // A report without mark leaves the flags alone, so looking at the figures does not use up
        // what the next marking report will count.
        if (!r.newReported) {
            ++newUnreported;
            if (mark) r.newReported = true;
        }
        if (!r.longReported && t - r.connectTime > longConnectedSeconds) {
            ++longUnreported;
            if (mark) r.longReported = true;
        }
        totalSeconds += t - r.connectTime;
    }
    // Whole seconds, rounded toward zero: 10 and 25 seconds give 35 / 2 = 17. The count is cast to
    // a signed type so that a negative sum, possible when the clock has been set back, is not
    // divided as an unsigned one. Without clients the average stays 0.
    if (!s.clients.empty()) averageTime = clampToInt(totalSeconds / static_cast<int64_t>(s.clients.size()));
}

bool statsImpl::pvt_kickFromStream(int streamID) {
    auto s = m_streams.find(streamID);
    if (s == m_streams.end()) return false;
    for (auto& c : s->second.clients) {
        listenerStats& r = c.second.info;
        // Skipping those already kicked means that two reserved arrivals in quick succession
        // displace two different listeners. The map's order makes the lowest eligible id go first.
        if (r.reserved || r.kicked) continue;
        r.kicked = true;
        c.second.client->kick();
        return true;
    }
    return false;
}

bool statsImpl::pvt_kickAnother(int streamID, bool anyStream) {
    if (pvt_kickFromStream(streamID)) return true;
    if (!anyStream) return false;
    // The map runs in stream id order. The stream tried above comes up once more, which does no
    // harm, as it still has nobody to kick.
    for (const auto& s : m_streams)
        if (pvt_kickFromStream(s.first)) return true;
    return false;
}

bool statsImpl::kickAnother(int streamID, bool anyStream) {
    scopedLock l(m_lock);
    return pvt_kickAnother(streamID, anyStream);
}

unsigned statsImpl::systemClientTotal() {
    scopedLock l(m_lock);
    return m_systemClientTotal;
}

// Never destroyed: listeners on other threads may still leave while the process
// exits.
statsImpl& instance() {
    static statsImpl* s = new statsImpl;
    return *s;
}

} // namespace

bool stats::addClient(int streamID, clientProtocol* client, const utf8& address, int port, const utf8& userAgent,
                      bool reserved) {
    if (isUncountedAgent(userAgent)) return true;
    // Read before the statistics mutex is taken: the stream store and the
    // configuration take locks that come before it.
    streamLimitReader reader = s_limitReader.load();
    unsigned streamLimit = reader ? reader(streamID) : configuredStreamLimit(streamID);
    unsigned maxUser = gOptions.maxuser();
    bool debug = gOptions.statsdebug();
    return instance().addClient(streamID, client, address, port, userAgent, reserved, streamLimit, maxUser, debug);
}

void stats::removeClient(int streamID, clientProtocol* client) {
    // Read before entering statsImpl for the same lock order as in addClient.
    bool debug = gOptions.statsdebug();
    instance().removeClient(streamID, client, debug);
}

void stats::kickClient(int streamID, uint64_t uid) { instance().kickClient(streamID, uid); }

void stats::resetPeak(int streamID) { instance().resetPeak(streamID); }

void stats::getClientData(int streamID, std::vector<listenerStats>& out) { instance().getClientData(streamID, out); }

void stats::getStats(int streamID, int& listeners, int& averageTime, int& longUnreported, int& newUnreported,
                     int& peak, int& unique, int& hits, bool mark) {
    instance().getStats(streamID, listeners, averageTime, longUnreported, newUnreported, peak, unique, hits, mark);
}

bool stats::kickAnother(int streamID, bool anyStream) { return instance().kickAnother(streamID, anyStream); }

unsigned stats::systemClientTotal() { return instance().systemClientTotal(); }

bool stats::parseClientId(const utf8& text, uint64_t& id) {
    uint64_t v = 0;
    // id is written only on success, so after a refusal the caller's variable keeps its former
    // value.
    if (!numberText::readDigits(text, v) || v == 0) return false;
    id = v;
    return true;
}

void stats::setStreamLimitReader(streamLimitReader reader) { s_limitReader.store(reader); }

void stats::setClock(clockReader clock) { s_clock.store(clock); }
