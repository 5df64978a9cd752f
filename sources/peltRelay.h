// protocol_relay_pelt: the Peltonic relay. It takes over a connection from the relay
// connector once the remote server answered with its Peltonic-over-HTTP stream
// (protocol 2.1, or 2.0), describes the local stream from the answer's "peltonic-"
// headers and feeds it as its source: audio frames, reassembled metadata items and
// pass-through metadata. A message class it does not take is refused or dropped.
// When the connection fails it gives the stream up and starts a new connector.
// Owned by the network thread that runs it, which alone calls its members; the
// stream store takes its own locks.
#pragma once

#include "base/sync.h"
#include "base/utf8.h"
#include "config/streamConfig.h"
#include "core/handlerSteps.h"
#include "core/ownedSocket.h"
#include "core/runnable.h"
#include "sources/metadataAssembly.h"
#include "sources/peltFrameReader.h"
#include "sources/peltStreamConfig.h"

#include <cstdint>
#include <ctime>
#include <vector>

class streamData;

class protocol_relay_pelt : public runnable {
public:
    // pelt20: the remote speaks protocol 2.0. socket: connected and non-blocking, the
    // answer's head read; headers: its header lines, lower-case names.
    protocol_relay_pelt(bool pelt20, ownedSocket socket, const streamConfig& config, const utf8& host, int port,
                        const utf8& path, const utf8Map& headers);
    ~protocol_relay_pelt() override;

    timeSliceResult timeSlice() override;
    utf8 name() const override { return "protocol_relay_pelt"; }

    protocol_relay_pelt(const protocol_relay_pelt&) = delete;
    protocol_relay_pelt& operator=(const protocol_relay_pelt&) = delete;

private:
    typedef timeSliceResult (protocol_relay_pelt::*state)();

    timeSliceResult state_Initial();
    timeSliceResult state_StreamDataGet();
    timeSliceResult state_RecvPacket();
    timeSliceResult state_StreamData();
    timeSliceResult state_SendBuffer();

    // After a message that needs no answer: the next one, at once while the burst lasts.
    timeSliceResult pvt_nextMessage();
    void pvt_cacheableMetadata();
    int pvt_timeLimit() const;
    void pvt_debugState(const char* name) const;
    void pvt_debug(const utf8& text) const; // after the log prefix
    // Gives the stream up and closes the socket; once.
    void disconnect();

    ownedSocket m_socket;
    const streamConfig m_streamConfig;
    const utf8 m_host;
    const int m_port;
    const utf8 m_path;
    const utf8Map m_responseHeaders;
    const utf8 m_logPrefix;
    std::vector<uint8_t> m_sendBuffer; // every answer is formed here
    outboundBuffer m_send;
    peltFrameReader m_recv;
    metadataFragmentCache m_fragmentCache;
    streamData* m_stream = nullptr;
    bool m_refusedForRelay = false; // another relay held the stream
    time_t m_lastActivity;
    peltStreamConfig m_peltConfig;
    // Registered with the stream so that killing it wakes a silent relay at once.
    pipeDrivenSignal<QEV_namespace::mutex> m_streamEnded;
    int m_burst = 0; // messages handled since the connection last waited
    state m_state;
    state m_nextState = nullptr;
};
