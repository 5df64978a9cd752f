// Mode "ripdst": a listener's address goes on the reserved-IP list. Answers 404 until its handler is built.
#include "web/admin/protocol_admincgi.h"

timeSliceResult protocol_admincgi::reserveListener(const adminRequest&) { return answerNotBuilt(); }
