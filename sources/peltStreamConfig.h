// The configuration of a Peltonic stream as a source or a relayed server announces
// it: filled by the Peltonic source and relay, logged, and turned into the stream's
// description (describePeltStream) when the stream is created. A plain record,
// copied by value; its owner's thread alone touches it.
#pragma once

#include "base/utf8.h"

#include <cstdint>

struct peltStreamConfig {
    int type = 0; // 1 Peltonic 2.0, 2 Peltonic 2.1
    utf8 mimeType;
    unsigned int maxPayloadSize = 0;
    int avgBitrate = 0; // bits per second, as the peer announced it
    int maxBitrate = 0;
    int desiredBufferSize = 0;
    int minimumBufferSize = 0;
    utf8 icyName;
    utf8 icyGenre;
    utf8 icyURL;
    int icyPub = 0; // non-zero: list the stream in directories

    // The eleven fields as "label=value" lines joined by "\n", no line end after the
    // last, for the log line that follows a stream configuration.
    utf8 toLogString() const;
};

// The content type an audio frame class stands for: "audio/mpeg" (0x7000),
// "audio/aacp" (0x8001, 0x8003), "audio/ogg" (0x8004); empty for any other class.
utf8 contentTypeOfClass(uint64_t type);
