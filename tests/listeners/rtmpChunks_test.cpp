// The chunk writer against bytes laid out by hand, and the chunk reader against the
// chunks players write: whole, split, back to back, on several chunk streams, and
// the headers it refuses, each with its text.
#include "listeners/rtmpChunks.h"

#include "tests/support/logcapture.h"
#include "tests/support/rtmpPeer.h"
#include "tests/support/thrownText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::rtmpChunkHeader;
using testsupport::rtmpChunks;
using testsupport::thrownText;

// Each reader below is built with this text and puts it in front of its log lines and its refusal
// texts, so the expected texts start with it too.
const char prefix[] = "[DST 127.0.0.1:5000]";

// Fixes the chunk size at 128 and the type at amf0Command, which is why the hand-made headers
// below carry type 20. The result is built from the iterators, not from a C string, because most
// of these headers contain zero bytes.
std::string written(int32_t chunkStreamId, int32_t messageStreamId, uint32_t timestamp, const std::string& payload) {
    std::vector<uint8_t> out;
    writeChunks(chunkStreamId, messageStreamId, rtmpType::amf0Command, timestamp, 128,
                reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), out);
    return std::string(out.begin(), out.end());
}

// Byte i is 'a' + i % 26, so a byte's value follows from its place. Index 128 gives 128 % 26 = 24,
// the letter y: that is the lone "y" which ends the 129-byte rows after their second chunk header.
std::string filler(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

// The 11 bytes of a type-0 message header.
std::string header0(uint32_t timestamp, size_t length, uint8_t type, uint32_t messageStreamId) {
    // The header is made for chunk stream 3, whose basic header is one byte; dropping it lets each
    // row put its own basic header in front.
    return rtmpChunkHeader(0, 3, timestamp, static_cast<uint32_t>(length), type, messageStreamId).substr(1);
}

TEST(writeChunks, cutsAMessageIntoChunksWithTheBasicHeaderItsStreamNeeds) {
    const std::string p300 = filler(300);
    const std::string head = header0(0, 300, rtmpType::amf0Command, 0);
    // 300 bytes make chunks of 128, 128 and 44. The later two carry only a type-3 basic header: 3
    // in the top two bits and chunk stream 3 below give 0xc3.
    const std::string threeChunks = p300.substr(0, 128) + "\xc3" + p300.substr(128, 128) + "\xc3" + p300.substr(256);
    // The basic header grows with the chunk stream ID. Up to 63 it fits the first byte; 64 to 319
    // take a zero and then ID - 64, so 319 ends in 0xff; from 320 on a 1 is followed by ID - 64 in
    // two bytes, low byte first, so 320 gives 256, written 00 01. Literals with zero bytes need
    // their explicit length, or the string would stop at the first zero.
    const struct row {
        const char* what;
        std::string bytes;
        std::string expected;
    } rows[] = {
        {"300 bytes on chunk stream 3", written(3, 0, 0, p300), "\x03" + head + threeChunks},
        {"chunk stream 63", written(63, 0, 0, "x"), "\x3f" + header0(0, 1, 20, 0) + "x"},
        {"chunk stream 64", written(64, 0, 0, "x"), std::string("\x00\x00", 2) + header0(0, 1, 20, 0) + "x"},
        {"chunk stream 319", written(319, 0, 0, "x"), std::string("\x00\xff", 2) + header0(0, 1, 20, 0) + "x"},
        {"chunk stream 320, continued", written(320, 0, 0, filler(129)),
         std::string("\x01\x00\x01", 3) + header0(0, 129, 20, 0) + filler(128) + std::string("\xc1\x00\x01", 3) + "y"},
        {"message stream id 1", written(3, 1, 0, "x"), "\x03" + header0(0, 1, 20, 1) + "x"},
        {"no payload", written(3, 0, 7, ""), "\x03" + header0(7, 0, 20, 0)},
        {"timestamp 16777215 and on: extended, in the first chunk only", written(3, 0, 16777216, filler(129)),
         "\x03" + header0(0xFFFFFF, 129, 20, 0) + std::string("\x01\x00\x00\x00", 4) + filler(128) + "\xc3" + "y"},
        {"timestamp 16777214", written(3, 0, 16777214, "x"), "\x03" + header0(16777214, 1, 20, 0) + "x"},
    };
    for (const row& r : rows) EXPECT_EQ(r.expected, r.bytes) << r.what;
    // The rows get their expected headers from the helper, so this pins the helper itself: the
    // message stream ID fills the last four of the 11 bytes, lowest byte first, unlike the other
    // numbers in the header.
    EXPECT_EQ(std::string("\x01\x00\x00\x00", 4), header0(0, 1, 20, 1).substr(7));
}

// What one call to the reader gave. The message counts only when whole is true.
struct readResult {
    bool whole = false;
    size_t taken = 0;
    rtmpMessage message;
};

// Each call offers bytes from the start of a message and fills a new message, so nothing a test
// checks can be left over from an earlier call. The 128 must match the size at which the peer
// helper cuts its chunks.
readResult readFrom(rtmpChunkReader& reader, const std::string& bytes) {
    readResult r;
    r.whole = reader.readChunk(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 128, r.message, r.taken);
    return r;
}

TEST(rtmpChunkReader, takesOneWholeMessageAtATime) {
    const std::string p300 = filler(300);
    const std::string command = rtmpChunks(3, 0, rtmpType::amf0Command, 0, p300);
    // 12 bytes of first header (1 basic, 11 message), the payload, and one byte for each of the
    // two continuation headers. The cuts below rely on this layout.
    ASSERT_EQ(12u + 300 + 2, command.size());

    {
        SCOPED_TRACE("three chunks in one piece");
        rtmpChunkReader reader(prefix, false);
        readResult r = readFrom(reader, command);
        ASSERT_TRUE(r.whole);
        EXPECT_EQ(command.size(), r.taken);
        EXPECT_EQ(3, r.message.chunkStreamId);
        EXPECT_EQ(0, r.message.messageStreamId);
        EXPECT_EQ(rtmpType::amf0Command, r.message.typeId);
        EXPECT_EQ(p300, std::string(r.message.payload.begin(), r.message.payload.end()));
    }
    {
        SCOPED_TRACE("half, then all");
        rtmpChunkReader reader(prefix, false);
        // The cuts fall after the basic header, after the full header with no payload, inside the
        // second chunk (which starts at 140), and one byte before the end.
        for (size_t cut : {size_t(1), size_t(12), size_t(150), command.size() - 1}) {
            readResult r = readFrom(reader, command.substr(0, cut));
            EXPECT_FALSE(r.whole) << cut;
            // An unfinished message takes nothing, so the caller must keep its bytes and offer
            // them again from the start with more behind them.
            EXPECT_EQ(0u, r.taken) << cut;
        }
        // The same reader has now seen the start of this message four times and still accepts it.
        EXPECT_TRUE(readFrom(reader, command).whole);
    }
    {
        SCOPED_TRACE("two messages in one piece, then a type-1 chunk on the first one's stream");
        rtmpChunkReader reader(prefix, false);
        // Another chunk stream, message stream, type and length than the first message, so that
        // values remembered for the wrong stream would show.
        const std::string second = rtmpChunks(4, 1, rtmpType::userControl, 0, std::string(10, '\0'));
        const std::string both = command + second;
        readResult r = readFrom(reader, both);
        ASSERT_TRUE(r.whole);
        EXPECT_EQ(command.size(), r.taken);
        // Only the first message was taken, although the second lay whole behind it; the caller
        // moves on by the count it was given.
        r = readFrom(reader, both.substr(r.taken));
        ASSERT_TRUE(r.whole);
        EXPECT_EQ(second.size(), r.taken);
        EXPECT_EQ(4, r.message.chunkStreamId);
        EXPECT_EQ(1, r.message.messageStreamId);
        // Chunk stream 3's own values hold for it: message stream 0, not the 1 of
        // stream 4.
        r = readFrom(reader, rtmpChunkHeader(1, 3, 5, 2, rtmpType::amf0Command) + "ab");
        ASSERT_TRUE(r.whole);
        EXPECT_EQ(0, r.message.messageStreamId);
        EXPECT_EQ(3, r.message.chunkStreamId);
        // A type-3 first chunk takes everything from before, a type-2 all but the
        // timestamp.
        EXPECT_TRUE(readFrom(reader, rtmpChunkHeader(3, 3) + "cd").whole);
        // This header brings only a time difference. The length of 10 and the type come from the
        // earlier message on chunk stream 4, even though stream 3 was used in between.
        r = readFrom(reader, rtmpChunkHeader(2, 4, 9) + std::string(10, '\x01'));
        ASSERT_TRUE(r.whole);
        EXPECT_EQ(rtmpType::userControl, r.message.typeId);
        EXPECT_EQ(10u, r.message.payload.size());
    }
}

TEST(rtmpChunkReader, skipsAnExtendedTimestampAndReadsThreeByteStreamIds) {
    rtmpChunkReader reader(prefix, false);
    // 0x01000000 does not fit the three-byte timestamp field, so four more bytes follow the
    // 12-byte header. A cut at 14 falls in the middle of them.
    const std::string extended = rtmpChunks(3, 0, rtmpType::amf0Command, 0x01000000, filler(200));
    EXPECT_FALSE(readFrom(reader, extended.substr(0, 14)).whole); // the extended timestamp is not all there
    readResult r = readFrom(reader, extended);
    ASSERT_TRUE(r.whole);
    // Timestamp bytes mistaken for payload would shift this text.
    EXPECT_EQ(filler(200), std::string(r.message.payload.begin(), r.message.payload.end()));

    // 65599 is 64 + 65535, the largest ID the three-byte form can hold. With a length of 0 the
    // message is whole as soon as its header has been read.
    r = readFrom(reader, rtmpChunks(65599, 2, rtmpType::amf0Data, 0, ""));
    ASSERT_TRUE(r.whole);
    EXPECT_EQ(65599, r.message.chunkStreamId);
    EXPECT_EQ(2, r.message.messageStreamId);
    EXPECT_TRUE(r.message.payload.empty());
}

// Since unfinished bytes are offered again, a time difference added at every parse would count
// several times. The expected times are 1000, then 1010, then 1020.
TEST(rtmpChunkReader, aChunkParsedAgainCountsItsTimestampOnce) {
    testsupport::logCapture log;
    // This test reads the running timestamp from the log, so here the reader is built with true.
    rtmpChunkReader reader(prefix, true);
    ASSERT_TRUE(readFrom(reader, rtmpChunks(3, 0, rtmpType::amf0Command, 1000, "x")).whole);
    // A type-2 message of 200 bytes, 10 ms later, parsed three times before it is whole.
    const std::string later = rtmpChunkHeader(2, 3, 10) + filler(128) + "\xc3" + filler(72);
    // The type-1 header changes the length from 1 to 200, which the type-2 message then inherits.
    // It is 8 bytes long, so the cut at 100 lies in the first chunk and the one at 140 just inside
    // the second.
    std::string withLength = rtmpChunkHeader(1, 3, 10, 200, rtmpType::amf0Command) + filler(128) + "\xc3" + filler(72);
    EXPECT_FALSE(readFrom(reader, withLength.substr(0, 100)).whole);
    EXPECT_FALSE(readFrom(reader, withLength.substr(0, 140)).whole);
    readResult r = readFrom(reader, withLength);
    ASSERT_TRUE(r.whole);
    EXPECT_EQ(200u, r.message.payload.size());
    EXPECT_EQ(withLength.size(), r.taken);
    EXPECT_FALSE(readFrom(reader, later.substr(0, 50)).whole);
    ASSERT_TRUE(readFrom(reader, later).whole);
    // The log shows line breaks as the four characters \x0A. REMOVED is the 12-byte header plus
    // one byte of payload.
    EXPECT_TRUE(
        log.waitForText(std::string(prefix) + " recv\\x0A CSID=3\\x0A MSID=0\\x0A Time=1000\\x0A MTYPE=20\\x0A LEN=1\\x0A REMOVED=13"));
    // Three parses, but 10 was added once.
    EXPECT_TRUE(log.waitForText(
        std::string(prefix) +
        " recv\\x0A CSID=3\\x0A MSID=0\\x0A Time=1010\\x0A MTYPE=20\\x0A LEN=200\\x0A REMOVED=" + std::to_string(withLength.size())));
    EXPECT_TRUE(log.waitForText(" Time=1020\\x0A MTYPE=20\\x0A LEN=200\\x0A REMOVED=" + std::to_string(later.size())));
}

TEST(rtmpChunkReader, refusesHeadersItCannotPlace) {
    const std::string p300 = filler(300);
    // Only the first chunk, with 172 bytes still to come, so the reader must treat the next header
    // as a continuation of this message.
    const std::string first300 = rtmpChunks(3, 0, rtmpType::amf0Command, 0, p300).substr(0, 12 + 128);
    std::string manyStreams;
    // IDs 2 to 65 make 64 chunk streams, the most one reader keeps; ID 66 in the last row is one
    // too many.
    for (int id = 2; id < 2 + 64; ++id) manyStreams += rtmpChunks(id, 0, rtmpType::amf0Command, 0, "x");
    const struct row {
        const char* what;
        std::string before; // whole messages taken first
        std::string bytes;
        std::string text;
    } rows[] = {
        {"a chunk of stream 2 inside a message of stream 3", "", first300 + rtmpChunkHeader(3, 2) + "x",
         " expected chunk stream ID 3 but got 2 instead."},
        {"a first chunk of type 1", "", rtmpChunkHeader(1, 3, 0, 1, 20) + "x",
         " No message stream ID for chunk with chunk stream ID 3"},
        {"a first chunk of type 2", "", rtmpChunkHeader(2, 3) + "x",
         " No message length for chunk with chunk stream ID 3"},
        {"a first chunk of type 3", "", rtmpChunkHeader(3, 5) + "x",
         " No message length for chunk with chunk stream ID 5"},
        {"a first chunk of type 1 on a stream never used", rtmpChunks(3, 0, 20, 0, "x"),
         rtmpChunkHeader(1, 4, 0, 1, 20) + "x", " No message stream ID for chunk with chunk stream ID 4"},
        {"another length inside a message", "", first300 + rtmpChunkHeader(1, 3, 0, 100, 20),
         " mismatch message length for chunk with chunk stream ID 3 initially got 300 then received 100"},
        {"another type inside a message", "", first300 + rtmpChunkHeader(1, 3, 0, 300, 18),
         " mismatch message type ID for chunk with chunk stream ID 3 initially got 20 then received 18"},
        {"another message stream inside a message", "", first300 + rtmpChunkHeader(0, 3, 0, 300, 20, 7),
         " mismatch message stream ID for chunk with stream ID 3 initially got 0 then received 7"},
        {"a 65th chunk stream", manyStreams, rtmpChunks(66, 0, 20, 0, "x"), " too many chunk streams"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rtmpChunkReader reader(prefix, false);
        std::string before = r.before;
        // The reader gives one message per call. The assertion also ends the loop on failure,
        // where a count of 0 would leave the string as it is for ever.
        while (!before.empty()) {
            readResult taken = readFrom(reader, before);
            ASSERT_TRUE(taken.whole);
            before.erase(0, taken.taken);
        }
        EXPECT_EQ(prefix + r.text, thrownText([&] { readFrom(reader, r.bytes); }));
    }
}

// The values are four bytes, highest first. A payload too short for its value is shown by its
// length: type 2 with 2 bytes, or type 6 with 4, whose limit type would be the fifth.
TEST(rtmpMessageText, showsControlValuesAndCommandsAndNeverReadsPastThePayload) {
    const auto message = [](uint8_t type, const std::string& payload) {
        rtmpMessage m;
        m.typeId = type;
        m.payload.assign(payload.begin(), payload.end());
        return m;
    };
    // 0x002625a0 is 2500000.
    const std::string window = std::string("\x00\x26\x25\xa0", 4);
    const struct row {
        rtmpMessage m;
        const char* text;
    } rows[] = {
        {message(1, std::string("\x00\x00\x00\x80", 4)), "\nmsg type=1\nchunk size=128\n"},
        {message(3, std::string("\xff\xff\xff\xff", 4)), "\nmsg type=3\nsequence number=4294967295\n"},
        {message(5, window), "\nmsg type=5\nacknowledgement window size=2500000\n"},
        {message(6, window + "\x02"), "\nmsg type=6\nacknowledgement window size=2500000\nlimit type=2\n"},
        {message(6, window), "\nmsg type=6\nacknowledgement window size=2500000\nlimit type=(payload of 4 bytes)\n"},
        {message(2, "ab"), "\nmsg type=2\nchunk stream id=(payload of 2 bytes)\n"},
        {message(20, testsupport::amf0::string("play")), "\nmsg type=20\nINVOKE(\n\tplay\n)\n"},
        {message(18, "\x04"), "\nmsg type=18\nException:  Unsupported AMF0 marker 4\n"},
        {message(8, "\xaf\x01"), "\nmsg type=8\n"},
    };
    for (const row& r : rows) EXPECT_EQ(utf8(r.text), rtmpMessageText(r.m, false));

    // 17 bytes are one more than a line of the dump holds, so the last one, q or 71, shows the
    // line break.
    rtmpMessage dump = message(8, filler(17));
    // A value below 16 is padded with a blank, not a zero.
    dump.payload[0] = 0x0a;
    EXPECT_EQ(utf8("\n a 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 \n71 "), rtmpMessageHexDump(dump));
}

} // namespace
