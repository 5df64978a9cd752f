/*
 * Serves one RTMP player as a chain of states: the handshake, a loop that reads and answers
 * messages, and after "play" the configured file sent as audio messages, then a short drain and
 * the close. Each state sets m_state and returns; m_nextState names the state that follows a
 * finished send or receive, so the generic send and receive states can be shared. Answers are
 * gathered in m_outBuffer and sent as one piece. m_inBuffer holds first the handshake blocks, then
 * unparsed message bytes, and once audio plays it is mere scratch space for input that is thrown
 * away.
 */
#include "listeners/protocol_RTMPClient.h"

#include "base/byteOrder.h"
#include "base/file.h"
#include "base/logMask.h"
#include "base/logger.h"
#include "config/config.h"
#include "core/socketIo.h"
#include "streams/addressRule.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

const char className[] = "protocol_RTMPClient";

bool debugOn() { return gOptions.rtmpclientdebug(); }

const streamListener::kind rtmpKind = {
    className, " RTMP", &debugOn, " listener time exceeded.", " kicked", streamData::icyAudio, false, "",
};

// What players expect of a media server.
const uint32_t announcedWindow = 2500000;
const uint8_t dynamicLimit = 2;
// RTMP keeps chunk stream 2 for protocol control messages, which travel on message stream 0.
const int32_t controlChunkStream = 2;
const double serverCapabilities = 127;
const double serverMode = 1;
const double connectClientId = 795525197;
const char serverVersion[] = "FMS/3,5,3,824a";

// Audio: 0xAF announces AAC at 44 kHz, 16 bit, stereo, 0x01 a raw AAC frame; the
// file is cut into blocks as it comes, whatever its frames.
const size_t audioBlock = 1022;
const uint8_t aacAudioHeader[2] = {0xAF, 0x01};
// Timestamps advance as if each message carried one frame of 1024 samples, about 23.2 ms at 44100
// Hz.
const uint64_t samplesPerMessage = 1024;
const uint64_t sampleRate = 44100;

const uint16_t setBufferLength = 3;
// How long the end waits for a client that has not closed after the audio: so no
// reset throws away what it has not read yet.
const long long drainUs = 2000000;
// Reads of the client's bytes (a buffer each) per slice at most, so that a client
// that floods leaves the thread to the others.
const int discardReads = 4;

// Cut to 32 bits, this wraps about every 49.7 days, so use it only for differences: in unsigned
// arithmetic a base of 0xFFFFFFF0 and a time of 0x10 still give 32 ms.
uint32_t monotonicMs() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

uint32_t wallClockMs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000);
}

// Kept in 64 bits, unlike monotonicMs, so that deadlines can be compared directly and the time
// left can go negative.
long long steadyNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<uint8_t> bigEndian32(uint32_t v) {
    std::vector<uint8_t> b(4);
    byteOrder::writeBE32(b.data(), v);
    return b;
}

// A connect's "objectEncoding" as the answer repeats it: a number that is no 32-bit
// integer once truncated counts as 0.
int32_t objectEncodingOf(double v) {
    // Both range checks must precede the cast, which is undefined for NaN, infinities and values
    // outside the type. 3.9 gives 3, while 2147483648 gives 0.
    if (!std::isfinite(v)) return 0;
    const double whole = std::trunc(v);
    if (whole < -2147483648.0 || whole > 2147483647.0) return 0;
    return static_cast<int32_t>(whole);
}

AMFVal stringValue(const char* text) { return AMFVal(utf8(text)); }

} // namespace

// The socket must stand just after the client's version byte: the handshake never reads one, and
// takes the next handshakeSize bytes as C1.
runnable* createRtmpClient(ownedSocket socket, const utf8& host, const utf8& address, int port, uint8_t firstByte) {
    return new protocol_RTMPClient(std::move(socket), host, address, port, firstByte);
}

