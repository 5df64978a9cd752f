// Mode "viewban": the stream's ban list page.
#include "web/admin/adminPages.h"
#include "web/admin/protocol_admincgi.h"

timeSliceResult protocol_admincgi::showBanList(const adminRequest& r) { return sendResponse(banListPage(r.streamID)); }
