// What a source tells about its stream, in no protocol's terms (streamDescription),
// and where the source comes from with the stream's configuration (streamSource).
// Each source builds the description from its own protocol (sources/) and hands
// both to the stream store, which creates the stream from them or reattaches the
// stream of that id when the description has the same format. Plain values, copied
// by whoever holds them.
#pragma once

#include "base/url.h"
#include "base/utf8.h"

struct streamDescription {
    utf8 name;
    utf8 genre;
    utf8 url;
    utf8 irc; // messenger contacts, as the source gave them
    utf8 zeb;
    utf8 qor;
    utf8 contentType;
    int bitrate = 0;    // kbps
    int avgBitrate = 0; // bits per second
    int maxBitrate = 0;
    int maxPayloadSize = 0; // of the stream's Peltonic frames
    int peltType = 0;       // 1 Peltonic 2.0, 2 Peltonic 2.1; 0 for a source that speaks no Peltonic
    bool isPublic = false;
    bool icyReset = false;
    int prebuffer = 0;

    // A bit rate in kbps, clamped to what a stream can be; the average and the
    // maximum in bits per second follow from it.
    void setKbps(int kbps);
    // The average and maximum bit rates in bits per second, clamped; the kbps
    // follows from the average.
    void setBitsPerSecond(int average, int maximum);
    // The numbers clamped as the setters clamp them: peers announce them.
    streamDescription normalised() const;
    // The format that listeners of a stream depend on: a source that returns with
    // the same one gets its stream back, its listeners reading on.
    bool sameFormat(const streamDescription& other) const;
};

struct streamSource {
    utf8 authHash;
    utf8 host; // the source's address (or the relayed server's)
    int port = 0;
    uri streamUrl{"", "", ""};
    utf8 relayUrl; // empty unless a relay feeds the stream
    int maxUser = 0; // the stream's own listener limit, 0 for none
    bool allowPublicRelay = true;
};
