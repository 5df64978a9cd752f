/*
 * Takes a source that talks in framed messages through login, stream configuration and data
 * transfer. Each message is collected in m_recv and handled by the state that was named when the
 * wait began; replies are framed in m_sendBuffer and sent by a shared state, which then moves on
 * to m_nextState. m_peltConfig gathers the settings until standby turns them into a stream, and
 * the data states rely on m_stream being set from then on. A refused login ends the connection,
 * while refused settings may be sent again until a limit is reached.
 */
#include "sources/pelt2Source.h"

#include "base/logger.h"
#include "base/numberText.h"
#include "config/config.h"
#include "sources/passwordGuard.h"
#include "sources/peltMessageText.h"
#include "sources/sourceRules.h"
#include "sources/streamDescriptions.h"
#include "streams/peltMessage.h"
#include "streams/streamData.h"

#include <climits>
#include <cstdint>
#include <exception>

namespace {

const size_t sendBufferSize = 16384;
// The largest first frame the constructor takes: no frame of this protocol is longer.
const size_t maxInitialFrame = 16384;
// Messages handled at once before the connection waits again, so that a tool
// pushing faster than real time leaves the network thread to the listeners it
// shares it with; and receives at once while no whole message comes.
const int messagesPerSlice = 16;
const int receivesPerSlice = 16;
// The peer may not ask for more refusals than this.
const int nakLimit = 100;
const unsigned smallestMaxPayload = 256;

const char cipherVersion[] = "2.1";
const char loginType[] = "4097";
const char specialFileType[] = "4176";

const metadataAssemblyTexts fragmentTexts = {
    " Cacheable metadata received",
    " Cacheable metadata reset due to span change",
    " Cacheable metadata reset due to duplicate fragment",
    true,
};

void logError(const utf8& text) { QEV_logger::log(QEV_logger::errorMessage(text)); }
void logInfo(const utf8& text) { QEV_logger::log(QEV_logger::infoMessage(text)); }

// A number as the peer writes it: leading white space, a sign and the digits up to
// the first other byte, none read as 0; false when it does not fit.
bool readInt(const utf8& text, int& out) {
    long long v = 0;
    // On failure out keeps what it held, so callers give it a value beforehand.
    if (!numberText::readLeadingDecimal(text, INT_MIN, INT_MAX, v)) return false;
    out = static_cast<int>(v);
    return true;
}

// The configuration messages that carry one text of the stream, with the format of
// the configuration that applies to it ("%s" the text), if any.
struct textField {
    peltMessageType type;
    utf8 peltStreamConfig::*field;
    const char* label; // of the debug line
    utf8 (config::*format)() const;
};
// One row for each message that does nothing but set a text; pvt_configure handles them all with
// the same few lines. A null format stores the text as sent.
const textField textFields[] = {
    {peltClass::mimeType, &peltStreamConfig::mimeType, " mime type=", nullptr},
    {peltClass::streamName, &peltStreamConfig::icyName, " icy-name=", &config::titleformat},
    {peltClass::streamGenre, &peltStreamConfig::icyGenre, " icy-genre=", nullptr},
    {peltClass::streamUrl, &peltStreamConfig::icyURL, " icy-url=", &config::urlformat},
};

} // namespace

