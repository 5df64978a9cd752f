// How each source protocol describes its stream to the stream store: the legacy ICY
// source (and the ICY relay) by its header lines, the Peltonic source and relay by
// their stream configuration. Pure functions; any thread may call them.
#pragma once

#include "base/utf8.h"
#include "sources/peltStreamConfig.h"
#include "streams/streamDescription.h"

// icyHeaders: the source's header lines, lower-case keys. A missing content type,
// "mp3" and "audio/mp3" all mean "audio/mpeg"; "icy-br" is kbps; the stream's
// Peltonic frames carry the largest payload there is.
streamDescription describeIcyStream(const utf8Map& icyHeaders);
streamDescription describePeltStream(const peltStreamConfig& config);
