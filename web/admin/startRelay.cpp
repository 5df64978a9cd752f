// Mode "startrelay": the relay of the stream's configuration starts, unless a source
// already feeds the stream. The stream page then waits for it to connect.
#include "web/admin/protocol_admincgi.h"

#include "config/config.h"
#include "web/admin/adminActions.h"
#include "web/httpStyle.h"

timeSliceResult protocol_admincgi::startRelay(const adminRequest& r) {
    startRelayIfIdle(r.streamID, gOptions.getStreamConfigs());
    return sendResponse(protocol_HTTPStyle::redirectResponse("/admin.cgi?sid=" + tos(r.streamID) + "&refresh=1"));
}
