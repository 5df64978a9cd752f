// Mode "unripdst": an address leaves the reserved-IP list. Answers 404 until its handler is built.
#include "web/admin/protocol_admincgi.h"

timeSliceResult protocol_admincgi::unreserveAddress(const adminRequest&) { return answerNotBuilt(); }
