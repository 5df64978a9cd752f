// Mode "resetxml": the stream's listener peak (and hit count) starts again from the
// listeners it has now.
#include "web/admin/protocol_admincgi.h"

#include "streams/stats.h"
#include "web/httpStyle.h"

timeSliceResult protocol_admincgi::resetPeak(const adminRequest& r) {
    stats::resetPeak(r.streamID);
    return sendResponse(protocol_HTTPStyle::redirectResponse("/admin.cgi?sid=" + tos(r.streamID)));
}
