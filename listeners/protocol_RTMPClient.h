// The RTMP listener (protocol_RTMPClient): a player that connects with RTMP. The
// connection detector hands it the connection once the first byte (3, the version)
// is read. It lets in only whom the server-wide ban and reserved-address rule lets
// in, does the plain handshake, reads chunks into messages and answers connect,
// createStream and play as players expect of a media server; after play it sends
// the AAC file that rtmpfile names as audio messages, as fast as the connection
// takes them, and ends at the file's end ("Test done!").
//
// It serves no stream of the store and is not counted in the statistics: of the
// listener base it uses the time limit of stream 1, the kick, the send step and the
// close. Owned by the network thread it is scheduled on; only clientProtocol::kick
// comes from other threads.
#pragma once

#include "listeners/amf.h"
#include "listeners/rtmpChunks.h"
#include "listeners/streamListener.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

class protocol_RTMPClient : public streamListener {
public:
    // hostName is the client's host text (its address unless name look-ups are on),
    // address its dotted address (the ban and reserved-address rule); firstByte is
    // the version byte the detector read.
    protocol_RTMPClient(ownedSocket socket, const utf8& hostName, const utf8& address, int port, uint8_t firstByte);

private:
    static const size_t handshakeSize = 1536;
    static const size_t inCapacity = 16384;

    // The handshake.
    timeSliceResult state_SendS0();
    timeSliceResult state_SendS1();
    timeSliceResult state_WaitForC1();
    timeSliceResult state_RecvFixedAmt(); // m_inWanted bytes into m_inBuffer, then m_nextState
    timeSliceResult state_GotC1();
    timeSliceResult state_SendS2();
    timeSliceResult state_WaitForC2();
    timeSliceResult state_GotC2();
    // Messages and the answers to them.
    timeSliceResult state_WaitForMessage();
    timeSliceResult state_RecvMsg(); // one message into m_message, then m_nextState
    timeSliceResult state_GotMessage();
    timeSliceResult handle_USER_CONTROL_message();
    timeSliceResult handle_AMF0_message();
    timeSliceResult handle_AMF0_connect(const AMFEncoding& arguments);
    timeSliceResult handle_AMF0_createStream(const AMFEncoding& arguments);
    timeSliceResult handle_AMF0_play();
    timeSliceResult state_SendConnectResponse();
    // The audio, and the end.
    timeSliceResult state_SendAudio();
    timeSliceResult state_Drain();
    // The base's send step; once the audio plays, what the client sends is read and
    // dropped meanwhile.
    timeSliceResult state_Send();

    // Never asked: this listener attaches to no stream.
    answer unavailableAnswer() const override { return {"", 0}; }
    answer fullAnswer() const override { return {"", 0}; }
    utf8 acceptAnswer(const streamInfo&) override { return ""; }

    // S1 or S2 out, then next; C1 or C2 in, then next.
    timeSliceResult pvt_sendHandshakeBlock(state next);
    timeSliceResult pvt_receiveHandshakeBlock(state next);
    // Receives what there is room for and takes one message if the bytes hold one:
    // 0 then, else the seconds to wait for more (below 0: no time-out).
    int pvt_addInboundData();
    // Appends a message as chunks to m_outBuffer.
    void pvt_sendMessage(uint8_t typeId, uint32_t timestamp, const std::vector<uint8_t>& payload, int32_t chunkStreamId,
                         int32_t messageStreamId);
    // Sends m_outBuffer, then goes on with next.
    timeSliceResult pvt_sendOut(state next);
    uint32_t pvt_messageTime() const; // milliseconds since m_baseTime
    uint32_t pvt_nextAudioTime();
    // Reads and drops what the client sent, as much as is there (within a bound).
    void pvt_discardInput();
    timeSliceResult pvt_waitToRead(int timeoutSeconds, int timeoutMicroseconds);

    struct fileCloser {
        void operator()(FILE* f) const { fclose(f); }
    };

    const uint8_t m_s0 = 3;
    std::vector<uint8_t> m_handshakeBlock; // S1, later S2
    std::vector<uint8_t> m_inBuffer;
    size_t m_inFill = 0;
    size_t m_inWanted = 0;
    rtmpChunkReader m_reader;
    rtmpMessage m_message;
    std::vector<uint8_t> m_outBuffer;

    uint32_t m_baseTime;           // milliseconds, monotonic; message timestamps count from it
    uint32_t m_handshakeDelay = 0; // from m_baseTime to C1
    const size_t m_inChunkSize = 128;
    const size_t m_outChunkSize = 128;
    uint32_t m_clientWindowAckSize = 0xFFFFFFFF; // as the client announced them; nothing depends on them
    int32_t m_clientBufferLength = -1;
    int32_t m_objectEncoding = 0;

    std::unique_ptr<FILE, fileCloser> m_audioFile;
    int32_t m_audioChunkStream = 0;
    int32_t m_audioMessageStream = 0;
    uint32_t m_audioStart = 0; // the first audio message's timestamp
    uint64_t m_audioMessages = 0;
    bool m_playing = false;       // the audio goes out: the client's bytes are dropped
    bool m_inputEnded = false;    // the client closed its side
    long long m_drainUntilUs = 0; // steady clock
};

// The factory the start-up unit registers for the connection detector.
runnable* createRtmpClient(ownedSocket socket, const utf8& host, const utf8& address, int port, uint8_t firstByte);
