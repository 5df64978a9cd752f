/*
 * Checks how a frame is assembled from a byte stream that arrives in pieces of any size, and how
 * type, length and text are read back from a finished frame. The helper readFrames plays the
 * socket: makeRoom gives the offset to write at, room limits the copy, and taken reports the bytes
 * and returns true once a frame is whole. The caller must then take the frame and call clear
 * before the next receive. A frame costs 7 bytes beyond its payload, so a payload limit of 16377
 * allows frames of 16384 bytes.
 */
#include "sources/peltFrameReader.h"

#include "tests/support/peltFrame.h"
#include "tests/support/thrownText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::peltFrame;
typedef std::vector<uint8_t> bytes;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes joined(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Reads the frames of a byte stream as a connection would: each receive asks for
// what the reader wants, and the socket hands over at most piece bytes at a time.
// The reader must never ask for a byte beyond the frame it assembles.
std::vector<bytes> readFrames(const bytes& stream, size_t piece, size_t maxPayload = 16377) {
    peltFrameReader reader;
    std::vector<bytes> frames;
    size_t at = 0;
    while (at < stream.size()) {
        const size_t offset = reader.makeRoom();
        // The smallest of three limits. With a large piece the reader's own room decides, so a
        // reader that asked for too much would swallow the start of the next frame and the
        // comparison would fail.
        const size_t n = std::min({reader.room(), piece, stream.size() - at});
        std::memcpy(reader.frameData() + offset, stream.data() + at, n);
        at += n;
        if (reader.taken(n, maxPayload, "[SRC x]")) {
            frames.push_back(reader.frame());
            reader.clear();
        }
    }
    // A frame still incomplete when the stream runs out is not returned, so a test sees it as a
    // missing entry.
    return frames;
}

TEST(PeltFrameReader, AsksForTheHeaderThenExactlyTheRestOfTheFrame) {
    peltFrameReader reader;
    EXPECT_EQ(reader.wanted(), 7u);
    const bytes frame = peltFrame(0x1001, text("2:1:u:pass"));
    reader.makeRoom();
    std::memcpy(reader.frameData(), frame.data(), 3);
    EXPECT_FALSE(reader.taken(3, 16377, "[SRC x]"));
    EXPECT_EQ(reader.size(), 3u);
    // Until 7 bytes are in, the reader wants what is missing of them: 7 - 3 = 4.
    EXPECT_EQ(reader.wanted(), 4u);
    const size_t offset = reader.makeRoom();
    std::memcpy(reader.frameData() + offset, frame.data() + 3, 4);
    EXPECT_FALSE(reader.taken(4, 16377, "[SRC x]"));
    // The length is now known. The payload has 10 bytes, so the frame has 17 and 10 are still
    // wanted.
    EXPECT_EQ(reader.wanted(), frame.size() - 7);

    // An empty payload is a whole frame at 7 bytes.
    EXPECT_EQ(readFrames(peltFrame(0x1004, {}), 7), std::vector<bytes>{peltFrame(0x1004, {})});
}

TEST(PeltFrameReader, BackToBackFramesComeOutWholeWhateverTheReceiveSizes) {
    // Payloads that hold line feeds, zero bytes and the sync byte itself.
    const std::vector<bytes> sent = {peltFrame(0x1009, text("2.1")), peltFrame(0x1004, {}),
                                     peltFrame(0x7000, text("\x5a\x00\x0a\x5a\x5a")),
                                     peltFrame(0x8004, bytes(16377, 0x5A)), peltFrame(0x1005, {})};
    bytes stream;
    for (const bytes& f : sent) stream.insert(stream.end(), f.begin(), f.end());
    // Size 1 splits each header, 7 matches the first read exactly, and 65536 leaves the receive
    // size to the reader's room.
    for (size_t piece : {size_t(1), size_t(2), size_t(5), size_t(7), size_t(100), size_t(65536)}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(readFrames(stream, piece), sent);
    }
}

TEST(PeltFrameReader, BytesBeforeASyncByteAreSkipped) {
    const bytes login = peltFrame(0x1001, text("2:1:u:pass"));
    const bytes standby = peltFrame(0x1004, {});
    // From 1 to 15 skipped bytes covers less than one 7-byte read, exactly one, exactly two, and
    // one byte more than two.
    for (size_t junk = 1; junk <= 15; ++junk) {
        SCOPED_TRACE(junk);
        // Neither 'x' nor a line feed is the sync byte 0x5A, so no false frame start hides in the
        // junk.
        const bytes stream = joined({bytes(junk, 'x'), login, bytes(junk, '\n'), standby});
        EXPECT_EQ(readFrames(stream, 65536), (std::vector<bytes>{login, standby}));
        EXPECT_EQ(readFrames(stream, 1), (std::vector<bytes>{login, standby}));
    }
}

// The refusal comes when the count of received bytes passes the limit, not when the header
// announces too much. So 16378 payload bytes fail at 16385 for large receives and single bytes
// alike, and an announced 65535 fails at 7 + 32768 = 32775.
TEST(PeltFrameReader, AFrameLongerThanAllowedIsRefusedOnceTooManyBytesArrived) {
    const struct {
        size_t maxPayload;
        size_t length;
        size_t piece;
        const char* text;
    } cases[] = {
        {16377, 16378, 65536, "[SRC x] Pelt packet is too large [got: 16385 bytes, max: 16384 bytes]"},
        {16377, 16378, 1, "[SRC x] Pelt packet is too large [got: 16385 bytes, max: 16384 bytes]"},
        {4096, 4097, 65536, "[SRC x] Pelt packet is too large [got: 4104 bytes, max: 4103 bytes]"},
        // A receive takes what the length announces, at most 32768 bytes at once.
        {16377, 65535, 65536, "[SRC x] Pelt packet is too large [got: 32775 bytes, max: 16384 bytes]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const bytes frame = peltFrame(0x7000, bytes(c.length, 1));
        EXPECT_EQ(testsupport::thrownText([&] { readFrames(frame, c.piece, c.maxPayload); }), c.text);
    }
    // The limit itself is allowed: 4096 payload bytes make a frame of 4103, the maximum that the
    // refusal above reports.
    const bytes largest = peltFrame(0x7000, bytes(4096, 1));
    EXPECT_EQ(readFrames(largest, 65536, 4096), std::vector<bytes>{largest});
}

// Payload literals with a zero byte are built with an explicit length, since a plain C string
// would end at that byte. "2.1", a zero and "junk" make 8 bytes.
TEST(PeltFrameReader, PayloadTextEndsAtItsFirstZeroByteOrAtItsEnd) {
    const struct {
        bytes payload;
        std::string text;
    } cases[] = {
        {text(std::string("2.1\0junk", 8)), "2.1"},
        {text("2:1:u:pass"), "2:1:u:pass"}, // no zero byte in the payload
        {{}, ""},
        {text(std::string("\0", 1)), ""},
    };
    for (const auto& c : cases) {
        const bytes frame = peltFrame(0x1001, c.payload);
        EXPECT_EQ(peltPayloadText(frame), utf8(c.text));
        EXPECT_EQ(peltFrameType(frame), 0x1001);
        // The length counts the whole payload, also what follows a zero byte: 8 in the first case,
        // though its text has 3 characters.
        EXPECT_EQ(peltPayloadLength(frame), c.payload.size());
    }
}

} // namespace
