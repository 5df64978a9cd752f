// Mode "unbandst": an entry leaves the ban list. Answers 404 until its handler is built.
#include "web/admin/protocol_admincgi.h"

timeSliceResult protocol_admincgi::unbanAddress(const adminRequest&) { return answerNotBuilt(); }
