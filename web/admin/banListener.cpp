// Mode "bandst": a listener's address goes on the ban list. Answers 404 until its handler is built.
#include "web/admin/protocol_admincgi.h"

timeSliceResult protocol_admincgi::banListener(const adminRequest&) { return answerNotBuilt(); }
