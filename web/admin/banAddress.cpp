// Mode "banip": the address or subnet of the ban list page's forms, sent in four
// parts and a mask, goes on the ban list.
#include "web/admin/protocol_admincgi.h"

#include "web/admin/adminActions.h"
#include "web/httpStyle.h"

timeSliceResult protocol_admincgi::banAddress(const adminRequest& r) {
    const utf8 address = r.query("ip1") + "." + r.query("ip2") + "." + r.query("ip3") + "." + r.query("ip4");
    return sendResponse(protocol_HTTPStyle::redirectResponse(
        banAdd(r.streamID, address, banMaskOf(r.query("banmsk")), r.query("kickdst"))));
}
