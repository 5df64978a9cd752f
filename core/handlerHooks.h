// The factories through which the core creates network handlers that live in later
// folders: the four handlers a new connection is handed to (sources/, listeners/,
// web/) and the relay client (sources/). Each later folder's factory is registered
// by the start-up unit (app/main.cpp) before any thread runs; until then a stub
// stands in. The table is written only at start-up and read-only afterwards, so
// any thread may call through it.
#pragma once

#include "base/utf8.h"
#include "config/streamConfig.h"
#include "core/ownedSocket.h"
#include "core/runnable.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

// The protocols a listening socket admits, as bits of its protocol mask.
namespace protocolMask {
const int webPages = 0x01;      // pages, playlists and admin.cgi
const int icyListeners = 0x02;
const int peltListeners = 0x04; // Peltonic over HTTP
const int icySources = 0x08;    // legacy ICY sources
const int peltSources = 0x10;   // Peltonic 2.0 and 2.1 sources
const int rtmpListeners = 0x20;
const int httpAny = webPages | icyListeners | peltListeners;
const int all = 0x3f;
} // namespace protocolMask

// Every factory returns a new runnable that the caller hands its connection to at
// once (timeSliceResult::handOver); it owns the socket from its first instruction,
// so a factory that raises has closed it. host is the peer's name when look-ups are
// on, else its address.
struct handlerFactories {
    // The first byte, 0x03, is the RTMP version.
    runnable* (*rtmpClient)(ownedSocket socket, const utf8& host, const utf8& address, int port, uint8_t firstByte);
    // The connection's complete first Peltonic frame; version20 is false for a
    // first frame of type 0x1009 (protocol 2.1).
    runnable* (*pelt2Source)(ownedSocket socket, const utf8& host, const utf8& address, int port,
                             const uint8_t* frame, size_t length, bool version20);
    // The first request line without surrounding white space, the listening
    // socket's mask, whether the line starts with "POST", and when the request's
    // first byte came: the whole request must arrive within the time-out from then.
    runnable* (*httpStyle)(ownedSocket socket, const utf8& host, const utf8& address, int port,
                           const utf8& requestLine, int mask, bool post, time_t firstByte);
    // The first line without surrounding white space: the source's password.
    runnable* (*marlowindSource)(ownedSocket socket, const utf8& host, const utf8& address, int port,
                                 const utf8& passwordLine);
    // A relay client for one stream whose relay URL is set.
    runnable* (*relay)(const streamConfig& config);
};

// The process's table; the start-up unit replaces entries before run_dispatch.
handlerFactories& handlers();
// The stubs the table starts with: each takes the connection, logs what its
// handler logs on construction and closes the connection at its first time slice.
handlerFactories stubHandlers();

// Creates a relay client for the stream and hands it to a network thread; when no
// thread takes it, it is deleted again.
void scheduleRelay(const streamConfig& config);

// Hands a runnable to a network thread; when none takes it (all stopping), it is
// deleted, which closes whatever it owns.
void scheduleOrDelete(runnable* r);
