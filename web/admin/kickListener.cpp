// Mode "kickdst": one listener of the stream, named by the id its page shows, is
// disconnected.
#include "web/admin/protocol_admincgi.h"

#include "web/admin/adminActions.h"
#include "web/httpStyle.h"

timeSliceResult protocol_admincgi::kickListener(const adminRequest& r) {
    kickListenerById(r.streamID, r.modeArgument);
    return sendResponse(protocol_HTTPStyle::redirectResponse("/admin.cgi?sid=" + tos(r.streamID)));
}
