// The ban and reserved-IP list changes of the admin interface. They change the lists
// in memory only; the files are written when the server stops (when configured to).
#include "web/admin/adminActions.h"

#include "base/logger.h"
#include "base/numberText.h"
#include "streams/banList.h"
#include "streams/ripList.h"

#include <climits>
#include <exception>

namespace {

void logInfo(const utf8& text) { QEV_logger::log(QEV_logger::infoMessage(text)); }

utf8 banEntryText(const utf8& address, int mask, int listID) {
    return "[" + address + "/" + tos(mask) + " (" + tos(listID) + ")]";
}

utf8 ripEntryText(const utf8& address, int listID) { return "[" + address + " (" + tos(listID) + ")]"; }

utf8 streamPage(int streamID) { return "/admin.cgi?sid=" + tos(streamID); }

// A refusal of the list (an address or mask it cannot hold) sends the browser back
// to the stream's page.
template <typename Change>
utf8 changeList(int streamID, const char* listMode, Change change) {
    try {
        change();
    } catch (const std::exception& e) {
        QEV_logger::log(QEV_logger::errorMessage(e.what()));
        return streamPage(streamID);
    }
    return streamPage(streamID) + "&mode=" + listMode;
}

} // namespace

int banMaskOf(const utf8& text) {
    long long mask = 0;
    return numberText::readLeadingDecimal(text, INT_MIN, INT_MAX, mask) ? static_cast<int>(mask) : -1;
}

utf8 banAdd(int streamID, const utf8& address, int mask, const utf8& kickID) {
    const int listID = banListOf(streamID);
    return changeList(streamID, "viewban", [&] {
        if (!banList::hasEntry(address, mask, listID)) {
            banList::add(address, mask, utf8(), listID);
            logInfo(banEntryText(address, mask, listID) + " Added to ban list");
        }
        // The stream page's ban links ban a listener's address and kick it at once.
        if (!kickID.empty()) kickListenerById(streamID, kickID);
    });
}

utf8 banRemove(int streamID, const utf8& address, int mask) {
    const int listID = banListOf(streamID);
    return changeList(streamID, "viewban", [&] {
        banList::remove(address, mask, listID, false);
        logInfo(banEntryText(address, mask, listID) + " Removed from ban list");
    });
}

utf8 ripAdd(int streamID, const utf8& address) {
    const int listID = ripListOf(streamID);
    return changeList(streamID, "viewrip", [&] {
        if (!ripList::isReserved(address, listID)) {
            ripList::add(address, listID);
            logInfo(ripEntryText(address, listID) + " Added to rip list");
        }
    });
}

utf8 ripRemove(int streamID, const utf8& address) {
    const int listID = ripListOf(streamID);
    return changeList(streamID, "viewrip", [&] {
        ripList::remove(address, listID, false);
        logInfo(ripEntryText(address, listID) + " Removed from rip list");
    });
}
