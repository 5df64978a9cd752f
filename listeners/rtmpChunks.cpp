/*
 * Writes RTMP messages out as chunks, puts them together again from a connection's inbound bytes,
 * and words them for the debug log. The small header functions read fields straight from a chunk's
 * bytes and check no lengths, so readChunk first makes sure that the header is held. It parses
 * from the message's first byte at each call and works on local copies, and the values kept per
 * chunk stream change only once a message is complete. The debug texts need nothing but the
 * message itself.
 */
#include "listeners/rtmpChunks.h"

#include "base/byteOrder.h"
#include "base/logger.h"
#include "listeners/amf.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace {

// The largest value the 24-bit timestamp field can hold; there it means that the full 32-bit
// timestamp follows the message header.
const uint32_t extendedTimestampMark = 0xFFFFFF;

// ---- the fields of a chunk header

int rtmpChunkFormat(const uint8_t* chunk) { return chunk[0] >> 6; }

// The low six bits hold the chunk stream id itself, or 0 or 1 to say that one or two more bytes
// hold it.
size_t rtmpBasicHeaderLength(const uint8_t* chunk) {
    const int low = chunk[0] & 0x3F;
    return low == 0 ? 2 : low == 1 ? 3 : 1;
}

// Format 0 carries every field, 1 drops the message stream id, 2 keeps only the timestamp delta
// and 3 has nothing. The mask keeps the index inside the table.
size_t rtmpMessageHeaderLength(int format) {
    static const size_t lengths[4] = {11, 7, 3, 0};
    return lengths[format & 3];
}

size_t rtmpChunkHeaderLength(const uint8_t* chunk) {
    return rtmpBasicHeaderLength(chunk) + rtmpMessageHeaderLength(rtmpChunkFormat(chunk));
}

// Reads up to three bytes, so the basic header must be held. In the long form the low byte comes
// first: 0xA8 0x03 gives 168 + 256 * 3 + 64 = 1000.
int32_t rtmpChunkStreamId(const uint8_t* chunk) {
    const int low = chunk[0] & 0x3F;
    if (low == 0) return chunk[1] + 64;
    if (low == 1) return chunk[1] + 256 * chunk[2] + 64;
    return low;
}

// The message header, after the basic header.
const uint8_t* messageHeader(const uint8_t* chunk) { return chunk + rtmpBasicHeaderLength(chunk); }

// An absolute time in format 0, a delta in formats 1 and 2, and 0 in format 3. With an extended
// timestamp this is only the mark, not the real value.
int32_t rtmpTimestamp(const uint8_t* chunk) {
    return rtmpChunkFormat(chunk) <= 2 ? static_cast<int32_t>(byteOrder::readBE24(messageHeader(chunk))) : 0;
}

bool rtmpHasExtendedTimestamp(const uint8_t* chunk) {
    return rtmpChunkFormat(chunk) <= 2 && byteOrder::readBE24(messageHeader(chunk)) == extendedTimestampMark;
}

int32_t rtmpMessageLength(const uint8_t* chunk) {
    return rtmpChunkFormat(chunk) <= 1 ? static_cast<int32_t>(byteOrder::readBE24(messageHeader(chunk) + 3)) : -1;
}

int32_t rtmpMessageTypeId(const uint8_t* chunk) { return rtmpChunkFormat(chunk) <= 1 ? messageHeader(chunk)[6] : -1; }

// Little-endian, unlike the other header fields. The wide result keeps a carried 0xFFFFFFFF apart
// from -1, which means that the chunk leaves the field out.
int64_t rtmpMessageStreamId(const uint8_t* chunk) {
    return rtmpChunkFormat(chunk) == 0 ? static_cast<int64_t>(byteOrder::readLE32(messageHeader(chunk) + 7)) : -1;
}

// Picks the shortest form that holds the id, the inverse of rtmpChunkStreamId: 5 takes one byte,
// 100 takes two (the second is 36), and 1000 takes three (936 as 0xA8 0x03).
void appendBasicHeader(std::vector<uint8_t>& out, int format, int32_t chunkStreamId) {
    const uint8_t top = static_cast<uint8_t>(format << 6);
    if (chunkStreamId >= 2 && chunkStreamId <= 63) {
        out.push_back(static_cast<uint8_t>(top | chunkStreamId));
    } else if (chunkStreamId >= 64 && chunkStreamId <= 319) {
        out.push_back(top);
        out.push_back(static_cast<uint8_t>(chunkStreamId - 64));
    } else {
        const int32_t n = chunkStreamId - 64;
        out.push_back(static_cast<uint8_t>(top | 1));
        out.push_back(static_cast<uint8_t>(n & 0xFF));
        out.push_back(static_cast<uint8_t>(n >> 8));
    }
}

std::string decimal(int64_t v) { return tos(static_cast<long long>(v)); }

