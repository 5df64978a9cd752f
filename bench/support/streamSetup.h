// Stream set-up shared by the benchmarks and the tests: descriptions as sources give
// them, a stream created by a local source, and access to a stream's private
// recording members for the cases that need a title or frames at a ring position,
// or a stream that starts at a chosen position. Header only; the caller's thread.
#pragma once

#include "streams/streamData.h"

#include <string>

namespace streamtest {

// What an ICY source of that content type and bit rate describes.
inline streamDescription icyLike(const std::string& contentType = "audio/mpeg", int kbps = 128) {
    streamDescription d;
    d.contentType = contentType;
    d.setKbps(kbps);
    d.maxPayloadSize = 16377;
    return d;
}

// What a Peltonic 2.1 source of that largest payload and bit rate describes.
inline streamDescription peltLike(int maxPayload = 16377, int bitsPerSecond = 128000) {
    streamDescription d;
    d.peltType = 2;
    d.contentType = "audio/mpeg";
    d.maxPayloadSize = maxPayload;
    d.setBitsPerSecond(bitsPerSecond, bitsPerSecond);
    return d;
}

inline streamSource localSource() {
    streamSource s;
    s.host = "127.0.0.1";
    s.port = 5000;
    s.streamUrl = uri("", "8000", "/");
    return s;
}

// A stream created by a source on 127.0.0.1 that describes it so.
inline streamData* createFed(int id, const streamDescription& description = icyLike()) {
    return streamData::createStream(id, description, localSource());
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
