// The one wait of the HTTP library's runner threads: poll, not select, so that
// descriptors of 1024 and up work. Any thread; it blocks only the caller.
#pragma once

#include <vector>

// Waits until one of readSockets is readable or one of writeSockets writable (or
// either has an error), at most timeoutMicros. Negative descriptors are skipped.
// The poll result: the count of ready descriptors, 0 after the time-out, -1 on error.
int httplib_waitForSockets(const std::vector<int>& readSockets, const std::vector<int>& writeSockets,
                           int timeoutMicros);
