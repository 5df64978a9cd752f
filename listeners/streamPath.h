// Which stream a listener request asks for: a "/stream/<n>" path, a configured
// stream path, or else the "sid" query value. The ICY listener picks its stream with
// it and the web front end runs its access checks for the same stream. Pure
// functions over copies; any thread may call them.
#pragma once

#include "config/streamConfig.h"
#include "core/httpRequestInfo.h"

struct requestedStream {
    // 0 when the request names a stream that cannot exist (a path "/stream/x", a
    // number that does not fit, a negative one); such a listener is refused.
    int streamID = 1;
    // The stream was named by its number (path or query), not by a configured path
    // or the default: its own reserved-address list applies, else the server's.
    bool byNumber = false;
};

// A stream number in request text, read as atoi reads it ("2/" is 2, "x" is 0); false
// when the number does not fit an int, which names no stream.
bool readStreamNumber(const utf8& text, int& n);

// The rules, in order: "/stream/" anywhere in the path names the stream by the
// number after it; then the first configured stream (ascending id) whose path is
// the request path, or a prefix of it followed by ";" or "/", wins; only when
// neither named one does the "sid" query value count (0 or missing: stream 1). A
// configured path without a leading "/" is read with one.
requestedStream streamFromRequest(const httpRequestInfo& request, const streamConfigMap& configs);
// The same against the running configuration.
requestedStream streamFromRequest(const httpRequestInfo& request);
