// Mode "processing": the result of a directory authorisation-hash action. Answers 404 until its handler is built.
#include "web/admin/protocol_admincgi.h"

timeSliceResult protocol_admincgi::pollAuthHash(const adminRequest&) { return answerNotBuilt(); }
