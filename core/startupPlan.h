// The decisions the main body takes from the configuration at start-up, as pure
// functions: the number of network threads, the configuration checks, and which
// listening sockets to open with which protocol masks. The checks raise runtime
// errors whose texts are the complete "[CONFIG] ..." messages. Any thread may call.
#pragma once

#include "base/utf8.h"
#include "config/streamConfig.h"

#include <vector>

// cpucount when it is 1 or more, else the processor count, else 1.
int networkThreadCount(int cpucountOption, int processors);

// With yp2 off: no stream may have its own URL path or relay from a URL with a
// path of its own, and a public server may carry only one stream of its own.
void checkDirectoryRequirements(const streamConfigMap& configs, bool yp2, const utf8& publicServer);

// The two passwords must differ, and at least one must be set. An empty admin
// password falls back to the source password; that is no match.
void checkPasswords(const utf8& adminPassword, const utf8& password);

struct listeningSocketSpec {
    utf8 address; // empty: every local address
    int port;
    int mask;     // protocolMask bits
};

struct listeningPlan {
    std::vector<listeningSocketSpec> sockets; // in the order they are opened
    // Exactly one of srcip and dstip was given: the two sides share one socket on
    // that address, since a second socket on every address would collide with it.
    bool sharedForOneAddress = false;
};

// Lower-cased and stripped; "any" means every local address (empty).
utf8 normaliseListenAddress(const utf8& text);
// Different addresses: sources (and pages) on srcip, listeners, pages and RTMP on
// dstip; otherwise everything on one socket. Legacy sources always also on
// portbase + 1 of srcip. Takes the texts as configured.
listeningPlan planListeningSockets(const utf8& srcip, const utf8& dstip, int portbase);
