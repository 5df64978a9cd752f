// Mode "viewrip": the stream's reserved-IP list page.
#include "web/admin/adminPages.h"
#include "web/admin/protocol_admincgi.h"

timeSliceResult protocol_admincgi::showRipList(const adminRequest& r) { return sendResponse(ripListPage(r.streamID)); }
