/*
 * Renders a Peltonic stream configuration as log text and maps an audio frame class to a content
 * type, which the relay uses to fill the configuration's mimeType.
 */
#include "sources/peltStreamConfig.h"

#include "core/peltConstants.h"

utf8 peltStreamConfig::toLogString() const {
    return utf8("type=") + (type == 1 ? "Peltonic" : "Marlowind 2") + "\nmimeType=" + mimeType +
           "\nmaxPayloadSize=" + tos(maxPayloadSize) + "\navgBitrate=" + tos(avgBitrate) +
           "\nmaxBitrate=" + tos(maxBitrate) + "\ndesiredBufferSize=" + tos(desiredBufferSize) +
           "\nminimumBufferSize=" + tos(minimumBufferSize) + "\nicyName=" + icyName + "\nicyGenre=" + icyGenre +
           "\nicyURL=" + icyURL + "\nicyPub=" + tos(icyPub);
}

// peltRelayConfig takes the empty result as its cue to try the content-type header instead.
utf8 contentTypeOfClass(uint64_t type) {
    switch (type) {
    case peltClass::mpegAudio:
        return "audio/mpeg";
    case peltClass::aacAudio:
    case peltClass::otherAudio:
        return "audio/aacp";
    case peltClass::oggAudio:
        return "audio/ogg";
    default:
        return utf8();
    }
}
