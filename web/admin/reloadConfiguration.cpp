// Mode "reload": the stream configurations are read again from the configuration
// file and applied to the running server: new streams are added, changed ones
// updated (a live stream restarted when its source or relay must connect again),
// removed ones taken out with their live streams; the source password and
// requirestreamconfigs are taken over too. With "force" every live stream restarts
// and every relay starts again. A file that cannot be read or holds a bad relay URL
// changes nothing.
#include "web/admin/protocol_admincgi.h"

#include "base/logger.h"
#include "base/sync.h"
#include "config/config.h"
#include "streams/streamData.h"
#include "web/admin/adminActions.h"
#include "web/httpStyle.h"

#include <exception>
#include <set>
#include <vector>

namespace {

namespace change = streamConfigChanges;

void logInfo(const utf8& text) { QEV_logger::log(QEV_logger::infoMessage(config::logTag() + text)); }

bool isLive(int streamID) { return static_cast<bool>(streamReference(streamID)); }

// Two reloads at once would each compare the file with a configuration the other
// is changing.
QEV_namespace::mutex& reloadLock() {
    static QEV_namespace::mutex lock;
    return lock;
}

// One reload: the freshly loaded configuration against the running one (gOptions).
class streamReload {
public:
    streamReload(const config& reloaded, bool force) : m_reloaded(reloaded), m_force(force) {}

    void run(const streamConfigMap& fresh, const streamConfigMap& running) {
        takePassword();
        applyStreamConfigs(fresh, running);
        takeRequireStreamConfigs();
        gOptions.prepareCredentials(gOptions.getStreamConfigs());
        startRelays();
    }
    bool changed() const { return m_changed; }

private:
    void takePassword() {
        const utf8 password = m_reloaded.password();
        if (password == gOptions.password()) return;
        // Start-up refuses both: an empty password, and one that is also the admin's.
        if (password.empty() || password == gOptions.effectiveAdminPassword()) {
            QEV_logger::log(QEV_logger::warningMessage(config::logTag() + "Reload kept the running `password'."));
            return;
        }
        gOptions.setOption("password", password);
        if (isLive(1)) {
            logInfo("Killing all stream sources due to change of relay options.");
            streamData::killAllStreams();
            m_changed = true;
        }
    }

    void applyStreamConfigs(const streamConfigMap& fresh, const streamConfigMap& running) {
        if (fresh.size() > running.size() && running.size() == 1 && isLive(1)) {
            logInfo("Forcing stream source disconnect due to addition of stream config(s).");
            streamData::killAllStreams();
            m_changed = true;
        }
        // Every id of either side: one that only the file has is added, one that
        // only the running server has goes, whatever the counts on both sides.
        std::set<unsigned> ids;
        for (const auto& entry : fresh) ids.insert(entry.first);
        for (const auto& entry : running) ids.insert(entry.first);
        for (unsigned id : ids) {
            const auto next = fresh.find(id);
            const auto current = running.find(id);
            if (next == fresh.end()) {
                removeStream(id);
            } else if (current == running.end()) {
                gOptions.addStreamConfig(m_reloaded, next->second);
                m_changed = true;
                if (next->second.relayUrl.isSet()) m_relaysToStart.push_back(id);
            } else {
                updateStream(next->second, current->second, gOptions.updateStreamConfig(m_reloaded, next->second));
            }
        }
    }

    void removeStream(unsigned id) {
        const int streamID = static_cast<int>(id);
        if (isLive(streamID)) {
            streamData::moveStreamToDeadPool(streamID);
            m_changed = true;
        }
        gOptions.removeStreamConfig(id);
    }

    // Whether a live stream must start again: its source or relay logged in under
    // settings that no longer hold.
    bool mustRestart(int streamID, streamConfigChange bits) const {
        if (m_force) return true;
        if (bits & (change::relayUrl | change::password | change::publicServer)) return true;
        if ((bits & (change::allowRelay | change::allowPublicRelay)) && streamData::isRelay(streamID)) return true;
        return (bits & (change::cipherKey | change::introFile | change::backupFile)) != 0;
    }

    void updateStream(const streamConfig& next, const streamConfig& current, streamConfigChange bits) {
        const int streamID = static_cast<int>(next.streamID);
        streamReference stream(streamID);
        if (!stream) {
            if (next.relayUrl.isSet() && next.relayUrl.url() != current.relayUrl.url()) {
                m_relaysToStart.push_back(next.streamID);
                m_changed = true;
            }
            return;
        }
        if (mustRestart(streamID, bits)) {
            streamData::moveStreamToDeadPool(streamID);
            m_changed = true;
            if (next.relayUrl.isSet() && !streamData::isSourceConnectedById(streamID))
                m_relaysToStart.push_back(next.streamID);
        } else {
            stream->updateAuthHashAndMaxUsers(next.authHash, static_cast<int>(next.maxUser));
        }
        if (bits & change::songHistory) stream->trimSongHistory();
    }

    void takeRequireStreamConfigs() {
        const bool required = m_reloaded.requirestreamconfigs();
        if (required != gOptions.requirestreamconfigs())
            gOptions.setOption("requirestreamconfigs", required ? "1" : "0");
        if (!required) return;
        // The ids first: each removal shifts the index of every stream after it.
        std::vector<int> live;
        for (unsigned n = 0; const int id = streamData::getStreamIdByIndex(n); ++n) live.push_back(id);
        const streamConfigMap configs = gOptions.getStreamConfigs();
        for (int id : live) {
            if (configs.count(static_cast<unsigned>(id))) continue;
            logInfo("Killing source for stream#" + tos(id) + " as it is not in the known stream config(s).");
            streamData::moveStreamToDeadPool(id);
            m_changed = true;
        }
    }

    void startRelays() {
        const streamConfigMap configs = gOptions.getStreamConfigs();
        if (m_force) {
            for (const streamConfig& relay : gOptions.getRelayStreamConfigs())
                startRelayIfIdle(static_cast<int>(relay.streamID), configs);
            return;
        }
        for (unsigned id : m_relaysToStart) startRelayIfIdle(static_cast<int>(id), configs);
    }

    const config& m_reloaded;
    const bool m_force;
    bool m_changed = false;
    std::vector<unsigned> m_relaysToStart; // in the order they were found
};

} // namespace

timeSliceResult protocol_admincgi::reloadConfiguration(const adminRequest& r) {
    scopedLock serialised(reloadLock());
    const utf8 file = gOptions.configFile();
    logInfo("Starting stream config reload from `" + file + "'");
    const auto abandon = [&](const utf8& reason) {
        QEV_logger::log(QEV_logger::errorMessage(config::logTag() + "Stream config reload from `" + file +
                                                 "' abandoned: " + reason));
        return sendResponse(protocol_HTTPStyle::redirectResponse("/admin.cgi?sid=0"));
    };
    config reloaded;
    if (!reloaded.load(file)) return abandon("file could not be read");
    streamConfigMap fresh, running;
    try {
        fresh = reloaded.getStreamConfigs();
        running = gOptions.getStreamConfigs();
    } catch (const std::exception& e) {
        return abandon(e.what());
    }
    streamReload reload(reloaded, r.queryNumber("force") != 0);
    reload.run(fresh, running);
    logInfo("Completed stream config reload from `" + file + "'.");
    return sendResponse(
        protocol_HTTPStyle::redirectResponse(reload.changed() ? "/admin.cgi?sid=0&refresh=1" : "/admin.cgi?sid=0"));
}
