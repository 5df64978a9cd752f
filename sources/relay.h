// protocol_relay: the connector of a relayed stream. It connects to the server its
// stream's relay URL names, asks for the stream, reads the answer's head, follows
// redirects, and hands the connection with the head to the ICY relay or the
// Peltonic relay, which feed the stream. A failed attempt is retried after
// relayreconnecttime seconds, up to relayconnectretries attempts. Created through
// scheduleRelay (start-up, admin) and by a relay whose connection failed; owned by
// the network thread that runs it, which alone calls its members. Only the host
// name look-up blocks.
#pragma once

#include "base/utf8.h"
#include "config/streamConfig.h"
#include "core/handlerSteps.h"
#include "core/ownedSocket.h"
#include "core/runnable.h"
#include "sources/relayProtocol.h"

#include <chrono>
#include <ctime>
#include <string>

class protocol_relay : public runnable {
public:
    // afterFailure: started by a relay that lost its connection, so the first
    // attempt waits the reconnect delay too.
    explicit protocol_relay(const streamConfig& config, bool afterFailure = false);
    ~protocol_relay() override;

    timeSliceResult timeSlice() override;
    utf8 name() const override { return "protocol_relay"; }

    protocol_relay(const protocol_relay&) = delete;
    protocol_relay& operator=(const protocol_relay&) = delete;

private:
    typedef timeSliceResult (protocol_relay::*state)();

    timeSliceResult state_Initial();
    timeSliceResult state_ResolveServer();
    timeSliceResult state_Connect();
    timeSliceResult state_ConnectWait();
    timeSliceResult state_SendGreeting();
    timeSliceResult state_Send();
    timeSliceResult state_WaitForResponse();
    timeSliceResult state_RecvLine();
    timeSliceResult state_GotResponseLine();
    timeSliceResult state_DetermineProtocol();

    // False once the server is stopping or a reload took the stream or its relay
    // URL away: the connector then ends without connecting.
    bool pvt_stillWanted() const;
    int pvt_timeLimit() const; // T: the stream's data time-out, 0 for none
    timeSliceResult pvt_failed(const std::exception& e);
    // The part of the reconnect delay still to wait, into result; false once it has passed.
    bool pvt_delayLeft(timeSliceResult& result) const;
    void pvt_debugState(const char* name) const;

    streamConfig m_streamConfig; // a redirect replaces its relay URL
    const streamConfig m_configuredStreamConfig;
    ownedSocket m_socket;
    utf8 m_host;
    std::string m_address;
    int m_port = 0;
    utf8 m_path;
    utf8 m_logPrefix;
    relayResponseHead m_response;
    outboundBuffer m_send;
    utf8 m_buffer; // the request while it goes out, then the line being received
    time_t m_lastActivity;
    int m_redirectCount = 0; // never reset
    bool m_retryPending;
    int m_retryCount = 0;
    // When the latest failure was; the delay is timed on a clock that only goes on.
    std::chrono::steady_clock::time_point m_retryStart;
    state m_state;
    state m_nextState = nullptr;
};

// After a relay's connection failed: a new connector for the stream, unless the
// server is stopping or another relay feeds the stream (so that one chain of
// connector and relay runs per stream).
void reconnectRelay(const streamConfig& config, bool anotherRelayFeedsStream);