// The first frame has already been read and is put into m_recv, so the starting state handles it
// without a receive. For version 2 that frame must be the login itself, for 2.1 the cipher request
// that comes before it.
protocol_pelt2Source::protocol_pelt2Source(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                                           const uint8_t* frame, size_t length, bool version20)
    : m_socket(std::move(socket)), m_clientHostName(hostName), m_clientAddr(address), m_clientPort(port),
      m_logPrefix(srcLogPrefix(address, port)), m_lastActivity(::time(nullptr)), m_version20(version20),
      m_version(version20 ? "2" : cipherVersion), m_cipherKey(gOptions.peltcipherkey()), m_fragmentCache(fragmentTexts),
      m_state(version20 ? &protocol_pelt2Source::state_ConfirmPassword : &protocol_pelt2Source::state_SendCrypto) {
    if (gOptions.pelt2sourcedebug()) QEV_logger::log(QEV_logger::debugMessage("protocol_pelt2Source"));
    logInfo(m_logPrefix + " " + (version20 ? "Peltonic" : "Marlowind 2") + " source connection.");
    m_peltConfig.type = version20 ? 1 : 2;
    // The largest size holds until the peer names another one with a maxPayload message.
    m_peltConfig.maxPayloadSize = static_cast<unsigned>(peltMaxPayload);
    if (length > maxInitialFrame)
        throwRuntimeError("protocol_pelt2Source Initial data packet too large (" +
                          tos(static_cast<unsigned long>(length)) + ")");
    m_recv.assign(frame, length);
    m_sendBuffer.resize(sendBufferSize);
}

protocol_pelt2Source::~protocol_pelt2Source() {
    if (gOptions.pelt2sourcedebug()) QEV_logger::log(QEV_logger::debugMessage("~protocol_pelt2Source"));
    // m_stream is set only by a successful standby. The signal is taken off first, as it dies with
    // this object, and the cached metadata is cleared while this source still holds the stream,
    // before the release lets it go.
    if (m_stream) {
        m_stream->removeIcyWaiter(m_streamEnded);
        m_stream->clearCachedMetadata();
        streamData::releaseSource(m_stream);
        m_stream = nullptr;
    }
}

timeSliceResult protocol_pelt2Source::timeSlice() {
    // Comes before the state, so no state works on a stream killed between two slices. A reply
    // that is still waiting to be sent is given up with it.
    if (m_stream && m_stream->isDead()) return state_CloseConnection();
    return (this->*m_state)();
}

void protocol_pelt2Source::pvt_debugState(const char* name) const {
    if (gOptions.pelt2sourcedebug()) QEV_logger::log(QEV_logger::debugMessage(name));
}

void protocol_pelt2Source::pvt_debug(const utf8& text) const {
    if (gOptions.pelt2sourcedebug()) QEV_logger::log(QEV_logger::debugMessage(m_logPrefix + text));
}

// ---- sending and receiving

timeSliceResult protocol_pelt2Source::pvt_reply(const utf8& text, peltMessageType type, state next) {
    // Queues one reply and names the state that follows once it has gone out. m_send points into
    // m_sendBuffer and does not copy it, so no second reply may be framed before the first is
    // sent; the single path through state_SendBuffer to next keeps to that.
    size_t length = 0;
    peltMessageFromText(text, m_peltConfig.maxPayloadSize, type, m_sendBuffer.data(), m_sendBuffer.size(), length);
    m_send.point(m_sendBuffer.data(), length);
    m_state = &protocol_pelt2Source::state_SendBuffer;
    m_nextState = next;
    timeSliceResult result;
    // Nothing has to be waited for yet, so the send is tried at once.
    result.m_runAgain = true;
    return result;
}

timeSliceResult protocol_pelt2Source::state_SendBuffer() {
    pvt_debugState("state_SendBuffer");
    timeSliceResult result;
    if (sendStep(m_socket.get(), m_send, m_lastActivity, m_logPrefix, result))
        m_state = m_nextState;
    else
        pvt_waiting(result);
    return result;
}

// Called where a slice ends in a wait. The thread is given up at that point, so the count of
// messages handled in a row starts again, and a kill of the stream must be able to end the wait.
// Before standby there is no stream to listen to.
void protocol_pelt2Source::pvt_waiting(timeSliceResult& result) {
    m_burst = 0;
    if (m_stream) result.wakeOn(m_streamEnded);
}

