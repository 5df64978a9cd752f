// Test peers of the RTMP listener, written from the published protocol and
// independent of the code under test: AMF0 values as a player encodes them, chunks
// as a player writes them, a reader that splits what a server sends into messages,
// and a player's plain handshake over a tcpClient. One test thread uses each object.
#pragma once

#include "tests/support/icyPeers.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

namespace amf0 {
std::string number(double v);
std::string string(const std::string& s);
std::string null();
std::string boolean(bool v);
// Properties as they go on the wire: name and encoded value, in the order given.
typedef std::vector<std::pair<std::string, std::string>> properties;
std::string object(const properties& p);
std::string ecmaArray(const properties& p, uint32_t count = 0);
} // namespace amf0

// One chunk header: the basic header of format (0 to 3) and chunk stream id, then
// the fields that format carries (type 0: all four; 1: no message stream id; 2: the
// timestamp alone; 3: none).
std::string rtmpChunkHeader(int format, int chunkStreamId, uint32_t timestamp = 0, uint32_t length = 0,
                            uint8_t typeId = 0, uint32_t messageStreamId = 0);
// A message as a type-0 first chunk and type-3 chunks after it, chunkSize bytes of
// payload each.
std::string rtmpChunks(int chunkStreamId, uint32_t messageStreamId, uint8_t typeId, uint32_t timestamp,
                       const std::string& payload, size_t chunkSize = 128);

// A command message's payload: the name, the transaction id and the values after it.
std::string rtmpCommand(const std::string& name, double transaction, const std::vector<std::string>& values = {});
// connect with its command object; objectEncoding is an encoded value, left out
// when empty.
std::string rtmpConnect(double transaction = 1, const std::string& objectEncoding = "", bool withTcUrl = true);

// The payload of the "_result" that answers connect (265 bytes): the server's
// version and capabilities, and the connection's status with objectEncoding.
std::string rtmpConnectResult(double objectEncoding);

struct rtmpTestMessage {
    int chunkStreamId = 0;
    uint32_t messageStreamId = 0;
    uint8_t typeId = 0;
    uint32_t timestamp = 0;
    std::string payload;
    size_t chunks = 0; // how many chunks carried it
    std::string wire;  // its bytes as they came
};

// The messages in what a server sent, fed as it arrives. It takes what this server
// writes: a type-0 first chunk, then type-3 chunks of 128 bytes; any other chunk is
// a fault.
class rtmpMessageReader {
public:
    void feed(const std::string& bytes) { m_bytes += bytes; }
    // The next whole message, if the bytes hold one.
    bool next(rtmpTestMessage& m);
    const std::string& fault() const { return m_fault; }
    size_t pending() const { return m_bytes.size(); }

private:
    std::string m_bytes;
    std::string m_fault;
};

// Reads from the client until reader holds a whole message (true) or the server
// closes, idleMs pass with nothing, or the reader finds a fault (false).
bool readRtmpMessage(tcpClient& client, rtmpMessageReader& reader, rtmpTestMessage& m, int idleMs = 10000);

// What the handshake exchanged.
struct rtmpHandshakeBytes {
    std::string c1, s0, s1, s2, c2;
};
// The player's side of the plain handshake: C0 and C1, then S0, S1 and S2, then
// C2 (by default a copy of S1; give another to see it accepted). False when the
// server did not send all of S0, S1 and S2.
bool rtmpPlayerHandshake(tcpClient& client, rtmpHandshakeBytes& bytes, const std::string& c2 = "");

} // namespace testsupport
