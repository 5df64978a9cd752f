// Helpers for the stream store tests: settings that go back to their defaults at the
// end of a test, a stream-creating shorthand, and access to the stream's private
// recording members for the cases that need a title at a ring position.
#pragma once

#include "config/config.h"
#include "streams/streamData.h"
#include "tests/support/tempdir.h"

#include <string>

namespace streamtest {

// Sets options for the life of the object; every option is back to its default after.
class settings {
public:
    settings() {}
    explicit settings(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& v : values) gOptions.setOption(v.first, v.second);
    }
    ~settings() { gOptions.reset(); }
    // Reads option lines as a configuration file does, for the per-stream values
    // that setOption keeps global ("streamintrofile_2=...").
    void load(const std::string& lines) {
        testsupport::tempDir dir;
        gOptions.load(utf8(dir.write("options.conf", lines)));
    }
    settings(const settings&) = delete;
    settings& operator=(const settings&) = delete;
};

inline utf8Map icyHeaders(const std::string& contentType = "audio/mpeg", const std::string& bitrate = "128") {
    utf8Map h;
    if (!contentType.empty()) h["content-type"] = contentType;
    if (!bitrate.empty()) h["icy-br"] = bitrate;
    return h;
}

inline streamData* createIcy(int id, const utf8Map& headers = icyHeaders()) {
    return streamData::createIcyStream(id, "", headers, "127.0.0.1", 5000, uri("", "8000", "/"), "", 0, true);
}

} // namespace streamtest

class streamDataTestPeer {
public:
    enum list { list3901 = streamData::list3901, list3902 = streamData::list3902,
                listStationArt = streamData::listStationArt, listPlayingArt = streamData::listPlayingArt };

    // Every ring of a stream that has not been written yet goes on from position.
    static void startAt(streamData& s, uint64_t position) {
        s.m_icyRing->startAt(position);
        s.m_ring3901->startAt(position);
        s.m_ring3902->startAt(position);
    }
    static void recordTitle(streamData& s, const std::string& title) {
        s._recordIcyMetadataAt(icyMetadata{utf8("StreamTitle='" + title + "';"), utf8()});
    }
    static void recordPackets(streamData& s, list l, const byteVector& frames) {
        s._recordPacketsAt(streamData::packetList(l), makeSharedBytes(frames));
    }
    static void setPending(streamData& s, list l, const byteVector& frames) {
        s._setPendingPackets(streamData::packetList(l), makeSharedBytes(frames));
    }
    // What a directory's answer would have set.
    static void setBackupServer(streamData& s, const std::string& url) {
        scopedLock lock(s.m_lock);
        s.m_info.backupServer = url;
    }
    static size_t icyWaiters(streamData& s) { return s.m_icyRing->waiterCount(); }
    static size_t waiters3902(streamData& s) { return s.m_ring3902->waiterCount(); }
};