// m_baseTime starts here so that state_GotC1 can tell how long C1 took to come; the connect answer
// later restarts it as the zero of message timestamps.
protocol_RTMPClient::protocol_RTMPClient(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                                         uint8_t)
    : streamListener(rtmpKind, std::move(socket), hostName, address, port), m_handshakeBlock(handshakeSize, 0),
      m_inBuffer(inCapacity), m_reader(m_logPrefix, debugOn()), m_baseTime(monotonicMs()) {
    // S1: the time, four zero bytes, ten random bytes, zeros.
    byteOrder::writeBE32(m_handshakeBlock.data(), wallClockMs());
    for (size_t i = 8; i < 18; ++i) m_handshakeBlock[i] = static_cast<uint8_t>(rand());
    m_state = stateOf(&protocol_RTMPClient::state_SendS0);
}

// ---- the handshake

timeSliceResult protocol_RTMPClient::state_SendS0() {
    debug("state_SendS0");
    // Comes before the first byte goes out, so a refused address is logged and closed without any
    // answer.
    const addressVerdict verdict = checkAddress(m_clientAddr, 0);
    if (verdict != addressVerdict::admitted) {
        logAddressRefusal(m_clientAddr, verdict);
        return state_Close();
    }
    m_send.point(&m_s0, 1);
    m_nextState = stateOf(&protocol_RTMPClient::state_SendS1);
    m_state = stateOf(&protocol_RTMPClient::state_Send);
    return runAgain();
}

// S1 follows S0 without waiting for C1, so a client that holds C1 back until it has seen S1 does
// not lock up with the server.
timeSliceResult protocol_RTMPClient::state_SendS1() {
    debug("state_SendS1");
    return pvt_sendHandshakeBlock(stateOf(&protocol_RTMPClient::state_WaitForC1));
}

// Serves both S1 and S2, which share m_handshakeBlock; the caller fills the block first and names
// the state to follow.
timeSliceResult protocol_RTMPClient::pvt_sendHandshakeBlock(state next) {
    m_send.point(m_handshakeBlock.data(), m_handshakeBlock.size());
    m_nextState = next;
    m_state = stateOf(&protocol_RTMPClient::state_Send);
    return runAgain();
}

timeSliceResult protocol_RTMPClient::state_WaitForC1() {
    debug("state_WaitForC1");
    return pvt_receiveHandshakeBlock(stateOf(&protocol_RTMPClient::state_GotC1));
}

timeSliceResult protocol_RTMPClient::pvt_receiveHandshakeBlock(state next) {
    // Exactly the block: a message sent right after C2 stays in the socket for the
    // message reader.
    m_inFill = 0;
    m_inWanted = handshakeSize;
    m_nextState = next;
    m_state = stateOf(&protocol_RTMPClient::state_RecvFixedAmt);
    return runAgain();
}

timeSliceResult protocol_RTMPClient::state_RecvFixedAmt() {
    debug("state_RecvFixedAmt");
    // receiveStep counts remaining down, and the fill level is worked out again from it: with 100
    // wanted and 40 there, remaining is 60; if 25 more come it drops to 35 and the fill becomes
    // 65.
    int remaining = static_cast<int>(m_inWanted - m_inFill);
    timeSliceResult result;
    const bool complete =
        receiveStep(m_socket.get(), m_inBuffer.data(), m_inFill, remaining, m_lastActivity, m_logPrefix, result);
    m_inFill = m_inWanted - static_cast<size_t>(remaining);
    if (complete)
        m_state = m_nextState;
    else
        result.wakeOn(m_signal);
    return result;
}

timeSliceResult protocol_RTMPClient::state_GotC1() {
    debug("state_GotC1");
    // The time since the connection was set up, kept for S2 because m_baseTime is overwritten
    // later.
    m_handshakeDelay = monotonicMs() - m_baseTime;
    m_state = stateOf(&protocol_RTMPClient::state_SendS2);
    return runAgain();
}

timeSliceResult protocol_RTMPClient::state_SendS2() {
    debug("state_SendS2");
    // C1 back, with the time it took to come: bytes 0-3 echo the client's time,
    // 8 on its random bytes.
    std::copy(m_inBuffer.begin(), m_inBuffer.begin() + handshakeSize, m_handshakeBlock.begin());
    // Bytes 4-7 of the echo are replaced by the delay. Reusing the block is possible because S1
    // has gone out before C1 is waited for.
    byteOrder::writeBE32(m_handshakeBlock.data() + 4, m_handshakeDelay);
    return pvt_sendHandshakeBlock(stateOf(&protocol_RTMPClient::state_WaitForC2));
}

