// The RTMP listener of the real server, driven as a player drives it: the plain
// handshake, the answers to connect, createStream and play byte for byte, the local
// audio file as audio messages to its end, the ways a command's chunks may arrive,
// every refusal with its log line, the ban and reserved-address rule, and rtmpdump
// and ffmpeg as players.
#include "tests/support/icyPeers.h"
#include "tests/support/rtmpPeer.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

// An upper limit for waits, mostly for the server to close a connection. Long enough for a loaded
// machine, and not a time that a test expects to pass.
const int generousMs = 10000;

// RTMP sends these numbers with the high byte first. The casts keep the low eight bits of each
// shifted value: 2500000 becomes 00 26 25 A0.
std::string bigEndian32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

// A message the server must send: where, what, and its payload.
struct expected {
    // The tests fill this type by position in braces, so the order of the fields must stay: chunk
    // stream, message stream, type, payload.
    int chunkStreamId;
    uint32_t messageStreamId;
    uint8_t typeId;
    std::string payload;
};

// The four control messages and the result that answer connect.
std::vector<expected> connectAnswer(double objectEncoding = 0, int chunkStreamId = 3, uint32_t messageStreamId = 0) {
    // In order: window acknowledgement size, peer bandwidth with limit type 2, the user control
    // event for the start of stream 0, and a chunk size of 128. These go out on chunk stream 2 and
    // message stream 0, as the protocol has it for control messages. The result goes back on the
    // streams the command came on.
    return {
        {2, 0, 5, bigEndian32(2500000)},
        {2, 0, 6, bigEndian32(2500000) + "\x02"},
        {2, 0, 4, std::string(6, '\0')},
        {2, 0, 1, bigEndian32(128)},
        {chunkStreamId, messageStreamId, 20, rtmpConnectResult(objectEncoding)},
    };
}

// The transaction number is chosen by the player and comes back in the answer, which is how the
// two are matched.
std::string createStreamCommand(double transaction) { return rtmpCommand("createStream", transaction, {amf0::null()}); }

expected createStreamAnswer(double transaction, int chunkStreamId = 3, uint32_t messageStreamId = 0) {
    // The number 1 is the ID of the new message stream; the tests send play on message stream 1
    // for that reason.
    return {chunkStreamId, messageStreamId, 20, rtmpCommand("_result", transaction, {amf0::null(), amf0::number(1)})};
}

// The stream name x has no bearing on what is played: the file comes from the rtmpfile setting of
// the server.
std::string playCommand() { return rtmpCommand("play", 4, {amf0::null(), amf0::string("x")}); }

std::string onStatus() {
    // The payload is compared byte for byte, so code must come before level.
    return rtmpCommand("onStatus", 0,
                       {amf0::null(), amf0::object({{"code", amf0::string("NetStream.Play.Start")},
                                                    {"level", amf0::string("status")}})});
}

std::string onHeaderData() {
    // A data message and not a command: it has no transaction number, and the tests expect it with
    // type 18.
    return amf0::string("onHeaderData") +
           amf0::ecmaArray({{"content-type", amf0::string("audio/aacp")}, {"protocol", amf0::string("ICY")}});
}

// A connect of exactly size payload bytes: its page address pads it.
std::string connectOfSize(size_t size) {
    const std::string plain = rtmpConnect();
    // The added property costs 12 bytes besides its text: 2 for the length of the name, 7 for the
    // name pageUrl, and 3 for the marker and length of the string value. size must be at least
    // that much more than a plain connect, or the unsigned subtraction wraps around.
    const size_t pad = size - plain.size() - (2 + 7 + 3);
    // The command object ends with 00 00 09: the page address goes before it.
    return plain.substr(0, plain.size() - 3) + std::string("\x00\x07", 2) + "pageUrl" +
           amf0::string(std::string(pad, 'p')) + std::string("\x00\x00\x09", 3);
}

// The server of one test: a configuration in a temporary folder with the RTMP file.
class rtmpServer {
public:
    // The constructor prepares the folder without starting the process, so a test can still add
    // audio, ban or reserved-address files through folder() before it calls start().
    explicit rtmpServer(const std::string& lines) : m_folder(streamingLines("autodumpsourcetime=5\n" + lines)) {}

