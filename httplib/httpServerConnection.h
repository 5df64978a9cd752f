// httpServer_Connection: one accepted connection of the HTTP server. It reads
// requests one after another (httpServer_RequestReader), answers each from its
// listener's resource table, sends the response and then waits for the next request
// or closes, by the keep-alive rules of the request. A request it cannot read, a
// bound crossed, a failed receive or send and a peer idle for the idle time all close
// it without a response. It is the T of refCountedTimeSlicer<httpServer_Connection,
// trigger>, sliced by its listener on the runner thread only; nothing here locks.
#pragma once

#include "base/socketOps.h"
#include "httplib/httpServerRequestEntry.h"
#include "httplib/httpServerRequestReader.h"
#include "httplib/httpServerResource.h"
#include "httplib/refCount.h"
#include "httplib/stateMachine.h"

#include <cstdint>
#include <string>

class httpServer_SocketListener;

class httpServer_Connection {
public:
    typedef fsmMessage message_t;

    ~httpServer_Connection(); // closes the socket unless it was handed over
    httpServer_Connection(const httpServer_Connection&) = delete;
    httpServer_Connection& operator=(const httpServer_Connection&) = delete;

    void closeSocket();
    // The listener is shutting down: a connection between requests finishes.
    void requestClose() { m_closeRequested = true; }

    // States. Only the fsm calls them.
    trigger initialState(const message_t& m);
    trigger readRequestLineState(const message_t& m);
    trigger readHeaderLineState(const message_t& m);
    trigger readBodyState(const message_t& m);
    trigger readBodyChunkedState(const message_t& m);
    trigger readBodyChunkedSizeState(const message_t& m);
    trigger readBodyChunkedContentState(const message_t& m);
    trigger readBodyChunkedTrailersState(const message_t& m);
    trigger requestCompleteState(const message_t& m);
    trigger sendResponseState(const message_t& m);
    trigger errorState(const message_t& m);
    trigger closeState(const message_t& m);

protected:
    // Built only as part of its fsm. Takes the socket (made non-blocking here) and
    // the listener's limits; on a throw the socket is still the caller's.
    httpServer_Connection(socketOps::tSOCKET socket, httpServer_SocketListener& listener);

private:
    typedef trigger (httpServer_Connection::*state)(const message_t&);
    typedef void (httpServer_Connection::*work)(trigger&);

    void pvt_setState(state next);
    trigger pvt_guarded(const char* stateName, trigger t, work run);
    trigger pvt_reading(const message_t& m, const char* stateName);
    void pvt_read(trigger& t);
    bool pvt_idle() const;
    void pvt_fail(const char* stateName, const char* what);
    void pvt_answer(trigger& t);
    void pvt_awaitApplication(trigger& t);
    void pvt_send(trigger& t);
    state pvt_afterResponse() const;

    socketOps::tSOCKET m_socket;
    std::string m_lastError;
    httpServer_RequestReader m_reader;
    refPtr<httpServer_RequestEntry> m_entry;
    httpServer_Resource m_resource;
    httpServer_SocketListener& m_listener;
    bool m_closeRequested = false;
    httpServer_RequestReader::limits m_limits;
    uint64_t m_idleMs; // 0: none
    uint64_t m_lastActivityMs;
};

typedef refCountedTimeSlicer<httpServer_Connection, trigger> httpServer_ConnectionSlicer;
