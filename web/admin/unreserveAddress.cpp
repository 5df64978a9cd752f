// Mode "unripdst": an address is no longer reserved.
#include "web/admin/protocol_admincgi.h"

#include "web/admin/adminActions.h"
#include "web/httpStyle.h"

timeSliceResult protocol_admincgi::unreserveAddress(const adminRequest& r) {
    return sendResponse(protocol_HTTPStyle::redirectResponse(ripRemove(r.streamID, r.query("ripdst"))));
}