    bool start() {
        m_server = m_folder.start();
        return m_server != nullptr;
    }
    serverFolder& folder() { return m_folder; }
    int port() const { return m_folder.port(); }
    std::string log() const { return readFile(m_folder.logFile()); }
    // The added line break ties the text to the end of its log line. An error that is followed by
    // further words does not match.
    bool logged(const std::string& line) const { return waitForFileText(m_folder.logFile(), line + "\n"); }
    bool errorLogged(const std::string& text) const { return logged("\tE\tmsg:" + text); }

private:
    // Declared before the process so that it is destroyed after it: the folder is still there
    // while the process object goes away.
    serverFolder m_folder;
    std::unique_ptr<serverProcess> m_server;
};

// The player's own port makes the prefix specific to one connection. Tests that run many
// connections against one server need this to find the line of the right one.
std::string prefixOf(const tcpClient& c) { return "[DST 127.0.0.1:" + std::to_string(c.localPort()) + "]"; }

// Reads the messages expected, each checked in full, and its chunks as this
// server writes them. Timestamps are returned, not checked.
void expectMessages(tcpClient& c, rtmpMessageReader& reader, const std::vector<expected>& messages,
                    std::vector<uint32_t>* timestamps = nullptr) {
    // A failed ASSERT in here leaves just this function; the calling test goes on. The scoped
    // trace tells which message was at fault.
    for (size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        rtmpTestMessage m;
        ASSERT_TRUE(readRtmpMessage(c, reader, m)) << reader.fault();
        const expected& e = messages[i];
        EXPECT_EQ(e.chunkStreamId, m.chunkStreamId);
        EXPECT_EQ(e.messageStreamId, m.messageStreamId);
        EXPECT_EQ(static_cast<int>(e.typeId), static_cast<int>(m.typeId));
        EXPECT_EQ(e.payload, m.payload);
        // The chunks are built again from the expected values and the timestamp received, then
        // compared with the raw bytes. This also pins down the header forms and the split into
        // chunks, which the decoded fields do not show.
        EXPECT_EQ(rtmpChunks(e.chunkStreamId, e.messageStreamId, e.typeId, m.timestamp, e.payload), m.wire);
        if (timestamps) timestamps->push_back(m.timestamp);
    }
}

// A connection that has done the handshake.
std::unique_ptr<tcpClient> player(int port, const std::string& from = "") {
    // Gives null when the connection or the handshake fails, so callers must check it before use.
    // A non-empty from sets the local address, which lets a test appear as another host of the
    // loopback network.
    auto c = std::make_unique<tcpClient>(port, from);
    rtmpHandshakeBytes h;
    if (!c->connected() || !rtmpPlayerHandshake(*c, h)) return nullptr;
    return c;
}

TEST(rtmpListener, handshakeSendsS1OfTimeAndRandomBytesAndEchoesC1) {
    rtmpServer server("rtmpfile=none\n");
    ASSERT_TRUE(server.start());
    tcpClient c(server.port());
    rtmpHandshakeBytes h;
    // A C2 that is no copy of S1 is taken all the same.
    ASSERT_TRUE(rtmpPlayerHandshake(c, h, std::string(1536, 'z')));
    EXPECT_EQ("\x03", h.s0);
    // S1 has 1536 bytes: 4 of time, 4 zeros, 10 random ones at offsets 8 to 17, and zeros to the
    // end.
    EXPECT_EQ(std::string(4, '\0'), h.s1.substr(4, 4));
    EXPECT_EQ(std::string(1536 - 18, '\0'), h.s1.substr(18));
    // Ten random bytes that are all zero by chance are too unlikely to matter, so this tells
    // random data from a field left empty.
    EXPECT_NE(std::string(10, '\0'), h.s1.substr(8, 10));
    EXPECT_EQ(h.c1.substr(0, 4), h.s2.substr(0, 4));
    // S2 repeats C1 apart from offsets 4 to 7. The protocol has a second time there, so those four
    // bytes are left out of the comparison.
    EXPECT_EQ(h.c1.substr(8), h.s2.substr(8));

    // Shows that the odd C2 did not harm the connection: the next command is still answered as
    // usual.
    ASSERT_TRUE(c.send(rtmpChunks(3, 0, 20, 0, rtmpConnect())));
    rtmpMessageReader reader;
    expectMessages(c, reader, connectAnswer());
}

