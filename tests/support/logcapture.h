// Captures what components log, so tests can assert exact log lines. A logCapture
// installs a global logger whose one element records every record, and removes it
// again when destroyed. Use one at a time, from the test's main thread; the code under
// test may log from any thread.
#pragma once

#include "base/logger.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class logCapture {
public:
    logCapture();
    ~logCapture();
    logCapture(const logCapture&) = delete;
    logCapture& operator=(const logCapture&) = delete;

    // Every record written so far, including everything posted before the call.
    std::vector<QEV_logger::message> messages();
    // The same as lines without the timestamp: the type letter, then a tab, key,
    // ":" and value per field; for example "I\tmsg:[MAIN] Loaded config from x".
    std::vector<std::string> lines();
    // The "msg" texts in order.
    std::vector<std::string> texts();
    // Waits up to timeoutMs for a record whose "msg" text contains part, for code
    // that logs later from another thread.
    bool waitForText(const std::string& part, int timeoutMs = 5000);
    // Forgets what was recorded so far.
    void clear();

    struct shared {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<QEV_logger::message> records;
        unsigned long long barriersSeen = 0;
    };

private:
    // Returns once the logger has written everything posted before the call.
    void barrier();

    std::shared_ptr<shared> m_shared;
    unsigned long long m_barriersSent = 0;
};

// "I\tmsg:text": a log line without its timestamp and line end.
std::string lineWithoutTimestamp(const QEV_logger::message& m);

} // namespace testsupport
