/*
 * Records what the global logger writes, so that a test can compare it. The constructor installs a
 * recorder in that logger; the recorder and the logCapture share one locked state, filled by the
 * former and read by the latter. messages and clear first post a marker record and wait until it
 * comes out, which relies on the logger writing records in the order they were posted.
 */
#include "tests/support/logcapture.h"

#include <chrono>
#include <stdexcept>

namespace testsupport {

namespace {

// A record the recorder swallows: it tells the capture that the logger has reached
// this point of its queue.
const utf8 barrierKey("\x01testsupport-barrier");

class recorder : public QEV_logger::logger_element<QEV_logger::message> {
public:
    explicit recorder(std::shared_ptr<logCapture::shared> s) : m_shared(std::move(s)) {}
    void open() override {}
    void close() override {}
    void log(const QEV_logger::message& m) override {
        std::lock_guard<std::mutex> l(m_shared->lock);
        if (m.fields().count(barrierKey))
            ++m_shared->barriersSeen;
        else
            m_shared->records.push_back(m);
        m_shared->changed.notify_all();
    }

private:
    std::shared_ptr<logCapture::shared> m_shared;
};

} // namespace

std::string lineWithoutTimestamp(const QEV_logger::message& m) {
    std::string line = QEV_logger::logLine(m);
    // Drops the timestamp with the one character after it, and the last character: for a
    // 19-character timestamp and a 40-character line, substr(20, 19) keeps characters 20 to 38.
    return line.substr(m.timestamp().size() + 1, line.size() - m.timestamp().size() - 2);
}

logCapture::logCapture() : m_shared(std::make_shared<shared>()) {
    QEV_logger::loggerThread* l = QEV_logger::createGlobalLogger();
    l->addElement(std::make_unique<recorder>(m_shared));
    l->start();
}

logCapture::~logCapture() { QEV_logger::destroyGlobalLogger(); }

void logCapture::barrier() {
    unsigned long long wanted = ++m_barriersSent;
    QEV_logger::log(QEV_logger::message('D', {{barrierKey, utf8(std::to_string(wanted))}}));
    std::unique_lock<std::mutex> l(m_shared->lock);
    if (!m_shared->changed.wait_for(l, std::chrono::seconds(30), [&] { return m_shared->barriersSeen >= wanted; }))
        throw std::runtime_error("logCapture: the global logger is not running");
}

std::vector<QEV_logger::message> logCapture::messages() {
    barrier();
    std::lock_guard<std::mutex> l(m_shared->lock);
    return m_shared->records;
}

std::vector<std::string> logCapture::lines() {
    std::vector<std::string> result;
    for (const auto& m : messages()) result.push_back(lineWithoutTimestamp(m));
    return result;
}

std::vector<std::string> logCapture::texts() {
    std::vector<std::string> result;
    for (const auto& m : messages()) result.push_back(mapGet(m.fields(), "msg", "").toStdString());
    return result;
}

// Uses no barrier. Each wake-up scans the records from the first, so a text recorded before the
// call is found at once, while one dropped by clear is not.
bool logCapture::waitForText(const std::string& part, int timeoutMs) {
    std::unique_lock<std::mutex> l(m_shared->lock);
    return m_shared->changed.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
        for (const auto& m : m_shared->records)
            if (mapGet(m.fields(), "msg", "").toStdString().find(part) != std::string::npos) return true;
        return false;
    });
}

void logCapture::clear() {
    // Without this wait, a record still queued in the logger would arrive after the clear and turn
    // up in the next result.
    barrier();
    std::lock_guard<std::mutex> l(m_shared->lock);
    m_shared->records.clear();
}

} // namespace testsupport
