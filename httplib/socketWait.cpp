/*
 * Merges both lists into one poll entry per descriptor, then sleeps in ppoll with the signal mask
 * unchanged.
 */
#include "httplib/socketWait.h"

#include <ctime>
#include <map>
#include <poll.h>

int httplib_waitForSockets(const std::vector<int>& readSockets, const std::vector<int>& writeSockets,
                           int timeoutMicros) {
    // Keyed by descriptor, so one wanted for both reading and writing gets a single entry with
    // both sets of events.
    std::map<int, short> wanted;
    for (int s : readSockets)
        if (s >= 0) wanted[s] |= POLLIN | POLLPRI;
    for (int s : writeSockets)
        if (s >= 0) wanted[s] |= POLLOUT | POLLPRI;
    std::vector<pollfd> fds;
    fds.reserve(wanted.size());
    for (const auto& w : wanted) {
        pollfd p;
        p.fd = w.first;
        p.events = w.second;
        p.revents = 0;
        fds.push_back(p);
    }
    // 1500000 becomes 1 s and 500000000 ns.
    timespec wait;
    wait.tv_sec = timeoutMicros / 1000000;
    wait.tv_nsec = static_cast<long>(timeoutMicros % 1000000) * 1000;
    return ::ppoll(fds.data(), fds.size(), &wait, nullptr);
}