timeSliceResult protocol_RTMPClient::state_WaitForC2() {
    debug("state_WaitForC2");
    return pvt_receiveHandshakeBlock(stateOf(&protocol_RTMPClient::state_GotC2));
}

timeSliceResult protocol_RTMPClient::state_GotC2() {
    debug("state_GotC2");
    // C2 is not compared with S1: players differ in what they echo.
    m_inFill = 0;
    // With the fill at 0 the C2 bytes are dropped, and the first message starts at the front of
    // the buffer.
    m_state = stateOf(&protocol_RTMPClient::state_WaitForMessage);
    return runAgain();
}

// ---- messages

timeSliceResult protocol_RTMPClient::state_WaitForMessage() {
    debug("state_WaitForMessage");
    // Bytes already in the buffer stay: they start the next message.
    m_nextState = stateOf(&protocol_RTMPClient::state_GotMessage);
    m_state = stateOf(&protocol_RTMPClient::state_RecvMsg);
    return runAgain();
}

timeSliceResult protocol_RTMPClient::state_RecvMsg() {
    debug("state_RecvMsg");
    // Runs again after every wait, so m_message holds a message only once pvt_addInboundData has
    // returned 0.
    m_message.payload.clear();
    const int wait = pvt_addInboundData();
    if (wait != 0) return pvt_waitToRead(wait, 0);
    m_state = m_nextState;
    if (debugOn()) debug(utf8("state_RecvMsg received msg") + rtmpMessageText(m_message, true));
    return runAgain();
}

// Returns 0 when m_message holds a message, otherwise the seconds to wait before trying again. The
// buffer is tried even if the socket had nothing new, because one read may have brought several
// messages.
int protocol_RTMPClient::pvt_addInboundData() {
    int remaining = static_cast<int>(inCapacity - m_inFill);
    const int room = remaining;
    const int wait =
        recvDataBuffer(m_socket.get(), m_inBuffer.data(), m_inFill, remaining, m_lastActivity, m_logPrefix);
    // What was received is the drop in remaining: with room for 800 and 500 left over, 300 bytes
    // came in.
    m_inFill += static_cast<size_t>(room - remaining);
    size_t taken = 0;
    if (m_reader.readChunk(m_inBuffer.data(), m_inFill, m_inChunkSize, m_message, taken)) {
        // The bytes after the message move to the front, where the next call expects them; the
        // ranges may overlap, hence memmove.
        std::memmove(m_inBuffer.data(), m_inBuffer.data() + taken, m_inFill - taken);
        m_inFill -= taken;
        return 0;
    }
    // Bytes leave the buffer only when readChunk succeeds, so if it is full and still yields
    // nothing, no further byte could ever complete the message.
    if (m_inFill == inCapacity) throwRuntimeError(m_logPrefix + " inbound data buffer exceeded");
    // A read that brought data but no whole message must not return 0, which would mean success,
    // so it asks for a wait of 1 second.
    return wait != 0 ? wait : 1;
}

timeSliceResult protocol_RTMPClient::state_GotMessage() {
    debug("state_GotMessage");
    switch (m_message.typeId) {
    case rtmpType::windowAckSize: {
        // The size is checked before the 4 bytes are read from the payload.
        if (m_message.payload.size() != 4)
            throwRuntimeError(m_logPrefix + " Bad payload size for Window Acknowledgement message, got " +
                              tos(static_cast<unsigned long>(m_message.payload.size())) + " expected 4.");
        m_clientWindowAckSize = byteOrder::readBE32(m_message.payload.data());
        debug(m_logPrefix + " WAS from client is " + tos(static_cast<unsigned long>(m_clientWindowAckSize)));
        m_state = stateOf(&protocol_RTMPClient::state_WaitForMessage);
        return runAgain();
    }
    case rtmpType::amf0Command:
        return handle_AMF0_message();
    case rtmpType::userControl:
        return handle_USER_CONTROL_message();
    default:
        throwRuntimeError(m_logPrefix + " state_GotMessage cannot dispatch message type " +
                          tos(static_cast<unsigned>(m_message.typeId)));
    }
}

