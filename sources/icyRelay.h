// protocol_relay_marlowind: the ICY relay. It takes over a connection from the relay
// connector once the remote server answered with an ICY stream, feeds the local
// stream with the audio as its source, and makes each title of the remote's
// metadata blocks the stream's title. When the connection fails it gives the
// stream up and starts a new connector. Owned by the network thread that runs it,
// which alone calls its members; the stream store takes its own locks.
#pragma once

#include "base/sync.h"
#include "base/utf8.h"
#include "config/streamConfig.h"
#include "core/ownedSocket.h"
#include "core/runnable.h"
#include "sources/relayProtocol.h"

#include <ctime>
#include <memory>

class streamData;

class protocol_relay_marlowind : public runnable {
public:
    // socket: connected and non-blocking, the answer's head read; headers: its
    // header lines, lower-case names.
    protocol_relay_marlowind(ownedSocket socket, const streamConfig& config, const utf8& host, int port,
                             const utf8& path, const utf8Map& headers);
    ~protocol_relay_marlowind() override;

    timeSliceResult timeSlice() override;
    utf8 name() const override { return "protocol_relay_marlowind"; }

    protocol_relay_marlowind(const protocol_relay_marlowind&) = delete;
    protocol_relay_marlowind& operator=(const protocol_relay_marlowind&) = delete;

private:
    typedef timeSliceResult (protocol_relay_marlowind::*state)();

    timeSliceResult state_Initial();
    timeSliceResult state_StreamData();

    void pvt_block(const utf8& block);
    // Gives the stream up and closes the socket; once.
    void disconnect();

    ownedSocket m_socket;
    const streamConfig m_streamConfig;
    const utf8 m_host;
    const int m_port;
    const utf8 m_path;
    utf8Map m_responseHeaders;
    std::unique_ptr<icyMetadataReader> m_metadata;
    streamData* m_stream = nullptr;
    bool m_refusedForRelay = false; // another relay held the stream
    time_t m_lastActivity;
    const utf8 m_logPrefix;
    // Registered with the stream so that killing it wakes a silent relay at once.
    pipeDrivenSignal<QEV_namespace::mutex> m_streamEnded;
    state m_state;
};
