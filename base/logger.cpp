#include "base/logger.h"

#include <ctime>

namespace QEV_logger {

message::message(int type, const std::map<utf8, utf8>& fields)
    : m_type(type), m_timestamp(localTimestamp()), m_fields(fields) {}

namespace {
message textMessage(int type, const utf8& text) { return message(type, {{utf8("msg"), text}}); }
} // namespace

message debugMessage(const utf8& text) { return textMessage('D', text); }
message infoMessage(const utf8& text) { return textMessage('I', text); }
message warningMessage(const utf8& text) { return textMessage('W', text); }
message errorMessage(const utf8& text) { return textMessage('E', text); }
message quitMessage() { return message(typeQuit, {}); }
message rotateMessage() { return message(typeRotate, {}); }

utf8 localTimestamp() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char buf[64];
    size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
    return utf8(buf, n);
}

// Placeholder until the logger thread exists: records are dropped.
void log(const message&) {}

} // namespace QEV_logger
