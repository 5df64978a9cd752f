// The mode table of admin.cgi: which handler a request's mode runs, in the order the
// rows are tried, with what each row needs before its handler runs.
#include "web/admin/protocol_admincgi.h"

#include "web/httpStyle.h"

namespace {

const char invalidResourceAnswer[] = "HTTP/1.0 200 OK\r\nContent-Type:text/html\r\n\r\n"
                                     "<html><head><title>Marlowind Server</title></head><body><h3>Invalid resource"
                                     "</h3>\n</body></html>";

const char* const addressParts[] = {"ip1", "ip2", "ip3", "ip4", nullptr};
const char* const banParts[] = {"ip1", "ip2", "ip3", "ip4", "banmsk", nullptr};
const char* const unbanParts[] = {"bandst", "banmsk", nullptr};
const char* const unreserveParts[] = {"ripdst", nullptr};

} // namespace

struct protocol_admincgi::modeRow {
    // What a request with a sid of 0 or less gets instead of the handler.
    enum sidGuard { anySid, toIndex, toAdmin };

    const char* mode;
    const char* otherMode; // a second mode of the row, or null
    bool needsArgument;    // the parameter named like the mode is given and not empty
    bool postOnly;
    const char* const* required; // parameters that must be given and not empty, else
                                 // the invalid-resource answer; null-terminated, or null
    sidGuard guard;
    adminAccess needs;
    modeHandler run;
};

const protocol_admincgi::modeRow protocol_admincgi::modeTable[] = {
    {"updinfo", nullptr, false, false, nullptr, modeRow::anySid, adminAccess::titleUpdate,
     &protocol_admincgi::updateTitle},
    {"kicksrc", nullptr, false, false, nullptr, modeRow::toIndex, adminAccess::streamAdmin,
     &protocol_admincgi::kickSource},
    {"kickdst", nullptr, true, false, nullptr, modeRow::toIndex, adminAccess::streamAdmin,
     &protocol_admincgi::kickListener},
    {"viewban", nullptr, false, false, nullptr, modeRow::toIndex, adminAccess::streamAdmin,
     &protocol_admincgi::showBanList},
    {"bandst", nullptr, true, false, nullptr, modeRow::toIndex, adminAccess::streamAdmin,
     &protocol_admincgi::banListener},
    {"banip", nullptr, false, false, banParts, modeRow::toIndex, adminAccess::streamAdmin,
     &protocol_admincgi::banAddress},
    {"unbandst", nullptr, false, false, unbanParts, modeRow::toIndex, adminAccess::streamAdmin,
     &protocol_admincgi::unbanAddress},
    {"viewrip", nullptr, false, false, nullptr, modeRow::toIndex, adminAccess::streamAdmin,
     &protocol_admincgi::showRipList},
    {"ripip", nullptr, false, false, addressParts, modeRow::toIndex, adminAccess::streamAdmin,
     &protocol_admincgi::reserveAddress},
    {"unripdst", nullptr, false, false, unreserveParts, modeRow::toIndex, adminAccess::streamAdmin,
     &protocol_admincgi::unreserveAddress},
    {"ripdst", nullptr, true, false, nullptr, modeRow::toIndex, adminAccess::streamAdmin,
     &protocol_admincgi::reserveListener},
    {"resetxml", nullptr, false, false, nullptr, modeRow::toIndex, adminAccess::streamAdmin,
     &protocol_admincgi::resetPeak},
    {"viewxml", nullptr, false, false, nullptr, modeRow::toIndex, adminAccess::streamAdmin,
     &protocol_admincgi::showXml},
    // Server-wide: a stream's own admin password does not open them.
    {"reload", nullptr, false, false, nullptr, modeRow::anySid, adminAccess::serverAdmin,
     &protocol_admincgi::reloadConfiguration},
    {"viewlog", nullptr, false, false, nullptr, modeRow::toIndex, adminAccess::streamAdmin,
     &protocol_admincgi::showLog},
    {"art", nullptr, false, false, nullptr, modeRow::toIndex, adminAccess::streamAdmin,
     &protocol_admincgi::showArtwork},
    {"processing", nullptr, false, false, nullptr, modeRow::anySid, adminAccess::streamAdmin,
     &protocol_admincgi::pollAuthHash},
    {"createauthhash", "updateauthhash", false, true, nullptr, modeRow::anySid, adminAccess::streamAdmin,
     &protocol_admincgi::queueAuthHash},
    {"register", nullptr, false, false, nullptr, modeRow::toAdmin, adminAccess::streamAdmin,
     &protocol_admincgi::showAuthHashPage},
    {"rotate", nullptr, false, false, nullptr, modeRow::anySid, adminAccess::serverAdmin,
     &protocol_admincgi::rotateLogs},
    {"startrelay", nullptr, false, false, nullptr, modeRow::toIndex, adminAccess::streamAdmin,
     &protocol_admincgi::startRelay},
};

timeSliceResult protocol_admincgi::dispatch(const adminRequest& r) {
    for (const modeRow& row : modeTable) {
        if (r.mode != row.mode && !(row.otherMode && r.mode == row.otherMode)) continue;
        // A row whose condition fails leaves the request to the status pages.
        if (row.needsArgument && r.modeArgument.empty()) break;
        if (row.postOnly && r.request.m_method != "POST") break;
        if (r.access < row.needs) return refuse();
        for (const char* const* name = row.required; name && *name; ++name)
            if (r.query(*name).empty()) return sendResponse(invalidResourceAnswer);
        if (r.sid <= 0 && row.guard != modeRow::anySid)
            return sendResponse(
                protocol_HTTPStyle::redirectResponse(row.guard == modeRow::toAdmin ? "/admin.cgi" : "/index.html"));
        return (this->*row.run)(r);
    }
    if (r.access < adminAccess::streamAdmin) return refuse();
    if (r.sid < 0) return sendResponse(protocol_HTTPStyle::redirectResponse("/index.html"));
    return showStatusPage(r);
}
