// Milliseconds of the monotonic clock, for the HTTP server's time-outs and pauses:
// it never goes back, so setting the wall clock neither fires nor stalls them.
#pragma once

#include <cstdint>
#include <ctime>

inline uint64_t monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec / 1000000);
}
