/*
 * Holds one audio file in two forms, raw and framed, each behind a shared pointer that is swapped
 * under the lock. Loading a file and taking an upload both end in setData, which frames the bytes
 * and stores both forms; reframe repeats the framing alone from the raw bytes kept. Readers get a
 * copy of the pointer, so a buffer they are still sending outlives its replacement.
 */
#include "streams/specialFile.h"

#include "base/file.h"
#include "base/logger.h"
#include "config/config.h"
#include "streams/peltMessage.h"

#include <cstdio>

namespace {

// The configured name with its first "%d" replaced by the bitrate.
utf8 filePathFor(const utf8& fileName, int bitrate) {
    utf8 path = fileName;
    size_t at = path.find(utf8("%d"));
    // With "intro%d.mp3" and a bitrate of 128 the path becomes "intro128.mp3"; a name without the
    // mark is used as it stands.
    if (at != utf8::npos) path.replace(at, 2, utf8(tos(bitrate)));
    return path;
}

// Closes the file on every way out of loadFromFile, an exception from the buffer's allocation
// included. Copying is deleted because two owners would close the same FILE twice.
class fileCloser {
public:
    explicit fileCloser(FILE* f) : m_file(f) {}
    ~fileCloser() {
        if (m_file) fclose(m_file);
    }
    fileCloser(const fileCloser&) = delete;
    fileCloser& operator=(const fileCloser&) = delete;

private:
    FILE* m_file;
};

} // namespace

specialFile::specialFile(const utf8& name) : m_name(name), m_raw(emptyBytes()), m_framed(emptyBytes()) {}

void specialFile::logError(const utf8& what, const utf8& path) const {
    QEV_logger::log(QEV_logger::errorMessage(m_name + " loadFromFile " + what + " " + m_name + " file " + path));
}

void specialFile::loadFromFile(const utf8& fileName, int bitrate, int maxPayloadSize, int dataType) {
    scopedLock lock(m_lock);
    // Emptied before anything can fail, so the early returns below need no clean-up of their own.
    clear();
    utf8 path = filePathFor(fileName, bitrate);
    if (path.empty()) return;

    FILE* f = openFile(path, "rb");
    if (!f) {
        logError("Could not open", path);
        return;
    }
    fileCloser closer(f);
    if (fseeko(f, 0, SEEK_END) != 0) {
        logError("Could not seek to end of", path);
        return;
    }
    off_t length = ftello(f);
    // ftello gives -1 on failure, so the signed test must come before the cast, which would turn
    // -1 into a huge number. An empty file is refused here as well.
    if (length <= 0 || static_cast<unsigned long long>(length) > gOptions.maxspecialfilesize()) {
        QEV_logger::log(QEV_logger::errorMessage(m_name + " loadFromFile " + m_name + " " + path + " has bad size (" +
                                                 tos(static_cast<long long>(length)) + ")."));
        return;
    }
    byteVector bytes(static_cast<size_t>(length));
    // The measuring seek left the position at the end, so it has to go back first. A short read,
    // as when the file shrank after it was measured, counts as an error.
    if (fseeko(f, 0, SEEK_SET) != 0 || fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        logError("Error reading", path);
        return;
    }
    QEV_logger::log(QEV_logger::infoMessage(m_name + " loadFromFile" + m_name + " file " + path + " loaded. " +
                                            tos(static_cast<long long>(length)) + " bytes."));
    setData(std::move(bytes), maxPayloadSize, dataType);
}

void specialFile::replaceData(const byteVector& bytes, int maxPayloadSize, int dataType) {
    scopedLock lock(m_lock);
    setData(bytes, maxPayloadSize, dataType);
}

void specialFile::setData(byteVector bytes, int maxPayloadSize, int dataType) {
    // Must come before bytes is moved from on the next line.
    byteVector framed = frame(bytes, maxPayloadSize, dataType);
    m_raw = bytes.empty() ? emptyBytes() : makeSharedBytes(std::move(bytes));
    m_framed = framed.empty() ? emptyBytes() : makeSharedBytes(std::move(framed));
}

void specialFile::reframe(int maxPayloadSize, int dataType) {
    scopedLock lock(m_lock);
    byteVector framed = frame(*m_raw, maxPayloadSize, dataType);
    m_framed = framed.empty() ? emptyBytes() : makeSharedBytes(std::move(framed));
}

byteVector specialFile::frame(const byteVector& bytes, int maxPayloadSize, int dataType) {
    size_t maxPayload = maxPayloadSize > 0 ? static_cast<size_t>(maxPayloadSize) : 0;
    byteVector framed;
    // Reserves one overhead for each expected frame: 10000 bytes at a payload of 4000 make 3
    // frames, and 10000 / 4000 + 1 is 3. It is only an estimate; the vector grows if more is
    // needed.
    if (maxPayload) framed.reserve(bytes.size() + (bytes.size() / maxPayload + 1) * peltFrameOverhead);
    size_t remaining = bytes.size();
    while (remaining > 0) {
        // The offset is what has been framed so far: with 10000 bytes and 6000 remaining, the next
        // frame starts at byte 4000.
        size_t left = formMessageToVector(bytes.data() + (bytes.size() - remaining), remaining, maxPayload,
                                          static_cast<peltMessageType>(dataType), framed);
        if (left == remaining) break; // nothing can be formed with this payload size
        remaining = left;
    }
    return framed;
}

void specialFile::clear() {
    m_raw = emptyBytes();
    m_framed = emptyBytes();
}

bool specialFile::isLoaded() const {
    scopedLock lock(m_lock);
    // Both forms must hold bytes: a file whose payload size let no frame be formed has raw bytes
    // but counts as not loaded.
    return !m_raw->empty() && !m_framed->empty();
}

sharedBytes specialFile::rawData() const {
    scopedLock lock(m_lock);
    return m_raw;
}

sharedBytes specialFile::framedData() const {
    scopedLock lock(m_lock);
    return m_framed;
}
