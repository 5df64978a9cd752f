// Mode "ripip": an address from the form goes on the reserved-IP list. Answers 404 until its handler is built.
#include "web/admin/protocol_admincgi.h"

timeSliceResult protocol_admincgi::reserveAddress(const adminRequest&) { return answerNotBuilt(); }
