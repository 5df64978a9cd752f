/*
 * Keeps one hook table, built on first use with functions that do nothing and report zero streams.
 */
#include "core/storeHooks.h"

namespace {

void noStreams() {}
int noStreamCount() { return 0; }

} // namespace

streamStoreHooks emptyStreamStore() {
    streamStoreHooks s;
    s.killAllStreams = &noStreams;
    s.totalStreams = &noStreamCount;
    return s;
}

streamStoreHooks& streamStore() {
    static streamStoreHooks table = emptyStreamStore();
    return table;
}
