// Mode "ripip": the address of the reserved-IP page's form, sent in four parts, is
// reserved.
#include "web/admin/protocol_admincgi.h"

#include "web/admin/adminActions.h"
#include "web/httpStyle.h"

timeSliceResult protocol_admincgi::reserveAddress(const adminRequest& r) {
    const utf8 address = r.query("ip1") + "." + r.query("ip2") + "." + r.query("ip3") + "." + r.query("ip4");
    return sendResponse(protocol_HTTPStyle::redirectResponse(ripAdd(r.streamID, address)));
}
