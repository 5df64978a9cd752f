/*
 * Connects the stream store to the statistics and the configuration by handing them function
 * pointers. The clear functions turn the lists' one-at-a-time removal into the emptying of a whole
 * list.
 */
#include "streams/storeRegistration.h"

#include "config/config.h"
#include "streams/banList.h"
#include "streams/ripList.h"
#include "streams/stats.h"
#include "streams/streamData.h"
#include "streams/w3cLog.h"

namespace {

unsigned streamListenerLimit(int streamID) {
    const int limit = streamData::maxUsersById(streamID);
    // Zero and negative limits both become 0, which stats::listenerLimit takes as no limit of the
    // stream's own.
    return limit > 0 ? static_cast<unsigned>(limit) : 0;
}

void clearBanList(int listID) {
    while (banList::remove(utf8(), 0, listID, true)) {
    }
}

void clearRipList(int listID) {
    // With byStream true the address is ignored: each call removes the id's first remaining entry,
    // until none is left.
    while (ripList::remove(utf8(), listID, true)) {
    }
}

} // namespace

void registerStreamStoreHooks() {
    stats::setStreamLimitReader(&streamListenerLimit);

    config::streamListHooks lists;
    lists.loadBanList = &banList::load;
    lists.saveBanList = &banList::save;
    lists.clearBanList = &clearBanList;
    lists.loadRipList = &ripList::load;
    lists.saveRipList = &ripList::save;
    lists.clearRipList = &clearRipList;
    lists.openW3cLog = &w3cLog::open;
    lists.closeW3cLog = &w3cLog::close;
    config::setStreamListHooks(lists);
}
