// The HTTP request line parser and the per-dispatch stream values of the front end:
// pure functions over the request record, which the front end's dispatch state
// calls and tests call directly. Any thread may call them.
#pragma once

#include "base/utf8.h"
#include "core/httpRequestInfo.h"

#include <string>

// Fills the method, URL, protocol, version and query parameters of the record from a
// request line: exactly three tokens separated by runs of blanks (0x20 only), the
// third holding a "/". False, with the record partly filled, when the line is not
// well formed.
bool parseRequestLine(const std::string& line, httpRequestInfo& request);

// The values one dispatch works with. The page rows use the stream named by "sid";
// the access checks use the stream a listener of the request would serve.
struct dispatchContext {
    utf8 hostName;      // the "host" header up to its first ":"
    int rawStreamId = 0; // "sid" read as a decimal number, 0 when missing or no number
    int streamId = 1;    // rawStreamId, except that 0 becomes 1
    bool noStream = true; // rawStreamId below 1: the pages show the summary
    utf8 streamPath;     // "/stream/<streamId>/", or the stream's configured path
    utf8 userAgent;      // the "user-agent" header, lower-cased
    // The stream a listener of this request would serve (0 for one that cannot
    // exist): its ban and reserved-IP lists, beside the server-wide ones, and its
    // reserved-only and relay settings decide who passes.
    int accessStreamId = 1;
};

// The values of a parsed request, against the running configuration.
dispatchContext makeDispatchContext(const httpRequestInfo& request);
// "/stream/<id>/", or the stream's configured streampath with a "/" in front when it
// has none. Raises the configuration's parse error of a bad relay URL.
utf8 streamPathFor(int streamId);
