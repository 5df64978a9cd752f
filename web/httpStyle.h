// protocol_HTTPStyle: the HTTP front end of a listening port. It reads one request's
// header lines (and the body of a POST) within the header limits, parses the
// request line, applies the address and user-agent checks, and then answers the
// request itself or hands the connection and a copy of the request to a listener.
// Owned by the network thread that runs it; only that thread touches it.
#pragma once

#include "base/utf8.h"
#include "core/httpRequestInfo.h"
#include "core/handlerSteps.h"
#include "core/ownedSocket.h"
#include "core/runnable.h"
#include "web/requestLine.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

class protocol_HTTPStyle : public runnable {
public:
    // requestLine is the connection's first line without surrounding white space,
    // protocolMask the listening socket's mask, post whether the line starts with
    // "POST", firstByte when the request's first byte came (0: now). The request,
    // header lines and body included, must be in within the data time-out from then.
    protocol_HTTPStyle(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                       const std::string& requestLine, int protocolMask, bool post, time_t firstByte = 0);
    ~protocol_HTTPStyle() override {}

    timeSliceResult timeSlice() override { return (this->*m_state)(); }
    utf8 name() const override { return "protocol_HTTPStyle"; }

    // The request as read so far.
    const httpRequestInfo& request() const { return m_request; }

    // "HTTP/1.1 302 Found" to the location, CR and LF removed from it, with an HTML
    // link to it for clients that do not follow the header.
    static utf8 redirectResponse(const utf8& location);

private:
    typedef timeSliceResult (protocol_HTTPStyle::*state)();

    timeSliceResult state_Initial();
    timeSliceResult state_RecvLine();
    timeSliceResult state_GotHeaderLine();
    timeSliceResult state_GotPostHeaderLine();
    timeSliceResult state_GotBodyLine();
    timeSliceResult state_RecvBody();
    timeSliceResult state_DispatchRequest();
    timeSliceResult state_Send();
    timeSliceResult state_Close();

    timeSliceResult handOverToAdmin();
    timeSliceResult handOverToListener(const dispatchContext& context);

    timeSliceResult sendResponse(const utf8& answer);
    // Empties the line buffer and reads the next line for next.
    timeSliceResult waitForLine(state next);
    timeSliceResult dispatchNext();
    // After a POST's header lines: its Content-Length bytes, else one body line.
    timeSliceResult startBody();
    // Every line read: its activity and the header count.
    void countLine();
    // A receive step's wait: no longer than what is left of the request's time.
    void limitToRequestTime(timeSliceResult& r) const;
    void storeHeader(const utf8& line, bool post);
    bool webPort() const;
    bool admitted(const dispatchContext& context);
    void parseRequestLine();
    void logHeaders();

    ownedSocket m_socket;
    utf8 m_clientHostName;
    utf8 m_clientAddr;
    int m_clientPort;
    utf8 m_logPrefix;
    std::string m_firstLine;
    int m_protocolMask;
    httpRequestInfo m_request;
    outboundBuffer m_send;
    utf8 m_response;
    utf8 m_lineBuffer;
    int m_bodyRemaining = 0; // body bytes still expected after a Content-Length
    unsigned m_headerLines = 0; // every header line counts, repeated names too
    time_t m_requestStart;
    time_t m_lastActivity;
    state m_state;
    const state m_headerState; // the header lines of a GET, or of a POST
    state m_nextState;
};

// The factory the connection detector calls for a request line on an HTTP port.
runnable* createHttpStyle(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                          const utf8& requestLine, int protocolMask, bool post, time_t firstByte);
