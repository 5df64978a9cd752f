#include "core/startupPlan.h"

#include "config/config.h"
#include "core/handlerHooks.h"

#include <arpa/inet.h>

namespace {

// The sockets on portbase when sources and listeners listen apart. The source
// side keeps the pages: broadcast tools send their title updates to admin.cgi at
// the address they stream to.
const int sourceSideMask = protocolMask::webPages | protocolMask::icySources | protocolMask::peltSources;
const int listenerSideMask = protocolMask::httpAny | protocolMask::rtmpListeners;

[[noreturn]] void raiseConfigError(const utf8& text) { throwRuntimeError(config::logTag() + text); }

} // namespace

int networkThreadCount(int cpucountOption, int processors) {
    if (cpucountOption >= 1) return cpucountOption;
    return processors >= 1 ? processors : 1;
}

void checkDirectoryRequirements(const streamConfigMap& configs, bool yp2, const utf8& publicServer) {
    if (yp2) return;
    unsigned ownStreams = 0;
    for (const auto& entry : configs) {
        const streamConfig& c = entry.second;
        const std::string id = tos(entry.first);
        if (!c.urlPath.empty())
            raiseConfigError("You must use yp2=1 if you are providing a stream url path. stream id=" + id);
        // A relay URL without a path of its own is parsed with the path "/": that is
        // the plain host and port of a version 1 relay, which protocol 1 lists fine.
        if (c.relayUrl.isSet() && !c.relayUrl.path().empty() && c.relayUrl.path() != "/")
            raiseConfigError("You must use yp2=1 if you are relaying against a fully qualified url. stream id=" + id);
        if (!c.relayUrl.isSet()) ++ownStreams;
    }
    if (publicServer != "never" && ownStreams > 1)
        raiseConfigError("You must use yp2=1 to register a multi-stream public server. count=" + tos(ownStreams));
}

void checkPasswords(const utf8& adminPassword, const utf8& password) {
    if (!adminPassword.empty() && adminPassword == password)
        raiseConfigError("You need to specify different passwords for `adminpassword' and `password'.");
    if (adminPassword.empty() && password.empty())
        raiseConfigError("You must specify a password for `adminpassword' and `password'.");
}

utf8 normaliseListenAddress(const utf8& text) {
    const utf8 t = stripWhitespace(toLower(text));
    return t == "any" ? utf8() : t;
}

listeningPlan planListeningSockets(const utf8& srcip, const utf8& dstip, int portbase) {
    const utf8 src = normaliseListenAddress(srcip);
    const utf8 dst = normaliseListenAddress(dstip);
    listeningPlan plan;
    if (src != dst && inet_addr(src.hideAsString()) != inet_addr(dst.hideAsString())) {
        if (src.empty() || dst.empty()) {
            plan.sharedForOneAddress = true;
            plan.sockets.push_back({src.empty() ? dst : src, portbase, protocolMask::all});
        } else {
            plan.sockets.push_back({src, portbase, sourceSideMask});
            plan.sockets.push_back({dst, portbase, listenerSideMask});
        }
    } else {
        plan.sockets.push_back({src, portbase, protocolMask::all});
    }
    plan.sockets.push_back({src, portbase + 1, protocolMask::icySources});
    return plan;
}
