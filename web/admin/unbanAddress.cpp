// Mode "unbandst": the ban list entry of the address and mask goes.
#include "web/admin/protocol_admincgi.h"

#include "web/admin/adminActions.h"
#include "web/httpStyle.h"

timeSliceResult protocol_admincgi::unbanAddress(const adminRequest& r) {
    return sendResponse(protocol_HTTPStyle::redirectResponse(
        banRemove(r.streamID, r.query("bandst"), banMaskOf(r.query("banmsk")))));
}
