// protocol_relay_pelt: the Peltonic relay. It takes over a connection from the relay
// connector once the remote server answered with its Peltonic-over-HTTP stream
// (protocol 2.1, or 2.0), describes the local stream from the answer's "peltonic-"
// headers and feeds it as its source: audio frames, reassembled metadata items and
// pass-through metadata. A message class it does not take is refused or dropped
// (relayFeed: the rest of its life). Owned by the network thread that runs it, which
// alone calls its members; the stream store takes its own locks.
#pragma once

#include "core/handlerSteps.h"
#include "sources/metadataAssembly.h"
#include "sources/peltFrameReader.h"
#include "sources/peltStreamConfig.h"
#include "sources/relayFeed.h"

#include <cstdint>
#include <vector>

class protocol_relay_pelt : public relayFeed {
public:
    // pelt20: the remote speaks protocol 2.0. socket: connected and non-blocking, the
    // answer's head read; headers: its header lines, lower-case names.
    protocol_relay_pelt(bool pelt20, ownedSocket socket, const streamConfig& config, const utf8& host, int port,
                        const utf8& path, const utf8Map& headers);
    ~protocol_relay_pelt() override;

    utf8 name() const override { return "protocol_relay_pelt"; }

private:
    typedef timeSliceResult (protocol_relay_pelt::*state)();

    timeSliceResult runState() override { return (this->*m_state)(); }
    timeSliceResult state_Initial();
    timeSliceResult state_StreamDataGet();
    timeSliceResult state_RecvPacket();
    timeSliceResult state_StreamData();
    timeSliceResult state_SendBuffer();

    // After a message that needs no answer: the next one, at once while the burst lasts.
    timeSliceResult pvt_nextMessage();
    void pvt_debugState(const char* name) const;
    void pvt_debug(const utf8& text) const; // after the log prefix

    std::vector<uint8_t> m_sendBuffer; // every answer is formed here
    outboundBuffer m_send;
    peltFrameReader m_recv;
    metadataFragmentCache m_fragmentCache;
    peltStreamConfig m_peltConfig;
    int m_burst = 0; // messages handled since the connection last waited
    state m_state;
    state m_nextState = nullptr;
};
