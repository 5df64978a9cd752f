// Mode "register": the authorisation-hash management page. Answers 404 until its handler is built.
#include "web/admin/protocol_admincgi.h"

timeSliceResult protocol_admincgi::showAuthHashPage(const adminRequest&) { return answerNotBuilt(); }
