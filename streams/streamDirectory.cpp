// The directory half of streamData: registration, reports and removal of a public
// stream through the directory clients' entry points (core/directoryHooks.h), with
// protocol 1 (yp1) or, when the yp2 option is on, protocol 2 (yp2).
#include "streams/streamData.h"

#include "config/config.h"
#include "core/directoryHooks.h"
#include "streams/metadata.h"
#include "streams/stats.h"

#include <atomic>
#include <exception>

namespace {

// Keeps a public stream's directory entry up to date: adds it, reports its listener figures and
// metadata from time to time, and withdraws it. The add, report and remove entry points take
// m_lock, while the underscored add and remove forms expect it held, so that code already inside
// the lock can call them. An add has to come first, since reports and removals do nothing without
// m_ypV1Registered or a non-zero m_ypV2Handle. Both protocols share the last action time, the
// touch interval and the last title reported. A removal must run before m_dead is set, because a
// dead stream is passed over.
std::atomic<streamData::clockReader> s_clock{nullptr};

// A clock set back (by hand or by time synchronisation) must not silence a stream
// until it catches up again, so any step back counts as the interval passing.
bool intervalPassed(time_t since, time_t now, int seconds) { return now < since || now - since > seconds; }

struct reportFigures {
    int listeners = 0;
    int averageTime = 0;
    int longUnreported = 0;
    int newUnreported = 0;
};

// mark tells stats to count the unreported figures as reported. Peak, unique and hits come back
// from the same call and are dropped.
reportFigures figuresOf(int streamID, bool mark) {
    reportFigures f;
    int peak, unique, hits;
    stats::getStats(streamID, f.listeners, f.averageTime, f.longUnreported, f.newUnreported, peak, unique, hits,
                    mark);
    return f;
}

} // namespace

void streamData::setDirectoryClock(clockReader clock) { s_clock.store(clock); }

// The pointer is loaded once, so the null test and the call use the same clock even if
// setDirectoryClock runs in between. A null clock means system time.
time_t streamData::_directoryNow() {
    clockReader clock = s_clock.load();
    return clock ? clock() : ::time(nullptr);
}

// A zero or negative maxUsers is passed on as 0, no limit of its own. A result above INT32_MAX is
// capped, so that the cast cannot turn it negative.
int streamData::_directoryListenerFigure() const {
    const unsigned own = m_info.maxUsers > 0 ? static_cast<unsigned>(m_info.maxUsers) : 0;
    const unsigned figure = stats::listenerLimit(own, gOptions.maxuser());
    return figure > INT32_MAX ? INT32_MAX : static_cast<int>(figure);
}

icyMetadata streamData::_metadataForReport() const {
    icyMetadata inForce = icyMetadataAt(startReadPtrIcy());
    inForce.streamTitle = metadata::extractStreamTitle(inForce.streamTitle);
    return inForce;
}

// ---- protocol 1

void streamData::ypAddV1() {
    scopedLock lock(m_lock);
    _ypAddV1();
}

// Does nothing while m_ypV1Registered is set, and a removal leaves it set. To register again, both
// protocol 1 flags have to be cleared first, as updateAuthHashAndMaxUsers does.
void streamData::_ypAddV1() {
    const int id = m_id.load();
    if (!m_info.isPublic || m_dead.load() || id == 0 || m_ypV1Registered) return;
    utf8 relayHost;
    int relayPort = 0;
    try {
        const parsedUrl relay(m_info.relayUrl);
        relayHost = relay.host();
        relayPort = relay.port();
    } catch (const std::exception&) {
        // A relay URL that does not parse names no relay.
    }
    directoryClients().yp1Addsrv(m_directoryKey, id, m_info.bitrate, gOptions.portbase(), _directoryListenerFigure(),
                                 m_info.name, m_info.genre, m_info.contentType, m_info.url, utf8(), m_info.qor,
                                 m_info.zeb, relayHost, relayPort);
    // The registration counts as an action and as a report, so the first periodic report has to
    // wait out ypminreportinterval.
    m_lastDirectoryAction = m_lastReportQueued = _directoryNow();
    if (m_touchInterval == 0) m_touchInterval = gOptions.ypreportinterval();
    m_ypV1Registered = true;
}

