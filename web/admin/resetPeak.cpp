// Mode "resetxml": the stream's listener peak is reset. Answers 404 until its handler is built.
#include "web/admin/protocol_admincgi.h"

timeSliceResult protocol_admincgi::resetPeak(const adminRequest&) { return answerNotBuilt(); }