timeSliceResult protocol_RTMPClient::handle_USER_CONTROL_message() {
    debug("handle_USER_CONTROL_message");
    const std::vector<uint8_t>& p = m_message.payload;
    // The event type takes 2 bytes, and the full length is checked only once the event is known,
    // so an unsupported event is reported as such even when it is short.
    if (p.size() < 2) throwRuntimeError(m_logPrefix + " User control message has insufficient data.");
    const uint16_t event = byteOrder::readBE16(p.data());
    if (event != setBufferLength)
        throwRuntimeError(m_logPrefix + " User control message type " + tos(static_cast<unsigned>(event)) +
                          " is not supported.");
    // Two bytes of event, 4 of stream and 4 of milliseconds: 00 03 00 00 00 01 00 00 0B B8 asks
    // for 3000 ms on stream 1.
    if (p.size() < 10) throwRuntimeError(m_logPrefix + " Set Buffer user control message has insufficient data.");
    // Bytes 2-5 name the stream; one stream only here.
    m_clientBufferLength = static_cast<int32_t>(byteOrder::readBE32(p.data() + 6));
    debug(m_logPrefix + " Buffer size from client is " + tos(m_clientBufferLength) + " milliseconds.");
    m_state = stateOf(&protocol_RTMPClient::state_WaitForMessage);
    return runAgain();
}

timeSliceResult protocol_RTMPClient::handle_AMF0_message() {
    debug("handle_AMF0_message");
    AMFEncoding arguments(amfMode::amf0);
    // Stands outside the try because decode errors already carry the prefix, while those of the
    // getters below do not.
    arguments.deserialize(m_message.payload.data(), m_message.payload.size(), m_logPrefix);
    try {
        const utf8& command = arguments.getValue(0).getString();
        // The handlers run inside the try, so a missing or wrongly typed argument in any of them
        // also gets the connection's prefix.
        if (command == "connect") return handle_AMF0_connect(arguments);
        if (command == "createStream") return handle_AMF0_createStream(arguments);
        if (command == "play") return handle_AMF0_play();
        // Sent by players before play (the stream's length) and for live streams;
        // they need no answer.
        if (command == "getStreamLength" || command == "FCSubscribe") {
            m_state = stateOf(&protocol_RTMPClient::state_WaitForMessage);
            return runAgain();
        }
        // The name comes from the client, so its control bytes are masked before it goes into the
        // error text.
        throwRuntimeError(m_logPrefix + " handle_AMF0_message Unknown AMF0 message " + maskControlBytes(command));
    } catch (const amfAccessError& e) {
        // Like every error of the connection, led by its prefix.
        throwRuntimeError(m_logPrefix + " " + e.what());
    }
}

timeSliceResult protocol_RTMPClient::handle_AMF0_connect(const AMFEncoding& arguments) {
    debug("handle_AMF0_connect");
    // Value 0 is the command name, 1 the transaction number and 2 the command object; a shorter
    // list raises in getValue. Values after these are ignored.
    const AMFVal& transaction = arguments.getValue(1);
    const AMFVal& command = arguments.getValue(2);
    const double id = transaction.getNumber();
    // Written as a negated equality so that NaN is refused too.
    if (!(id == 1)) throwRuntimeError(m_logPrefix + " Unexpected transaction number. Wanted 1, got " + tos(id));
    const AMFObject& properties = command.getObject();
    const AMFVal* tcUrl = properties.getProperty("tcUrl");
    if (!tcUrl) throwRuntimeError(m_logPrefix + " Connect command has no tcUrl value.");
    // Called only for its type check: a tcUrl that is not a string raises. The text itself is not
    // used.
    tcUrl->getString();
    const AMFVal* encoding = properties.getProperty("objectEncoding");
    // A missing objectEncoding counts as 0, which is AMF0, but one that is present and not a
    // number raises.
    m_objectEncoding = encoding ? objectEncodingOf(encoding->getNumber()) : 0;
    m_state = stateOf(&protocol_RTMPClient::state_SendConnectResponse);
    return runAgain();
}