// Drops the last message, so a handler must have taken what it needs out of m_recv by now. Unlike
// pvt_nextMessage it ends the slice and waits for the socket.
timeSliceResult protocol_pelt2Source::pvt_awaitMessage(state next) {
    m_recv.clear();
    m_state = &protocol_pelt2Source::state_RecvPacket;
    m_nextState = next;
    timeSliceResult result;
    result.read(m_socket.get());
    // Counted from the last activity and not from this call, so starting a new wait does not
    // lengthen the limit.
    result.timeout(secondsLeft(gOptions.effectiveAutoDumpSourceTime(1), m_lastActivity, ::time(nullptr)));
    pvt_waiting(result);
    return result;
}

timeSliceResult protocol_pelt2Source::state_RecvPacket() {
    timeSliceResult result;
    // While the frame is incomplete the state stays and m_recv is not cleared, so the next slice
    // adds to the part already there.
    if (receiveFrameStep(m_recv, m_socket.get(), m_lastActivity, m_logPrefix, gOptions.effectiveAutoDumpSourceTime(1),
                         m_peltConfig.maxPayloadSize, receivesPerSlice, result))
        m_state = m_nextState;
    else
        pvt_waiting(result);
    return result;
}

timeSliceResult protocol_pelt2Source::state_CloseConnection() {
    pvt_debugState("state_CloseConnection");
    timeSliceResult result;
    result.m_done = true;
    return result;
}

// ---- cipher and login

timeSliceResult protocol_pelt2Source::state_SendCrypto() {
    pvt_debugState("state_SendCrypto");
    const peltMessageType type = peltFrameType(m_recv.frame());
    // Any other first message is answered under its own type, and the connection closes after
    // that.
    if (type != peltClass::login21) {
        logError(m_logPrefix + " Out of sequence pelt packet. Got " + tos(type) + " but expected 4105");
        return pvt_reply("NAK:" + m_version + ":Sequence Error", type, &protocol_pelt2Source::state_CloseConnection);
    }
    const utf8 version = peltPayloadText(m_recv.frame());
    if (version != cipherVersion) {
        // The login may still follow: a password enciphered with another key is
        // then refused there.
        logError(m_logPrefix + " Cipher request has bad version (" + version + ")");
        return pvt_reply("NAK:Version Error", peltClass::login21, &protocol_pelt2Source::state_ConfirmPasswordGet);
    }
    // The peer is given the key it has to encipher its password with; state_ConfirmPassword
    // deciphers with the same one.
    return pvt_reply("ACK:" + m_cipherKey, peltClass::login21, &protocol_pelt2Source::state_ConfirmPasswordGet);
}

timeSliceResult protocol_pelt2Source::state_ConfirmPasswordGet() {
    pvt_debugState("state_ConfirmPasswordGet");
    return pvt_awaitMessage(&protocol_pelt2Source::state_ConfirmPassword);
}

// The reason brings its own leading colon because it is joined to the version: "2.1" and ":Parse
// Error" reach the peer as "NAK:2.1:Parse Error". The connection closes once that is sent.
timeSliceResult protocol_pelt2Source::pvt_refuseLogin(const utf8& logText, const char* reason, peltMessageType type) {
    logError(m_logPrefix + logText);
    return pvt_reply("NAK:" + m_version + reason, type, &protocol_pelt2Source::state_CloseConnection);
}

timeSliceResult protocol_pelt2Source::state_DelayRefusal() {
    timeSliceResult result;
    // The refusal has been framed and its closing state set before the wait began, so when it is
    // due only the state has to change.
    if (passwordGuard::refusalPending(m_refusalDue, result)) return result;
    m_state = &protocol_pelt2Source::state_SendBuffer;
    result.m_runAgain = true;
    return result;
}

