// Mode "banip": an address or subnet from the ban form goes on the ban list. Answers 404 until its handler is built.
#include "web/admin/protocol_admincgi.h"

timeSliceResult protocol_admincgi::banAddress(const adminRequest&) { return answerNotBuilt(); }