void streamData::ypReportV1() {
    scopedLock lock(m_lock);
    const int id = m_id.load();
    if (!m_info.isPublic || !m_ypV1Registered || m_ypV1Removed || m_dead.load() || id == 0) return;
    const time_t now = _directoryNow();
    // With a minimum of 10 seconds and the last action at 100, a call at 110 returns and one at
    // 111 goes on. The new time is stored even if no report follows, so titles are compared no
    // more often than this.
    if (!intervalPassed(m_lastDirectoryAction, now, gOptions.ypminreportinterval())) return;
    m_lastDirectoryAction = now;

    const utf8 title = _metadataForReport().streamTitle;
    // An unchanged title is reported again only after m_touchInterval; a changed one does not wait
    // for it.
    if (title == m_lastTitleReported && !intervalPassed(m_lastReportQueued, now, m_touchInterval)) return;
    const reportFigures f = figuresOf(id, true);
    const yp1StreamRecord answer =
        directoryClients().yp1Tchsrv(m_directoryKey, id, gOptions.portbase(), f.listeners, f.averageTime,
                                     f.longUnreported, f.newUnreported, title);
    // From here on the directory's own interval replaces the configured one that _ypAddV1 set.
    m_touchInterval = answer.touchInterval;
    m_info.backupServer = answer.backupServer;
    m_lastReportQueued = now;
    m_lastTitleReported = title;
}

void streamData::ypRemoveV1() {
    scopedLock lock(m_lock);
    _ypRemoveV1();
}

void streamData::_ypRemoveV1() {
    const int id = m_id.load();
    if (!m_ypV1Registered || m_ypV1Removed || m_dead.load() || id == 0 || !m_info.isPublic) return;
    directoryClients().yp1Remsrv(m_directoryKey, id, gOptions.portbase());
    m_ypV1Removed = true;
    m_lastDirectoryAction = _directoryNow();
}

bool streamData::isYpV1Listed() const { return directoryClients().yp1IsListed(); }

// ---- protocol 2

void streamData::ypAddV2() {
    scopedLock lock(m_lock);
    _ypAddV2();
}

void streamData::_ypAddV2() {
    const int id = m_id.load();
    if (m_dead.load() || id == 0 || !m_info.isPublic) return;
    // avgBitrate is in bits per second and the division drops the remainder: 127999 goes out as
    // 127.
    const yp2AddResult added =
        directoryClients().yp2Add(m_ypV2Handle, m_info.authHash, id, m_info.avgBitrate / 1000, m_info.streamUrl,
                                  _directoryListenerFigure(), m_info.contentType, m_info.relayUrl, m_info.encoder);
    m_ypV2Handle = added.first;
    // A new registration is sent the title at the next report.
    if (added.second) m_lastTitleReported.clear();
    if (m_touchInterval == 0) m_touchInterval = gOptions.ypreportinterval();
}

void streamData::ypReportV2() {
    scopedLock lock(m_lock);
    const int id = m_id.load();
    if (!m_info.isPublic || m_dead.load() || id == 0 || m_ypV2Handle == 0) return;
    const time_t now = _directoryNow();
    if (!intervalPassed(m_lastDirectoryAction, now, gOptions.ypminreportinterval())) return;
    m_lastDirectoryAction = now;

    // The client sends a new addition only for an entry that is new, or failed and
    // due for another try.
    _ypAddV2();
    // _ypAddV2 has just replaced the handle and may have left it 0.
    if (m_ypV2Handle == 0) return;
    const icyMetadata metadata = _metadataForReport();
    // If _ypAddV2 cleared the last title, a non-empty title differs from it and the report need
    // not wait for m_touchInterval.
    if (metadata.streamTitle == m_lastTitleReported && !intervalPassed(m_lastReportQueued, now, m_touchInterval))
        return;
    // Marked as reported only once the report is really on its way.
    const reportFigures f = figuresOf(id, false);
    const yp2UpdateResult updated =
        directoryClients().yp2Update(m_ypV2Handle, m_info.authHash, f.listeners, f.averageTime, f.longUnreported,
                                     f.newUnreported, metadata.extension, m_info.encoder);
    m_touchInterval = updated.first;
    // When no update went out, the old title and queue time stay, so the next pass still measures
    // from the last report that did.
    if (!updated.second) return;
    figuresOf(id, true);
    m_lastReportQueued = now;
    m_lastTitleReported = metadata.streamTitle;
}

void streamData::ypRemoveV2() {
    scopedLock lock(m_lock);
    _ypRemoveV2();
}

void streamData::_ypRemoveV2() {
    const int id = m_id.load();
    if (m_dead.load() || id == 0 || !m_info.isPublic || m_ypV2Handle == 0) return;
    directoryClients().yp2Remove(m_ypV2Handle, m_info.authHash);
}

// Asking for the state can change the stream: at state 2 the station details held by the directory
// client overwrite those in m_info. The caller therefore holds m_lock.
int streamData::_ypV2State() {
    ypStationInfo station;
    const int state = directoryClients().yp2GetState(m_ypV2Handle, station);
    if (state == 2) {
        m_info.name = station.name;
        m_info.genre = station.genre;
        m_info.url = station.url;
        m_info.irc = station.irc;
        m_info.qor = station.qor;
        m_info.zeb = station.zeb;
        m_info.backupServer = station.backupServer;
    }
    return state;
}

bool streamData::_isYpV2Listed() { return _ypV2State() == 2; }