timeSliceResult protocol_pelt2Source::state_ConfirmPassword() {
    pvt_debugState("state_ConfirmPassword");
    const peltMessageType type = peltFrameType(m_recv.frame());
    if (type != peltClass::login)
        return pvt_refuseLogin(" Out of sequence pelt packet. Got " + tos(type) + " but expected " + loginType,
                               ":Sequence Error", type);

    // version ":" stream id ":" user id ":" password, which may hold colons itself
    const utf8 text = peltPayloadText(m_recv.frame());
    // The colons are looked for from left to right, and whatever follows the third is the
    // password: "2:1:dj:a:b" gives version 2, stream 1, user dj and password "a:b".
    const size_t first = text.find(':');
    if (first == utf8::npos)
        return pvt_refuseLogin(utf8(" Bad pelt packet ") + loginType + ". No version field.", ":Parse Error",
                               peltClass::login);
    const utf8 clientVersion = stripWhitespace(text.substr(0, first));
    // Compared as text against the way the connection began: after a cipher request the login must
    // say "2.1", without one "2".
    if (clientVersion != m_version)
        return pvt_refuseLogin(" Pelt version of type " + clientVersion + " is not accepted. Expecting " + m_version,
                               ":Version Error", peltClass::login);
    const size_t second = text.find(':', first + 1);
    if (second == utf8::npos)
        return pvt_refuseLogin(utf8(" Bad pelt packet ") + loginType + ". No SID field.", ":Parse Error",
                               peltClass::login);
    int streamID = 0; // also what a number that does not fit is logged as
    if (!readInt(text.substr(first + 1, second - first - 1), streamID)) streamID = 0;
    // Text without digits also reads as 0, so this one test refuses missing, oversized, zero and
    // negative ids.
    if (streamID <= 0)
        return pvt_refuseLogin(" Bad Stream ID (" + tos(streamID) +
                                   "). Stream ID cannot be below 1 or above 2147483647.",
                               ":Stream ID Error", peltClass::login);
    m_streamID = streamID;
    const size_t third = text.find(':', second + 1);
    if (third == utf8::npos)
        return pvt_refuseLogin(utf8(" Bad pelt packet ") + loginType + ". No UID field.", ":Parse Error",
                               peltClass::login);
    const utf8 userID = text.substr(second + 1, third - second - 1);
    utf8 password = text.substr(third + 1);
    // Only a 2.1 login carries the password enciphered, as hexadecimal text; a version 2 password
    // is compared as it was sent.
    if (!m_version20)
        password = xteaDecipherHex(password.data(), password.size(), m_cipherKey.data(), m_cipherKey.size());
    if (!sourcePasswordMatches(m_streamID, password)) {
        // An address that keeps guessing is answered slowly, its lines folded.
        const time_t now = ::time(nullptr);
        const passwordGuard::verdict v = passwordGuard::wrongPassword(m_clientAddr, now);
        if (v.log)
            logError(passwordGuard::refusalLine(m_logPrefix + " Connection denied for user (" + userID + ") on stream " +
                                                    tos(m_streamID) + ". Bad password.",
                                                v));
        timeSliceResult result =
            pvt_reply("NAK:" + m_version + ":Deny", peltClass::login, &protocol_pelt2Source::state_CloseConnection);
        // pvt_reply has just asked for the send at once. For a slowed address its state and its
        // wish to run again are overridden, while the framed reply and the closing m_nextState
        // stay as they are for the time when the refusal is due.
        if (v.delay > 0) {
            m_refusalDue = now + v.delay;
            m_state = &protocol_pelt2Source::state_DelayRefusal;
            result.m_runAgain = false;
            result.timeout(v.delay);
        }
        return result;
    }
    passwordGuard::rightPassword(m_clientAddr, ::time(nullptr));

    logInfo(m_logPrefix + " Password accepted. Stream id is " + tos(m_streamID));
    // Only now is the id accepted, so log lines from here on carry it in the prefix; the line
    // above still names it in its text.
    m_logPrefix = srcLogPrefixSid(m_clientAddr, m_clientPort, static_cast<unsigned>(m_streamID));
    return pvt_reply("ACK:" + m_version + ":Allow", peltClass::login,
                     &protocol_pelt2Source::state_StreamConfigurationGet);
}

