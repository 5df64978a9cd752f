/*
 * Resolves paths, reads list files line by line and writes them back whole. Symbolic links are
 * resolved both when names are compared and when a file is replaced, so both work on the real
 * file. The shared state is the log sink, an atomic pointer; a reader owns its file handle and
 * line buffer.
 */
#include "streams/listFile.h"

#include "base/atomicFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace listFile {

namespace {
std::atomic<logSink> gSink{nullptr};

bool resolvedPath(const std::string& name, std::string& out) {
    char buf[PATH_MAX];
    if (!realpath(name.c_str(), buf)) return false;
    out = buf;
    return true;
}

} // namespace

void setLogSink(logSink sink) { gSink.store(sink); }

void log(const QEV_logger::message& m) {
    // Loaded once, so the test and the call below use the same pointer even if it is swapped in
    // between.
    logSink sink = gSink.load();
    if (sink)
        sink(m);
    else
        QEV_logger::log(m);
}

utf8 identity(const utf8& name) {
    std::string n = name.toStdString();
    std::string resolved;
    if (resolvedPath(n, resolved)) return utf8(resolved);
    // A file that does not exist yet is named by its folder's resolved path.
    size_t slash = n.rfind('/');
    // "new.txt" is looked up in "." and "/new.txt" in "/", where cutting at the slash would leave
    // an empty folder.
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : n.substr(0, slash));
    std::string base = slash == std::string::npos ? n : n.substr(slash + 1);
    if (!resolvedPath(folder, resolved)) return name;
    if (resolved.empty() || resolved.back() != '/') resolved += "/";
    return utf8(resolved + base);
}

reader::reader(const utf8& name) {
    m_file = fopen(name.hideAsString(), "rb");
    if (m_file)
        m_state = opened;
    else
        m_state = errno == ENOENT ? missing : failed;
}

reader::~reader() {
    if (m_file) fclose(m_file);
    free(m_buffer);
}

bool reader::next(utf8& line) {
    if (!m_file) return false;
    ssize_t n = getline(&m_buffer, &m_capacity, m_file);
    if (n < 0) return false;
    size_t length = static_cast<size_t>(n);
    if (length > 0 && m_buffer[length - 1] == '\n') --length;
    size_t start = 0;
    if (length >= 3 && static_cast<unsigned char>(m_buffer[0]) == 0xEF &&
        static_cast<unsigned char>(m_buffer[1]) == 0xBB && static_cast<unsigned char>(m_buffer[2]) == 0xBF)
        start = 3;
    line = utf8(m_buffer + start, length - start);
    return true;
}

// next returns false both at the end and on an error; ask here afterwards to tell them apart. A
// file that never opened gives false here too, so check state() first.
bool reader::readError() const { return m_file && ferror(m_file); }

writeResult replace(const utf8& name, const utf8& contents) {
    std::string target = name.toStdString();
    std::string resolved;
    // Without this the rename or unlink would act on a symbolic link instead of the file it points
    // to.
    if (resolvedPath(target, resolved)) target = resolved;

    if (contents.empty()) {
        if (unlink(target.c_str()) != 0 && errno != ENOENT) return writeFailed;
        return written;
    }

    switch (replaceFileAtomically(utf8(target), contents.toStdString(), newFileMode)) {
    case atomicWriteResult::written:
        return written;
    case atomicWriteResult::openFailed:
        return openFailed;
    case atomicWriteResult::writeFailed:
        break;
    }
    return writeFailed;
}

utf8 merge(const std::vector<line>& lines) {
    std::map<utf8, size_t> writtenCount;
    std::map<std::pair<int, utf8>, size_t> seen;
    utf8 out;
    for (const line& l : lines) {
        // If id 1 has two blank lines and id 2 has one, id 1's occurrences 1 and 2 exceed counts 0
        // and 1 and are written; id 2's occurrence 1 does not exceed count 2 and is skipped.
        size_t occurrence = ++seen[{l.streamID, l.key}];
        size_t& count = writtenCount[l.key];
        if (occurrence <= count) continue;
        ++count;
        out += l.text;
        out += "\n";
    }
    return out;
}

} // namespace listFile
