// What the main body's shutdown asks of the stream registry (streams/); the lists
// and W3C logs come through config::streamLists. The start-up unit (app/main.cpp)
// registers the streams folder's functions before any thread runs; until then the
// entries do nothing (no stream). Read-only once threads run; the functions behind
// it may be called from any thread.
#pragma once

#include "base/utf8.h"

struct streamStoreHooks {
    // Marks every stream dead so that its source, relay and listeners end.
    void (*killAllStreams)();
    // Stream objects still alive, live or dead.
    int (*totalStreams)();
};

// The process's table; the start-up unit replaces entries before run_dispatch.
streamStoreHooks& streamStore();
// The entries the table starts with.
streamStoreHooks emptyStreamStore();