// ---- stream configuration

timeSliceResult protocol_pelt2Source::state_StreamConfigurationGet() {
    pvt_debugState("state_StreamConfigurationGet");
    return pvt_awaitMessage(&protocol_pelt2Source::state_StreamConfiguration);
}

// Leaves the connection open: the peer gets the reply and may send the setting again, or another
// one. The log text and the reply are separate, as the log names more detail.
timeSliceResult protocol_pelt2Source::pvt_refuseConfiguration(const utf8& logText, const char* reply) {
    logError(m_logPrefix + logText);
    ++m_nakCount;
    return pvt_reply(reply, peltFrameType(m_recv.frame()), &protocol_pelt2Source::state_StreamConfigurationGet);
}

timeSliceResult protocol_pelt2Source::state_StreamConfiguration() {
    pvt_debugState("state_StreamConfiguration");
    const peltMessageType type = peltFrameType(m_recv.frame());
    // The count is not lowered by messages that succeed. After 100 refusals the next message, even
    // a correct one, is answered with an error and the connection closes.
    if (m_nakCount >= nakLimit) {
        logError(m_logPrefix + " NAK limit reached.");
        return pvt_reply("NAK:Sequence Error", type, &protocol_pelt2Source::state_CloseConnection);
    }
    // An exception thrown while a setting is handled, such as the one for a stream that is not
    // configured, becomes a counted refusal and not the end of the connection. Its text goes to
    // the log and to the peer.
    try {
        return pvt_configure(type);
    } catch (const std::exception& e) {
        logError(m_logPrefix + " " + e.what());
        ++m_nakCount;
        return pvt_reply(utf8("NAK:") + e.what(), type, &protocol_pelt2Source::state_StreamConfigurationGet);
    }
}

