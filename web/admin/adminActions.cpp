/*
 * Answers the admin handlers' questions about a stream from the current options, statistics and
 * stream store, keeping no state of its own.
 */
#include "web/admin/adminActions.h"

#include "base/logger.h"
#include "config/config.h"
#include "core/handlerHooks.h"
#include "streams/stats.h"
#include "streams/streamData.h"

#include <cstdint>

int banListOf(int streamID) { return gOptions.streambanfile(streamID).empty() ? 0 : streamID; }

int ripListOf(int streamID) { return gOptions.streamripfile(streamID).empty() ? 0 : streamID; }

void kickListenerById(int streamID, const utf8& id) {
    // Text that does not parse ends without a kick.
    uint64_t uid = 0;
    if (stats::parseClientId(id, uid)) stats::kickClient(streamID, uid);
}

void startRelayIfIdle(int streamID, const streamConfigMap& configs) {
    const auto found = configs.find(static_cast<unsigned>(streamID));
    // A stream absent from configs also ends at the log line below.
    if (found != configs.end() && found->second.relayUrl.isSet() && !streamData::isSourceConnectedById(streamID)) {
        scheduleRelay(found->second);
        return;
    }
    QEV_logger::log(QEV_logger::infoMessage("[ADMINCGI] Relay for stream #" + tos(streamID) + " not started"));
}
