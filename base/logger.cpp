#include "base/logger.h"

#include "base/file.h"
#include "base/logMask.h"
#include "base/sync.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace QEV_logger {

message::message(int type, const std::map<utf8, utf8>& fields)
    : m_type(type), m_timestamp(localTimestamp()), m_fields(fields) {}

message::message(const message& original, const std::map<utf8, utf8>& fields)
    : m_type(original.m_type), m_timestamp(original.m_timestamp), m_fields(fields) {}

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

std::string logLine(const message& m) {
    std::string line(m.timestamp().hideAsString(), m.timestamp().size());
    line += '\t';
    line += static_cast<char>(m.type());
    for (const auto& f : m.fields()) {
        if (f.first.empty()) continue;
        line += '\t';
        line.append(f.first.hideAsString(), f.first.size());
        line += ':';
        line.append(f.second.hideAsString(), f.second.size());
    }
    line += '\n';
    return line;
}

utf8 backupName(const utf8& path, int n) { return numberedFileName(path, n); }

namespace {

// A line is never cut: partial writes are continued, and a descriptor that another
// process made non-blocking is waited on rather than given up.
bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd, POLLOUT, 0};
            poll(&pfd, 1, -1);
        } else {
            return false;
        }
    }
    return true;
}

int64_t nowMs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// The process umask is left alone; only the file we create gets exactly 0660. An
// existing file keeps the mode it has.
int openLogFile(const utf8& path) {
    int fd = ::open(path.hideAsString(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0660);
    if (fd >= 0) {
        fchmod(fd, 0660);
        return fd;
    }
    if (errno != EEXIST) return -1;
    return ::open(path.hideAsString(), O_WRONLY | O_APPEND);
}

// Non-blocking: false when another open file description holds the lock.
bool lockLogFile(int fd) {
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

const char consoleLogWhere[] = "virtual void QEV_logger::consoleLogger_element::log(const QEV_logger::message&)";
const char fileLogWhere[] = "virtual void QEV_logger::fileLogger_element::log(const QEV_logger::message&)";

} // namespace

void consoleLogger_element::log(const message& m) {
    int fd = m.type() == 'E' ? m_errFd : m_outFd;
    if (fd == -1) throwRuntimeError(std::string(consoleLogWhere) + " Error writing to console - invalid handle");
    if (!writeAll(fd, logLine(m))) throwRuntimeError(std::string(consoleLogWhere) + " Error writing to console - write issue");
}

fileLogger_element::fileLogger_element(const utf8& name, const utf8& path, int rotateIntervalMs, int backupCount)
    : m_rotateIntervalMs(rotateIntervalMs), m_backupCount(backupCount), m_path(path), m_name(name) {
    m_fd = openLogFile(m_path);
    if (m_fd == -1) throwRuntimeError("logger could not open file " + m_path);
    if (!lockLogFile(m_fd)) {
        close();
        throw fileInUse("logger could not lock file " + m_path.toStdString() + ": another server is using it");
    }
    rotate();
}

fileLogger_element::~fileLogger_element() { close(); }

void fileLogger_element::close() {
    if (m_fd != -1) ::close(m_fd);
    m_fd = -1;
}

void fileLogger_element::log(const message& m) {
    int64_t now = nowMs();
    if (now < m_lastRotateMs || now - m_lastRotateMs > m_rotateIntervalMs) rotate();
    // A reopen that failed (say, out of descriptors) is retried, so a passing fault
    // does not end file logging for the rest of the run.
    if (m_fd == -1) {
        m_fd = openLogFile(m_path);
        if (m_fd != -1) lockLogFile(m_fd);
    }
    if (m_fd == -1 || !writeAll(m_fd, logLine(m)))
        throwRuntimeError(std::string(fileLogWhere) + " Error writing to log file " + m_path.toStdString());
}

void fileLogger_element::rotate() {
    m_lastRotateMs = nowMs();
    if (m_fd == -1) return;
    // The old file stays open, and locked, until the new one is: a server starting
    // meanwhile finds one of them held and leaves both alone.
    const int old = m_fd;
    m_fd = -1;
    for (int n = m_backupCount; n >= 1; --n) {
        utf8 to = backupName(m_path, n);
        utf8 from = n == 1 ? m_path : backupName(m_path, n - 1);
        ::remove(to.hideAsString());
        ::rename(from.hideAsString(), to.hideAsString());
    }
    m_fd = openLogFile(m_path);
    if (m_fd != -1) lockLogFile(m_fd);
    ::close(old);
}

logger::~logger() {
    for (auto& e : m_elements) {
        try {
            e->close();
        } catch (...) {
        }
    }
}

void logger::addElement(std::unique_ptr<logger_element<message>> element) {
    element->open();
    m_elements.push_back(std::move(element));
}

int logger::run() {
    try {
        for (;;) {
            message m = m_queue.pop();
            if (m.type() == typeQuit) return 0;
            if (m.type() == typeRotate) {
                for (auto& e : m_elements) e->rotate();
                continue;
            }
            // What the elements get: values with secrets masked and control bytes
            // escaped (the keys are the program's own), done here so that the
            // posting threads pay nothing for it.
            std::map<utf8, utf8> fields;
            for (const auto& f : m.fields()) fields.emplace(f.first, loggedText(f.second));
            const message shown(m, fields);
            for (auto& e : m_elements) {
                try {
                    e->log(shown);
                } catch (const std::exception& failure) {
                    // One broken element never silences the others.
                    message report = errorMessage(failure.what());
                    for (auto& other : m_elements) other->safeLog(report);
                }
            }
        }
    } catch (...) {
        return -1;
    }
}

namespace {

std::atomic<loggerThread*> installedLogger{nullptr};

// Held by every post and by uninstalling, so a logger is never deleted while a post
// is still reaching it.
QEV_namespace::mutex& installGate() {
    static QEV_namespace::mutex gate;
    return gate;
}

loggerThread* install(loggerThread* l) {
    scopedLock lock(installGate());
    return installedLogger.exchange(l);
}

} // namespace

loggerThread* globalLogger() { return installedLogger.load(); }

loggerThread* createGlobalLogger() {
    destroyGlobalLogger();
    auto* l = new loggerThread;
    install(l);
    return l;
}

void stopLogger(loggerThread& l) {
    if (!l.started()) return;
    l.log(quitMessage());
    l.joinUnchecked();
}

void destroyGlobalLogger() {
    loggerThread* l = install(nullptr);
    if (!l) return;
    stopLogger(*l);
    delete l;
}

void log(const message& m) {
    if (!installedLogger.load()) return;
    try {
        scopedLock lock(installGate());
        if (loggerThread* l = installedLogger.load()) l->log(m);
    } catch (...) {
    }
}

} // namespace QEV_logger
