/*
 * Resolves a request to a stream number by letting each later rule overwrite the result of the one
 * before, starting from the default stream 1. The number in the path is stored first, a matching
 * configured path then replaces it, and the query is read only while neither has set named.
 */
#include "listeners/streamPath.h"

#include "base/numberText.h"
#include "config/config.h"

#include <climits>
#include <cstdint>

namespace {

const char streamPathMarker[] = "/stream/";

bool pathMatches(const utf8& configured, const utf8& url) {
    // Without this test an empty path would become "/" and claim requests for the root.
    if (configured.empty()) return false;
    utf8 path = configured[0] == '/' ? configured : utf8("/") + configured;
    if (url == path) return true;
    // The size test also guarantees that the character read next exists: "live" matches "/live"
    // and "/live/a" but not "/lives".
    if (url.size() <= path.size() || url.compare(0, path.size(), path) != 0) return false;
    const unsigned char next = url[path.size()];
    return next == ';' || next == '/';
}

} // namespace

bool readStreamNumber(const utf8& text, int& n) {
    long long v = 0;
    if (!numberText::readLeadingDecimal(text, INT_MIN, INT_MAX, v)) return false;
    n = static_cast<int>(v);
    return true;
}

requestedStream streamFromRequest(const httpRequestInfo& request, const streamConfigMap& configs) {
    requestedStream chosen;
    bool named = false;

    const size_t marker = request.m_url.find(utf8(streamPathMarker));
    if (marker != utf8::npos) {
        int n = 0;
        // sizeof counts the closing NUL, hence the minus 1: in "/stream/12" the number is read
        // from offset 8.
        bool fits = readStreamNumber(request.m_url.substr(marker + sizeof(streamPathMarker) - 1), n);
        chosen.streamID = fits && n > 0 ? n : 0;
        chosen.byNumber = true;
        named = true;
    }

    for (const auto& entry : configs) {
        if (!pathMatches(entry.second.urlPath, request.m_url)) continue;
        chosen.streamID = static_cast<int>(entry.first);
        named = true;
        break;
    }
    if (named) return chosen;

    auto sid = request.m_queryParameters.find(utf8("sid"));
    if (sid == request.m_queryParameters.end()) return chosen;
    int n = 0;
    // A value of 0 takes neither branch, so "sid=0" keeps stream 1, whereas "/stream/0" gives 0.
    if (!readStreamNumber(sid->second, n) || n < 0) {
        chosen.streamID = 0;
        chosen.byNumber = true;
    } else if (n > 0) {
        chosen.streamID = n;
        chosen.byNumber = true;
    }
    return chosen;
}

requestedStream streamFromRequest(const httpRequestInfo& request) {
    return streamFromRequest(request, gOptions.getStreamConfigs());
}
