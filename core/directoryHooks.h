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

// One authorisation-hash action at the protocol 2 directory, as its result store
// keeps it under the key that the admin page chose.
enum authHashCommand { createAuthHash = 3, checkAuthHash = 4, updateAuthHash = 5, removeAuthHash = 6 };

struct authHashActionResult {
    int streamID = 0; // the stream it was queued for; only that stream reads it
    int command = 0;  // an authHashCommand
    int httpCode = 0; // 0 while no answer has arrived
    utf8 body;        // the answer's body, up to its first zero byte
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
    // Queues an authorisation-hash action for the stream: the fields POSTed as a form
    // to path, its result kept under key (a decimal text). Nothing is queued for an
    // empty key or empty fields, nor when another stream holds a result under the key.
    void (*yp2RunAuthHashAction)(const utf8& key, int streamID, int command, const utf8& path,
                                 const utf8Map& fields);
    // Copies the stream's result under key into result (and erases it with erase);
    // false when the stream holds none there.
    bool (*yp2GetAuthHashActionResult)(const utf8& key, int streamID, authHashActionResult& result, bool erase);
};

// The process's table; the start-up unit replaces entries before run_dispatch.
directoryClientHooks& directoryClients();
// The stubs the table starts with.
directoryClientHooks stubDirectoryClients();
