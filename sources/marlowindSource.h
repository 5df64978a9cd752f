// protocol_marlowindSource: one broadcast tool feeding stream 1 over the legacy ICY
// source protocol (a password line, "icy-" header lines up to an empty line, then
// raw audio). Created by the connection detector with the socket and the stripped
// first line; owned from then on by the network thread that runs it, which alone
// calls its members. It holds no lock; the stream store takes its own.
#pragma once

#include "base/sync.h"
#include "base/utf8.h"
#include "core/handlerSteps.h"
#include "core/ownedSocket.h"
#include "core/runnable.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

class streamData;

class protocol_marlowindSource : public runnable {
public:
    // socket: connected and non-blocking, taken over whatever happens.
    // passwordLine: the connection's first line, without surrounding white space.
    protocol_marlowindSource(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                             const utf8& passwordLine);
    // Gives the stream back (the one place that does) and closes the socket.
    ~protocol_marlowindSource() override;

    timeSliceResult timeSlice() override;
    utf8 name() const override { return "protocol_marlowindSource"; }

    protocol_marlowindSource(const protocol_marlowindSource&) = delete;
    protocol_marlowindSource& operator=(const protocol_marlowindSource&) = delete;

private:
    typedef timeSliceResult (protocol_marlowindSource::*state)();

    timeSliceResult state_ConfirmPassword();
    // A wrong password from an address that keeps guessing: the refusal waits.
    timeSliceResult state_DelayRefusal();
    timeSliceResult state_Send();
    timeSliceResult state_WaitForIcyHeaders();
    timeSliceResult state_RecvLine();
    timeSliceResult state_GotIcyHeaderLine();
    timeSliceResult state_StreamData();
    timeSliceResult state_Close();

    void pvt_storeHeader();
    void pvt_applyFormats();
    void pvt_attachStream();
    timeSliceResult pvt_readAgain();

    ownedSocket m_socket;
    const utf8 m_clientHostName;
    const utf8 m_clientAddr;
    const int m_clientPort;
    const utf8 m_logPrefix;
    utf8 m_password;
    outboundBuffer m_send; // into one of the two reply constants
    utf8 m_lineBuffer;
    time_t m_lastActivity;
    time_t m_refusalDue = 0; // when a delayed refusal goes out
    utf8Map m_headers; // lower-case keys
    streamData* m_stream = nullptr;
    // Registered with the stream so that killing it wakes a silent source at once.
    pipeDrivenSignal<QEV_namespace::mutex> m_streamEnded;
    state m_state;
    state m_nextState = nullptr;
};