timeSliceResult protocol_RTMPClient::state_SendConnectResponse() {
    debug("state_SendConnectResponse");
    m_outBuffer.clear();
    m_baseTime = monotonicMs(); // every message below has the timestamp 0

    std::vector<uint8_t> bandwidth = bigEndian32(announcedWindow);
    // The payload is the 4-byte window and then the limit type: 00 26 25 A0 02.
    bandwidth.push_back(dynamicLimit);
    pvt_sendMessage(rtmpType::windowAckSize, 0, bigEndian32(announcedWindow), controlChunkStream, 0);
    pvt_sendMessage(rtmpType::setPeerBandwidth, 0, bandwidth, controlChunkStream, 0);
    // Two zero bytes for the event type and four for the stream number.
    pvt_sendMessage(rtmpType::userControl, 0, std::vector<uint8_t>(6, 0), controlChunkStream, 0); // Stream Begin 0
    // Has to go ahead of the _result below: the client must know the chunk size before a payload
    // long enough to be cut arrives.
    pvt_sendMessage(rtmpType::setChunkSize, 0, bigEndian32(static_cast<uint32_t>(m_outChunkSize)), controlChunkStream,
                    0);

    AMFObject server;
    // addProperty takes over each new value, so nothing here is deleted by hand.
    server.addProperty("capabilities", new AMFVal(serverCapabilities));
    server.addProperty("fmsVer", new AMFVal(utf8(serverVersion)));
    server.addProperty("mode", new AMFVal(serverMode));
    AMFEcmaArray data;
    data.addProperty("version", new AMFVal(utf8(serverVersion)));
    AMFObject status;
    status.addProperty("clientid", new AMFVal(connectClientId));
    status.addProperty("code", new AMFVal(utf8("NetConnection.Connect.Success")));
    // AMFVal copies the array, so data must be complete before it is wrapped; the same holds for
    // server and status further down.
    status.addProperty("data", new AMFVal(data));
    status.addProperty("description", new AMFVal(utf8("Connection succeeded.")));
    status.addProperty("level", new AMFVal(utf8("status")));
    status.addProperty("objectEncoding", new AMFVal(static_cast<double>(m_objectEncoding)));
    AMFEncoding result(amfMode::amf0);
    result.addValue(stringValue("_result"));
    // The transaction number is a constant because handle_AMF0_connect lets only 1 through.
    result.addValue(AMFVal(1.0));
    result.addValue(AMFVal(server));
    result.addValue(AMFVal(status));
    std::vector<uint8_t> payload;
    result.serialize(payload, m_logPrefix);
    // The answer goes back on the chunk stream and message stream of the request, which m_message
    // still holds, since no new message is read before the answer is out.
    pvt_sendMessage(rtmpType::amf0Command, 0, payload, m_message.chunkStreamId, m_message.messageStreamId);
    return pvt_sendOut(stateOf(&protocol_RTMPClient::state_WaitForMessage));
}

// Unlike connect, this accepts any transaction number and echoes it, so that the client can match
// the answer to its call. The stream id is 1 however often a client asks.
timeSliceResult protocol_RTMPClient::handle_AMF0_createStream(const AMFEncoding& arguments) {
    debug("handle_AMF0_createStream");
    const double transaction = arguments.getValue(1).getNumber();
    AMFEncoding result(amfMode::amf0);
    result.addValue(stringValue("_result"));
    result.addValue(AMFVal(transaction));
    result.addValue(AMFVal());
    result.addValue(AMFVal(1.0)); // the new stream's id
    std::vector<uint8_t> payload;
    result.serialize(payload, m_logPrefix);
    m_outBuffer.clear();
    pvt_sendMessage(rtmpType::amf0Command, pvt_messageTime(), payload, m_message.chunkStreamId,
                    m_message.messageStreamId);
    return pvt_sendOut(stateOf(&protocol_RTMPClient::state_WaitForMessage));
}

