/*
 * Keeps the user agent, host and port in one structure behind one mutex, and copies a value out
 * while the lock is held. Each call locks for itself, so a host and a port read by two calls need
 * not belong to the same moment.
 */
#include "core/serverIdentity.h"

#include "base/sync.h"

const char* const userAgentPrefix = "tw_relx2 Peltonic/2.1 Marlowind ";

namespace {

struct identity {
    QEV_namespace::mutex lock;
    utf8 userAgent;
    utf8 host;
    int port = 0;
};

// Never destroyed: network threads may still read it during static destruction.
identity& values() {
    // The language runs this initialisation once, even when several threads make the first call
    // together.
    static identity* v = new identity;
    return *v;
}

} // namespace

utf8 userAgent() {
    scopedLock l(values().lock);
    return values().userAgent;
}

utf8 serverHost() {
    scopedLock l(values().lock);
    return values().host;
}

int serverPort() {
    scopedLock l(values().lock);
    return values().port;
}

void setUserAgent(const utf8& text) {
    scopedLock l(values().lock);
    values().userAgent = text;
}

void setServerHost(const utf8& host) {
    scopedLock l(values().lock);
    values().host = host;
}

void setServerPort(int port) {
    scopedLock l(values().lock);
    values().port = port;
}
