#include "listeners/protocol_marlowind2Client.h"

#include "base/byteOrder.h"
#include "base/logger.h"
#include "config/config.h"
#include "core/peltConstants.h"
#include "core/socketIo.h"
#include "streams/metadata.h"

#include <algorithm>
#include <cstdio>

namespace {

const char className[] = "protocol_marlowind2Client";

const char answer404[] = "HTTP/1.1 404 Not Found\r\n\r\n";
const char answer503[] = "HTTP/1.1 503 Server limit reached\r\n\r\n";

bool debugOn() { return gOptions.marlowind2clientdebug(); }

const streamListener::kind peltKind = {
    className, " Marlowind 2", &debugOn, " Listener time exceeded.", " Kicked", streamData::frames3902, true,
    " seconds)  [Bytes: ",
};

// The whole length of the message whose header starts at header.
uint64_t messageLength(const uint8_t* header) {
    return byteOrder::readBE16(header + 4) + static_cast<uint64_t>(peltFrameOverhead);
}

// Ring bytes are read while the writer may be copying into the ring: whether they
// were written over is asked afterwards (ringBuffer::overwritten), which is what
// makes such a read sound, as in a sequence lock. ThreadSanitizer is not told of it.
__attribute__((no_sanitize("thread"))) void peekRing(const ringBuffer& ring, uint64_t position, uint8_t* out,
                                                     size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = ring.data[(position + i) & ring.mask];
}

// The 0x3902 document of cached metadata messages: the payloads after their part
// headers, in order.
utf8 documentOf(const byteVector& messages) {
    const size_t skipped = peltHeaderSize + peltPartHeaderSize;
    std::string document;
    size_t at = 0;
    while (messages.size() - at > skipped) {
        const size_t length = static_cast<size_t>(messageLength(messages.data() + at));
        if (messages.size() - at < length) break;
        if (length > skipped + 1) document.append(messages.begin() + at + skipped, messages.begin() + at + length - 1);
        at += length;
    }
    return utf8(document);
}

std::string bytesText(const byteVector& bytes) { return tos(static_cast<unsigned long long>(bytes.size())); }

utf8 titleOf(const byteVector& messages) {
    const utf8 document = documentOf(messages);
    if (document.empty()) return utf8();
    try {
        return metadata::titleFrom3902(document);
    } catch (const std::exception&) {
        // The stream keeps only documents it could read; a title is no reason to stop.
        return utf8();
    }
}

} // namespace

protocol_marlowind2Client::protocol_marlowind2Client(ownedSocket socket, const utf8& hostName, const utf8& address,
                                                     int port, const httpRequestInfo& request)
    : streamListener(peltKind, std::move(socket), hostName, address, port, request) {}

streamListener::answer protocol_marlowind2Client::unavailableAnswer() const { return {answer404, 404}; }

streamListener::answer protocol_marlowind2Client::fullAnswer() const { return {answer503, 503}; }

utf8 protocol_marlowind2Client::acceptAnswer(const streamInfo& info) {
    m_w3cEnabled = gOptions.w3cenable();
    const bool listed = info.isPublic && !(isRelayUserAgent(m_userAgent) && !info.allowPublicRelay);
    char classType[16];
    snprintf(classType, sizeof(classType), "%X", static_cast<unsigned>(info.dataType));
    // Header values come from sources and directories: a CR or LF in them would end
    // the line early and let the peer add lines of its own.
    utf8 response = "HTTP/1.1 200 OK\r\nServer:Peltonic/2.1 Marlowind 2.0\r\nContent-Type:misc/peltonic\r\n";
    response += std::string("icy-pub:") + (listed ? "1" : "0") + "\r\n";
    response += "Peltonic-SID:" + tos(m_streamID) + "\r\n";
    response += "Peltonic-Bitrate:" + tos(info.avgBitrate) + "\r\n";
    response += "Peltonic-Title:" + withoutLineBreaks(info.name) + "\r\n";
    response += "Peltonic-Genre:" + withoutLineBreaks(info.genre) + "\r\n";
    response += "Peltonic-URL:" + withoutLineBreaks(info.url) + "\r\n";
    response += "Peltonic-Max-Msg:" + tos(info.maxPayloadSize) + "\r\n";
    response += utf8("Peltonic-Class-Type:") + classType + "\r\n\r\n";
    return response;
}

void protocol_marlowind2Client::leadIn() {
    // What a player shows at once: the title in force where the listener starts and,
    // only with a title, the pictures.
    const uint64_t at = readPosition();
    const sharedBytes metadata = m_stream->cachedMetadata3902At(at);
    if (metadata->empty()) return;
    m_cached.push_back(metadata);
    const sharedBytes station = m_stream->cachedStreamAlbumArtAt(at);
    if (!station->empty()) m_cached.push_back(station);
    const sharedBytes playing = m_stream->cachedPlayingAlbumArtAt(at);
    if (!playing->empty()) m_cached.push_back(playing);
    if (!m_kind.debugOn()) return;
    debug("state_InitiateStream sending metadata " + documentOf(*metadata));
    if (!station->empty())
        debug("state_SendCachedStreamAlbumArt sending stream albumart: " + bytesText(*station) +
              " bytes, mime type: " + tos(m_stream->streamAlbumArtType()));
    if (!playing->empty())
        debug("state_SendCachedPlayingAlbumArt sending playing albumart: " + bytesText(*playing) +
              " bytes, mime type: " + tos(m_stream->playingAlbumArtType()));
}