timeSliceResult protocol_RTMPClient::handle_AMF0_play() {
    debug("handle_AMF0_play");
    const utf8 path = gOptions.rtmpfile();
    if (!path.empty()) m_audioFile.reset(openFile(path, "rb"));
    // Also catches an empty path, for which no open is tried.
    if (!m_audioFile) throwRuntimeError(m_logPrefix + " Could not open RTMP audio file `" + path + "'");

    // The status players wait for before they take audio: onStatus, transaction 0,
    // no command object, the information object.
    AMFObject info;
    info.addProperty("code", new AMFVal(utf8("NetStream.Play.Start")));
    info.addProperty("level", new AMFVal(utf8("status")));
    AMFEncoding status(amfMode::amf0);
    status.addValue(stringValue("onStatus"));
    status.addValue(AMFVal(0.0));
    status.addValue(AMFVal());
    status.addValue(AMFVal(info));
    AMFEcmaArray headers;
    headers.addProperty("content-type", new AMFVal(utf8("audio/aacp")));
    headers.addProperty("protocol", new AMFVal(utf8("ICY")));
    AMFEncoding headerData(amfMode::amf0);
    headerData.addValue(stringValue("onHeaderData"));
    headerData.addValue(AMFVal(headers));

    std::vector<uint8_t> statusPayload;
    status.serialize(statusPayload, m_logPrefix);
    std::vector<uint8_t> headerPayload;
    headerData.serialize(headerPayload, m_logPrefix);
    // Taken once, so that the status and the header data carry the same timestamp.
    const uint32_t now = pvt_messageTime();
    // The audio goes out on the streams the play command came on. They are saved here because the
    // audio states work without m_message.
    m_audioChunkStream = m_message.chunkStreamId;
    m_audioMessageStream = m_message.messageStreamId;
    m_outBuffer.clear();
    pvt_sendMessage(rtmpType::amf0Command, now, statusPayload, m_audioChunkStream, m_audioMessageStream);
    pvt_sendMessage(rtmpType::amf0Data, now, headerPayload, m_audioChunkStream, m_audioMessageStream);
    // From here on state_Send throws away what the client sends, and the message states are not
    // entered again, so later commands such as a second play have no effect.
    m_playing = true;
    return pvt_sendOut(stateOf(&protocol_RTMPClient::state_SendAudio));
}

// ---- the audio

timeSliceResult protocol_RTMPClient::state_SendAudio() {
    debug("state_SendAudio");
    // Two header bytes, then room for a full block, so each audio payload is 1024 bytes.
    std::vector<uint8_t> payload(aacAudioHeader, aacAudioHeader + 2);
    payload.resize(2 + audioBlock);
    const size_t got = fread(payload.data() + 2, 1, audioBlock, m_audioFile.get());
    // A read error ends the audio just as the end of the file does. A file of 3000 bytes gives two
    // messages with 2044 bytes of it, and the last 956 are dropped.
    if (got < audioBlock) {
        // The last short block is not sent.
        QEV_logger::log(QEV_logger::errorMessage("Test done!"));
        ::shutdown(m_socket.get(), SHUT_WR);
        // Only the sending side was shut down, so the client can still be read. The deadline is
        // set once here because state_Drain runs many times.
        m_drainUntilUs = steadyNowUs() + drainUs;
        m_state = stateOf(&protocol_RTMPClient::state_Drain);
        return runAgain();
    }
    m_outBuffer.clear();
    // pvt_nextAudioTime moves the message count on, so it must be called exactly once per message
    // sent.
    pvt_sendMessage(rtmpType::audio, pvt_nextAudioTime(), payload, m_audioChunkStream, m_audioMessageStream);
    return pvt_sendOut(stateOf(&protocol_RTMPClient::state_SendAudio));
}

uint32_t protocol_RTMPClient::pvt_nextAudioTime() {
    // Never all 0 (a recorder then writes nothing), and one message's duration
    // apart, however fast the file goes out.
    if (m_audioMessages == 0) m_audioStart = std::max<uint32_t>(1, pvt_messageTime());
    // Computed from the message count instead of adding a rounded step, so rounding errors do not
    // pile up: the offsets run 0, 23, 46, 69, 92, 116, where steps of 23 would give 115 for the
    // last.
    const uint64_t offset = m_audioMessages * samplesPerMessage * 1000 / sampleRate;
    ++m_audioMessages;
    return static_cast<uint32_t>(m_audioStart + offset);
}

