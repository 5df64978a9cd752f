// The asynchronous logger. Any thread builds a QEV_logger::message and posts it with
// QEV_logger::log; the logger thread takes the records from a locked queue in order
// and hands each to every output element (console, file), so posting never waits
// for output. Only the logger thread touches the elements.
//
// Lifecycle, owned by the service on the main thread:
//   QEV_logger::loggerThread* l = QEV_logger::createGlobalLogger(); // installed, idle
//   l->addElement(std::make_unique<QEV_logger::consoleLogger_element>("tw_relx2"));
//   l->start();                          // records are written from now on
//   ... any thread: QEV_logger::log(QEV_logger::infoMessage("[MAIN] ..."));
//   Reconfigure: QEV_logger::stopLogger(*l);   // writes what was posted, then joins
//                l->addElement(std::make_unique<QEV_logger::fileLogger_element>(...));
//                l->start();             // records posted meanwhile are written now
//   Shut down:   QEV_logger::destroyGlobalLogger(); // uninstalls, writes what was
//                                        // posted before, joins and deletes
// Elements are added only while the logger thread is not running.
#pragma once

#include "base/lockedqueue.h"
#include "base/thread.h"
#include "base/utf8.h"

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace QEV_logger {

class message {
public:
    // The timestamp is the local time of creation, not of writing.
    message(int type, const std::map<utf8, utf8>& fields);
    // The same record with other fields: what the logger writes of one.
    message(const message& original, const std::map<utf8, utf8>& fields);
    int type() const { return m_type; }
    const utf8& timestamp() const { return m_timestamp; }
    const std::map<utf8, utf8>& fields() const { return m_fields; }

private:
    int m_type;
    utf8 m_timestamp;
    std::map<utf8, utf8> m_fields;
};

// Control records: quit ends the logger thread, rotate makes every element rotate.
enum { typeQuit = 0, typeRotate = 1 };

message debugMessage(const utf8& text);
message infoMessage(const utf8& text);
message warningMessage(const utf8& text);
message errorMessage(const utf8& text);
message quitMessage();
message rotateMessage();

utf8 localTimestamp(); // "%Y-%m-%d %H:%M:%S", local time

// One log line: the timestamp, a tab, the type letter, then a tab, key, ":" and value
// for every field with a non-empty key (in key order), then "\n". Nothing is escaped
// here: the logger thread hands its elements records whose fields went through
// loggedText (logMask.h), the configured secrets masked and control bytes escaped.
std::string logLine(const message& m);

// <path without extension>_<n>.<extension>
utf8 backupName(const utf8& path, int n);

template <typename M>
class logger_element {
public:
    virtual void open() = 0;
    virtual void log(const M& m) = 0;
    // log, with every failure swallowed.
    virtual void safeLog(const M& m) {
        try {
            log(m);
        } catch (...) {
        }
    }
    virtual void close() = 0;
    virtual void rotate() {}
    virtual ~logger_element() {}
};

// Error lines to standard error, all others to standard output. A line is written
// whole, also when the descriptor is a pipe that accepts it piecemeal.
class consoleLogger_element : public logger_element<message> {
public:
    explicit consoleLogger_element(const utf8& name) : m_name(name) {}
    void open() override {}
    void log(const message& m) override;
    void close() override {}

private:
    int m_outFd = 1;
    int m_errFd = 2;
    utf8 m_name; // a label, never written
};

// Raised when another running process holds the log file: that process's record
// must stay as it is.
class fileInUse : public std::runtime_error {
public:
    explicit fileInUse(const std::string& text) : std::runtime_error(text) {}
};

// Appends to a log file and rotates it through numbered backups (backupName) at
// construction, on a rotate record, and when a line finds rotateIntervalMs passed
// or the clock gone back. A new file is created with mode 0660 whatever the umask.
// The open file holds an advisory lock (flock) for as long as it is this element's,
// so a second server started on the same file neither rotates nor writes it.
class fileLogger_element : public logger_element<message> {
public:
    // Throws "logger could not open file <path>", or fileInUse with "logger could
    // not lock file <path>: another server is using it", before touching the file.
    fileLogger_element(const utf8& name, const utf8& path, int rotateIntervalMs, int backupCount);
    ~fileLogger_element() override;
    void open() override {}
    void log(const message& m) override;
    void close() override;
    void rotate() override;
    const utf8& path() const { return m_path; }

private:
    int m_fd = -1;
    int64_t m_lastRotateMs = 0;
    int m_rotateIntervalMs;
    int m_backupCount;
    utf8 m_path;
    utf8 m_name; // a label, never written
};

class logger {
public:
    logger() {}
    // Discards records still queued, then closes and deletes the elements. The owner
    // stops and joins the thread first.
    ~logger();
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    // Opens the element and keeps it; when open throws, the element is not kept.
    void addElement(std::unique_ptr<logger_element<message>> element);
    // Queues a copy and returns at once.
    void log(const message& m) { m_queue.push(m); }
    // The logger thread's body: 0 after a quit record, -1 when an error escapes.
    int run();

private:
    std::vector<std::unique_ptr<logger_element<message>>> m_elements;
    lockedQueue<message> m_queue;
};

typedef Tthread<logger> loggerThread;

// The process-wide logger, null while none exists. Safe to read from any thread,
// but only the service may use the object it returns.
loggerThread* globalLogger();
// A new, idle logger installed as the global one; a previous one is destroyed first.
loggerThread* createGlobalLogger();
// Posts quit and joins when the thread runs: everything posted before is written.
void stopLogger(loggerThread& l);
// Uninstalls the global logger (later posts are dropped), writes what was posted
// before, joins and deletes it. Does nothing when none exists.
void destroyGlobalLogger();

// Queues a copy on the global logger; dropped while no logger exists. Never throws:
// a record that cannot be queued is dropped.
void log(const message& m);

} // namespace QEV_logger