void protocol_marlowind2Client::planAudio(sendPlan& plan, const ringPieces& audio, uint64_t ringPosition,
                                          audioSource source) {
    for (size_t i = 0; i < m_cached.size(); ++i) {
        const size_t from = i == 0 ? m_cachedSent : 0;
        plan.add(cachedMessages, m_cached[i]->data() + from, m_cached[i]->size() - from);
    }
    m_planLive = source == liveAudio;
    if (!m_planLive) {
        // The title that was playing has ended.
        if (m_w3cEnabled && !m_lastMetadataPackets->empty()) {
            logW3C();
            m_lastMetadataPackets = emptyBytes();
            setW3cTitle(utf8());
        }
        streamListener::planAudio(plan, audio, ringPosition, source);
        return;
    }

    m_ring = m_stream->ring(streamData::frames3902);
    if (!m_following || ringPosition != m_cursor) {
        m_following = true;
        m_cursor = m_nextMessage = ringPosition;
    }
    m_planEnd = ringPosition + audio.total();
    m_planFrom = std::min(m_cursor, m_nextMessage);
    if (m_restFrom < m_restEnd) {
        if (m_ring.overwritten(m_restFrom)) pvt_dataLost();
        const uint64_t offset = m_restFrom & m_ring.mask;
        const uint64_t first = std::min(m_restEnd - m_restFrom, m_ring.size - offset);
        plan.add(sendPlan::owedAudio, m_ring.data + offset, static_cast<size_t>(first));
        if (m_restEnd - m_restFrom > first)
            plan.add(sendPlan::owedAudio, m_ring.data, static_cast<size_t>(m_restEnd - m_restFrom - first));
    }
    if (audio.total() && m_w3cEnabled) pvt_checkTitle(ringPosition);
    streamListener::planAudio(plan, audio, ringPosition, source);
}

void protocol_marlowind2Client::pieceSent(uint8_t kind, const uint8_t*, size_t part, size_t length) {
    switch (kind) {
    case cachedMessages:
        m_cachedSent += part;
        if (part == length) {
            m_cached.erase(m_cached.begin());
            m_cachedSent = 0;
        }
        break;
    case sendPlan::owedAudio: {
        const uint64_t from = m_restFrom;
        m_restFrom += part;
        if (m_ring.overwritten(from)) pvt_dataLost();
        break;
    }
    case sendPlan::audio:
        if (!m_planLive) break;
        m_cursor += part;
        pvt_followMessages();
        if (m_ring.overwritten(m_planFrom)) pvt_dataLost();
        break;
    }
}

void protocol_marlowind2Client::pvt_followMessages() {
    uint8_t header[peltHeaderSize];
    while (m_nextMessage < m_cursor && m_nextMessage + peltHeaderSize <= m_planEnd) {
        peekRing(m_ring, m_nextMessage, header, sizeof(header));
        if (header[0] != peltSyncByte) pvt_dataLost();
        m_nextMessage += messageLength(header);
    }
}

void protocol_marlowind2Client::resynchronising() {
    // At a new reader's start, between two messages, or still owing the rest of the
    // message before: nothing more is owed.
    if (!m_following || readPosition() != m_cursor || m_nextMessage == m_cursor || m_restFrom < m_restEnd) return;
    m_ring = m_stream->ring(streamData::frames3902);
    const uint64_t from = std::min(m_cursor, m_nextMessage);
    if (m_nextMessage < m_cursor) {
        // The header went out in part: its length is in the ring by now.
        uint8_t header[peltHeaderSize];
        if (m_nextMessage + peltHeaderSize > m_ring.writePosition) pvt_dataLost();
        peekRing(m_ring, m_nextMessage, header, sizeof(header));
        if (header[0] != peltSyncByte) pvt_dataLost();
        m_nextMessage += messageLength(header);
    }
    if (m_ring.overwritten(from)) pvt_dataLost();
    m_restFrom = m_cursor;
    m_restEnd = m_nextMessage;
    debug(m_logPrefix + " Finishing the message it was sending: " +
          tos(static_cast<unsigned long long>(m_restEnd - m_restFrom)) + " bytes");
}

uint64_t protocol_marlowind2Client::backupUnitEnd(const byteVector& file, uint64_t at) const {
    uint64_t message = 0;
    while (message < at) {
        if (message + peltHeaderSize > file.size()) return file.size();
        message += messageLength(file.data() + message);
    }
    return std::min<uint64_t>(message, file.size());
}

void protocol_marlowind2Client::pvt_checkTitle(uint64_t ringPosition) {
    const sharedBytes packets = m_stream->cachedMetadata3902At(ringPosition);
    if (packets != m_lastMetadataPackets && *packets != *m_lastMetadataPackets) {
        // The line of the title that has just ended.
        logW3C();
        setW3cTitle(titleOf(*packets));
    }
    m_lastMetadataPackets = packets;
}

void protocol_marlowind2Client::pvt_dataLost() const {
    throwRuntimeError(m_logPrefix + " Overtaken by the source while sending, stream data lost");
}
