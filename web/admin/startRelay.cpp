// Mode "startrelay": the stream's relay is started. Answers 404 until its handler is built.
#include "web/admin/protocol_admincgi.h"

timeSliceResult protocol_admincgi::startRelay(const adminRequest&) { return answerNotBuilt(); }
