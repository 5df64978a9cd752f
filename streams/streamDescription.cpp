/*
 * Bounds the rates and payload size that peers announce, and decides whether two descriptions
 * share a format.
 */
#include "streams/streamDescription.h"

#include <algorithm>

namespace {

// Bit rates from peers are clamped before any arithmetic.
const int maxKbps = 100000;

int clampKbps(int kbps) { return std::min(std::max(kbps, 0), maxKbps); }
int clampBitsPerSecond(int bps) { return std::min(std::max(bps, 0), maxKbps * 1000); }

} // namespace

void streamDescription::setKbps(int kbps) {
    bitrate = clampKbps(kbps);
    // Multiplies the clamped value, so the product stays within 100,000,000 and fits an int.
    avgBitrate = maxBitrate = bitrate * 1000;
}

void streamDescription::setBitsPerSecond(int average, int maximum) {
    avgBitrate = clampBitsPerSecond(average);
    maxBitrate = clampBitsPerSecond(maximum);
    // Whole kbps, rounded down: 128500 gives 128.
    bitrate = avgBitrate / 1000;
}

streamDescription streamDescription::normalised() const {
    streamDescription d = *this;
    // Each number is clamped on its own; disagreeing rates stay so.
    d.bitrate = clampKbps(bitrate);
    d.avgBitrate = clampBitsPerSecond(avgBitrate);
    d.maxBitrate = clampBitsPerSecond(maxBitrate);
    d.maxPayloadSize = std::max(maxPayloadSize, 0);
    return d;
}

bool streamDescription::sameFormat(const streamDescription& other) const {
    // Exact comparison, so normalise both sides first: -1 and 0 differ until clamped.
    return peltType == other.peltType && contentType == other.contentType &&
           maxPayloadSize == other.maxPayloadSize && avgBitrate == other.avgBitrate &&
           maxBitrate == other.maxBitrate;
}
