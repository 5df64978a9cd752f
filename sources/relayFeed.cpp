/*
 * Runs a derived relay's states and manages what surrounds them: taking the stream, waiting for
 * data, and giving up stream and socket. An exception from a state releases both, asks for a new
 * connector and then passes on to the caller. m_stream is null until attachStream succeeds and
 * again after disconnect.
 */
#include "sources/relayFeed.h"

#include "base/logger.h"
#include "config/config.h"
#include "core/socketIo.h"
#include "sources/relay.h"
#include "sources/relayProtocol.h"
#include "streams/streamData.h"

#include <cstdint>
#include <exception>

relayFeed::relayFeed(ownedSocket socket, const streamConfig& config, const utf8& host, int port, const utf8& path,
                     const utf8Map& headers, const char* lostText)
    : m_socket(std::move(socket)), m_streamConfig(config), m_host(host), m_port(port), m_path(path),
      m_responseHeaders(headers), m_logPrefix(relayLogPrefix(host, port, path, config.streamID)),
      m_lastActivity(::time(nullptr)), m_lostText(lostText) {}

relayFeed::~relayFeed() { disconnect(); }

timeSliceResult relayFeed::timeSlice() {
    if (m_stream && m_stream->isDead()) {
        timeSliceResult result;
        result.m_done = true;
        return result;
    }
    try {
        return runState();
    } catch (const std::exception&) {
        // Comes before the reconnect so that this relay no longer occupies the stream as its
        // source when the new connector's relay tries to attach.
        disconnect();
        reconnectRelay(m_streamConfig, m_refusedForRelay);
        throw;
    }
}

void relayFeed::attachStream(const streamDescription& description) {
    const int sid = static_cast<int>(m_streamConfig.streamID);
    m_stream = streamData::createStream(sid, description, relayStreamSource(m_streamConfig));
    if (!m_stream) {
        m_refusedForRelay = streamData::isRelay(sid) && streamData::isSourceConnectedById(sid);
        throwRuntimeError(m_logPrefix + " Could not create stream, a source is probably already connected.");
    }
    // Due at no write position: only a kill (or this relay's own release) sets it.
    m_stream->addIcyWaiter(m_streamEnded, readerWait{UINT64_MAX, 0});
}

void relayFeed::disconnect() {
    // The null check lets the destructor call this again after timeSlice already has. The waiter
    // is removed before the stream is released, because m_streamEnded belongs to this object and
    // must not stay registered beyond its life.
    if (m_stream) {
        QEV_logger::log(QEV_logger::infoMessage(m_logPrefix + m_lostText));
        m_stream->removeIcyWaiter(m_streamEnded);
        streamData::releaseSource(m_stream);
        m_stream = nullptr;
    }
    m_socket.reset();
}

int relayFeed::timeLimit() const {
    return gOptions.effectiveAutoDumpSourceTime(static_cast<int>(m_streamConfig.streamID));
}

void relayFeed::awaitData(timeSliceResult& result, time_t now) {
    result.read(m_socket.get());
    result.wakeOn(m_streamEnded);
    result.timeout(secondsLeft(timeLimit(), m_lastActivity, now));
}
