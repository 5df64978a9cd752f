// One of a stream's two short audio files (intro or backup): the raw bytes for ICY
// listeners and the same bytes cut into Peltonic frames for Peltonic listeners. The
// stream owns it; the stream's creator loads it, a Peltonic source replaces it, and
// listeners on any thread take the shared buffers. Every call takes the holder's lock.
#pragma once

#include "base/sync.h"
#include "base/utf8.h"
#include "streams/sharedBytes.h"

class specialFile {
public:
    explicit specialFile(const utf8& name);
    specialFile(const specialFile&) = delete;
    specialFile& operator=(const specialFile&) = delete;

    // "intro" or "backup": used in the log texts and to pick the holder of an upload.
    const utf8& name() const { return m_name; }

    // Loads the configured file; its first "%d" is replaced by the bitrate (kbps).
    // Every failure is logged and leaves the holder empty; nothing is raised.
    void loadFromFile(const utf8& fileName, int bitrate, int maxPayloadSize, int dataType);
    // An upload: replaces both forms whole; empty bytes empty the holder.
    void replaceData(const byteVector& bytes, int maxPayloadSize, int dataType);
    // The framed form cut again from the raw bytes, for a stream whose frame class
    // changed after the file was loaded.
    void reframe(int maxPayloadSize, int dataType);

    bool isLoaded() const;
    // Never null; empty when there is no file.
    sharedBytes rawData() const;
    sharedBytes framedData() const;

private:
    void setData(byteVector bytes, int maxPayloadSize, int dataType); // lock held
    static byteVector frame(const byteVector& bytes, int maxPayloadSize, int dataType);
    void clear();                                                     // lock held
    void logError(const utf8& what, const utf8& path) const;

    const utf8 m_name;
    mutable QEV_namespace::mutex m_lock;
    sharedBytes m_raw;
    sharedBytes m_framed;
};
