#include "sources/icyRelay.h"

#include "base/logger.h"
#include "config/config.h"
#include "core/socketIo.h"
#include "sources/relay.h"
#include "sources/streamDescriptions.h"
#include "streams/metadata.h"
#include "streams/streamData.h"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <sys/socket.h>

namespace {

const char dataTimeoutText[] = " Timeout waiting for stream data (";
const char dataClosedText[] = " Remote socket closed while waiting for stream data";
const char dataErrorText[] = " Socket error while waiting for stream data. ";
const char streamRefusedText[] = " Could not create stream, a source is probably already connected.";

// One receive at most this large; the stream store sizes its rings for it.
const size_t receiveSize = 32768;
// Receives per slice: a server that sends faster than real time must not keep the
// network thread from the listeners it shares it with.
const int receivesPerSlice = 16;

} // namespace

protocol_relay_marlowind::protocol_relay_marlowind(ownedSocket socket, const streamConfig& config, const utf8& host,
                                                   int port, const utf8& path, const utf8Map& headers)
    : m_socket(std::move(socket)), m_streamConfig(config), m_host(host), m_port(port), m_path(path),
      m_responseHeaders(headers), m_lastActivity(::time(nullptr)),
      m_logPrefix(relayLogPrefix(host, port, path, config.streamID)),
      m_state(&protocol_relay_marlowind::state_Initial) {
    if (gOptions.relaymarlowinddebug()) QEV_logger::log(QEV_logger::debugMessage("protocol_relay_marlowind"));
}

protocol_relay_marlowind::~protocol_relay_marlowind() {
    if (gOptions.relaymarlowinddebug()) QEV_logger::log(QEV_logger::debugMessage("~protocol_relay_marlowind"));
    disconnect();
}

void protocol_relay_marlowind::disconnect() {
    if (m_stream) {
        QEV_logger::log(QEV_logger::infoMessage(m_logPrefix + " Relay disconnected"));
        m_stream->removeIcyWaiter(m_streamEnded);
        streamData::releaseSource(m_stream);
        m_stream = nullptr;
    }
    m_socket.reset();
}

timeSliceResult protocol_relay_marlowind::timeSlice() {
    if (m_stream && m_stream->isDead()) {
        timeSliceResult result;
        result.m_done = true;
        return result;
    }
    try {
        return (this->*m_state)();
    } catch (const std::exception&) {
        disconnect();
        reconnectRelay(m_streamConfig, m_refusedForRelay);
        throw;
    }
}

timeSliceResult protocol_relay_marlowind::state_Initial() {
    if (gOptions.relaymarlowinddebug()) QEV_logger::log(QEV_logger::debugMessage("state_Initial"));
    const int sid = static_cast<int>(m_streamConfig.streamID);
    m_lastActivity = ::time(nullptr);
    m_metadata.reset(new icyMetadataReader(readIcyMetaInterval(m_responseHeaders, m_logPrefix)));
    const bool allowPublic =
        gOptions.streamallowpublicrelay_isSet(sid) ? gOptions.streamallowpublicrelay(sid) : gOptions.allowpublicrelay();
    m_responseHeaders["icy-pub"] = allowPublic ? "1" : "0";

    m_stream = streamData::createStream(sid, describeIcyStream(m_responseHeaders), relayStreamSource(m_streamConfig));
    if (!m_stream) {
        m_refusedForRelay = streamData::isRelay(sid) && streamData::isSourceConnectedById(sid);
        throwRuntimeError(m_logPrefix + streamRefusedText);
    }
    // Due at no write position: only a kill (or this relay's own release) sets it.
    m_stream->addIcyWaiter(m_streamEnded, readerWait{UINT64_MAX, 0});
    QEV_logger::log(QEV_logger::infoMessage(m_logPrefix + " Relay connected using Marlowind 1 protocol"));
    m_state = &protocol_relay_marlowind::state_StreamData;
    timeSliceResult result;
    result.read(m_socket.get());
    result.wakeOn(m_streamEnded);
    result.timeout(secondsLeft(gOptions.effectiveAutoDumpSourceTime(sid), m_lastActivity, m_lastActivity));
    return result;
}

timeSliceResult protocol_relay_marlowind::state_StreamData() {
    const int limit = gOptions.effectiveAutoDumpSourceTime(static_cast<int>(m_streamConfig.streamID));
    const time_t now = raiseWhenIdle(limit, m_lastActivity, m_logPrefix, dataTimeoutText);

    uint8_t buffer[receiveSize];
    for (int i = 0; i < receivesPerSlice; ++i) {
        const ssize_t got = ::recv(m_socket.get(), buffer, sizeof(buffer), 0);
        if (got > 0) {
            m_lastActivity = ::time(nullptr);
            m_metadata->feed(
                buffer, static_cast<size_t>(got), [this](const uint8_t* audio, size_t n) { m_stream->writeIcyData(audio, n); },
                [this](const utf8& block) { pvt_block(block); });
            continue;
        }
        if (got == 0) throwRuntimeError(m_logPrefix + dataClosedText);
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        throwRuntimeError(m_logPrefix + dataErrorText + socketErrorString(err));
    }

    timeSliceResult result;
    result.read(m_socket.get());
    result.wakeOn(m_streamEnded);
    result.timeout(secondsLeft(limit, m_lastActivity, now));
    return result;
}

void protocol_relay_marlowind::pvt_block(const utf8& block) {
    utf8 title;
    if (metadata::extractStreamTitle(block, title)) {
        m_stream->updateSongTitle(title);
        return;
    }
    // The padding is no part of the text.
    const size_t end = block.find_last_not_of('\0');
    QEV_logger::log(QEV_logger::errorMessage(m_logPrefix + " Bad metadata string [" +
                                             block.substr(0, end == utf8::npos ? 0 : end + 1) + "]"));
}
