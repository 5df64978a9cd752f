#include "streams/w3cLog.h"

#include "base/file.h"
#include "base/logger.h"
#include "base/sync.h"
#include "base/url.h"
#include "streams/listenerAgents.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int backupCount = 5;
// Access logs name listeners' addresses: not for every local user.
const mode_t newFileMode = 0640;

// Opens the path for appending: a restart must not wipe the lines of earlier runs
// that were never rotated away. A new file gets exactly `mode` whatever the umask;
// an existing one keeps its own.
FILE* openForAppend(const utf8& path, mode_t mode) {
    int fd = ::open(path.hideAsString(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0)
        fchmod(fd, mode);
    else if (errno == EEXIST)
        fd = ::open(path.hideAsString(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "a");
    if (!f) ::close(fd);
    return f;
}

// One open log file, shared by every stream id whose path names it.
struct logFile {
    FILE* file = nullptr;
    dev_t device = 0;
    ino_t inode = 0;

    logFile() {}
    logFile(const logFile&) = delete;
    logFile& operator=(const logFile&) = delete;
    ~logFile() {
        if (file) fclose(file);
    }

    bool reopen(const utf8& path, mode_t mode) {
        file = openForAppend(path, mode);
        if (!file) return false;
        struct stat st;
        if (fstat(fileno(file), &st) == 0) {
            device = st.st_dev;
            inode = st.st_ino;
        }
        return true;
    }
};

utf8 dateAndTime() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char text[32];
    snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year % 100 + 2000, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    return utf8(text);
}

void logCouldNotOpen(const utf8& path) {
    QEV_logger::log(QEV_logger::errorMessage("[W3C] Could not open file " + path));
}

class w3cLogImpl {
public:
    void open(const utf8& fileName, int streamID);
    void close(int streamID);
    void rotate(const utf8& fileName, int streamID);
    // Writes head, the date and time, then tail; the clock is read under the lock
    // so that the lines of a file stay in time order.
    void log(int streamID, const utf8& head, const utf8& tail);

private:
    std::shared_ptr<logFile> pvt_openLog(int streamID) const;
    std::shared_ptr<logFile> pvt_sharedWith(const utf8& fileName) const;

    QEV_namespace::mutex m_lock;
    std::map<int, std::shared_ptr<logFile>> m_logs;
};

std::shared_ptr<logFile> w3cLogImpl::pvt_openLog(int streamID) const {
    auto i = m_logs.find(streamID);
    if (i == m_logs.end() || !i->second || !i->second->file) return nullptr;
    return i->second;
}

std::shared_ptr<logFile> w3cLogImpl::pvt_sharedWith(const utf8& fileName) const {
    struct stat st;
    if (stat(fileName.hideAsString(), &st) != 0) return nullptr;
    for (const auto& l : m_logs)
        if (l.second && l.second->file && l.second->device == st.st_dev && l.second->inode == st.st_ino)
            return l.second;
    return nullptr;
}

void w3cLogImpl::open(const utf8& fileName, int streamID) {
    scopedLock l(m_lock);
    if (pvt_openLog(streamID)) return;
    // Opening it again would empty the lines another stream id already wrote.
    std::shared_ptr<logFile> shared = pvt_sharedWith(fileName);
    if (shared) {
        m_logs[streamID] = shared;
        return;
    }
    auto f = std::make_shared<logFile>();
    if (!f->reopen(fileName, newFileMode)) {
        logCouldNotOpen(fileName);
        m_logs[streamID].reset();
        return;
    }
    m_logs[streamID] = f;
}

void w3cLogImpl::close(int streamID) {
    scopedLock l(m_lock);
    auto i = m_logs.find(streamID);
    if (i != m_logs.end()) i->second.reset();
}

void w3cLogImpl::rotate(const utf8& fileName, int streamID) {
    scopedLock l(m_lock);
    std::shared_ptr<logFile> f = pvt_openLog(streamID);
    if (!f) return;
    mode_t mode = newFileMode;
    struct stat st;
    if (fstat(fileno(f->file), &st) == 0) mode = st.st_mode & 07777;
    fclose(f->file);
    f->file = nullptr;

    for (int n = backupCount; n >= 1; --n) {
        utf8 target = w3cLog::backupFileName(fileName, n);
        utf8 previous = n == 1 ? fileName : w3cLog::backupFileName(fileName, n - 1);
        unlinkFile(target);
        rename(previous.hideAsString(), target.hideAsString());
    }
    if (!f->reopen(fileName, mode)) logCouldNotOpen(fileName);
}

void w3cLogImpl::log(int streamID, const utf8& head, const utf8& tail) {
    scopedLock l(m_lock);
    std::shared_ptr<logFile> f = pvt_openLog(streamID);
    if (!f && streamID != 0) f = pvt_openLog(0);
    if (!f) return;
    utf8 line = head + dateAndTime() + tail;
    if (fwrite(line.data(), 1, line.size(), f->file) != line.size())
        QEV_logger::log(QEV_logger::errorMessage("[W3C] Write error"));
    fflush(f->file);
}

// Never destroyed: a listener may still leave while the process exits.
w3cLogImpl& instance() {
    static w3cLogImpl* w = new w3cLogImpl;
    return *w;
}

} // namespace

void w3cLog::open(const utf8& fileName, int streamID) { instance().open(fileName, streamID); }

void w3cLog::close(int streamID) { instance().close(streamID); }

void w3cLog::rotate(const utf8& fileName, int streamID) { instance().rotate(fileName, streamID); }

void w3cLog::log(int streamID, const utf8& address, const utf8& host, const utf8& title, const utf8& userAgent,
                 uint64_t bytes, long seconds, int rate, int status) {
    if (isUncountedAgent(toLower(userAgent))) return;
    // Percent-encoding keeps blanks out of the title and agent fields, so a line
    // always splits into the same ten fields.
    utf8 head = address + " " + host + " ";
    utf8 tail = " /stream?title=" + (title.empty() ? std::string("Unknown") : urlEncode(title)) + " " + tos(status) +
                " " + urlEncode(userAgent) + " " + tos(static_cast<unsigned long long>(bytes)) + " " + tos(seconds) +
                " " + tos(rate) + "\n";
    instance().log(streamID, head, tail);
}

utf8 w3cLog::backupFileName(const utf8& fileName, int n) { return numberedFileName(fileName, n); }
