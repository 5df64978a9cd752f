/*
 * Runs a relay connection as two states: the first slice prepares the metadata reader and attaches
 * the local stream, and later slices receive data until the base class ends the relay. Received
 * bytes pass through the metadata reader, which hands back audio stretches and text blocks in the
 * order they arrived. Audio is gathered at the front of the receive buffer and written to the
 * stream, while blocks set its title.
 */
#include "sources/icyRelay.h"

#include "base/logger.h"
#include "config/config.h"
#include "core/socketIo.h"
#include "sources/streamDescriptions.h"
#include "sources/streamReceive.h"
#include "streams/metadata.h"
#include "streams/streamData.h"

#include <cstdint>
#include <cstring>

protocol_relay_marlowind::protocol_relay_marlowind(ownedSocket socket, const streamConfig& config, const utf8& host,
                                                   int port, const utf8& path, const utf8Map& headers)
    : relayFeed(std::move(socket), config, host, port, path, headers, " Relay disconnected"),
      m_state(&protocol_relay_marlowind::state_Initial) {
    if (gOptions.relaymarlowinddebug()) QEV_logger::log(QEV_logger::debugMessage("protocol_relay_marlowind"));
}

protocol_relay_marlowind::~protocol_relay_marlowind() {
    if (gOptions.relaymarlowinddebug()) QEV_logger::log(QEV_logger::debugMessage("~protocol_relay_marlowind"));
}

// Runs once. The reader must exist before state_StreamData uses it, and "icy-pub" must be set
// before the headers are turned into the stream's description.
timeSliceResult protocol_relay_marlowind::state_Initial() {
    if (gOptions.relaymarlowinddebug()) QEV_logger::log(QEV_logger::debugMessage("state_Initial"));
    const int sid = static_cast<int>(m_streamConfig.streamID);
    m_lastActivity = ::time(nullptr);
    m_metadata.reset(new icyMetadataReader(readIcyMetaInterval(m_responseHeaders, m_logPrefix)));
    // The stream's own option wins when set, otherwise the server-wide one counts; either way the
    // remote's "icy-pub" value is replaced.
    const bool allowPublic =
        gOptions.streamallowpublicrelay_isSet(sid) ? gOptions.streamallowpublicrelay(sid) : gOptions.allowpublicrelay();
    m_responseHeaders["icy-pub"] = allowPublic ? "1" : "0";
    attachStream(describeIcyStream(m_responseHeaders));
    QEV_logger::log(QEV_logger::infoMessage(m_logPrefix + " Relay connected using Marlowind 1 protocol"));
    m_state = &protocol_relay_marlowind::state_StreamData;
    timeSliceResult result;
    awaitData(result, m_lastActivity);
    return result;
}

timeSliceResult protocol_relay_marlowind::state_StreamData() {
    const time_t now = raiseWhenIdle(timeLimit(), m_lastActivity, m_logPrefix, streamDataTimeoutText);
    uint8_t buffer[streamReceiveSize];
    // The bounded loop gives the thread back to other connections even when the remote sends
    // without pause.
    for (int i = 0; i < streamReceivesPerSlice; ++i) {
        const size_t got = receiveStreamData(m_socket.get(), buffer, sizeof(buffer), m_logPrefix);
        // Nothing received leaves m_lastActivity as it was, so silence adds up across slices
        // towards the time limit.
        if (got == 0) break;
        m_lastActivity = ::time(nullptr);
        // The audio of one receive goes into the stream in one write, moved together
        // over the blocks it has already passed (which keeps the stream's frames
        // large however short the interval); only a block with text splits it, so
        // that the title takes effect exactly where it came.
        size_t audio = 0;
        m_metadata->feed(
            buffer, got,
            [&](const uint8_t* stretch, size_t n) {
                // Source and target may overlap, hence memmove. With 100 audio bytes, one length
                // byte of an empty block and 50 more, the second stretch moves from offset 101 to
                // 100 and audio becomes 150.
                memmove(buffer + audio, stretch, n);
                audio += n;
            },
            [&](const utf8& block) {
                if (audio > 0) m_stream->writeIcyData(buffer, audio);
                audio = 0;
                pvt_block(block);
            });
        if (audio > 0) m_stream->writeIcyData(buffer, audio);
    }
    timeSliceResult result;
    awaitData(result, now);
    return result;
}

// A block without a readable title is only logged; the stream keeps the title it had.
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
