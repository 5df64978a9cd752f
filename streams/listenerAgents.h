// The user agents of the tools that poll streams rather than play them: the two
// metadata pullers and the directory tester. The statistics admit them without
// counting them (so their listeners never leave the statistics), the W3C log skips
// them, and the web front end gives the pullers the stream where a browser would be
// redirected. Pure functions; any thread may call them.
#pragma once

#include "base/utf8.h"

// Exactly one of the three agents; an agent that differs in case is an ordinary one.
bool isUncountedAgent(const utf8& userAgent);
// Exactly one of the two metadata pullers.
bool isMetadataPuller(const utf8& userAgent);
