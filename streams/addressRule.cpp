/*
 * Decides by address whether a connection may go on, and words the log line for a refusal.
 * checkAddress asks the reserved lists first, then the reserved-only setting, then the ban lists,
 * and the first of them that settles the matter ends the search.
 */
#include "streams/addressRule.h"

#include "base/logger.h"
#include "config/config.h"
#include "streams/banList.h"
#include "streams/ripList.h"

namespace {

bool reservedOnly(int streamId) {
    // The stream's own setting wins even when it is off, so one stream can opt out of a global
    // reserved-only rule.
    if (streamId >= 1 && gOptions.streamriponly_isSet(streamId)) return gOptions.streamriponly(streamId);
    return gOptions.riponly();
}

bool isReserved(const utf8& address, int streamId) {
    return ripList::isReserved(address, 0) || (streamId >= 1 && ripList::isReserved(address, streamId));
}

bool isBanned(const utf8& address, int streamId) {
    return banList::isBanned(address, 0) || (streamId >= 1 && banList::isBanned(address, streamId));
}

} // namespace

addressVerdict checkAddress(const utf8& address, int streamId) {
    if (isReserved(address, streamId)) return addressVerdict::admitted;
    if (reservedOnly(streamId)) return addressVerdict::notReserved;
    return isBanned(address, streamId) ? addressVerdict::banned : addressVerdict::admitted;
}

void logAddressRefusal(const utf8& address, addressVerdict verdict) {
    if (verdict == addressVerdict::admitted) return;
    const char* what = verdict == addressVerdict::notReserved ? "] IP not in rip list. Disconnecting"
                                                              : "] IP in ban list. Disconnecting";
    QEV_logger::log(QEV_logger::infoMessage("[" + address + what));
}
