// A stream's public description (streamInfo), one entry of its song history and one
// ICY title entry. Plain values: the stream keeps them under its object lock and
// hands out copies, so a copy belongs to whoever took it.
#pragma once

#include "base/url.h"
#include "base/utf8.h"

#include <cstdint>
#include <ctime>
#include <deque>
#include <vector>

struct songHistoryEntry {
    utf8 title;
    time_t timePlayed = 0;
};

// The title in force at a point of the ICY ring.
struct icyMetadata {
    utf8 streamTitle; // the whole "StreamTitle='<title>';" text
    utf8 extension;   // a tab and the stripped <extension> XML of a 0x3902 document, or empty

    bool operator==(const icyMetadata& o) const { return streamTitle == o.streamTitle && extension == o.extension; }
    bool operator!=(const icyMetadata& o) const { return !(*this == o); }
};

// One reader's copy of the title in force at its position, kept by the reader and
// filled by streamData::icyMetadataAt: valid from `from` up to `until` for as long
// as the stream's count of title changes stays at `changes`.
struct icyMetadataCursor {
    icyMetadata metadata;
    uint64_t changes = 0;
    uint64_t from = 0;
    uint64_t until = 0; // nothing is valid before the first look-up
};

struct streamInfo {
    utf8 name;
    utf8 genre;
    utf8 url;
    utf8 zeb;
    utf8 qor;
    utf8 irc;
    utf8 contentType;
    int bitrate = 0; // kbps
    bool isPublic = false;
    bool allowPublicRelay = true;
    bool icyReset = false;
    int prebuffer = 0;
    int peltType = 0; // type of the Peltonic stream configuration; 0 for ICY sources
    int maxPayloadSize = 0;
    int avgBitrate = 0; // bits per second
    int maxBitrate = 0;
    int dataType = 0; // class of the audio frames: 0x7000, 0x8003 or 0x8004
    int maxUsers = 0;  // 0: no limit of its own
    utf8 relayUrl;
    utf8 sourceHost;
    int sourcePort = 0;
    std::deque<songHistoryEntry> songHistory; // newest first
    utf8 backupServer;
    utf8 authHash;
    uri streamUrl{"", "", ""};
    utf8 soon;
    utf8 encoder;
    std::vector<utf8> nextTitles;
};
