/*
 * Fills the table through which the directory clients are reached with stubs that contact no
 * directory. directoryClients builds the one shared table at its first call and returns a
 * reference, so an entry written at start-up stays in force for later callers. The stub answers
 * are built from the record types' own defaults, fixed neutral values and the configured report
 * interval.
 */
#include "core/directoryHooks.h"

#include "config/config.h"
#include "core/stubRunnable.h"

yp1StreamRecord::yp1StreamRecord() : touchInterval(gOptions.ypreportinterval()) {}

ypStationInfo::ypStationInfo() : updateFrequency(gOptions.ypreportinterval()) {}

namespace {

runnable* stubYp1() { return new stubRunnable("yp1"); }
runnable* stubYp2() { return new stubRunnable("yp2"); }

int noPendingRequests() { return 0; }

void stubAddsrv(const utf8&, int, int, int, int, const utf8&, const utf8&, const utf8&, const utf8&, const utf8&,
                const utf8&, const utf8&, const utf8&, int) {}

// The default record carries the configured touch interval and directory ID 0, so the caller sees
// an unlisted stream.
yp1StreamRecord stubTchsrv(const utf8&, int, int, int, int, int, int, const utf8&) { return yp1StreamRecord(); }

void stubRemsrv(const utf8&, int, int) {}

bool stubIsListed() { return false; }

yp2AddResult stubAdd(int, const utf8&, int, int, const uri&, int, const utf8&, const utf8&, const utf8&) {
    return yp2AddResult(0, false);
}

yp2UpdateResult stubUpdate(int, const utf8&, int, int, int, int, const utf8&, const utf8&) {
    // Nothing is queued, yet the interval is the configured one, so a caller that schedules by it
    // keeps its normal pace.
    return yp2UpdateResult(gOptions.ypreportinterval(), false);
}

void stubRemove(int, const utf8&) {}

// State 0 means new; the station is left untouched.
int stubGetState(int, ypStationInfo&) { return 0; }

void stubRunAuthHashAction(const utf8&, int, int, const utf8&, const utf8Map&) {}

bool stubGetAuthHashActionResult(const utf8&, int, authHashActionResult&, bool) { return false; }

} // namespace

directoryClientHooks stubDirectoryClients() {
    directoryClientHooks d;
    d.createYp1 = &stubYp1;
    d.createYp2 = &stubYp2;
    d.yp1PendingRequests = &noPendingRequests;
    d.yp1Addsrv = &stubAddsrv;
    d.yp1Tchsrv = &stubTchsrv;
    d.yp1Remsrv = &stubRemsrv;
    d.yp1IsListed = &stubIsListed;
    d.yp2PendingRequests = &noPendingRequests;
    d.yp2Add = &stubAdd;
    d.yp2Update = &stubUpdate;
    d.yp2Remove = &stubRemove;
    d.yp2GetState = &stubGetState;
    d.yp2RunAuthHashAction = &stubRunAuthHashAction;
    d.yp2GetAuthHashActionResult = &stubGetAuthHashActionResult;
    return d;
}

directoryClientHooks& directoryClients() {
    static directoryClientHooks table = stubDirectoryClients();
    return table;
}