timeSliceResult protocol_pelt2Source::pvt_configure(peltMessageType type) {
    const state next = &protocol_pelt2Source::state_StreamConfigurationGet;
    const utf8 text = peltPayloadText(m_recv.frame());
    const size_t colon = text.find(':');
    const utf8 badPacket = " Bad pelt packet " + tos(type);
    const utf8 parseError = badPacket + ". Parse error.";
    for (const textField& f : textFields) {
        if (f.type != type) continue;
        const utf8 format = f.format ? (gOptions.*f.format)() : utf8();
        utf8& value = m_peltConfig.*f.field;
        // With the format "[%s]" the text "News" is stored as "[News]". A later message of the
        // same type overwrites it.
        value = format.empty() ? text : applyFormat(format, text);
        pvt_debug(f.label + value);
        return pvt_reply("ACK", type, next);
    }
    switch (type) {
    // Both messages hold two numbers around a colon and share the parsing: "128:320" means average
    // 128 and maximum 320. Both halves are read before either is stored, so a bad second number
    // leaves the earlier pair untouched.
    case peltClass::bitrate:
    case peltClass::bufferSize: {
        const bool bitrates = type == peltClass::bitrate;
        if (colon == utf8::npos)
            return pvt_refuseConfiguration(
                badPacket + (bitrates ? ". No avg bitrate field." : ". No desired buffer size field."),
                "NAK:Parse Error");
        int first = 0, second = 0;
        if (!readInt(text.substr(0, colon), first) || !readInt(text.substr(colon + 1), second))
            return pvt_refuseConfiguration(parseError, "NAK:Parse Error");
        if (bitrates) {
            m_peltConfig.avgBitrate = first;
            m_peltConfig.maxBitrate = second;
            pvt_debug(" avg bitrate=" + tos(first) + " max bitrate=" + tos(second));
            return pvt_reply("ACK", type, next);
        }
        m_peltConfig.desiredBufferSize = first;
        m_peltConfig.minimumBufferSize = second;
        pvt_debug(" desired buffer size=" + tos(first) + " min buffer size=" + tos(second));
        return pvt_reply("ACK:" + tos(first), type, next);
    }
    case peltClass::standby:
        pvt_debug(" Standby");
        return pvt_standby();
    case peltClass::terminate:
        pvt_debug(" Terminate");
        return state_CloseConnection();
    case peltClass::flushMetadata:
        pvt_debug(" Flush cached metadata");
        m_fragmentCache.clear();
        // There is no stream to clear at this stage, so the request is remembered and pvt_standby
        // carries it out.
        m_flushPending = true;
        return pvt_reply("ACK", type, next);
    case peltClass::listenerAuth:
        QEV_logger::log(QEV_logger::warningMessage(m_logPrefix + " Listener Auth - not supported"));
        return pvt_reply("ACK", type, next);
    case peltClass::maxPayload: {
        if (colon == utf8::npos) return pvt_refuseConfiguration(parseError, "NAK:Parse Error");
        // Both sizes are unsigned: a negative one is as far out of range as a
        // number beyond 32 bits.
        const utf8 first = text.substr(0, colon), second = text.substr(colon + 1);
        long long a = 0, b = 0;
        if (!numberText::readLeadingDecimal(first, 0, UINT32_MAX, a))
            return pvt_refuseConfiguration(" Bad max payload size of " + stripWhitespace(first),
                                           "NAK:Payload Size Error");
        if (!numberText::readLeadingDecimal(second, 0, UINT32_MAX, b))
            return pvt_refuseConfiguration(" Bad max payload size of " + stripWhitespace(second),
                                           "NAK:Payload Size Error");
        pvt_debug(" max payload size 1=" + tos(a) + " max payload size 2=" + tos(b));
        // The larger of the two counts: "1000:2000" goes on with 2000, both in the range test and
        // in the reply.
        const long long size = a > b ? a : b;
        if (size < smallestMaxPayload || size > static_cast<long long>(peltMaxPayload))
            return pvt_refuseConfiguration(" Bad max payload size of " + tos(size), "NAK:Payload Size Error");
        // Takes effect at once, as this size is passed along when replies are framed, this one
        // included, and when later messages are received.
        m_peltConfig.maxPayloadSize = static_cast<unsigned>(size);
        return pvt_reply("ACK:" + tos(size), type, next);
    }
    case peltClass::streamPublic: {
        int isPublic = 0;
        if (!readInt(text, isPublic)) return pvt_refuseConfiguration(parseError, "NAK:Parse Error");
        m_peltConfig.icyPub = isPublic;
        pvt_debug(" icy-pub=" + tos(isPublic));
        return pvt_reply("ACK", type, next);
    }
    default:
        // Audio or metadata sent before standby ends up here as well: it is refused and counted,
        // since no stream exists yet that could take it.
        return pvt_refuseConfiguration(" Unknown or out of sequence packet " + tos(type), "NAK:Sequence Error");
    }
}

timeSliceResult protocol_pelt2Source::pvt_standby() {
    streamSource source;
    // The text has no log prefix because state_StreamConfiguration, which catches it, adds the
    // prefix for the log and sends the bare text to the peer.
    if (!configuredStreamSource(m_streamID, m_clientAddr, m_clientPort, source))
        throwRuntimeError("Source rejected. Stream " + tos(m_streamID) + " must be defined in config file");
    m_stream = streamData::createStream(m_streamID, describePeltStream(m_peltConfig), source);
    // Unlike the missing configuration above, which lets the peer try again, this refusal closes
    // the connection. m_stream stays null, so the destructor releases nothing.
    if (!m_stream)
        return pvt_reply("NAK:Stream in use", peltClass::standby, &protocol_pelt2Source::state_CloseConnection);
    // Due at no write position: only a kill (or this source's own release) sets it.
    m_stream->addIcyWaiter(m_streamEnded, readerWait{UINT64_MAX, 0});
    // Done before the first data message is handled, so a flush asked for during configuration
    // cannot remove metadata that this source sends afterwards.
    if (m_flushPending) {
        m_stream->clearCachedMetadata();
        m_fragmentCache.clear();
        m_flushPending = false;
    }
    logInfo(m_logPrefix + " stream configuration complete. [\n" + m_peltConfig.toLogString() + "\n]");
    return pvt_reply("ACK:Data transfer mode", peltClass::standby, &protocol_pelt2Source::state_StreamDataGet);
}