TEST(rtmpListener, aWholeSessionGetsItsAnswersByteForByteAndTheFileInBlocks) {
    // Two full blocks of 1022 bytes are exactly 2044. With 2045 there is one byte more, which does
    // not fill a block and is not sent, so both sizes give the same two audio messages.
    for (size_t size : {size_t(2044), size_t(2045)}) {
        SCOPED_TRACE(size);
        rtmpServer server("rtmpfile=tone.aac\n");
        const std::string audio = patternBytes(0, size);
        server.folder().write("tone.aac", audio);
        ASSERT_TRUE(server.start());
        auto c = player(server.port());
        ASSERT_TRUE(c);
        rtmpMessageReader reader;

        // Exactly the four control messages and the result, all at time 0, with the
        // objectEncoding sent: none, or one that is no 32-bit integer, counts as 0.
        const struct {
            // The fraction is cut off toward zero: 3.9 is answered as 3 and -1.5 as -1. 4294967296
            // is 2 to the power of 32 and does not fit, so it is answered as 0, like NaN.
            std::string sent;
            double answered;
        } encodings[] = {
            {"", 0},
            {amf0::number(0), 0},
            {amf0::number(3), 3},
            {amf0::number(3.9), 3},
            {amf0::number(-1.5), -1},
            {amf0::number(4294967296.0), 0},
            {amf0::number(std::nan("")), 0},
        };
        // The same connection sends connect seven times and gets the full answer each time, so an
        // earlier connect does not block a later one.
        for (const auto& encoding : encodings) {
            ASSERT_TRUE(c->send(rtmpChunks(3, 0, 20, 0, rtmpConnect(1, encoding.sent))));
            std::string answer;
            for (const expected& e : connectAnswer(encoding.answered))
                answer += rtmpChunks(e.chunkStreamId, e.messageStreamId, e.typeId, 0, e.payload);
            ASSERT_EQ(346u, answer.size());
            // Reads exactly as many bytes as expected, past the message reader. A surplus byte
            // would stay in the connection and spoil the createStream answer that is read next.
            EXPECT_EQ(answer, c->receive(answer.size()));
        }

        std::vector<uint32_t> times;
        ASSERT_TRUE(c->send(rtmpChunks(3, 0, 20, 0, createStreamCommand(2))));
        expectMessages(*c, reader, {createStreamAnswer(2)});
        // Nothing more came: what follows play is its answer.
        ASSERT_TRUE(c->send(rtmpChunks(8, 1, 20, 0, playCommand())));
        ASSERT_EQ(70u, onStatus().size());
        ASSERT_EQ(66u, onHeaderData().size());
        expectMessages(*c, reader, {{8, 1, 20, onStatus()}, {8, 1, 18, onHeaderData()}}, &times);
        // Both messages belong to the same moment, so they share one timestamp. Its value depends
        // on the run and is not checked.
        EXPECT_EQ(times[0], times[1]);

        // The two bytes that open an AAC audio message: format AAC at 44 kHz, 16 bit, stereo, then
        // 1 for raw data. With 1022 bytes of the file the payload comes to 1024 bytes.
        const std::string head("\xaf\x01", 2);
        std::vector<uint32_t> audioTimes;
        expectMessages(*c, reader,
                       {{8, 1, 8, head + audio.substr(0, 1022)}, {8, 1, 8, head + audio.substr(1022, 1022)}},
                       &audioTimes);
        EXPECT_GE(audioTimes[0], 1u);
        EXPECT_EQ(audioTimes[0] + 23, audioTimes[1]); // 1024 samples at 44.1 kHz
        EXPECT_TRUE(c->closedByServer(generousMs));
        // After the close no half message may be left over in the reader.
        EXPECT_EQ(0u, reader.pending());
        EXPECT_TRUE(server.errorLogged("Test done!"));
    }
}

