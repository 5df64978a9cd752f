// Mode "kicksrc": the stream's source is disconnected. The stream is killed and
// leaves the live streams, so its listeners end too and a returning source starts it
// afresh.
#include "web/admin/protocol_admincgi.h"

#include "streams/streamData.h"
#include "web/httpStyle.h"

timeSliceResult protocol_admincgi::kickSource(const adminRequest& r) {
    streamData::moveStreamToDeadPool(r.streamID);
    return sendResponse(protocol_HTTPStyle::redirectResponse("/admin.cgi?sid=" + tos(r.streamID)));
}
