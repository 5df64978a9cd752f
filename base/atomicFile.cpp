#include "base/atomicFile.h"

#include "base/sync.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char temporarySuffix[] = ".new";

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string resolvedTarget(const utf8& path) {
    char resolved[PATH_MAX];
    if (realpath(path.hideAsString(), resolved)) return resolved;
    return path.toStdString();
}

} // namespace

mode_t fileModeOr(const utf8& path, mode_t fallback) {
    struct stat st;
    if (stat(path.hideAsString(), &st) != 0) return fallback;
    return st.st_mode & 07777;
}

atomicWriteResult replaceFileAtomically(const utf8& path, const std::string& bytes, mode_t modeWhenNew) {
    if (path.empty()) return atomicWriteResult::openFailed;
    // One temporary name per file, so that the next write replaces what a process
    // killed half-way left behind; writes are serialised, so two of them never share it.
    static QEV_namespace::mutex writing;
    scopedLock guard(writing);
    const std::string target = resolvedTarget(path);
    const mode_t mode = fileModeOr(utf8(target), modeWhenNew);
    const std::string temp = target + temporarySuffix;
    // Whatever is there goes first: a leftover, or a link planted to redirect the write.
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) return atomicWriteResult::openFailed;
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return atomicWriteResult::openFailed;
    bool ok = fchmod(fd, mode) == 0 && writeAll(fd, bytes) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok && rename(temp.c_str(), target.c_str()) == 0) return atomicWriteResult::written;
    unlink(temp.c_str());
    return atomicWriteResult::writeFailed;
}

bool writeFileAtomically(const utf8& path, const std::string& bytes, mode_t modeWhenNew) {
    return replaceFileAtomically(path, bytes, modeWhenNew) == atomicWriteResult::written;
}
