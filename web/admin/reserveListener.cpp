// Mode "ripdst": a listener's address from the stream page is reserved.
#include "web/admin/protocol_admincgi.h"

#include "web/admin/adminActions.h"
#include "web/httpStyle.h"

timeSliceResult protocol_admincgi::reserveListener(const adminRequest& r) {
    return sendResponse(protocol_HTTPStyle::redirectResponse(ripAdd(r.streamID, r.modeArgument)));
}
