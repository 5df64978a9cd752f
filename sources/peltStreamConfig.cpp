#include "sources/peltStreamConfig.h"

utf8 peltStreamConfig::toLogString() const {
    return utf8("type=") + (type == 1 ? "Peltonic" : "Marlowind 2") + "\nmimeType=" + mimeType +
           "\nmaxPayloadSize=" + tos(maxPayloadSize) + "\navgBitrate=" + tos(avgBitrate) +
           "\nmaxBitrate=" + tos(maxBitrate) + "\ndesiredBufferSize=" + tos(desiredBufferSize) +
           "\nminimumBufferSize=" + tos(minimumBufferSize) + "\nicyName=" + icyName + "\nicyGenre=" + icyGenre +
           "\nicyURL=" + icyURL + "\nicyPub=" + tos(icyPub);
}
