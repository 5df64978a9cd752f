// RTMP messages and the chunks they travel in: the message record (rtmpMessage), the
// chunk writer (writeChunks), the chunk reader of one connection (rtmpChunkReader)
// and the debug texts of a message.
// The reader belongs to its connection's thread; the rest are pure functions.
#pragma once

#include "base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// RTMP's message type ids, as the protocol numbers them.
namespace rtmpType {
const uint8_t setChunkSize = 1;
const uint8_t abortMessage = 2;
const uint8_t acknowledgement = 3;
const uint8_t userControl = 4;
const uint8_t windowAckSize = 5;
const uint8_t setPeerBandwidth = 6;
const uint8_t audio = 8;
const uint8_t amf3Data = 15;
const uint8_t amf3Command = 17;
const uint8_t amf0Data = 18;
const uint8_t amf0Command = 20;
} // namespace rtmpType

// One message; its timestamp travels beside it.
struct rtmpMessage {
    int32_t chunkStreamId = -1;
    int32_t messageStreamId = -1; // the 32-bit field as a signed number
    uint8_t typeId = 0;
    std::vector<uint8_t> payload;
};

// Appends one message as chunks of chunkSize (above 0) payload bytes: a type-0
// header first (timestamp, length, type id, message stream id; the timestamp from
// 0xFFFFFF on as an extended timestamp), then one-byte type-3 headers.
void writeChunks(int32_t chunkStreamId, int32_t messageStreamId, uint8_t typeId, uint32_t timestamp, size_t chunkSize,
                 const uint8_t* payload, size_t length, std::vector<uint8_t>& out);

// Takes the messages of one connection's inbound bytes, one at a time. It keeps,
// per chunk stream, the last header values (message stream id, length, type id,
// timestamp) that later chunks leave out; at most 64 chunk streams. A message's
// chunks must follow one another. A failure raises a runtime error led by the log
// prefix; a connection's reader is used by its thread only.
class rtmpChunkReader {
public:
    static const size_t maxChunkStreams = 64;

    // debug: log a line for every message taken.
    rtmpChunkReader(const utf8& logPrefix, bool debug) : m_logPrefix(logPrefix), m_debug(debug) {}

    // Parses data from its first byte. True when it holds a whole message: it is in
    // message, and taken is the count of bytes it spans. Otherwise nothing is taken
    // and nothing changes; the caller comes back when more bytes are there.
    bool readChunk(const uint8_t* data, size_t held, size_t chunkSize, rtmpMessage& message, size_t& taken);

private:
    // -1: not known yet.
    struct previousHeader {
        int64_t messageStreamId = -1;
        int64_t messageLength = -1;
        int64_t typeId = -1;
        uint32_t timestamp = 0xFFFFFFFF;
    };

    utf8 m_logPrefix;
    bool m_debug;
    std::map<int32_t, previousHeader> m_streams;
};

// The debug text of a message: its type id and what its payload says (control
// values, or the AMF values of data and command messages). A payload that does not
// decode shows its error; with debug on, a hexadecimal dump of it is logged too.
utf8 rtmpMessageText(const rtmpMessage& message, bool debug);
// Each payload byte as two lower-case hexadecimal digits (blank-padded) and a
// blank, sixteen to a line, each line led by a line feed.
utf8 rtmpMessageHexDump(const rtmpMessage& message);