TEST(rtmpListener, aPlayerThatGoesOnSendingGetsTheWholeFile) {
    // Players send after play (buffer lengths, deleteStream). What the server has
    // not read must not make it reset the connection when the file is out: the
    // reset would throw away the audio still on its way.
    const size_t blocks = 300;
    rtmpServer server("rtmpfile=long.aac\n");
    // The last 500 bytes do not fill a block, so the player is to get 300 * 1022 bytes and not the
    // whole of this text.
    const std::string audio = patternBytes(0, blocks * 1022 + 500);
    server.folder().write("long.aac", audio);
    ASSERT_TRUE(server.start());
    // A small window, so that much of the file waits in the server's buffers.
    tcpClient c(server.port(), "", 4096, 1000);
    rtmpHandshakeBytes h;
    ASSERT_TRUE(rtmpPlayerHandshake(c, h));
    rtmpMessageReader reader;
    // play is sent right after the handshake, without connect or createStream, and the server
    // takes it.
    ASSERT_TRUE(c.send(rtmpChunks(8, 1, 20, 0, playCommand())));
    expectMessages(c, reader, {{8, 1, 20, onStatus()}, {8, 1, 18, onHeaderData()}});
    // Event 3 is Set Buffer Length: stream 1, and a length of 0x0BB8 = 3000 ms.
    const std::string setBuffer = rtmpChunks(2, 0, 4, 0, std::string("\x00\x03\x00\x00\x00\x01\x00\x00\x0b\xb8", 10));
    std::string received;
    size_t messages = 0;
    rtmpTestMessage m;
    // Ends when no further message can be read, whether by a normal close or by an error. The
    // fault text and the message count after the loop tell the two apart.
    while (readRtmpMessage(c, reader, m)) {
        ASSERT_EQ(8, m.typeId);
        received += m.payload.substr(2);
        // The result of send is ignored on purpose, since the server may have finished and closed
        // while audio is still being read here.
        if (++messages % 10 == 0) c.send(setBuffer);
    }
    EXPECT_EQ("", reader.fault());
    EXPECT_EQ(blocks, messages);
    EXPECT_TRUE(received == audio.substr(0, blocks * 1022)) << received.size();
    EXPECT_TRUE(server.errorLogged("Test done!"));
}

TEST(rtmpListener, chunksOfACommandMayComeInEveryWayPlayersSendThem) {
    rtmpServer server("rtmpfile=none\n");
    ASSERT_TRUE(server.start());
    const std::string command300 = rtmpChunks(3, 0, 20, 0, connectOfSize(300));
    // The first chunk has a 12-byte header and 128 bytes of payload. Each further chunk has a
    // one-byte header, so 300 is split into 128, 128 and 44.
    ASSERT_EQ(12u + 128 + 1 + 128 + 1 + 44, command300.size());
    // Offset 140 is where the second chunk begins; C3 is header type 3 on chunk stream 3. The
    // interleaving case cuts the command there, so that a whole chunk of it is in when one of
    // another chunk stream arrives.
    ASSERT_EQ('\xc3', command300[140]);
    const std::string connect = rtmpChunks(3, 0, 20, 0, rtmpConnect());
    const std::string setBuffer = std::string("\x00\x03\x00\x00\x00\x01\x00\x00\x0b\xb8", 10);
    std::vector<expected> connectThenCreate = connectAnswer();
    connectThenCreate.push_back(createStreamAnswer(2));
    // A whole message never fits: consecutive chunks of one that is too long.
    std::string tooLong = rtmpChunkHeader(0, 3, 0, 0xFFFFFF, 20) + std::string(128, 'x');
    while (tooLong.size() + 129 <= 16384) tooLong += "\xc3" + std::string(128, 'x');
    // Fills up to exactly 16384 bytes. The loop stops at 140 + 125 * 129 = 16265, and one header
    // byte with 118 bytes of payload makes up the rest. The header announces 16777215 bytes, so
    // the message stays incomplete.
    tooLong += "\xc3" + std::string(16384 - tooLong.size() - 1, 'x');

    // A row names the writes of one connection, the messages they must bring, and the error that
    // must end it. An empty error means that the connection stays quiet after its answers.
    const struct row {
        const char* what;
        std::vector<std::string> writes; // each sent on its own
        std::vector<expected> answers;
        std::string error; // the E line after the prefix, or empty
    } rows[] = {
        {"a 300-byte command in three chunks", {command300}, connectAnswer(), ""},
        {"the same over two writes", {command300.substr(0, 150), command300.substr(150)}, connectAnswer(), ""},
        {"two messages in one write",
         {connect + rtmpChunks(3, 0, 20, 0, createStreamCommand(2))},
         connectThenCreate,
         ""},
        {"createStream with a type-1 header after Set Buffer Length on another chunk stream",
         {connect + rtmpChunks(4, 1, 4, 0, setBuffer) +
          rtmpChunkHeader(1, 3, 10, static_cast<uint32_t>(createStreamCommand(2).size()), 20) + createStreamCommand(2)},
         connectThenCreate,
         ""},
        {"getStreamLength and FCSubscribe need no answer",
         {connect + rtmpChunks(8, 1, 20, 0, rtmpCommand("getStreamLength", 3, {amf0::null(), amf0::string("x")})) +
          rtmpChunks(3, 0, 20, 0, rtmpCommand("FCSubscribe", 4, {amf0::null(), amf0::string("x")})) +
          rtmpChunks(3, 0, 20, 0, createStreamCommand(2))},
         connectThenCreate,
         ""},
        {"interleaved chunks",
         {command300.substr(0, 140) + rtmpChunks(2, 0, 5, 0, bigEndian32(1))},
         {},
         " expected chunk stream ID 3 but got 2 instead."},
        {"a first chunk of type 1",
         {rtmpChunkHeader(1, 3, 0, 1, 20) + "\x05"},
         {},
         " No message stream ID for chunk with chunk stream ID 3"},
        {"a first chunk of type 2",
         {rtmpChunkHeader(2, 3) + "\x05"},
         {},
         " No message length for chunk with chunk stream ID 3"},
        {"a first chunk of type 3",
         {rtmpChunkHeader(3, 3) + "\x05"},
         {},
         " No message length for chunk with chunk stream ID 3"},
        {"16384 bytes without a whole message", {tooLong}, {}, " inbound data buffer exceeded"},
    };
    // The rows share one server but not a connection, because what a chunk header may leave out
    // depends on earlier chunks of the same connection.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto c = player(server.port());
        ASSERT_TRUE(c);
        for (const std::string& w : r.writes) {
            ASSERT_TRUE(c->send(w));
            // The pause makes it likely that the server reads the writes separately. Without it
            // both halves of a split command could arrive in one read.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        rtmpMessageReader reader;
        expectMessages(*c, reader, r.answers);
        if (!r.error.empty()) {
            EXPECT_TRUE(c->closedByServer(generousMs));
            EXPECT_TRUE(server.errorLogged(prefixOf(*c) + r.error));
        } else {
            EXPECT_EQ("", c->receiveSome(100)); // and nothing more
        }
    }
}

