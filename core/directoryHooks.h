// The two directory clients (directory/) as the main body and the stream store
// reach them: their creation, and the static entry points of yp1 (protocol 1) and
// yp2 (protocol 2) with the records they answer. The start-up unit (app/main.cpp)
// registers the directory folder's functions before any thread runs; until then
// stubs create a client that ends at once and answer every call with the neutral
// value a missing client gives. The table is read-only once threads run; the
// functions behind it may be called from any thread.
#pragma once

#include "base/url.h"
#include "base/utf8.h"
#include "core/runnable.h"

#include <utility>

// What the protocol 1 directory said about one registration.
struct yp1StreamRecord {
    yp1StreamRecord();      // the touch interval is ypreportinterval
    int touchInterval;      // seconds until the next touch
    utf8 backupServer;
    int directoryId = 0;    // 0: not listed
};

// What the protocol 2 directory says about a listed station.
struct ypStationInfo {
    ypStationInfo();        // texts empty, updateFrequency ypreportinterval
    utf8 name;
    utf8 genre;
    utf8 url;
    utf8 irc;
    utf8 qor;
    utf8 zeb;
    int updateFrequency;    // seconds between reports
    utf8 backupServer;
};

// A protocol 2 handle (0 asks for a new one) and whether a request was queued.
typedef std::pair<int, bool> yp2AddResult;
// The report interval in seconds and whether a request was queued.
typedef std::pair<int, bool> yp2UpdateResult;

struct directoryClientHooks {
    // The single clients, scheduled by the main body at start-up.
    runnable* (*createYp1)();
    runnable* (*createYp2)();

    // Protocol 1. handle names the calling stream object while it lives.
    int (*yp1PendingRequests)();
    void (*yp1Addsrv)(const utf8& handle, int streamID, int bitrate, int port, int maxListeners, const utf8& name,
                      const utf8& genre, const utf8& contentType, const utf8& url, const utf8& irc, const utf8& qor,
                      const utf8& zeb, const utf8& relayHost, int relayPort);
    yp1StreamRecord (*yp1Tchsrv)(const utf8& handle, int streamID, int port, int listeners, int averageListenTime,
                                 int longConnected, int newListeners, const utf8& currentTitle);
    void (*yp1Remsrv)(const utf8& handle, int streamID, int port);
    bool (*yp1IsListed)();

    // Protocol 2. bitrate in kbit/s; metadata is the XML fragment of the title.
    int (*yp2PendingRequests)();
    yp2AddResult (*yp2Add)(int handle, const utf8& authHash, int streamID, int bitrate, const uri& streamAddress,
                           int maxListeners, const utf8& contentType, const utf8& relayUrl, const utf8& sourceText);
    yp2UpdateResult (*yp2Update)(int handle, const utf8& authHash, int listeners, int averageListenTime,
                                 int newSessions, int connects, const utf8& metadata, const utf8& sourceText);
    void (*yp2Remove)(int handle, const utf8& authHash);
    // 0 new, 1 addition pending, 2 listed (station filled in), 3 failed, 4 removal
    // after the addition.
    int (*yp2GetState)(int handle, ypStationInfo& station);
};

// The process's table; the start-up unit replaces entries before run_dispatch.
directoryClientHooks& directoryClients();
// The stubs the table starts with.
directoryClientHooks stubDirectoryClients();
