// Wrong source passwords, counted per peer address (passwordGuard). Once an address
// has given 5 wrong passwords within 60 s, each further wrong one is answered only
// after 2 s (the source waits on its runner's time-out, never in a sleeping thread)
// and its log line is folded: one line per 10 s, giving the count. A right password
// is never delayed and clears its address's count, so a tool that probes with a
// wrong password before it logs in (as those built on the common streaming library
// do) is never slowed, however often it reconnects.
// One process-wide record under its own mutex; any thread may call.
#pragma once

#include "base/utf8.h"
#include "core/runnable.h"

#include <ctime>

namespace passwordGuard {

const int delaySeconds = 2;

// What to do with one wrong password.
struct verdict {
    int delay = 0;      // seconds to wait before the refusal goes out
    bool log = true;    // write the refusal's log line now
    unsigned count = 1; // wrong passwords that line stands for, this one included
};

// Records a wrong password from the address at now.
verdict wrongPassword(const utf8& address, time_t now);
// A right password from the address: its count starts again.
void rightPassword(const utf8& address, time_t now);

// The refusal's log line: the prefix and text, and for a delayed refusal the count
// its line stands for and the delay.
utf8 refusalLine(const utf8& prefixAndText, const verdict& v);

// The state that holds a delayed refusal back: while its due time (a verdict's
// delay from when it was given) has not come and the server is not stopping, sets
// the result's time-out to what is left and returns true; the socket is not waited
// on meanwhile.
bool refusalPending(time_t due, timeSliceResult& result);

} // namespace passwordGuard
