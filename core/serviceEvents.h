// The five process-wide service events through which the signal thread talks to the
// service: stopEvent (manual reset: SIGINT, SIGQUIT, SIGTERM, and the service itself
// when it ends), winchEvent, hangupEvent (rotate the log), usr1Event and usr2Event
// (auto reset). Built at static initialisation; any thread may set, reset or wait.
#pragma once

#include "base/sync.h"

extern event stopEvent;
extern event winchEvent;
extern event hangupEvent;
extern event usr1Event;
extern event usr2Event;

// Set or reset an event; 1 on success, 0 when the operation threw (swallowed), so a
// failed event operation can never end the signal thread.
int setEventSafe(event& e);
int resetEventSafe(event& e);