// Reads and drops input until the client closes its side or the deadline passes, whichever comes
// first, and then closes.
timeSliceResult protocol_RTMPClient::state_Drain() {
    debug("state_Drain");
    if (!m_inputEnded) pvt_discardInput();
    const long long left = m_drainUntilUs - steadyNowUs();
    if (m_inputEnded || left <= 0) return state_Close();
    // The time left is split into seconds and microseconds: 1500000 becomes 1 and 500000.
    return pvt_waitToRead(static_cast<int>(left / 1000000), static_cast<int>(left % 1000000));
}

// ---- sending and receiving

timeSliceResult protocol_RTMPClient::state_Send() {
    debug("state_Send");
    // No state parses input while audio plays, so it is emptied here; bytes left unread at the
    // close could make TCP reset the connection.
    if (m_playing && !m_inputEnded) pvt_discardInput();
    timeSliceResult result = streamListener::state_Send();
    // A send that has to wait also waits for input, so a client that talks or closes wakes it.
    // After the end of input this must stop: the socket would then stay readable and wake the
    // thread without pause.
    if (m_playing && !m_inputEnded && !result.m_runAgain) result.read(m_socket.get());
    return result;
}

// Appends to m_outBuffer without sending, so several messages can go out together. The caller
// clears the buffer first and ends with pvt_sendOut.
void protocol_RTMPClient::pvt_sendMessage(uint8_t typeId, uint32_t timestamp, const std::vector<uint8_t>& payload,
                                          int32_t chunkStreamId, int32_t messageStreamId) {
    if (debugOn()) {
        // Built only to show the message in the debug text, which saves copying the payload when
        // debugging is off.
        rtmpMessage m;
        m.chunkStreamId = chunkStreamId;
        m.messageStreamId = messageStreamId;
        m.typeId = typeId;
        m.payload = payload;
        debug(" send \nCSID=" + tos(chunkStreamId) + "\nMSID=" + tos(messageStreamId) +
              "\nTime=" + tos(static_cast<unsigned long>(timestamp)) + "\nMTYPE=" + tos(static_cast<unsigned>(typeId)) +
              "\nMLEN=" + tos(static_cast<unsigned long>(payload.size())) + "\n" + rtmpMessageText(m, true));
    }
    writeChunks(chunkStreamId, messageStreamId, typeId, timestamp, m_outChunkSize, payload.data(), payload.size(),
                m_outBuffer);
}

timeSliceResult protocol_RTMPClient::pvt_sendOut(state next) {
    m_send.point(m_outBuffer.data(), m_outBuffer.size());
    m_nextState = next;
    m_state = stateOf(&protocol_RTMPClient::state_Send);
    return runAgain();
}

// Milliseconds since the connect answer reset m_baseTime; the unsigned subtraction stays right
// when the clock wraps.
uint32_t protocol_RTMPClient::pvt_messageTime() const { return monotonicMs() - m_baseTime; }

// Overwrites m_inBuffer from its start without touching m_inFill, so it may be called only once no
// more messages are to be parsed.
void protocol_RTMPClient::pvt_discardInput() {
    for (int i = 0; i < discardReads; ++i) {
        const ssize_t got = ::recv(m_socket.get(), m_inBuffer.data(), m_inBuffer.size(), MSG_DONTWAIT);
        if (got > 0) continue;
        // A result of 0 means the client has closed its sending side. The audio still goes on, as
        // the client may go on reading.
        if (got == 0) {
            m_inputEnded = true;
            return;
        }
        const int err = errno;
        // An interrupted call uses up one of the reads of this slice. No data yet is the normal
        // way out, and other errors raise.
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        throwRuntimeError(m_logPrefix + " Socket error while waiting for data. " + socketErrorString(err));
    }
}

// Ends the slice until the socket is readable, the time is up or m_signal fires; the state that
// called it is then entered again from its start.
timeSliceResult protocol_RTMPClient::pvt_waitToRead(int timeoutSeconds, int timeoutMicroseconds) {
    timeSliceResult result;
    result.read(m_socket.get());
    result.timeout(timeoutSeconds, timeoutMicroseconds);
    result.wakeOn(m_signal);
    return result;
}
