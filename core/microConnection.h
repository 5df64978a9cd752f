// Protocol detection for one new connection (microConnection): reads the first
// bytes until they name a protocol that the listening socket admits, then hands
// the socket and those bytes to that protocol's handler (handlerHooks.h) and ends.
// Created by microServer, owned by the network thread it is scheduled on, runs on
// that thread only. Never consumes a byte beyond the first frame or line.
#pragma once

#include "core/ownedSocket.h"
#include "core/runnable.h"

#include <ctime>

class microConnection : public runnable {
public:
    microConnection(ownedSocket socket, const utf8& host, const utf8& address, int port, int mask);

    timeSliceResult timeSlice() override;
    utf8 name() const override { return "microConnection"; }

private:
    enum verdict { needMore, rtmp, peltFrame, requestLine, sourceLine };

    // What the header says once byte number size() has been appended.
    verdict pvt_classify() const;
    // The handler that takes the socket over; null when the mask does not admit the
    // protocol.
    runnable* pvt_handler(verdict v);

    utf8 m_host;
    utf8 m_address;
    int m_port;
    ownedSocket m_socket;
    utf8 m_header; // every byte received so far
    // The construction time, then the time of the first byte: the first line or
    // frame must be complete within the time-out from then, however slowly it comes
    // (a request line's deadline goes on to cover its header lines).
    time_t m_since;
    utf8 m_logPrefix;
    int m_mask;
};
