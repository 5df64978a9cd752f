/*
 * Turns the configuration into answers for a source that wants to feed a stream. Both stream
 * lookups copy the configuration map first and search that copy, so an entry they have found stays
 * valid while they read it, even if the live options change meanwhile.
 */
#include "sources/sourceRules.h"

#include "config/config.h"

#include <algorithm>
#include <climits>

bool sourcePasswordMatches(int streamID, const utf8& password) {
    const streamConfigMap configs = gOptions.getStreamConfigs();
    const auto configured = configs.find(static_cast<unsigned>(streamID));
    utf8 expected;
    if (configured != configs.end()) {
        expected = configured->second.password; // already falls back to the global one
    } else {
        expected = gOptions.streampassword(streamID);
        if (expected.empty()) expected = gOptions.password();
    }
    return !expected.empty() && password == expected;
}

// The value goes in verbatim and is not searched again: "Now: %s" with the value "A%s" gives "Now:
// A%s".
utf8 applyFormat(const utf8& format, const utf8& value) {
    const size_t at = format.find(utf8("%s"));
    if (at == utf8::npos) return format;
    return format.substr(0, at) + value + format.substr(at + 2);
}

bool configuredStreamSource(int streamID, const utf8& host, int port, streamSource& out) {
    const streamConfigMap configs = gOptions.getStreamConfigs();
    const auto configured = configs.find(static_cast<unsigned>(streamID));
    const bool isConfigured = configured != configs.end();
    // Tested before out is touched, so a refused caller keeps what it had there.
    if (!isConfigured && gOptions.requirestreamconfigs()) return false;
    const streamConfig stream = isConfigured ? configured->second : streamConfig();
    const utf8 path = isConfigured ? stream.urlPath
                      : streamID == 1 ? utf8("/")
                                      : utf8("/stream/" + tos(streamID) + "/");
    out = streamSource();
    out.authHash = stream.authHash;
    out.host = host;
    out.port = port;
    out.streamUrl = uri("", tos(gOptions.portbase()), path);
    // The configured limit is unsigned; clamping it first keeps a value above INT_MAX from turning
    // negative in the int field.
    out.maxUser = static_cast<int>(std::min<unsigned>(stream.maxUser, INT_MAX));
    out.allowPublicRelay = stream.allowPublicRelay;
    return true;
}
