// Mode "bandst": an address from the stream page goes on the ban list, with the mask
// of "banmsk" (one address when absent); with "kickdst" that listener is kicked too.
#include "web/admin/protocol_admincgi.h"

#include "web/admin/adminActions.h"
#include "web/httpStyle.h"

timeSliceResult protocol_admincgi::banListener(const adminRequest& r) {
    const bool masked = r.request.m_queryParameters.count("banmsk") != 0;
    const int mask = masked ? banMaskOf(r.query("banmsk")) : 255;
    return sendResponse(
        protocol_HTTPStyle::redirectResponse(banAdd(r.streamID, r.modeArgument, mask, r.query("kickdst"))));
}
