// Fuzz target: the Peltonic relay's reading of an upstream's answer headers. The
// first byte's bit 0 says protocol 2.0, bit 1 whether the stream may be listed; the
// rest is header lines "name:value" as the connector stores them (lower-case names,
// trimmed). A configuration that is accepted must describe a stream the store can
// take: a payload of 1 to 16377 bytes, both bit rates known or both unknown, a
// content type for protocol 2.1 and none for 2.0.
#include "sources/relayProtocol.h"

#include "core/peltConstants.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool pelt20 = data[0] & 1;
    const bool listed = data[0] & 2;
    utf8Map headers;
    for (size_t at = 1; at < size;) {
        size_t end = at;
        while (end < size && data[end] != '\n') ++end;
        const utf8 line(byteString(data + at, data + end));
        const size_t colon = line.find(':');
        if (colon != utf8::npos)
            headers[toLower(stripWhitespace(line.substr(0, colon)))] = stripWhitespace(line.substr(colon + 1));
        at = end + 1;
    }
    try {
        const peltStreamConfig c = peltRelayConfig(headers, pelt20, listed, "[RELAY fuzz]");
        if (c.maxPayloadSize < 1 || c.maxPayloadSize > peltMaxPayload) __builtin_trap();
        const bool unknown = c.avgBitrate == 0 && c.maxBitrate == 0;
        if (!unknown && (c.avgBitrate < 1 || c.maxBitrate < 1)) __builtin_trap();
        if (pelt20 != c.mimeType.empty()) __builtin_trap();
        if (c.type != (pelt20 ? 1 : 2) || c.icyPub != (listed ? 1 : 0)) __builtin_trap();
        (void)c.toLogString();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
