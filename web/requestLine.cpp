/*
 * Splits an HTTP request line into the request record, then derives from that record and the
 * running stream configuration the values one dispatch uses. The query map and the headers must be
 * filled before makeDispatchContext runs, since it reads "sid", "host" and "user-agent" from them.
 */
#include "web/requestLine.h"

#include "base/url.h"
#include "config/config.h"
#include "listeners/streamPath.h"

#include <vector>

bool parseRequestLine(const std::string& line, httpRequestInfo& request) {
    // Only the blank separates: a tab belongs to its token, so a line with tabs for
    // blanks has too few tokens.
    const std::vector<std::string> tokens = tokenize(line, ' ');
    if (tokens.size() != 3) return false;
    const std::string& protocolAndVersion = tokens[2];
    const size_t slash = protocolAndVersion.find('/');
    if (slash == std::string::npos) return false;

    // Both rejections come before this first write, so a refused line leaves the record unchanged.
    request.m_method = tokens[0];
    request.m_protocolAndVersion = protocolAndVersion;
    request.m_protocol = protocolAndVersion.substr(0, slash);
    request.m_version = protocolAndVersion.substr(slash + 1);

    const std::string& target = tokens[1];
    const size_t question = target.find('?');
    // The cut is made at the raw "?" before decoding, so "/a%3Fb?x=1" gives the path "/a?b".
    // Without a "?", substr up to npos takes the whole target.
    request.m_url = urlDecode(target.substr(0, question));
    request.m_queryParameters.clear();
    if (question == std::string::npos) return true;
    // Split first, decode after: an encoded "&" or "=" stays inside its value.
    for (const std::string& piece : tokenize(target.substr(question + 1), '&')) {
        // The first "=" divides: "a=b=c" stores "b=c" under "a". A repeated name keeps its last
        // value.
        const size_t equals = piece.find('=');
        if (equals == std::string::npos)
            request.m_queryParameters[urlDecode(piece)] = utf8();
        else
            request.m_queryParameters[urlDecode(piece.substr(0, equals))] = urlDecode(piece.substr(equals + 1));
    }
    return true;
}

dispatchContext makeDispatchContext(const httpRequestInfo& request) {
    dispatchContext c;
    const utf8 host = mapGet(request.m_httpHeaders, "host", utf8());
    c.hostName = host.substr(0, host.find(':'));
    // A number too large for the field is no number.
    if (!readStreamNumber(mapGet(request.m_queryParameters, "sid", utf8()), c.rawStreamId)) c.rawStreamId = 0;
    // A missing "sid" and "sid=1" both give stream 1; only noStream, taken from the raw number,
    // tells them apart.
    c.streamId = c.rawStreamId == 0 ? 1 : c.rawStreamId;
    c.noStream = c.rawStreamId < 1;
    c.streamPath = streamPathFor(c.streamId);
    c.userAgent = toLower(mapGet(request.m_httpHeaders, "user-agent", utf8()));
    c.accessStreamId = streamFromRequest(request).streamID;
    return c;
}

utf8 streamPathFor(int streamId) {
    // Keeps a negative id from wrapping to a large unsigned key in the cast below.
    if (streamId >= 1) {
        const streamConfigMap configs = gOptions.getStreamConfigs();
        const auto it = configs.find(static_cast<unsigned>(streamId));
        if (it != configs.end() && !it->second.urlPath.empty()) {
            const utf8& path = it->second.urlPath;
            return path[0] == '/' ? path : "/" + path;
        }
    }
    return "/stream/" + tos(streamId) + "/";
}