TEST(rtmpListener, aMessageItCannotTakeEndsTheConnectionWithItsReason) {
    rtmpServer server("rtmpfile=none\n");
    ASSERT_TRUE(server.start());
    // Wraps a payload as a whole command message on chunk stream 3, so that the rows about
    // commands differ in their payload alone.
    const auto command = [](const std::string& payload) { return rtmpChunks(3, 0, 20, 0, payload); };
    const struct row {
        const char* what;
        std::string bytes; // after connect and its answer
        std::string error;
        // When true, the bytes are sent right after the handshake. That is needed for the rows
        // that test connect itself.
        bool first; // instead of connect
    } rows[] = {
        {"connect with transaction id 2", command(rtmpConnect(2)), " Unexpected transaction number. Wanted 1, got 2",
         true},
        {"connect without tcUrl", command(rtmpConnect(1, "", false)), " Connect command has no tcUrl value.", true},
        {"connect with a list for its command object", command(rtmpCommand("connect", 1, {amf0::ecmaArray({})})),
         " AMFVal type error. Wanted object but type is 8", true},
        {"a command named Play", command(rtmpCommand("Play", 4, {amf0::null(), amf0::string("x")})),
         " handle_AMF0_message Unknown AMF0 message Play", false},
        {"a command name with line breaks", command(rtmpCommand("pl\r\nay", 4)),
         " handle_AMF0_message Unknown AMF0 message pl??ay", false},
        {"a command without a name", command(amf0::number(1)), " AMFVal type error. Wanted string but type is 0",
         false},
        {"a command that does not decode", command(amf0::string("play") + "\x04"), " Unsupported AMF0 marker 4", false},
        {"user control event 6", rtmpChunks(2, 0, 4, 0, std::string("\x00\x06\x00\x00\x00\x01", 6)),
         " User control message type 6 is not supported.", false},
        {"a Set Buffer Length of 9 bytes",
         rtmpChunks(2, 0, 4, 0, std::string("\x00\x03\x00\x00\x00\x01\x00\x00\x0b", 9)),
         " Set Buffer user control message has insufficient data.", false},
        {"a Window Acknowledgement Size of 5 bytes", rtmpChunks(2, 0, 5, 0, std::string(5, '\0')),
         " Bad payload size for Window Acknowledgement message, got 5 expected 4.", false},
        {"message type 1", rtmpChunks(2, 0, 1, 0, bigEndian32(4096)),
         " state_GotMessage cannot dispatch message type 1", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto c = player(server.port());
        ASSERT_TRUE(c);
        rtmpMessageReader reader;
        // The connect answer is read in full before the bad message goes out, so the close that
        // follows can be put down to that message.
        if (!r.first) {
            ASSERT_TRUE(c->send(command(rtmpConnect())));
            expectMessages(*c, reader, connectAnswer());
        }
        ASSERT_TRUE(c->send(r.bytes));
        EXPECT_TRUE(c->closedByServer(generousMs));
        // In the row with line breaks in the name, both are expected as question marks, which
        // keeps the name on a single log line.
        EXPECT_TRUE(server.errorLogged(prefixOf(*c) + r.error));
    }
}

TEST(rtmpListener, aFileThatCannotBeOpenedEndsPlayBeforeAnyAnswer) {
    // An empty setting and a name without a file are expected to fail in the same way, with the
    // configured text between the quotes of the error.
    for (const char* file : {"", "missing.aac"}) {
        SCOPED_TRACE(file);
        rtmpServer server(std::string("rtmpfile=") + file + "\n");
        ASSERT_TRUE(server.start());
        auto c = player(server.port());
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(rtmpChunks(8, 1, 20, 0, playCommand())));
        EXPECT_TRUE(c->closedByServer(generousMs));
        EXPECT_TRUE(server.errorLogged(prefixOf(*c) + " Could not open RTMP audio file `" + file + "'"));
    }
}

