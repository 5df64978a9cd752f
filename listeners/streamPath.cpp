#include "listeners/streamPath.h"

#include "config/config.h"

#include <climits>
#include <cstdint>

namespace {

const char streamPathMarker[] = "/stream/";

// The number at the start of the text as atoi reads it (blanks, a sign, digits), but
// false instead of a wrapped value when it does not fit an int. No digits read as 0.
bool leadingNumber(const utf8& text, int& value) {
    size_t i = 0;
    while (i < text.size() && isWhitespace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > static_cast<int64_t>(INT_MAX) + 1) return false;
    }
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    value = static_cast<int>(v);
    return true;
}

bool pathMatches(const utf8& configured, const utf8& url) {
    if (configured.empty()) return false;
    utf8 path = configured[0] == '/' ? configured : utf8("/") + configured;
    if (url == path) return true;
    if (url.size() <= path.size() || url.compare(0, path.size(), path) != 0) return false;
    const unsigned char next = url[path.size()];
    return next == ';' || next == '/';
}

} // namespace

requestedStream streamFromRequest(const httpRequestInfo& request, const streamConfigMap& configs) {
    requestedStream chosen;
    bool named = false;

    const size_t marker = request.m_url.find(utf8(streamPathMarker));
    if (marker != utf8::npos) {
        int n = 0;
        bool fits = leadingNumber(request.m_url.substr(marker + sizeof(streamPathMarker) - 1), n);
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
    if (!leadingNumber(sid->second, n) || n < 0) {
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
