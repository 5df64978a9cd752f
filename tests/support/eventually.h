// Test helper: waits, polling, until a condition of the test holds, for code that
// gets there later on threads or in processes of its own. Header-only; the calling
// test thread runs the condition.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// True as soon as done() is; false when it is still false after timeoutMs.
template <typename F>
bool eventually(F done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace testsupport