TEST(rtmpListener, theServerWideBanAndReservedAddressRuleApply) {
    {
        SCOPED_TRACE("banned");
        rtmpServer server("");
        // The file is written before the server starts. The test then uses several loopback
        // addresses as different hosts on one machine.
        server.folder().write("tw.ban", "127.0.0.2;255;test\n");
        ASSERT_TRUE(server.start());
        tcpClient banned(server.port(), "127.0.0.2");
        // 1537 bytes are C0 and C1 together, the whole first part of a handshake. A host that is
        // not banned would get an answer to such a length.
        ASSERT_TRUE(banned.send(std::string(1537, '\x03')));
        EXPECT_TRUE(banned.closedByServer(generousMs)); // not one byte
        EXPECT_TRUE(server.logged("\tI\tmsg:[127.0.0.2] IP in ban list. Disconnecting"));
        // The ban holds for the one address: a player from the default address still completes the
        // handshake with the same server.
        EXPECT_NE(nullptr, player(server.port()));
    }
    {
        SCOPED_TRACE("reserved only");
        rtmpServer server("riponly=1\n");
        server.folder().write("tw.rip", "127.0.0.1\n");
        ASSERT_TRUE(server.start());
        auto reserved = player(server.port());
        ASSERT_TRUE(reserved);
        // A listed address is taken through to the connect answer, so the rule does not stop it at
        // a later step either.
        ASSERT_TRUE(reserved->send(rtmpChunks(3, 0, 20, 0, rtmpConnect())));
        rtmpMessageReader reader;
        expectMessages(*reserved, reader, connectAnswer());
        tcpClient other(server.port(), "127.0.0.3");
        ASSERT_TRUE(other.send("\x03"));
        EXPECT_TRUE(other.closedByServer(generousMs));
        EXPECT_TRUE(server.logged("\tI\tmsg:[127.0.0.3] IP not in rip list. Disconnecting"));
    }
}

