// Mode "kicksrc": the stream's source is disconnected. Answers 404 until its handler is built.
#include "web/admin/protocol_admincgi.h"

timeSliceResult protocol_admincgi::kickSource(const adminRequest&) { return answerNotBuilt(); }
