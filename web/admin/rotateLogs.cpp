// Mode "rotate": the log files are rotated. Answers 404 until its handler is built.
#include "web/admin/protocol_admincgi.h"

timeSliceResult protocol_admincgi::rotateLogs(const adminRequest&) { return answerNotBuilt(); }