// The audio tags of an FLV file: the data of each after its two AAC bytes, joined;
// count is how many there were. False when the file is no FLV.
bool flvAudio(const std::string& flv, std::string& audio, size_t& count) {
    // The smallest file is a 9-byte header with the 4-byte size field that stands before the first
    // tag.
    if (flv.size() < 13 || flv.compare(0, 3, "FLV") != 0) return false;
    size_t at = 9 + 4;
    count = 0;
    while (at + 11 <= flv.size()) {
        const uint8_t type = static_cast<uint8_t>(flv[at]);
        // The size of a tag is a 24-bit number with the high byte first. It counts the data alone,
        // not the 11 bytes of the tag header or the 4 bytes of the size field behind the data.
        const size_t size = (static_cast<uint8_t>(flv[at + 1]) << 16) | (static_cast<uint8_t>(flv[at + 2]) << 8) |
                            static_cast<uint8_t>(flv[at + 3]);
        // A tag that runs past the end of the file makes the result false, so a recording that was
        // cut off does not pass.
        if (at + 11 + size + 4 > flv.size()) return false;
        if (type == 8) {
            if (size < 2 || flv.compare(at + 11, 2, "\xaf\x01") != 0) return false;
            // Skips the 11 bytes of the header and the two AAC bytes. The data is added to
            // whatever audio held before, so the caller passes an empty string. Tags of other
            // types are stepped over.
            audio += flv.substr(at + 13, size - 2);
            ++count;
        }
        at += 11 + size + 4;
    }
    // Fewer than 11 bytes left over at the end also count as a damaged file.
    return at == flv.size();
}

TEST(rtmpListener, rtmpdumpAndFfmpegGetTheFileAsItIsCut) {
    const std::string ffmpeg = findOnPath("ffmpeg");
    const std::string rtmpdump = findOnPath("rtmpdump");
    if (ffmpeg.empty() || rtmpdump.empty())
        GTEST_SKIP() << "ffmpeg or rtmpdump is not installed (tools/test.sh installs both)";
    rtmpServer server("rtmpfile=tone.aac\n");
    std::string errors;
    // ffmpeg writes two seconds of a 440 Hz tone as an AAC file into the server's folder. This
    // must come before the server starts and before the file is measured.
    ASSERT_TRUE(runToEnd(ffmpeg,
                         {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-ac", "2",
                          "-ar", "44100", "-c:a", "aac", "-f", "adts", "tone.aac"},
                         server.folder().path(), 30000, errors))
        << errors;
    const std::string file = readFile(server.folder().file("tone.aac"));
    // The division drops the incomplete last block, which the server does not send. The players
    // are therefore compared with blocks * 1022 bytes of the file.
    const size_t blocks = file.size() / 1022;
    ASSERT_GT(blocks, 10u);
    ASSERT_TRUE(server.start());
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/x";

    // The same server serves the runs of both loops, and its log keeps growing. Each run waits for
    // one more end line than the run before it.
    size_t done = 0;
    // rtmpdump's -v asks for a live stream, which changes the commands it sends. The audio must
    // come out the same either way.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"-v"}}) {
        SCOPED_TRACE("rtmpdump " + (extra.empty() ? std::string() : extra[0]));
        std::vector<std::string> args = {"-r", url, "-o", "out.flv"};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(runToEnd(rtmpdump, args, server.folder().path(), 30000, errors)) << errors;
        std::string audio;
        size_t count = 0;
        ASSERT_TRUE(flvAudio(readFile(server.folder().file("out.flv")), audio, count));
        EXPECT_EQ(blocks, count);
        EXPECT_TRUE(audio == file.substr(0, blocks * 1022)) << audio.size();
        EXPECT_TRUE(waitForFileCount(server.folder().logFile(), "\tE\tmsg:Test done!\n", ++done));
    }
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"-rtmp_live", "live"}}) {
        SCOPED_TRACE("ffmpeg " + (extra.empty() ? std::string() : extra[0]));
        std::vector<std::string> args = {"-nostdin", "-v", "error", "-y"};
        args.insert(args.end(), extra.begin(), extra.end());
        // Copying the codec data into the data format writes the packets without a container, so
        // the output can be compared directly with the bytes of the file.
        args.insert(args.end(), {"-i", url, "-map", "0:a", "-c", "copy", "-f", "data", "out.raw"});
        EXPECT_TRUE(runToEnd(ffmpeg, args, server.folder().path(), 30000, errors)) << errors;
        const std::string raw = readFile(server.folder().file("out.raw"));
        EXPECT_EQ(blocks * 1022, raw.size());
        EXPECT_TRUE(raw == file.substr(0, blocks * 1022));
        EXPECT_TRUE(waitForFileCount(server.folder().logFile(), "\tE\tmsg:Test done!\n", ++done));
    }
}

} // namespace