// A header value a chunk carries (-1: it leaves it out) and where the chunk
// stream keeps the last one.
struct headerField {
    int64_t carried;
    // A reference into readChunk's scratch header, so that storing a carried value there updates
    // the copy and not the reader's map.
    int64_t& kept;
    const char* mismatchText;
    const char* missingText;
};

// A control message's big-endian 32-bit field at offset, or what stands in for it
// when the payload is too short to hold it.
std::string controlField(const rtmpMessage& m, size_t offset) {
    // Checked before the read, since a peer may send a control message with fewer bytes than its
    // type calls for.
    if (m.payload.size() < offset + 4)
        return "(payload of " + tos(static_cast<unsigned long>(m.payload.size())) + " bytes)";
    return tos(static_cast<unsigned long>(byteOrder::readBE32(m.payload.data() + offset)));
}

} // namespace

void writeChunks(int32_t chunkStreamId, int32_t messageStreamId, uint8_t typeId, uint32_t timestamp, size_t chunkSize,
                 const uint8_t* payload, size_t length, std::vector<uint8_t>& out) {
    // Rounds up, and an empty payload still gets one chunk to carry its header. With chunkSize
    // 128, 300 bytes make 299 / 128 + 1 = 3 chunks of 128, 128 and 44 bytes.
    const size_t chunks = length == 0 ? 1 : (length - 1) / chunkSize + 1;
    // A timestamp of exactly 0xFFFFFF must go out extended too, because in the short field it
    // would read as the mark.
    const bool extended = timestamp >= extendedTimestampMark;
    size_t sent = 0;
    for (size_t i = 0; i < chunks; ++i) {
        if (i == 0) {
            appendBasicHeader(out, 0, chunkStreamId);
            uint8_t header[11];
            byteOrder::writeBE24(header, extended ? extendedTimestampMark : timestamp);
            byteOrder::writeBE24(header + 3, static_cast<uint32_t>(length));
            header[6] = typeId;
            byteOrder::writeLE32(header + 7, static_cast<uint32_t>(messageStreamId));
            out.insert(out.end(), header, header + sizeof(header));
            if (extended) {
                uint8_t full[4];
                byteOrder::writeBE32(full, timestamp);
                out.insert(out.end(), full, full + 4);
            }
        } else {
            appendBasicHeader(out, 3, chunkStreamId);
        }
        const size_t n = std::min(length - sent, chunkSize);
        out.insert(out.end(), payload + sent, payload + sent + n);
        sent += n;
    }
}

// Goes from chunk to chunk until the payload has the length its header gave. A throw, like a false
// result, leaves message, taken and m_streams untouched, as they are written only at the end.
bool rtmpChunkReader::readChunk(const uint8_t* data, size_t held, size_t chunkSize, rtmpMessage& message,
                                size_t& taken) {
    // The chunk stream's header values as this message changes them, kept only
    // when the message is taken: a chunk parsed again after more bytes came counts
    // once.
    previousHeader scratch;
    int32_t streamId = -1;
    std::vector<uint8_t> payload;
    size_t at = 0;
    while (at < held) {
        const uint8_t* chunk = data + at;
        const size_t left = held - at;
        size_t header = rtmpChunkHeaderLength(chunk); // from the first byte alone
        if (left < header) return false;
        if (rtmpHasExtendedTimestamp(chunk)) {
            header += 4; // never read: nothing here depends on a client's timestamps
            if (left < header) return false;
        }
        const int format = rtmpChunkFormat(chunk);
        const int32_t id = rtmpChunkStreamId(chunk);
        const bool first = streamId == -1;
        if (first) {
            const auto known = m_streams.find(id);
            if (known == m_streams.end()) {
                // Only an id not seen before can hit the limit; streams already known go on
                // working when the map is full.
                if (m_streams.size() >= maxChunkStreams) throwRuntimeError(m_logPrefix + " too many chunk streams");
            } else {
                scratch = known->second;
            }
            streamId = id;
        } else if (id != streamId) {
            throwRuntimeError(m_logPrefix + " expected chunk stream ID " + tos(streamId) + " but got " + tos(id) +
                              " instead.");
        }

        // The first format sets the time and the next two add to it, wrapping as unsigned numbers
        // do; format 3 leaves it alone. The result is used only in the debug line.
        if (format == 0)
            scratch.timestamp = static_cast<uint32_t>(rtmpTimestamp(chunk));
        else if (format <= 2)
            scratch.timestamp += static_cast<uint32_t>(rtmpTimestamp(chunk));

        // A missing value is named by the chunk's stream, one that disagrees by the
        // message's (the same stream, as every chunk of a message is).
        const headerField fields[3] = {
            {rtmpMessageLength(chunk), scratch.messageLength,
             " mismatch message length for chunk with chunk stream ID ",
             " No message length for chunk with chunk stream ID "},
            {rtmpMessageTypeId(chunk), scratch.typeId, " mismatch message type ID for chunk with chunk stream ID ",
             " No message type ID for chunk with chunk stream ID "},
            {rtmpMessageStreamId(chunk), scratch.messageStreamId,
             " mismatch message stream ID for chunk with stream ID ",
             " No message stream ID for chunk with chunk stream ID "},
        };
        // The first chunk may replace values kept from an earlier message, while later chunks may
        // only repeat them. A field neither carried nor known is an error, so after this loop the
        // message length is never negative.
        for (const headerField& f : fields) {
            if (f.carried >= 0) {
                if (!first && f.carried != f.kept)
                    throwRuntimeError(m_logPrefix + f.mismatchText + tos(streamId) + " initially got " +
                                      decimal(f.kept) + " then received " + decimal(f.carried));
                f.kept = f.carried;
            } else if (f.kept < 0) {
                throwRuntimeError(m_logPrefix + f.missingText + tos(id));
            }
        }

        // The subtraction cannot wrap, since the length is fixed after the first chunk and no
        // chunk adds more than is still missing. For a 300-byte message and chunkSize 128, want is
        // 128, 128, then 44.
        const size_t want = std::min(static_cast<size_t>(scratch.messageLength) - payload.size(), chunkSize);
        if (left - header < want) return false;
        payload.insert(payload.end(), chunk + header, chunk + header + want);
        at += header + want;

        // A message of length 0 gets here with its first chunk, as both sides are 0.
        if (payload.size() == static_cast<size_t>(scratch.messageLength)) {
            m_streams[streamId] = scratch;
            message.chunkStreamId = streamId;
            // Back to the signed form of rtmpMessage: a kept 0xFFFFFFFF becomes -1 here.
            message.messageStreamId = static_cast<int32_t>(static_cast<uint32_t>(scratch.messageStreamId));
            message.typeId = static_cast<uint8_t>(scratch.typeId);
            message.payload.swap(payload);
            taken = at;
            if (m_debug)
                QEV_logger::log(QEV_logger::debugMessage(
                    m_logPrefix + " recv\n CSID=" + tos(streamId) + "\n MSID=" + tos(message.messageStreamId) +
                    "\n Time=" + tos(static_cast<int32_t>(scratch.timestamp)) + "\n MTYPE=" +
                    tos(static_cast<unsigned>(message.typeId)) + "\n LEN=" + decimal(scratch.messageLength) +
                    "\n REMOVED=" + tos(static_cast<unsigned long>(taken))));
            return true;
        }
    }
    return false;
}

