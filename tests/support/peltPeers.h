// Test peers that speak Peltonic to the real server over loopback: frames as
// strings (built with the frame oracle), one frame read back whole, the XTEA cipher
// with which a version 2.1 source hides its login password, and a source that asks
// for the cipher key, logs in and configures its stream. Independent of the code
// under test. One test thread uses each object.
#pragma once

#include "tests/support/icyPeers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// One frame of the type carrying payload as it is, or text and its zero byte.
std::string peltFrameText(uint16_t type, const std::string& payload);
std::string peltTextFrame(uint16_t type, const std::string& text);
// A fragment of a cacheable metadata item: id, span and index (big-endian 16 bits)
// ahead of the bytes.
std::string peltFragment(uint16_t type, uint16_t id, uint16_t span, uint16_t index, const std::string& bytes);

// The published XTEA encipher of one block, 32 cycles.
void xteaEncipher(uint32_t block[2], const uint32_t key[4]);
// The password field of a 2.1 login: the password padded with zero bytes to whole
// 8-byte blocks, each enciphered with the key (its text padded with zero bytes or
// cut to 16 bytes, read as four big-endian words), as lower-case hexadecimal.
std::string encipheredPassword(const std::string& password, const std::string& key);

// One whole frame from the client: empty when the server closes or stays silent for
// idleMs first.
std::string readPeltFrame(tcpClient& client, int idleMs = 10000);

class peltSource {
public:
    explicit peltSource(int port) : m_client(port) {}
    peltSource(const peltSource&) = delete;
    peltSource& operator=(const peltSource&) = delete;

    tcpClient& client() { return m_client; }
    // Sends one frame and reads the reply frame (empty when none comes).
    std::string exchange(const std::string& frame, int idleMs = 10000);
    bool send(const std::string& frame) { return m_client.send(frame); }

    // Version 2.1: the cipher request "2.1"; the key of its "ACK:" reply, or empty.
    std::string cipherKey();
    // The login reply, after the cipher request for version 2.1 (the password
    // enciphered with the key the server sent).
    std::string login(bool version21, int streamID, const std::string& password, const std::string& user = "e2e");
    // Login, then each configuration frame answered with "ACK" or "ACK:..." and the
    // standby answered "ACK:Data transfer mode"; false at the first other reply.
    bool start(bool version21, int streamID, const std::string& password,
               const std::vector<std::string>& configuration);

private:
    tcpClient m_client;
};

// What a Peltonic player receives, fed as it arrives: the answer head up to the empty
// line, then frames. Every frame is checked as it is split off: 0x5A, 0x00, class,
// length, payload, 0x00.
class peltStreamReader {
public:
    struct frame {
        uint16_t type;
        std::string payload;
    };

    void feed(const char* data, size_t n);
    void feed(const std::string& bytes) { feed(bytes.data(), bytes.size()); }

    bool headComplete() const { return m_headDone; }
    const std::string& head() const { return m_head; }
    // Whole frames so far; takeFrames hands them over and empties the list.
    const std::vector<frame>& frames() const { return m_frames; }
    std::vector<frame> takeFrames();
    // Bytes of whole frames so far, and of the frame not yet whole.
    uint64_t frameBytes() const { return m_frameBytes; }
    size_t partialBytes() const { return m_partial.size(); }
    // Empty while every frame had the layout; else what was wrong first. Nothing is
    // split off after a fault.
    const std::string& fault() const { return m_fault; }

private:
    bool m_headDone = false;
    std::string m_head;
    std::string m_partial;
    std::vector<frame> m_frames;
    uint64_t m_frameBytes = 0;
    std::string m_fault;
};

// Reads from the client into the reader until it holds at least frameBytes of whole
// frames, the server closes, or idleMs pass with nothing.
bool readFrames(tcpClient& player, peltStreamReader& reader, uint64_t frameBytes, int idleMs = 10000);

// The payloads of the audio frames (class 0x7000 and above), joined.
std::string audioPayloads(const std::vector<peltStreamReader::frame>& frames);

// The configuration frames of a plain test stream: the bit rate, name, genre, URL,
// public flag and, when not empty, the content type.
std::vector<std::string> peltStreamFrames(const std::string& contentType = "audio/mpeg",
                                          const std::string& name = "e2e peltonic");

} // namespace testsupport
