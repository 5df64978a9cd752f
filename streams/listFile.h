// The file and logging plumbing that the ban and reserved-IP lists share: reading a
// list file line by line, replacing it whole through a temporary file, telling when
// two names mean one file, and the sink their log records go to.
// The lists call these while holding their own mutex; the sink may be swapped only
// while no list operation runs (tests do it to read the lists' log lines).
#pragma once

#include "base/logger.h"
#include "base/utf8.h"

#include <cstdio>
#include <sys/types.h>
#include <vector>

namespace listFile {

typedef void (*logSink)(const QEV_logger::message&);
// nullptr restores the default, QEV_logger::log.
void setLogSink(logSink sink);
void log(const QEV_logger::message& m);

// A rewritten list file keeps its mode; a new one gets this one.
constexpr mode_t newFileMode = 0644;

// One text for every name of a file: the resolved path when the file or its folder
// exists, else the name itself.
utf8 identity(const utf8& name);

class reader {
public:
    enum status { opened, missing, failed };

    explicit reader(const utf8& name);
    ~reader();
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    status state() const { return m_state; }
    // The next whole line without its line feed and without a leading UTF-8
    // byte-order mark; false at the end of the file or on a read error.
    bool next(utf8& line);
    bool readError() const;

private:
    FILE* m_file = nullptr;
    status m_state = failed;
    char* m_buffer = nullptr;
    size_t m_capacity = 0;
};

enum writeResult { written, openFailed, writeFailed };

// Writes the contents to a temporary file beside the target, flushes it to disk and
// renames it over the target (a symbolic link is written through). Empty contents
// remove the file instead. On failure the old file is left as it was.
writeResult replace(const utf8& name, const utf8& contents);

// One line bound for a list file: the list id it belongs to, what makes it the same
// line as another list id's (address and mask, or the kept text), and its text.
struct line {
    int streamID;
    utf8 key;
    utf8 text;
};

// The file contents for list ids that share one file, each line ended by a line
// feed, in the given order. A line that another id already wrote is written only
// once, so ids loaded from the same file do not double it, while repeats within one
// id (two blank lines) stay.
utf8 merge(const std::vector<line>& lines);

} // namespace listFile
