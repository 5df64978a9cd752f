/*
 * Builds and parses RTMP bytes for tests. The encoders return strings that nest: amf0 values go
 * into property lists, those into command payloads, and rtmpChunks frames a payload for the wire.
 * In the other direction a rtmpMessageReader collects received bytes and cuts one message at a
 * time off their front, while readRtmpMessage alternates that with socket reads. The handshake has
 * to be over before then, since the reader takes the first byte it is fed for a chunk header.
 */
#include "tests/support/rtmpPeer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

namespace testsupport {

namespace {

const size_t handshakeSize = 1536;
// The reader splits every message by this size, whatever a message it has read may announce.
const size_t serverChunkSize = 128;

// Most significant byte first, keeping only the low bytes: 300 in 2 bytes gives 01 2C.
void put(std::string& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The message stream id is the one chunk header field sent least significant byte first: 1 gives
// 01 00 00 00.
void putLittle32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The caller has to check that s holds at + bytes. The cast keeps bytes from 0x80 up from being
// sign-extended into the result.
uint32_t get(const std::string& s, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

// Ids below 64 fit beside the format in one byte; 0 and 1 in those six bits announce one or two
// more bytes holding id - 64, low byte first. Format 3 on id 5 gives C5; format 0 on id 400 gives
// 01 50 01, as 400 - 64 is 0x150.
std::string basicHeader(int format, int chunkStreamId) {
    std::string out;
    const char top = static_cast<char>(format << 6);
    if (chunkStreamId < 64) {
        out += static_cast<char>(top | chunkStreamId);
    } else if (chunkStreamId < 320) {
        out += top;
        out += static_cast<char>(chunkStreamId - 64);
    } else {
        out += static_cast<char>(top | 1);
        out += static_cast<char>((chunkStreamId - 64) & 0xFF);
        out += static_cast<char>((chunkStreamId - 64) >> 8);
    }
    return out;
}

std::string propertyList(const amf0::properties& p) {
    std::string out;
    for (const auto& entry : p) {
        put(out, entry.first.size(), 2);
        out += entry.first + entry.second;
    }
    // An empty name and the marker 09 end the list. The explicit length is needed because the
    // literal begins with zero bytes.
    return out + std::string("\0\0\x09", 3);
}

} // namespace

namespace amf0 {

// The marker 00 and the bits of the double, high byte first: 1.0 gives 00 3F F0 and six zero
// bytes.
std::string number(double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof(bits));
    std::string out(1, '\0');
    put(out, bits, 8);
    return out;
}

// The length takes two bytes, so s may hold at most 65535.
std::string string(const std::string& s) {
    std::string out(1, '\x02');
    put(out, s.size(), 2);
    return out + s;
}

std::string null() { return std::string(1, '\x05'); }

std::string boolean(bool v) { return std::string(1, '\x01') + (v ? '\x01' : '\0'); }

std::string object(const properties& p) { return std::string(1, '\x03') + propertyList(p); }

// count is written as given and not checked against p; the end marker of the list is what closes
// the array.
std::string ecmaArray(const properties& p, uint32_t count) {
    std::string out(1, '\x08');
    put(out, count, 4);
    return out + propertyList(p);
}

} // namespace amf0

// Writes no extended timestamp: rtmpChunks passes 0xFFFFFF and appends the four bytes itself.
std::string rtmpChunkHeader(int format, int chunkStreamId, uint32_t timestamp, uint32_t length, uint8_t typeId,
                            uint32_t messageStreamId) {
    std::string out = basicHeader(format, chunkStreamId);
    if (format <= 2) put(out, timestamp, 3);
    if (format <= 1) {
        put(out, length, 3);
        out += static_cast<char>(typeId);
    }
    if (format == 0) putLittle32(out, messageStreamId);
    return out;
}

std::string rtmpChunks(int chunkStreamId, uint32_t messageStreamId, uint8_t typeId, uint32_t timestamp,
                       const std::string& payload, size_t chunkSize) {
    // 0xFFFFFF in the three-byte field means that four more bytes follow, so that very value needs
    // the long form too.
    const bool extended = timestamp >= 0xFFFFFF;
    std::string out = rtmpChunkHeader(0, chunkStreamId, extended ? 0xFFFFFF : timestamp,
                                      static_cast<uint32_t>(payload.size()), typeId, messageStreamId);
    if (extended) put(out, timestamp, 4);
    size_t at = 0;
    // The body runs once even for an empty payload, which still needs its header. 300 bytes at
    // chunkSize 128 go out as 128, 128 and 44, with a type-3 header before the second and third.
    // chunkSize must be above 0, or the loop would not advance.
    do {
        if (at > 0) out += basicHeader(3, chunkStreamId);
        out += payload.substr(at, chunkSize);
        at += chunkSize;
    } while (at < payload.size());
    return out;
}

std::string rtmpCommand(const std::string& name, double transaction, const std::vector<std::string>& values) {
    std::string out = amf0::string(name) + amf0::number(transaction);
    for (const std::string& v : values) out += v;
    return out;
}

std::string rtmpConnect(double transaction, const std::string& objectEncoding, bool withTcUrl) {
    amf0::properties p = {
        {"app", amf0::string("live")},
        {"flashVer", amf0::string("LNX 9,0,124,2")},
    };
    if (withTcUrl) p.push_back({"tcUrl", amf0::string("rtmp://127.0.0.1/live")});
    p.push_back({"fpad", amf0::boolean(false)});
    p.push_back({"capabilities", amf0::number(15)});
    p.push_back({"audioCodecs", amf0::number(3191)});
    p.push_back({"videoCodecs", amf0::number(252)});
    p.push_back({"videoFunction", amf0::number(1)});
    if (!objectEncoding.empty()) p.push_back({"objectEncoding", objectEncoding});
    return rtmpCommand("connect", transaction, {amf0::object(p)});
}

// Answers transaction 1, the default of rtmpConnect. The size does not depend on objectEncoding,
// as a number takes nine bytes whatever its value.
std::string rtmpConnectResult(double objectEncoding) {
    return amf0::string("_result") + amf0::number(1) +
           amf0::object({{"capabilities", amf0::number(127)},
                         {"fmsVer", amf0::string("FMS/3,5,3,824a")},
                         {"mode", amf0::number(1)}}) +
           amf0::object({{"clientid", amf0::number(795525197)},
                         {"code", amf0::string("NetConnection.Connect.Success")},
                         {"data", amf0::ecmaArray({{"version", amf0::string("FMS/3,5,3,824a")}})},
                         {"description", amf0::string("Connection succeeded.")},
                         {"level", amf0::string("status")},
                         {"objectEncoding", amf0::number(objectEncoding)}});
}

// Parses from the start of the buffer on each call and removes bytes only once a message is whole,
// so a false return leaves m and the buffer as they were. False with an empty fault means that
// more bytes are needed; a fault is final.
bool rtmpMessageReader::next(rtmpTestMessage& m) {
    if (!m_fault.empty()) return false;
    // The basic header's length and the chunk stream id at at, or 0 when the bytes
    // do not hold it yet.
    auto basic = [this](size_t at, int& id, int& format) -> size_t {
        if (at >= m_bytes.size()) return 0;
        const uint8_t b0 = static_cast<uint8_t>(m_bytes[at]);
        format = b0 >> 6;
        const int low = b0 & 0x3F;
        const size_t length = low == 0 ? 2 : low == 1 ? 3 : 1;
        if (m_bytes.size() - at < length) return 0;
        // The reverse of basicHeader: 01 50 01 gives 80 + 256 + 64 = 400.
        id = low == 0   ? static_cast<uint8_t>(m_bytes[at + 1]) + 64
             : low == 1 ? static_cast<uint8_t>(m_bytes[at + 1]) + 256 * static_cast<uint8_t>(m_bytes[at + 2]) + 64
                        : low;
        return length;
    };
    int id = 0, format = 0;
    size_t at = basic(0, id, format);
    if (at == 0) return false;
    // Only type 0 carries all the fields, and the reader keeps none from earlier messages to fill
    // in the others.
    if (format != 0) {
        m_fault = "a first chunk of type " + std::to_string(format);
        return false;
    }
    if (m_bytes.size() < at + 11) return false;
    rtmpTestMessage out;
    out.chunkStreamId = id;
    out.timestamp = get(m_bytes, at, 3);
    const uint32_t length = get(m_bytes, at + 3, 3);
    out.typeId = static_cast<uint8_t>(m_bytes[at + 6]);
    out.messageStreamId = 0;
    for (int i = 3; i >= 0; --i)
        out.messageStreamId = (out.messageStreamId << 8) | static_cast<uint8_t>(m_bytes[at + 7 + i]);
    at += 11;
    if (out.timestamp == 0xFFFFFF) {
        if (m_bytes.size() < at + 4) return false;
        out.timestamp = get(m_bytes, at, 4);
        at += 4;
    }
    for (;;) {
        // A length of 300 takes 128, 128 and 44. A length of 0 takes nothing and leaves the loop
        // with one chunk counted.
        const size_t take = std::min<size_t>(serverChunkSize, length - out.payload.size());
        if (m_bytes.size() < at + take) return false;
        out.payload += m_bytes.substr(at, take);
        at += take;
        ++out.chunks;
        if (out.payload.size() == length) break;
        int nextId = 0, nextFormat = 0;
        const size_t header = basic(at, nextId, nextFormat);
        if (header == 0) return false;
        if (nextFormat != 3 || nextId != id) {
            m_fault = "a chunk of type " + std::to_string(nextFormat) + " on chunk stream " + std::to_string(nextId) +
                      " inside a message on " + std::to_string(id);
            return false;
        }
        at += header;
    }
    // The wire copy includes the chunk headers. After the erase the next message starts at 0,
    // where the next call looks for it.
    out.wire = m_bytes.substr(0, at);
    m_bytes.erase(0, at);
    m = out;
    return true;
}

bool readRtmpMessage(tcpClient& client, rtmpMessageReader& reader, rtmpTestMessage& m, int idleMs) {
    // The reader is asked before the socket, because one receive can bring several messages and
    // the later ones would otherwise wait for new bytes.
    while (!reader.next(m)) {
        if (!reader.fault().empty()) return false;
        const std::string more = client.receiveSome(idleMs);
        if (more.empty()) return false;
        reader.feed(more);
    }
    return true;
}

bool rtmpPlayerHandshake(tcpClient& client, rtmpHandshakeBytes& bytes, const std::string& c2) {
    // The fixed seed gives C1 the same filler in every run; only its first four bytes, the time,
    // differ.
    std::mt19937 random(12345);
    bytes.c1.assign(handshakeSize, '\0');
    const uint32_t now = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    for (int i = 0; i < 4; ++i) bytes.c1[i] = static_cast<char>(now >> (24 - 8 * i));
    // Starts at 8 so that bytes 4 to 7 stay zero, as the plain handshake has them.
    for (size_t i = 8; i < handshakeSize; ++i) bytes.c1[i] = static_cast<char>(random());
    if (!client.send(std::string(1, '\x03') + bytes.c1)) return false;
    const std::string reply = client.receive(1 + 2 * handshakeSize);
    // On a short reply S0, S1 and S2 are left unset, and C2 is not sent.
    if (reply.size() != 1 + 2 * handshakeSize) return false;
    bytes.s0 = reply.substr(0, 1);
    bytes.s1 = reply.substr(1, handshakeSize);
    bytes.s2 = reply.substr(1 + handshakeSize);
    bytes.c2 = c2.empty() ? bytes.s1 : c2;
    return client.send(bytes.c2);
}

} // namespace testsupport
