#include "core/storeHooks.h"

namespace {

bool noList(const utf8&, int) { return true; }
void noLog(const utf8&, int) {}
void noLogToClose(int) {}
void noStreams() {}
int noStreamCount() { return 0; }

} // namespace

streamStoreHooks emptyStreamStore() {
    streamStoreHooks s;
    s.loadBanList = &noList;
    s.saveBanList = &noList;
    s.loadRipList = &noList;
    s.saveRipList = &noList;
    s.openW3cLog = &noLog;
    s.closeW3cLog = &noLogToClose;
    s.killAllStreams = &noStreams;
    s.totalStreams = &noStreamCount;
    return s;
}

streamStoreHooks& streamStore() {
    static streamStoreHooks table = emptyStreamStore();
    return table;
}
