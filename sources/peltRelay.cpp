/*
 * Runs a relay connection as a chain of states, with m_state naming the current step and
 * m_nextState the one to enter once a receive or send is complete. After the initial state has set
 * up the configuration and the stream, the relay loops: a frame is gathered in m_recv, sorted by
 * its type and handed to the stream. Up to 16 messages are handled in a row before the connection
 * waits again. Some unexpected types are answered with a refusal first, and the loop then starts
 * over.
 */
#include "sources/peltRelay.h"

#include "base/logger.h"
#include "config/config.h"
#include "sources/peltMessageText.h"
#include "sources/relayProtocol.h"
#include "sources/streamDescriptions.h"
#include "streams/streamData.h"

namespace {

const size_t sendBufferSize = 16384;
// Messages handled at once before the connection waits again, so that a server
// sending faster than real time leaves the network thread to the listeners it
// shares it with; and receives at once while no whole message comes.
const int messagesPerSlice = 16;
const int receivesPerSlice = 16;

const metadataAssemblyTexts fragmentTexts = {
    " Cacheable metadata",
    nullptr,
    nullptr,
    false,
};

void logInfo(const utf8& text) { QEV_logger::log(QEV_logger::infoMessage(text)); }

} // namespace

protocol_relay_pelt::protocol_relay_pelt(bool pelt20, ownedSocket socket, const streamConfig& config, const utf8& host,
                                         int port, const utf8& path, const utf8Map& headers)
    : relayFeed(std::move(socket), config, host, port, path, headers,
                pelt20 ? " Peltonic relay disconnected" : " Marlowind 2 relay disconnected"),
      m_sendBuffer(sendBufferSize), m_recv(" pelt packet is too large [got: "), m_fragmentCache(fragmentTexts),
      m_state(&protocol_relay_pelt::state_Initial) {
    // Only the type is set here; state_Initial reads it to build the full configuration that
    // replaces this one.
    m_peltConfig.type = pelt20 ? 1 : 2;
    if (gOptions.relaypeltdebug()) QEV_logger::log(QEV_logger::debugMessage("protocol_relay_pelt"));
}

protocol_relay_pelt::~protocol_relay_pelt() {
    if (gOptions.relaypeltdebug()) QEV_logger::log(QEV_logger::debugMessage("~protocol_relay_pelt"));
}

void protocol_relay_pelt::pvt_debugState(const char* name) const {
    if (gOptions.relaypeltdebug()) QEV_logger::log(QEV_logger::debugMessage(name));
}

void protocol_relay_pelt::pvt_debug(const utf8& text) const {
    if (gOptions.relaypeltdebug()) QEV_logger::log(QEV_logger::debugMessage(m_logPrefix + text));
}

timeSliceResult protocol_relay_pelt::state_Initial() {
    m_lastActivity = ::time(nullptr);
    m_peltConfig =
        peltRelayConfig(m_responseHeaders, m_peltConfig.type == 1, m_streamConfig.allowPublicRelay, m_logPrefix);
    // Has to precede the data states, which use m_stream without checking it.
    attachStream(describePeltStream(m_peltConfig));
    const char* protocol = m_peltConfig.type == 2 ? "Marlowind 2" : "Peltonic";
    logInfo(m_logPrefix + " Stream configuration " + m_peltConfig.toLogString());
    logInfo(m_logPrefix + " Relay connected using " + protocol + " protocol");
    m_state = &protocol_relay_pelt::state_StreamDataGet;
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

// Starts a new burst and waits for data. Entered at the start, after a reply and when a burst is
// used up. The reader is cleared first because a whole frame left in it would make the next
// request 0 bytes.
timeSliceResult protocol_relay_pelt::state_StreamDataGet() {
    pvt_debugState("state_StreamDataGet");
    m_burst = 0;
    m_recv.clear();
    m_state = &protocol_relay_pelt::state_RecvPacket;
    m_nextState = &protocol_relay_pelt::state_StreamData;
    timeSliceResult result;
    awaitData(result, ::time(nullptr));
    return result;
}

timeSliceResult protocol_relay_pelt::state_RecvPacket() {
    timeSliceResult result;
    if (receiveFrameStep(m_recv, m_socket.get(), m_lastActivity, m_logPrefix, timeLimit(), m_peltConfig.maxPayloadSize,
                         receivesPerSlice, result)) {
        m_state = m_nextState;
    } else {
        // The connection is about to wait, so the burst count starts over. m_state is left alone,
        // and the next call goes on with the partial frame in m_recv.
        m_burst = 0;
        wakeWhenKilled(result);
    }
    return result;
}

timeSliceResult protocol_relay_pelt::pvt_nextMessage() {
    // Messages 1 to 15 of a burst go straight on to the next receive; the 16th goes through
    // state_StreamDataGet, which resets the count and waits.
    if (++m_burst >= messagesPerSlice) return state_StreamDataGet();
    m_recv.clear();
    m_state = &protocol_relay_pelt::state_RecvPacket;
    m_nextState = &protocol_relay_pelt::state_StreamData;
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

timeSliceResult protocol_relay_pelt::state_StreamData() {
    // Refers to the reader's own storage, so the frame must be fully handled before
    // pvt_nextMessage() clears it.
    const byteVector& frame = m_recv.frame();
    const peltMessageType type = peltFrameType(frame);
    // The ranges adjoin: each starts at the type where the one before it ends, and audio has no
    // upper bound. What is left for the last branch is every type below firstCacheable.
    if (type >= peltClass::firstCacheable && type < peltClass::firstPassThrough) {
        takeCacheableFrame(m_fragmentCache, frame, *m_stream, m_logPrefix, gOptions.relaypeltdebug());
    } else if (type >= peltClass::firstPassThrough && type < peltClass::firstAudio) {
        pvt_debug(" Pass thru metadata");
        m_stream->writePassThruMetadata(frame);
    } else if (type >= peltClass::firstAudio) {
        m_stream->writePeltPacket(frame);
    } else {
        QEV_logger::log(QEV_logger::errorMessage(m_logPrefix + " Unknown or out of sequence packet " + tos(type)));
        // Other types that end up here are only logged, and the relay moves on to the next
        // message.
        if (type < 0x2000 && type != peltClass::specialFileData) {
            size_t length = 0;
            // The reply carries the refused message's own type. Its text is 27 characters, so with
            // the closing zero and the framing a reply that is not cut short takes 28 + 7 = 35
            // bytes.
            peltMessageFromText("NAK:Unsupported packet type", m_peltConfig.maxPayloadSize, type, m_sendBuffer.data(),
                                m_sendBuffer.size(), length);
            m_send.point(m_sendBuffer.data(), length);
            m_state = &protocol_relay_pelt::state_SendBuffer;
            // Sending replaces the m_nextState used for receiving; state_StreamDataGet sets it
            // back.
            m_nextState = &protocol_relay_pelt::state_StreamDataGet;
            timeSliceResult result;
            result.write(m_socket.get());
            return result;
        }
    }
    return pvt_nextMessage();
}

// Stays the current state until the whole reply is sent, so m_sendBuffer must not be refilled
// before then.
timeSliceResult protocol_relay_pelt::state_SendBuffer() {
    pvt_debugState("state_SendBuffer");
    timeSliceResult result;
    if (sendStep(m_socket.get(), m_send, m_lastActivity, m_logPrefix, result))
        m_state = m_nextState;
    else
        wakeWhenKilled(result);
    return result;
}
