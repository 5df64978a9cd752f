// The asynchronous logger's records and the one call every component posts with.
// Any thread builds a QEV_logger::message and posts it with QEV_logger::log; the
// logger thread writes it later, so posting never waits for output.
#pragma once

#include "base/utf8.h"

#include <map>

namespace QEV_logger {

class message {
public:
    message(int type, const std::map<utf8, utf8>& fields);
    int type() const { return m_type; }
    const utf8& timestamp() const { return m_timestamp; }
    const std::map<utf8, utf8>& fields() const { return m_fields; }

private:
    int m_type;
    utf8 m_timestamp;
    std::map<utf8, utf8> m_fields;
};

enum { typeQuit = 0, typeRotate = 1 };

message debugMessage(const utf8& text);
message infoMessage(const utf8& text);
message warningMessage(const utf8& text);
message errorMessage(const utf8& text);
message quitMessage();
message rotateMessage();

utf8 localTimestamp(); // "%Y-%m-%d %H:%M:%S", local time

// Queues a copy on the global logger; dropped while no logger exists.
void log(const message& m);

} // namespace QEV_logger
