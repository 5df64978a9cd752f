// The rules that every source protocol applies alike: whose password a source of a
// stream must give, the title and URL formats of the configuration, and what the
// configuration says of the stream a source feeds. They read the configuration
// (its lock, briefly); any thread may call them.
#pragma once

#include "base/utf8.h"
#include "streams/streamDescription.h"

// True when password is the one a source of the stream must give: the stream's own
// streampassword when set, else the global password. An empty expected password
// never matches: with no source password set, no source logs in.
bool sourcePasswordMatches(int streamID, const utf8& password);

// The format with its first "%s" replaced by value; a format without one stands
// for itself.
utf8 applyFormat(const utf8& format, const utf8& value);

// The configuration's side of a source's stream: the configured stream's hash,
// path, listener limit and relay permission, the source's address. A stream that
// is not configured gets the defaults and the path "/" (stream 1) or
// "/stream/<id>/"; false, and nothing set, when requirestreamconfigs is on.
bool configuredStreamSource(int streamID, const utf8& host, int port, streamSource& out);
