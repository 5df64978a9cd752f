/*
 * Plays a Peltonic source that logs in and configures its stream, and splits what a player
 * receives into frames. The source works in lock step: exchange sends one frame and reads one
 * reply before the next. start runs login, which for version 2.1 first fetches the cipher key and
 * enciphers the password with it. On the player side, readFrames feeds received pieces to the
 * reader, which keeps an unfinished frame until its rest arrives.
 */
#include "tests/support/peltPeers.h"

#include "tests/support/peltFrame.h"

#include <cstdio>

namespace testsupport {

std::string peltFrameText(uint16_t type, const std::string& payload) {
    const std::vector<uint8_t> f = peltFrame(type, std::vector<uint8_t>(payload.begin(), payload.end()));
    return std::string(f.begin(), f.end());
}

std::string peltTextFrame(uint16_t type, const std::string& text) {
    // The count is needed because a plain "\0" literal would append nothing. The text "2.1" gives
    // a payload of 4 bytes and a frame of 11.
    return peltFrameText(type, text + std::string(1, '\0'));
}

std::string peltFragment(uint16_t type, uint16_t id, uint16_t span, uint16_t index, const std::string& bytes) {
    std::string payload;
    for (uint16_t field : {id, span, index}) {
        payload += static_cast<char>(field >> 8);
        payload += static_cast<char>(field & 0xFF);
    }
    return peltFrameText(type, payload + bytes);
}

void xteaEncipher(uint32_t block[2], const uint32_t key[4]) {
    const uint32_t delta = 0x9E3779B9;
    uint32_t v0 = block[0], v1 = block[1], sum = 0;
    for (int i = 0; i < 32; ++i) {
        // The two halves depend on the order: v0 uses the sum before delta is added, v1 the sum
        // after it and the new v0. In the first cycle v0 takes key[0], and v1 takes key[3], since
        // 0x9E3779B9 has bits 11 and 12 set. Unsigned overflow wraps, as the cipher requires.
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
        sum += delta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    }
    block[0] = v0;
    block[1] = v1;
}

namespace {

uint32_t bigEndianWord(const std::string& bytes, size_t at) {
    // The cast to uint8_t keeps bytes from 0x80 up from being sign-extended into the higher bits.
    // Four bytes must exist from at on.
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

} // namespace

std::string encipheredPassword(const std::string& password, const std::string& key) {
    std::string keyBytes = key.substr(0, 16);
    keyBytes.resize(16, '\0');
    const uint32_t words[4] = {bigEndianWord(keyBytes, 0), bigEndianWord(keyBytes, 4), bigEndianWord(keyBytes, 8),
                               bigEndianWord(keyBytes, 12)};
    std::string plain = password;
    // Rounds up to whole blocks: 9 characters become 16 bytes and so 32 digits, 8 stay 8, and an
    // empty password gives an empty result.
    plain.resize((plain.size() + 7) / 8 * 8, '\0');
    std::string hex;
    for (size_t at = 0; at < plain.size(); at += 8) {
        uint32_t block[2] = {bigEndianWord(plain, at), bigEndianWord(plain, at + 4)};
        xteaEncipher(block, words);
        char digits[17];
        std::snprintf(digits, sizeof(digits), "%08x%08x", block[0], block[1]);
        hex += digits;
    }
    return hex;
}

std::string readPeltFrame(tcpClient& client, int idleMs) {
    std::string frame = client.receive(6, idleMs);
    if (frame.size() < 6) return std::string();
    const size_t length = (size_t(uint8_t(frame[4])) << 8) | uint8_t(frame[5]);
    const std::string rest = client.receive(length + 1, idleMs);
    if (rest.size() < length + 1) return std::string();
    return frame + rest;
}

std::string peltSource::exchange(const std::string& frame, int idleMs) {
    if (!m_client.send(frame)) return std::string();
    return readPeltFrame(m_client, idleMs);
}

std::string peltSource::cipherKey() {
    const std::string reply = exchange(peltTextFrame(0x1009, "2.1"));
    // Twelve bytes are the least that fits: 6 of header, "ACK:" and two zero bytes. A 28-byte
    // reply thus holds a key of 16 characters from offset 10. The explicit length 4 keeps the
    // comparison string from ending at its zero byte.
    if (reply.size() < 12 || reply.compare(0, 4, std::string("\x5a\x00\x10\x09", 4)) != 0 ||
        reply.compare(6, 4, "ACK:") != 0)
        return std::string();
    // The text ends with its zero byte, the frame with another.
    return reply.substr(10, reply.size() - 12);
}

std::string peltSource::login(bool version21, int streamID, const std::string& password, const std::string& user) {
    std::string field = password;
    if (version21) {
        const std::string key = cipherKey();
        // Without a key no login frame is sent, and the caller sees the same empty result as for a
        // missing reply.
        if (key.empty()) return std::string();
        field = encipheredPassword(password, key);
    }
    return exchange(peltTextFrame(0x1001, std::string(version21 ? "2.1" : "2") + ":" + std::to_string(streamID) + ":" +
                                              user + ":" + field));
}

bool peltSource::start(bool version21, int streamID, const std::string& password,
                       const std::vector<std::string>& configuration) {
    const std::string version = version21 ? "2.1" : "2";
    if (login(version21, streamID, password) != peltTextFrame(0x1001, "ACK:" + version + ":Allow")) return false;
    for (const std::string& frame : configuration) {
        const std::string reply = exchange(frame);
        // Bytes 2 and 3 hold the type, so the reply must echo that of the frame just sent. The
        // least size of 10 is the header, "ACK" and the closing zero.
        if (reply.size() < 10 || reply.compare(2, 2, frame, 2, 2) != 0 || reply.compare(6, 3, "ACK") != 0) return false;
    }
    return exchange(peltFrameText(0x1004, "")) == peltTextFrame(0x1004, "ACK:Data transfer mode");
}

void peltStreamReader::feed(const char* data, size_t n) {
    size_t i = 0;
    while (!m_headDone && i < n) {
        // Taken byte by byte, so that the head stops exactly at its empty line and frame bytes
        // from the same piece are left for the code below.
        m_head += data[i++];
        if (m_head.size() >= 4 && m_head.compare(m_head.size() - 4, 4, "\r\n\r\n") == 0) m_headDone = true;
    }
    if (!m_fault.empty()) return;
    m_partial.append(data + i, n - i);
    size_t at = 0;
    while (m_partial.size() - at >= 6) {
        const uint8_t* f = reinterpret_cast<const uint8_t*>(m_partial.data() + at);
        if (f[0] != 0x5A || f[1] != 0x00) {
            m_fault = "no frame start after " + std::to_string(m_frameBytes) + " bytes of frames";
            break;
        }
        const size_t length = (size_t(f[4]) << 8) | f[5];
        // A whole frame is its payload plus 7 bytes. With a length of 4 and 8 bytes at hand, the
        // loop stops and these bytes wait in m_partial for the next feed.
        if (m_partial.size() - at < length + 7) break;
        if (f[length + 6] != 0x00) {
            m_fault = "no closing zero after " + std::to_string(m_frameBytes) + " bytes of frames";
            break;
        }
        m_frames.push_back(frame{uint16_t((f[2] << 8) | f[3]), m_partial.substr(at + 6, length)});
        m_frameBytes += length + 7;
        at += length + 7;
    }
    m_partial.erase(0, at);
}

std::vector<peltStreamReader::frame> peltStreamReader::takeFrames() {
    std::vector<frame> out;
    out.swap(m_frames);
    return out;
}

bool readFrames(tcpClient& player, peltStreamReader& reader, uint64_t frameBytes, int idleMs) {
    // frameBytes counts from the start of the stream and is not lowered by takeFrames, so a caller
    // that wants more frames must raise its target.
    while (reader.frameBytes() < frameBytes && reader.fault().empty()) {
        const std::string got = player.receiveSome(idleMs);
        if (got.empty()) return false;
        reader.feed(got);
    }
    return reader.frameBytes() >= frameBytes;
}

std::string audioPayloads(const std::vector<peltStreamReader::frame>& frames) {
    std::string out;
    for (const peltStreamReader::frame& f : frames)
        if (f.type >= 0x7000) out += f.payload;
    return out;
}

std::vector<std::string> peltStreamFrames(const std::string& contentType, const std::string& name) {
    std::vector<std::string> frames = {peltTextFrame(0x1002, "128000:128000"), peltTextFrame(0x1100, name),
                                       peltTextFrame(0x1101, "Test"), peltTextFrame(0x1102, "http://example.org/"),
                                       peltTextFrame(0x1103, "0")};
    if (!contentType.empty()) frames.push_back(peltTextFrame(0x1040, contentType));
    return frames;
}

} // namespace testsupport
