// Mode "kickdst": one listener is disconnected. Answers 404 until its handler is built.
#include "web/admin/protocol_admincgi.h"

timeSliceResult protocol_admincgi::kickListener(const adminRequest&) { return answerNotBuilt(); }
