// protocol_relay_marlowind: the ICY relay. It takes over a connection from the relay
// connector once the remote server answered with an ICY stream, feeds the local
// stream with the audio as its source, and makes each title of the remote's
// metadata blocks the stream's title (relayFeed: the rest of its life). Owned by the
// network thread that runs it, which alone calls its members; the stream store takes
// its own locks.
#pragma once

#include "sources/relayFeed.h"
#include "sources/relayProtocol.h"

#include <memory>

class protocol_relay_marlowind : public relayFeed {
public:
    // socket: connected and non-blocking, the answer's head read; headers: its
    // header lines, lower-case names.
    protocol_relay_marlowind(ownedSocket socket, const streamConfig& config, const utf8& host, int port,
                             const utf8& path, const utf8Map& headers);
    ~protocol_relay_marlowind() override;

    utf8 name() const override { return "protocol_relay_marlowind"; }

private:
    typedef timeSliceResult (protocol_relay_marlowind::*state)();

    timeSliceResult runState() override { return (this->*m_state)(); }
    timeSliceResult state_Initial();
    timeSliceResult state_StreamData();

    void pvt_block(const utf8& block);

    std::unique_ptr<icyMetadataReader> m_metadata; // made once the interval is known
    state m_state;
};
