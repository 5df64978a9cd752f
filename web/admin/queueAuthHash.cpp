// Modes "createauthhash" and "updateauthhash" (POST): a directory authorisation-hash
// action is queued. Answers 404 until its handler is built.
#include "web/admin/protocol_admincgi.h"

timeSliceResult protocol_admincgi::queueAuthHash(const adminRequest&) { return answerNotBuilt(); }
