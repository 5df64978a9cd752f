// What the main body's start-up and shutdown ask of the stream store (streams/):
// the ban and reserved-IP lists, the W3C logs and the stream registry. The start-up
// unit (app/main.cpp) registers the streams folder's functions before any thread
// runs; until then the entries do nothing (no list, no log, no stream). Read-only
// once threads run; the functions behind it may be called from any thread.
#pragma once

#include "base/utf8.h"

struct streamStoreHooks {
    // list id 0 is the server-wide list, a stream id a stream's own. The lists
    // never save a list that was not loaded from that file.
    bool (*loadBanList)(const utf8& fileName, int listID);
    bool (*saveBanList)(const utf8& fileName, int listID);
    bool (*loadRipList)(const utf8& fileName, int listID);
    bool (*saveRipList)(const utf8& fileName, int listID);
    void (*openW3cLog)(const utf8& fileName, int streamID);
    void (*closeW3cLog)(int streamID);
    // Marks every stream dead so that its source, relay and listeners end.
    void (*killAllStreams)();
    // Stream objects still alive, live or dead.
    int (*totalStreams)();
};

// The process's table; the start-up unit replaces entries before run_dispatch.
streamStoreHooks& streamStore();
// The entries the table starts with.
streamStoreHooks emptyStreamStore();
