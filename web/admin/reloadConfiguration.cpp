// Mode "reload": the stream configurations are read again. Answers 404 until its handler is built.
#include "web/admin/protocol_admincgi.h"

timeSliceResult protocol_admincgi::reloadConfiguration(const adminRequest&) { return answerNotBuilt(); }