utf8 rtmpMessageText(const rtmpMessage& m, bool debug) {
    utf8 text = "\nmsg type=" + tos(static_cast<unsigned>(m.typeId)) + "\n";
    try {
        switch (m.typeId) {
        case rtmpType::setChunkSize:
            text += "chunk size=" + controlField(m, 0) + "\n";
            break;
        case rtmpType::abortMessage:
            text += "chunk stream id=" + controlField(m, 0) + "\n";
            break;
        case rtmpType::acknowledgement:
            text += "sequence number=" + controlField(m, 0) + "\n";
            break;
        case rtmpType::windowAckSize:
            text += "acknowledgement window size=" + controlField(m, 0) + "\n";
            break;
        case rtmpType::setPeerBandwidth:
            text += "acknowledgement window size=" + controlField(m, 0) + "\n";
            text +=
                "limit type=" +
                (m.payload.size() < 5 ? "(payload of " + tos(static_cast<unsigned long>(m.payload.size())) + " bytes)"
                                      : tos(static_cast<unsigned>(m.payload[4]))) +
                "\n";
            break;
        case rtmpType::amf3Data:
        case rtmpType::amf3Command:
        case rtmpType::amf0Data:
        case rtmpType::amf0Command: {
            const bool amf3 = m.typeId == rtmpType::amf3Data || m.typeId == rtmpType::amf3Command;
            AMFEncoding values(amf3 ? amfMode::amf3 : amfMode::amf0);
            // A decoding error leaves by exception before anything is added to the text, so the
            // handlers below append to the type line alone.
            values.deserialize(m.payload.data(), m.payload.size(), "");
            text += values.toString() + "\n";
            break;
        }
        // Types without a case, such as user control and audio, show only their type line.
        default:
            break;
        }
    } catch (const std::exception& e) {
        text += std::string("Exception: ") + e.what() + "\n";
        if (debug) QEV_logger::log(QEV_logger::debugMessage(rtmpMessageHexDump(m)));
    } catch (...) {
        text += "Exception: <unknown>\n";
        if (debug) QEV_logger::log(QEV_logger::debugMessage(rtmpMessageHexDump(m)));
    }
    return text;
}

utf8 rtmpMessageHexDump(const rtmpMessage& m) {
    utf8 dump;
    char digits[4];
    for (size_t i = 0; i < m.payload.size(); ++i) {
        if (i % 16 == 0) dump += "\n";
        // A byte prints as at most two digits, so with the blank and the closing zero it just
        // fills the four characters: 5 gives " 5 " and 255 gives "ff ".
        snprintf(digits, sizeof(digits), "%2x ", m.payload[i]);
        dump += digits;
    }
    return dump;
}
