// protocol_pelt2Source: one broadcast tool feeding a stream over the framed Peltonic
// protocol, version 2.0 or 2.1. Version 2.1 first asks for the cipher key; then the
// login names the stream and gives its password (enciphered in 2.1), configuration
// messages describe the stream up to the standby that creates it, and from then on
// audio, metadata and (2.1) intro and backup uploads flow into it. Every message is
// answered before the next is read, except in the data phase, where only a few are.
// Created by the connection detector with the socket and the connection's first
// frame; owned from then on by the network thread that runs it, which alone calls
// its members. It holds no lock; the stream store takes its own.
#pragma once

#include "base/sync.h"
#include "base/utf8.h"
#include "core/handlerSteps.h"
#include "core/ownedSocket.h"
#include "core/runnable.h"
#include "sources/metadataAssembly.h"
#include "sources/peltFrameReader.h"
#include "sources/peltStreamConfig.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

class specialFile;
class streamData;

class protocol_pelt2Source : public runnable {
public:
    // socket: connected and non-blocking, taken over whatever happens. frame: the
    // connection's whole first frame; version20: false when its type is 0x1009 (the
    // cipher request of version 2.1). Raises when the frame is longer than 16384
    // bytes.
    protocol_pelt2Source(ownedSocket socket, const utf8& hostName, const utf8& address, int port, const uint8_t* frame,
                         size_t length, bool version20);
    // Forgets the stream's cached metadata, gives the stream back and closes the socket.
    ~protocol_pelt2Source() override;

    timeSliceResult timeSlice() override;
    utf8 name() const override { return "protocol_pelt2Source"; }

    protocol_pelt2Source(const protocol_pelt2Source&) = delete;
    protocol_pelt2Source& operator=(const protocol_pelt2Source&) = delete;

private:
    typedef timeSliceResult (protocol_pelt2Source::*state)();

    timeSliceResult state_SendCrypto();
    timeSliceResult state_ConfirmPasswordGet();
    timeSliceResult state_ConfirmPassword();
    timeSliceResult state_StreamConfigurationGet();
    timeSliceResult state_StreamConfiguration();
    timeSliceResult state_StreamDataGet();
    timeSliceResult state_StreamData();
    timeSliceResult state_RecvPacket();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_CloseConnection();
    timeSliceResult state_DelayRefusal();

    // The reply: one frame of the type holding the text, sent before next.
    timeSliceResult pvt_reply(const utf8& text, peltMessageType type, state next);
    // Waits for the next message, which next handles.
    timeSliceResult pvt_awaitMessage(state next);
    // A login refusal: the error line, then "NAK:<version><reason>" and the close.
    timeSliceResult pvt_refuseLogin(const utf8& logText, const char* reason, peltMessageType type);
    // A configuration refusal: the error line, one more refusal counted, the reply.
    timeSliceResult pvt_refuseConfiguration(const utf8& logText, const char* reply);
    timeSliceResult pvt_configure(peltMessageType type);
    timeSliceResult pvt_standby();
    timeSliceResult pvt_specialFileHeader();
    void pvt_specialFileData();
    void pvt_audio();
    // After a message that needs no reply: the next one, at once while the burst lasts.
    timeSliceResult pvt_nextMessage();
    void pvt_waiting(timeSliceResult& result);
    specialFile& pvt_specialFile();
    void pvt_debugState(const char* name) const;
    void pvt_debug(const utf8& text) const; // after the log prefix

    ownedSocket m_socket;
    const utf8 m_clientHostName;
    const utf8 m_clientAddr;
    const int m_clientPort;
    utf8 m_logPrefix;
    std::vector<uint8_t> m_sendBuffer; // every reply is formed here
    outboundBuffer m_send;
    peltFrameReader m_recv;
    time_t m_lastActivity;
    streamData* m_stream = nullptr;
    // Registered with the stream so that killing it wakes a silent source at once.
    pipeDrivenSignal<QEV_namespace::mutex> m_streamEnded;
    // The upload in progress: its kind ("intro" or "backup"), the bytes still due
    // and those received.
    utf8 m_specialKind;
    unsigned m_specialRemaining = 0;
    byteVector m_specialData;
    int m_nakCount = 0;
    time_t m_refusalDue = 0; // when a delayed refusal goes out
    const bool m_version20;
    const utf8 m_version; // "2" or "2.1", as the login and its replies carry it
    int m_streamID = 0;
    peltStreamConfig m_peltConfig;
    const utf8 m_cipherKey;
    bool m_flushPending = false; // a flush asked for before the stream existed
    metadataFragmentCache m_fragmentCache;
    int m_burst = 0; // messages handled since the connection last waited
    state m_state;
    state m_nextState = nullptr;
};