// ---- data

timeSliceResult protocol_pelt2Source::state_StreamDataGet() {
    return pvt_awaitMessage(&protocol_pelt2Source::state_StreamData);
}

timeSliceResult protocol_pelt2Source::pvt_nextMessage() {
    // Fifteen messages in a row run on at once; the sixteenth goes through pvt_awaitMessage, which
    // waits for the socket and sets the count back to 0.
    if (++m_burst >= messagesPerSlice) return pvt_awaitMessage(&protocol_pelt2Source::state_StreamData);
    m_recv.clear();
    m_state = &protocol_pelt2Source::state_RecvPacket;
    m_nextState = &protocol_pelt2Source::state_StreamData;
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

timeSliceResult protocol_pelt2Source::state_StreamData() {
    // Refers into m_recv and stays valid until the next message clears it, which no handler does
    // before it has finished with the frame.
    const byteVector& frame = m_recv.frame();
    const peltMessageType type = peltFrameType(frame);
    const state next = &protocol_pelt2Source::state_StreamDataGet;
    switch (type) {
    case peltClass::specialFileHeader:
        return pvt_specialFileHeader();
    case peltClass::specialFileData:
        pvt_specialFileData();
        return pvt_nextMessage();
    case peltClass::flushMetadata:
        logInfo(m_logPrefix + " Flush cached metadata");
        m_stream->clearCachedMetadata();
        // The fragments held here go as well; otherwise an item begun before the flush could be
        // completed after it and reach the stream.
        m_fragmentCache.clear();
        return pvt_reply("ACK", type, next);
    case peltClass::terminate:
        logInfo(m_logPrefix + " Terminate");
        return state_CloseConnection();
    default:
        break;
    }
    // The order of these tests matters: the third catches everything below audio and means
    // "unknown" only because the first two have taken out the metadata ranges.
    if (type >= peltClass::firstCacheable && type < peltClass::firstPassThrough) {
        takeCacheableFrame(m_fragmentCache, frame, *m_stream, m_logPrefix, gOptions.pelt2sourcedebug());
    } else if (type >= peltClass::firstPassThrough && type < peltClass::firstAudio) {
        pvt_debug(" Pass thru metadata");
        m_stream->writePassThruMetadata(frame);
    } else if (type < peltClass::firstAudio) {
        logError(m_logPrefix + " Unknown or out of sequence packet " + tos(type));
        // Type 0x1FFF gets an error reply, whereas 0x2000 is just logged and skipped. Neither ends
        // the transfer or counts towards the refusal limit.
        if (type < 0x2000) return pvt_reply("NAK:Unsupported packet type", type, next);
    } else {
        pvt_audio();
    }
    return pvt_nextMessage();
}

void protocol_pelt2Source::pvt_audio() {
    const byteVector& frame = m_recv.frame();
    // A source that named no content type gets it from the class of its audio. If the class yields
    // none, the field stays empty and the next audio frame tries again. This comes before the
    // write, so the stream knows the type when the packet arrives.
    if (m_peltConfig.mimeType.empty()) {
        m_peltConfig.mimeType = contentTypeOfClass(peltFrameType(frame));
        // Sets the class of the stream's frames with it, so that uploads are framed
        // as its audio is.
        if (!m_peltConfig.mimeType.empty()) m_stream->setContentType(m_peltConfig.mimeType);
    }
    m_stream->writePeltPacket(frame);
}

// ---- intro and backup uploads

specialFile& protocol_pelt2Source::pvt_specialFile() {
    // Anything but "intro" selects the backup file, which is right because pvt_specialFileHeader
    // stores only those two kinds. Needs a stream, so it may be called only after standby.
    return m_specialKind == "intro" ? m_stream->introFile() : m_stream->backupFile();
}

timeSliceResult protocol_pelt2Source::pvt_specialFileHeader() {
    const state next = &protocol_pelt2Source::state_StreamDataGet;
    const peltMessageType type = peltClass::specialFileHeader;
    // A version 2 source cannot upload files; the data messages it may send all the same are
    // ignored by pvt_specialFileData.
    if (m_version20) return pvt_reply("NAK:Version Error", type, next);

    // kind ":" size. A header that is refused changes nothing: an upload in progress
    // goes on.
    const utf8 text = peltPayloadText(m_recv.frame());
    const size_t colon = text.find(':');
    if (colon == utf8::npos) {
        logError(m_logPrefix + " Bad pelt packet " + specialFileType + ". Parse error.");
        return pvt_reply("NAK:Parse Error", type, next);
    }
    const utf8 kind = toLower(text.substr(0, colon));
    if (kind != "intro" && kind != "backup") {
        logError(m_logPrefix + " Bad pelt packet " + specialFileType + " Special file type (" + kind +
                 ") is not supported");
        return pvt_reply("NAK:Type Error", type, next);
    }
    const utf8 sizeText = text.substr(colon + 1);
    long long size = 0;
    // A number that does not fit 32 bits and one above the configured maximum get the same answer,
    // and both are turned away before any data is collected.
    if (!numberText::readLeadingDecimal(sizeText, 0, UINT32_MAX, size) ||
        size > static_cast<long long>(gOptions.maxspecialfilesize())) {
        logError(m_logPrefix + " Bad special file size " + stripWhitespace(sizeText) + ". Parse error.");
        return pvt_reply("NAK:Size Error", type, next);
    }

    // From here the header is accepted and replaces an unfinished upload: its partial data is
    // dropped and the count starts over.
    m_specialKind = kind;
    m_specialRemaining = static_cast<unsigned>(size);
    m_specialData = byteVector();
    // No data message would complete an upload of size 0, so the file is emptied right here. With
    // nothing remaining, data that follows is ignored.
    if (size == 0) {
        logInfo(m_logPrefix + " Clearing " + kind + " file.");
        pvt_specialFile().replaceData(byteVector(), m_stream->maxPayloadSize(), m_stream->dataType());
    } else {
        logInfo(m_logPrefix + " Beginning " + kind + " file transfer of size " + tos(size));
    }
    return pvt_reply("ACK", type, next);
}

void protocol_pelt2Source::pvt_specialFileData() {
    // Zero remaining means that no upload is under way; stray data is dropped without a reply.
    if (m_version20 || m_specialRemaining == 0) return;
    size_t n = peltPayloadLength(m_recv.frame());
    // With 100 bytes left and a payload of 150, the first 100 are taken, the other 50 are dropped
    // and the upload is complete. The cut also keeps the unsigned subtraction below from wrapping
    // round.
    if (n > m_specialRemaining) {
        QEV_logger::log(QEV_logger::warningMessage(m_logPrefix +
                                                   " Received too many bytes during special file transfer for " +
                                                   m_specialKind + ". Data will be truncated"));
        n = m_specialRemaining;
    }
    const uint8_t* payload = peltPayload(m_recv.frame());
    m_specialData.insert(m_specialData.end(), payload, payload + n);
    m_specialRemaining -= static_cast<unsigned>(n);
    // The stream's file is replaced only when the last byte is in, so an upload broken off halfway
    // leaves the earlier file in place.
    if (m_specialRemaining > 0) return;
    pvt_specialFile().replaceData(m_specialData, m_stream->maxPayloadSize(), m_stream->dataType());
    m_specialData = byteVector();
    logInfo(m_logPrefix + " " + m_specialKind + " file transfer complete.");
}
