/*
 * Defines the service events and the two wrappers that turn a throwing set or reset into a return
 * value of 0.
 */
#include "core/serviceEvents.h"

event stopEvent(true);
event winchEvent(false);
event hangupEvent(false);
event usr1Event(false);
event usr2Event(false);

int setEventSafe(event& e) {
    try {
        e.set();
        return 1;
    } catch (...) {
        return 0;
    }
}

int resetEventSafe(event& e) {
    try {
        e.reset();
        return 1;
    } catch (...) {
        return 0;
    }
}
