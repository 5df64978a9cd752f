#include "sources/passwordGuard.h"

#include "base/logger.h"
#include "base/sync.h"
#include "core/threadedRunner.h"

#include <map>

namespace passwordGuard {

namespace {

const unsigned freeTries = 5;    // wrong passwords within window before the delay
const time_t windowSeconds = 60;
const time_t lineSeconds = 10;   // a slowed address logs at most one line this often
// Past this many addresses the expired records are dropped at once, not only in
// the sweep; past the hard limit a new address goes uncounted rather than grow it.
const size_t sweepAbove = 1024;
const size_t maxAddresses = 65536;

struct record {
    time_t failures[freeTries] = {}; // the newest wrong passwords, oldest first once full
    unsigned stored = 0;
    time_t lineAt = 0;     // the last line written while slowed; 0: none yet
    unsigned unlogged = 0; // wrong passwords since that line without one of their own

    bool slowed(time_t now) const { return stored == freeTries && now - failures[0] < windowSeconds; }
    void add(time_t now) {
        if (stored < freeTries) {
            failures[stored++] = now;
            return;
        }
        for (unsigned i = 1; i < freeTries; ++i) failures[i - 1] = failures[i];
        failures[freeTries - 1] = now;
    }
    bool expired(time_t now) const { return stored == 0 || now - failures[stored - 1] >= windowSeconds; }
};

struct guard {
    QEV_namespace::mutex lock;
    std::map<utf8, record> addresses;
    time_t sweptAt = 0;
};

guard& theGuard() {
    static guard g;
    return g;
}

utf8 foldedText(unsigned count) {
    return " (" + tos(count) + " wrong password" + (count == 1 ? "" : "s") +
           " from this address since the last line, each answered after " + tos(delaySeconds) + " seconds)";
}

// The line for the wrong passwords of an address that no line told of yet.
void tellUnlogged(const utf8& address, record& r, time_t now) {
    QEV_logger::log(QEV_logger::errorMessage("[SRC " + address + "]" + foldedText(r.unlogged)));
    r.unlogged = 0;
    r.lineAt = now;
}

// The counts no line told yet of addresses that went quiet, and the records that
// no longer count. The caller holds the lock.
void sweep(guard& g, time_t now, bool all) {
    if (!all && now - g.sweptAt < lineSeconds) return;
    g.sweptAt = now;
    for (auto i = g.addresses.begin(); i != g.addresses.end();) {
        record& r = i->second;
        if (r.unlogged > 0 && now - r.lineAt >= lineSeconds) tellUnlogged(i->first, r, now);
        if (r.unlogged == 0 && r.expired(now))
            i = g.addresses.erase(i);
        else
            ++i;
    }
}

} // namespace

verdict wrongPassword(const utf8& address, time_t now) {
    guard& g = theGuard();
    scopedLock l(g.lock);
    sweep(g, now, g.addresses.size() > sweepAbove);
    verdict v;
    auto found = g.addresses.find(address);
    if (found == g.addresses.end()) {
        if (g.addresses.size() >= maxAddresses) return v;
        found = g.addresses.emplace(address, record()).first;
    }
    record& r = found->second;
    const bool slowed = r.slowed(now);
    r.add(now);
    if (!slowed) {
        if (r.unlogged > 0) tellUnlogged(found->first, r, now);
        r.lineAt = 0;
        return v;
    }
    v.delay = delaySeconds;
    if (r.lineAt != 0 && now - r.lineAt < lineSeconds) {
        ++r.unlogged;
        v.log = false;
        return v;
    }
    v.count = r.unlogged + 1;
    r.unlogged = 0;
    r.lineAt = now;
    return v;
}

void rightPassword(const utf8& address, time_t now) {
    guard& g = theGuard();
    scopedLock l(g.lock);
    auto found = g.addresses.find(address);
    if (found == g.addresses.end()) return;
    if (found->second.unlogged > 0) tellUnlogged(found->first, found->second, now);
    g.addresses.erase(found);
}

utf8 refusalLine(const utf8& prefixAndText, const verdict& v) {
    if (v.delay == 0) return prefixAndText;
    return prefixAndText + foldedText(v.count);
}

bool refusalPending(time_t due, timeSliceResult& result) {
    const time_t now = ::time(nullptr);
    if (now >= due || exitRequested()) return false;
    result.timeout(static_cast<int>(due - now));
    return true;
}

} // namespace passwordGuard
