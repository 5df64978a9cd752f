/*
 * Runs a protocol_marlowind1Client over a loopback connection and compares what the player
 * receives, byte for byte, with what the stream's writer produced. In a typical test startStream
 * makes the stream, the writer feeds it, a player connects and reads, and the audio it got is then
 * located in the writer's record, which exposes a gap, a repeat or a misplaced title block. Log
 * lines, W3C lines and client records are checked beside the bytes. The listener runs on another
 * thread, so the tests wait for a log line or for the connection to close before they look at what
 * it leaves behind. Settings a group of tests needs come from extraOptions, which SetUp loads
 * before the stream exists.
 */
#include "listeners/protocol_marlowind1Client.h"

#include "streams/ripList.h"
#include "streams/stats.h"
#include "tests/listeners/listenerTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace listenertest;
using std::chrono::milliseconds;

// Spliced into the expected 200, 401 and 503 answers, which are compared whole, so it must equal
// the version the server reports or those comparisons fail.
const char version[] = "2.0.0.28";


// The complete refusal, up to and including the blank line. Tests compare it with everything
// received until the close, so a single byte sent after it would fail them.
std::string expected401() {
    return std::string("ICY 401 Service Unavailable\r\nicy-notice1:<BR>Marlowind Vrakhouse/posix(linux x86) v") +
           version + "<BR>\r\nicy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n";
}

std::string expected503() {
    return std::string("ICY 503 Server Full\r\nicy-notice1:<BR>Marlowind Vrakhouse/posix(linux x86) v") + version +
           "<BR>\r\nicy-notice2:This server has reached its user limit<BR>\r\n\r\n";
}

// Adds no settings of its own. The fixtures below derive from it and override extraOptions when
// they need a different configuration.
class icyListenerTest : public listenertest::listenerTest {};

// The whole answer in the order the listener sends it, so a moved line fails as surely as a wrong
// one. An empty metaint leaves the icy-metaint line out, which is what a player that did not ask
// for metadata gets. The station values are the cleaned forms of those in stationHeaders, and the
// content type and bit rate are the defaults of icyHeaders; change them together.
std::string expectedHeader(const std::string& metaint, const std::string& pub = "0") {
    return std::string("ICY 200 OK\r\n") +
           "icy-notice1:<BR>This stream requires <a href=\"https://www.strova.example/\">Strova</a><BR>\r\n" +
           "icy-notice2:Marlowind Vrakhouse/posix(linux x86) v" + version + "<BR>\r\n" +
           "icy-name:Test Station\r\n" + "icy-genre:Jazz\r\n" + "icy-url:http://radio.example/\r\n" +
           "content-type:audio/mpeg\r\n" + "icy-pub:" + pub + "\r\n" +
           (metaint.empty() ? "" : "icy-metaint:" + metaint + "\r\n") + "icy-br:128\r\n\r\n";
}

utf8Map stationHeaders(bool isPublic = false) {
    utf8Map h = icyHeaders();
    // A source may send line ends inside its values; they never reach the player.
    h["icy-name"] = "Test\r\n Station";
    // With the line end removed this becomes "Jazz", and the name above becomes "Test Station",
    // the forms expectedHeader looks for.
    h["icy-genre"] = "Ja\nzz";
    h["icy-url"] = "http://radio.example/\r";
    if (isPublic) h["icy-pub"] = "1";
    return h;
}

// No metainterval is set here, so the 8192 in the expected header is the default interval. The
// audio is written before the player connects, so the three intervals, 24576 bytes, come out of
// the 40000 already in the stream.
TEST_F(icyListenerTest, answersWithTheIcyHeadersAndInterleavesBlocksEveryMetaint) {
    startStream(stationHeaders());
    writer->write(40000);
    player p;
    p.connect("/stream/1/", true);
    EXPECT_EQ(expectedHeader("8192"), p.readHeader());
    // readStream also takes the block that follows a completed interval, so asking for exactly
    // three intervals yields three blocks.
    p.readStream(8192, 3 * 8192);
    ASSERT_EQ(3u * 8192, p.audio.size());
    ASSERT_EQ(3u, p.blocks.size());
    for (const block& b : p.blocks) EXPECT_EQ(std::string(1, '\0'), b.raw); // no title yet: nothing changed
    // p.audio has the blocks taken out. A block one byte early or late would leave a length byte
    // in the audio or remove a byte of it, and exact would stay false.
    bool exact = false;
    EXPECT_NE(std::string::npos, placeIn(writer->written(), p.audio, exact));
    EXPECT_TRUE(exact);
    EXPECT_TRUE(waitFor(p.prefix(1) + " Marlowind 1 client connection accepted. TestPlayer/1.0"));
}

TEST_F(icyListenerTest, withoutMetadataTheAudioIsPlainAndLive) {
    startStream(stationHeaders());
    writer->write(20000);
    player p;
    p.connect("/", false);
    EXPECT_EQ(expectedHeader(""), p.readHeader());
    // The player may start anywhere in the 20000 bytes already written, so a first piece is read
    // to find out where. Everything after that is counted from this offset.
    std::string first = p.receive(4000);
    bool exact = false;
    size_t at = placeIn(writer->written(), first, exact);
    ASSERT_NE(std::string::npos, at);
    ASSERT_TRUE(exact);
    // What is written from now on follows without a gap, with no blocks in it.
    size_t backlog = writer->written().size() - at - first.size();
    // The backlog has to be worked out before this write, because written() grows with it. If the
    // player started at offset 4000, 20000 - 4000 - 4000 leaves 12000 bytes to come, and 62000 are
    // read in all.
    writer->write(50000);
    std::string rest = p.receive(backlog + 50000);
    EXPECT_EQ(writer->written().substr(at), first + rest);
}

// At 24 kbit/s the stream carries 3000 bytes a second, hence pieces of 300 bytes every 100 ms; the
// 30 pieces take about three seconds.
TEST_F(icyListenerTest, atALowBitRateEveryWriteReachesThePlayerWithinASecond) {
    // 24 kbit/s written as a source does, a piece every 100 ms: never enough for a
    // wake-up by size, so the listener's time-out alone brings the audio.
    startStream(icyHeaders("audio/mpeg", "24"));
    player p;
    p.connect("/", false);
    // Only the status line, 12 bytes with its line end, is compared, because the bit rate here is
    // 24 and expectedHeader has 128. Reading the header before the writer starts means the player
    // gets the audio from its first byte.
    ASSERT_EQ("ICY 200 OK\r\n", p.readHeader().substr(0, 12));

    typedef std::chrono::steady_clock clock;
    const size_t piece = 300, pieces = 30;
    std::vector<clock::time_point> written(pieces);
    std::thread source([&] {
        // Each wake-up is set from the previous planned time and not from the current one, so
        // delays do not add up and the rate stays at that of a real source.
        auto next = clock::now();
        for (size_t i = 0; i < pieces; ++i) {
            std::this_thread::sleep_until(next);
            // Taken before the write, so the measured delay includes the write itself.
            written[i] = clock::now();
            writer->write(piece);
            next += milliseconds(100);
        }
    });
    std::string audio;
    std::vector<clock::time_point> arrived; // of each audio byte
    while (audio.size() < piece * pieces) {
        // One byte at a time, so that each byte gets its own arrival time; a larger read could
        // wait for later pieces and make early bytes look late.
        std::string got = p.receive(1, 3000);
        if (got.empty()) break;
        audio += got;
        arrived.push_back(clock::now());
    }
    // The join comes before the first assertion, since a failed ASSERT returns at once and
    // destroying a thread that is still joinable ends the program. It also makes the source's
    // writes to written visible here.
    source.join();
    // Equality also guarantees 9000 arrival times, which the indexing below relies on. Piece 0 is
    // judged by its last byte, arrived[299], and piece 1 by arrived[599].
    ASSERT_EQ(writer->written(), audio);
    for (size_t i = 0; i < pieces; ++i)
        EXPECT_LE(arrived[(i + 1) * piece - 1] - written[i], milliseconds(1100)) << "piece " << i;
}

// One combination of player, source and stream settings, with the icy-pub value the player must be
// told.
struct pubCase {
    const char* agent;
    bool isPublic;
    bool allowPublicRelay;
    const char* pub;
};

class icyPubTest : public icyListenerTest, public ::testing::WithParamInterface<pubCase> {};

// The answer goes to 0 if the source is not public, or if the agent is a relay and the stream
// forbids public relays. No audio is written, as the header does not depend on any.
TEST_P(icyPubTest, relaysOfAStreamThatForbidsPublicRelaysAreToldItIsPrivate) {
    const pubCase& c = GetParam();
    startStream(stationHeaders(c.isPublic), 1, c.allowPublicRelay);
    player p;
    p.connect("/", false, c.agent);
    EXPECT_EQ(expectedHeader("", c.pub), p.readHeader()) << c.agent;
}

// The first two rows show that the agent is matched without regard to case. The directory tester
// and the ordinary player still read 1 on a stream that forbids public relays, and the last row
// shows that permission does not make a private stream public.
INSTANTIATE_TEST_SUITE_P(agents, icyPubTest,
                         ::testing::Values(pubCase{"Marlowind Relay", true, false, "0"},
                                           pubCase{"MARLOWIND relay", true, false, "0"},
                                           pubCase{"Marlowind Relay", true, true, "1"},
                                           pubCase{"marlowind directory tester", true, false, "1"},
                                           pubCase{"TestPlayer/1.0", true, false, "1"},
                                           pubCase{"TestPlayer/1.0", false, true, "0"}));

// The metainterval text as it would stand in the configuration, and the interval that must result
// from it.
struct metaintCase {
    const char* setting;
    uint32_t interval;
};

class metaintTest : public icyListenerTest, public ::testing::WithParamInterface<metaintCase> {
protected:
    // GetParam is already usable here because SetUp calls this once the test object exists.
    std::string extraOptions() override { return std::string("metainterval=") + GetParam().setting + "\n"; }
};

// Small, zero and negative settings must all end up as 256, while 256 and above are taken as they
// are. The header and the real block spacing are both checked, since a player counts audio bytes
// by what the header announced.
TEST_P(metaintTest, blocksComeEveryIntervalOfAtLeast256Bytes) {
    const uint32_t interval = GetParam().interval;
    startStream(stationHeaders());
    writer->write(40000);
    player p;
    p.connect("/", true);
    EXPECT_EQ(expectedHeader(std::to_string(interval)), p.readHeader());
    p.readStream(interval, 2 * interval);
    ASSERT_EQ(2u, p.blocks.size());
    // audioBefore counts audio alone, so the first block stands at exactly one interval whatever
    // its own length.
    EXPECT_EQ(interval, p.blocks[0].audioBefore);
    EXPECT_EQ(0, p.blocks[1].units);
    bool exact = false;
    placeIn(writer->written(), p.audio, exact);
    EXPECT_TRUE(exact);
}

INSTANTIATE_TEST_SUITE_P(settings, metaintTest,
                         ::testing::Values(metaintCase{"100", 256}, metaintCase{"0", 256}, metaintCase{"-5", 256},
                                           metaintCase{"256", 256}, metaintCase{"1000", 1000},
                                           metaintCase{"8192", 8192}));

// The short interval brings many blocks in a few thousand bytes, so a title change can be pinned
// to within 2048 bytes.
class titleTest : public icyListenerTest {
protected:
    std::string extraOptions() override { return "metainterval=2048\n"; }
};

TEST_F(titleTest, aTitleChangeReachesTheNextBlockOnceAndIsLoggedWhenItEnds) {
    startStream(stationHeaders());
    writer->write(20000);
    player p;
    p.connect("/stream/1/", true);
    p.readHeader();
    p.readStream(2048, 2048);
    bool exact = false;
    // Converts between the two counts used below: offset in written() equals start plus the audio
    // the player has received.
    const size_t start = placeIn(writer->written(), p.audio, exact);
    ASSERT_NE(std::string::npos, start);

    // The title belongs to the stream position at which it is recorded, so the size of written()
    // at this moment is the earliest place its block may appear.
    const size_t firstAt = writer->written().size();
    streamDataTestPeer::recordTitle(*stream, "A"); // "StreamTitle='A';": 16 bytes
    writer->write(20000);
    const size_t secondAt = writer->written().size();
    streamDataTestPeer::recordTitle(*stream, "Second song");
    writer->write(20000);
    // Reads up to the last byte written. The total is what remains of the record from start on, as
    // readStream counts the audio already held.
    p.readStream(2048, writer->written().size() - start);

    placeIn(writer->written(), p.audio, exact);
    EXPECT_TRUE(exact);
    int withText = 0;
    size_t secondBlockAt = 0;
    for (const block& b : p.blocks) {
        const size_t position = start + b.audioBefore; // of the audio that follows the block
        if (b.units == 0) continue;
        ++withText;
        if (withText == 1) {
            EXPECT_GE(position, firstAt);
            // The next block after the change is less than one interval away, so a title that
            // skipped a block would fall outside this range.
            EXPECT_LT(position, firstAt + 2048);
            // The length byte counts units of 16 bytes. The text fills 16 exactly and still needs
            // a zero after it, so the block takes 2 units, 32 bytes, the last 16 of them zeros.
            EXPECT_EQ(std::string(1, '\2') + "StreamTitle='A';" + std::string(16, '\0'), b.raw);
        } else {
            EXPECT_GE(position, secondAt);
            EXPECT_LT(position, secondAt + 2048);
            EXPECT_EQ("StreamTitle='Second song';", b.text());
            // The text has 26 bytes, 27 with its closing zero, which rounds up to 2 units.
            EXPECT_EQ(2, b.units);
            secondBlockAt = b.audioBefore;
        }
    }
    EXPECT_EQ(2, withText);

    // The line for "A" was written as "Second song" started. The first title's
    // interval runs from the start, so it counts every audio byte before that block.
    std::vector<std::string> lines = w3cLines();
    ASSERT_EQ(1u, lines.size());
    std::vector<std::string> f = splitFields(lines[0]);
    // The fields are split at blanks, so the count holds only if the title and the agent are
    // percent-encoded, as the agent's slash is below.
    ASSERT_EQ(10u, f.size()) << lines[0];
    EXPECT_EQ("127.0.0.1", f[0]);
    EXPECT_EQ("127.0.0.1", f[1]);
    EXPECT_TRUE(matchesShape(f[2] + " " + f[3], "dddd-dd-dd dd:dd:dd")) << f[2] << " " << f[3];
    EXPECT_EQ("/stream?title=A", f[4]);
    EXPECT_EQ("200", f[5]);
    EXPECT_EQ("TestPlayer%2F1.0", f[6]);
    EXPECT_EQ(std::to_string(secondBlockAt), f[7]);
}

// One length byte allows at most 255 units, 255 * 16 = 4080 bytes, and one of those is the closing
// zero, which leaves 4079 for the text.
TEST_F(titleTest, aTitleTooLongForTheLengthByteIsCutToFit) {
    startStream(stationHeaders());
    streamDataTestPeer::recordTitle(*stream, std::string(5000, 'x'));
    writer->write(20000);
    player p;
    p.connect("/", true);
    p.readHeader();
    p.readStream(2048, 2 * 2048);
    ASSERT_EQ(2u, p.blocks.size());
    EXPECT_EQ(255, p.blocks[0].units);
    const std::string text = p.blocks[0].text();
    // The 15 is the length of the fixed part, 13 bytes in front of the title and 2 behind. The cut
    // must fall inside the title, so that the closing quote and semicolon survive.
    EXPECT_EQ("StreamTitle='" + std::string(text.size() - 15, 'x') + "';", text);
    EXPECT_LE(text.size(), 4079u);
    EXPECT_EQ(0, p.blocks[1].units);
    bool exact = false;
    placeIn(writer->written(), p.audio, exact);
    EXPECT_TRUE(exact);
}

// The stream begins 30000 bytes short of 2^32, so offset 30000 of written() is where a 32-bit
// position would wrap. The title is recorded at offset 20000, before that point, and audio goes on
// for 30000 bytes after it.
TEST_F(titleTest, positionsRunOnPastFourGibibytes) {
    startStream(stationHeaders());
    streamDataTestPeer::startAt(*stream, (uint64_t(1) << 32) - 30000);
    writer->write(20000);
    streamDataTestPeer::recordTitle(*stream, "Past the mark");
    writer->write(40000);
    player p;
    p.connect("/", true);
    p.readHeader();
    p.readStream(2048, 2048);
    bool exact = false;
    size_t start = placeIn(writer->written(), p.audio, exact);
    ASSERT_NE(std::string::npos, start);
    ASSERT_LT(start, 30000u); // the run crosses 2^32
    p.readStream(2048, writer->written().size() - start);
    placeIn(writer->written(), p.audio, exact);
    EXPECT_TRUE(exact);
    int withText = 0;
    for (const block& b : p.blocks) {
        if (b.units == 0) continue;
        ++withText;
        EXPECT_EQ("StreamTitle='Past the mark';", b.text());
        // Without the title's own position being kept in full width, the text could turn up in a
        // block ahead of offset 20000, or turn up twice.
        EXPECT_GE(start + b.audioBefore, 20000u);
    }
    EXPECT_EQ(1, withText);
}

class introTest : public icyListenerTest {
protected:
    std::string extraOptions() override {
        // The file is written into the test's directory from here, because its path must be in the
        // settings before they are loaded. The bytes have the high bit set, which the writer's
        // never have.
        intro = randomBytes(5000, true, 11);
        return "metainterval=2048\nintrofile=" + dir.write("intro.mp3", intro) + "\n";
    }
    std::string intro;
};

TEST_F(introTest, theIntroPlaysOnceWithEmptyTitlesThenTheLiveAudio) {
    startStream(stationHeaders());
    streamDataTestPeer::recordTitle(*stream, "Live");
    writer->write(30000);
    player p;
    p.connect("/", true);
    p.readHeader();
    // Reads on through several blocks: at 2048 and 4096 the player is still inside the 5000 bytes
    // of intro, and at 6144 it is 1144 bytes into the live audio.
    p.readStream(2048, intro.size() + 8000);
    ASSERT_EQ(intro, p.audio.substr(0, intro.size()));
    bool exact = false;
    ASSERT_NE(std::string::npos, placeIn(writer->written(), p.audio.substr(intro.size()), exact));
    EXPECT_TRUE(exact);

    ASSERT_GE(p.blocks.size(), 3u);
    // An empty title is 15 bytes of text and a zero, one unit exactly. It is sent once; the second
    // block of the intro has nothing new and is a bare length byte.
    EXPECT_EQ(std::string(1, '\1') + "StreamTitle='';" + std::string(1, '\0'), p.blocks[0].raw);
    EXPECT_EQ(0, p.blocks[1].units);
    EXPECT_EQ("StreamTitle='Live';", p.blocks[2].text()); // the first block after the intro
}

class backupTest : public icyListenerTest {
protected:
    std::string extraOptions() override {
        // High bytes again, so that any received byte can be assigned to the backup or to the live
        // audio by its value alone.
        backup = randomBytes(3000, true, 13);
        return "backupfile=" + dir.write("backup.mp3", backup) + "\n";
    }
    std::string backup;
};

TEST_F(backupTest, theBackupLoopsWhileTheSourceIsAwayAndLiveAudioResumesAfter) {
    startStream(stationHeaders());
    writer->write(20000);
    player p(true); // small socket buffers: little of the backup waits in them
    p.connect("/", false);
    p.readHeader();
    std::string live = p.receive(4000);
    bool exact = false;
    size_t at = placeIn(writer->written(), live, exact);
    ASSERT_TRUE(exact);
    // Reads the live audio to its end, so that the next byte received can only be the first of the
    // backup.
    live += p.receive(writer->written().size() - at - live.size());
    ASSERT_EQ(writer->written().substr(at), live);

    streamData::releaseSource(stream); // the listener's reference keeps the stream
    // Cleared so that TearDown does not release the source a second time if the test stops before
    // it is created anew.
    stream = nullptr;
    // Exactly three rounds are taken, which leaves the player at the start of a round; the
    // comparison with the loops further down depends on that.
    EXPECT_EQ(backup + backup + backup, p.receive(3 * backup.size()));

    // The source comes back with the same format: the same stream, read on.
    stream = streamData::createStream(1, describeIcyStream(stationHeaders()), streamtest::localSource());
    ASSERT_NE(nullptr, stream);
    // The same writer goes on, so old and new audio stay in one record. startStream would begin an
    // empty one.
    writer->attach(stream);
    writer->write(20000);
    // The last 1000 bytes written serve as an end mark: once they have arrived, the live audio is
    // complete.
    const std::string lastWritten = writer->written().substr(writer->written().size() - 1000);
    std::string tail;
    size_t end = std::string::npos;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tail.size() < (1u << 20) && end == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::string more = p.receive(65536, 100);
        tail += more;
        // The search backs up 1000 bytes before the newest piece, so a mark split between two
        // reads is found without scanning the whole tail again. With 70000 bytes held and 5000 of
        // them new, it starts at 64000.
        end = tail.find(lastWritten, tail.size() > more.size() + 1000 ? tail.size() - more.size() - 1000 : 0);
    }
    ASSERT_NE(std::string::npos, end);
    tail.resize(end + lastWritten.size());
    // What follows the loops is one stretch of the stream; what precedes it, the
    // backup from its start.
    size_t liveStart = 0;
    // Ends one past the last high byte, which is where the backup stops. This may be in the middle
    // of a round: with 7500 backup bytes, three rounds are built and the first 7500 compared.
    for (size_t i = 0; i < tail.size(); ++i)
        if (static_cast<unsigned char>(tail[i]) >= 0x80) liveStart = i + 1;
    std::string loops;
    while (loops.size() < liveStart) loops += backup;
    EXPECT_EQ(loops.substr(0, liveStart), tail.substr(0, liveStart));
    ASSERT_LT(liveStart, tail.size());
    EXPECT_EQ(1, matchingStretches(writer->written(), tail.substr(liveStart)));
}

// There is no backup file in the settings, so the listener has nothing to go on with. The closing
// line is awaited before the log is searched, or a "Kicked" line could still follow.
TEST_F(icyListenerTest, withoutABackupTheListenerOfAStreamThatDiesEndsQuietly) {
    startStream(stationHeaders());
    writer->write(20000);
    player p;
    p.connect("/", false);
    p.readHeader();
    p.receive(1000);
    streamData::moveStreamToDeadPool(1);
    p.receiveToEnd();
    EXPECT_TRUE(waitFor(p.prefix(1) + " Marlowind 1 client connection closed ("));
    for (const auto& t : log.texts()) EXPECT_EQ(std::string::npos, t.find("Kicked")) << t;
}

TEST_F(icyListenerTest, aListenerBlockedOnAPlayerThatReadsNothingEndsAsSoonAsItsStreamDies) {
    startStream(stationHeaders());
    writer->write(20000);
    player stalled(true);
    stalled.connect("/", false);
    stalled.readHeader();
    // More than its socket holds: the listener waits to write, for up to the send
    // time-out of 30 seconds, and is no waiter for data.
    writer->write(60000);
    // Gives the listener time to fill the small socket buffers and block in its send; without this
    // the stream might die while it is still waiting for data, which is another path.
    std::this_thread::sleep_for(milliseconds(200));
    streamData::moveStreamToDeadPool(1);
    // The 5 seconds are far below the send time-out, so a listener that merely ran into that
    // time-out would not pass.
    EXPECT_TRUE(log.waitForText(stalled.prefix(1) + " Marlowind 1 client connection closed (", 5000));
    for (const auto& t : log.texts()) EXPECT_EQ(std::string::npos, t.find("Timeout waiting to send data")) << t;
}

TEST_F(icyListenerTest, aPlayerThatStopsReadingHoldsNoOneUpAndIsResynchronisedWhenItReadsAgain) {
    startStream(stationHeaders());
    writer->write(20000);
    player slow(true), fast;
    slow.connect("/", true);
    fast.connect("/", true);
    slow.readHeader();
    fast.readHeader();

    // The fast player reads on its own thread while the writer goes on; the slow
    // one reads nothing, so its listener falls a whole ring behind.
    const size_t target = 600000;
    // The reader thread alone touches fast.audio until it is joined; this counter is how the
    // writing loop learns of its progress.
    std::atomic<size_t> fastAudio{0};
    std::thread reader([&] {
        while (fast.audio.size() < target) {
            size_t before = fast.audio.size();
            fast.readStream(8192, std::min(target, before + 8192));
            // Nothing more came within the read's idle time, so the thread ends and the join below
            // cannot hang.
            if (fast.audio.size() == before) break;
            fastAudio = fast.audio.size();
        }
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fastAudio < target && std::chrono::steady_clock::now() < deadline) {
        // Never so far ahead of the fast player that its listener could be lapped.
        if (writer->written().size() < fastAudio + 20000 + 40000)
            writer->write(4096);
        else
            std::this_thread::sleep_for(milliseconds(1));
    }
    reader.join();
    ASSERT_EQ(target, fast.audio.size());
    EXPECT_EQ(1, matchingStretches(writer->written(), fast.audio));
    // No title is ever recorded, so each length byte must be zero. A block read at the wrong place
    // would mostly show an audio byte here instead.
    for (const block& b : fast.blocks) EXPECT_EQ(0, b.units);

    // Now the slow one reads again: what its socket held, then the stream from where
    // a new listener would start, with the blocks still every 8192 bytes.
    slow.readStream(8192, SIZE_MAX, 700);
    // The read above ended because nothing came for 700 ms, so the slow player has caught up and
    // the bytes written next are the only ones left to come.
    EXPECT_TRUE(waitFor(slow.prefix(1) + " Fell behind the stream by "));
    writer->write(30000);
    slow.readStream(8192, slow.audio.size() + 30000);
    for (const block& b : slow.blocks) EXPECT_EQ(0, b.units);
    // Two stretches mean a single jump: the old audio from the socket, then an unbroken run from
    // the new position. A damaged or repeated piece would raise the count or match nowhere and
    // give -1.
    EXPECT_EQ(2, matchingStretches(writer->written(), slow.audio));
    const std::string& w = writer->written();
    ASSERT_GE(slow.audio.size(), 30000u);
    EXPECT_EQ(w.substr(w.size() - 30000), slow.audio.substr(slow.audio.size() - 30000));
}

class timeoutTest : public icyListenerTest {
protected:
    std::string extraOptions() override { return "autodumpsourcetime=2\n"; }
};

TEST_F(timeoutTest, aPlayerThatReadsNothingForTheTimeOutIsDropped) {
    startStream(stationHeaders());
    writer->write(20000);
    player stalled(true);
    stalled.connect("/", false);
    stalled.readHeader();
    auto start = std::chrono::steady_clock::now();
    // The lines of the log carry a level mark before the text, so this also checks that the
    // time-out is logged as E.
    std::string expected = "E\tmsg:" + stalled.prefix(1) + " Timeout waiting to send data (";
    bool dropped = false;
    while (!dropped && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        writer->write(4096); // the stream goes on
        std::this_thread::sleep_for(milliseconds(50));
        for (const auto& l : log.lines())
            if (l.compare(0, expected.size(), expected) == 0) dropped = true;
    }
    EXPECT_TRUE(dropped);
    // The lower bound catches a listener dropped at the first full buffer, with no waiting at all.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_TRUE(waitFor(stalled.prefix(1) + " Marlowind 1 client connection closed ("));
}

TEST_F(icyListenerTest, aStreamWithoutSourceOrNoStreamAtAllIsRefusedWith401) {
    startStream(stationHeaders(), 2);
    // Without this reference the stream could vanish with its source, and the test would cover a
    // missing stream twice instead of one that exists but has no source.
    streamData* held = streamData::accessStream(2); // keeps the stream once its source leaves
    streamData::releaseSource(stream);
    stream = nullptr;

    player noSource, noStream;
    noSource.connect("/stream/2/", true);
    noStream.connect("/stream/7/", true);
    EXPECT_EQ(expected401(), noSource.receiveToEnd());
    EXPECT_EQ(expected401(), noStream.receiveToEnd());
    EXPECT_TRUE(waitFor(noStream.prefix(7) + " Marlowind 1 client connection closed ("));
    EXPECT_TRUE(waitFor(noSource.prefix(2) + " Marlowind 1 client connection closed ("));
    EXPECT_TRUE(hasLine("E\tmsg:" + noSource.prefix(2) +
                        " Marlowind 1 client connection rejected. Stream not available. TestPlayer/1.0"));
    EXPECT_TRUE(hasLine("E\tmsg:" + noStream.prefix(7) +
                        " Marlowind 1 client connection rejected. Stream not available. TestPlayer/1.0"));
    streamData::releaseStream(held);

    // Only the listener that found its stream leaves a line, with the answer it got.
    std::vector<std::string> lines = w3cLines();
    ASSERT_EQ(1u, lines.size());
    std::vector<std::string> f = splitFields(lines[0]);
    ASSERT_EQ(10u, f.size());
    EXPECT_EQ("/stream?title=Unknown", f[4]);
    EXPECT_EQ("401", f[5]);
    EXPECT_EQ("0", f[7]);
}

class limitTest : public icyListenerTest {
protected:
    std::string extraOptions() override { return "maxuser=1\n"; }
};

// One place is configured, and the first player must be logged as accepted before the second
// connects, or the two could race for it.
TEST_F(limitTest, aFullStreamRefusesWith503AndAReservedAddressTakesAPlace) {
    startStream(stationHeaders());
    writer->write(20000);
    player first, second, reserved;
    first.connect("/", false);
    first.readHeader();
    ASSERT_TRUE(waitFor(first.prefix(1) + " Marlowind 1 client connection accepted."));

    second.connect("/", false);
    EXPECT_EQ(expected503(), second.receiveToEnd());
    const std::string closing = closingLine(second.prefix(1));
    // Two durations are allowed because the clock may pass a full second between the start and the
    // end of even so short a connection.
    EXPECT_TRUE(closing == second.prefix(1) + " Marlowind 1 client connection closed (0 seconds) [Bytes: 0] Agent: "
                                              "`TestPlayer/1.0'" ||
                closing == second.prefix(1) + " Marlowind 1 client connection closed (1 seconds) [Bytes: 0] Agent: "
                                              "`TestPlayer/1.0'")
        << closing;
    EXPECT_TRUE(hasLine("E\tmsg:" + second.prefix(1) +
                        " Marlowind 1 client connection rejected. Max users reached. TestPlayer/1.0"));
    std::vector<std::string> lines = w3cLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("503", splitFields(lines[0])[5]);

    // A request that names no stream by number is checked against the server-wide
    // list; the reserved listener is let in and another one makes room.
    ripList::add("127.0.0.1", 0);
    reserved.connect("/", false);
    EXPECT_EQ("ICY 200 OK\r\n", reserved.readHeader().substr(0, 12));
    EXPECT_TRUE(waitFor(first.prefix(1) + " Kicked"));
    first.receiveToEnd(); // the connection closes once the listener is gone
    std::vector<listenerStats> records;
    stats::getClientData(1, records);
    ASSERT_EQ(1u, records.size());
    // The shared address cannot tell the players apart, but the port can: the one record left must
    // be the newcomer's.
    EXPECT_EQ(reserved.port(), records[0].port);
    EXPECT_TRUE(records[0].reserved);
    // The list is not part of the fixture, so the entry is taken out here and does not reach the
    // tests that follow.
    ripList::remove("127.0.0.1", 0, false);
}

// A backup server's address of any length reaches the player whole, in the header
// and in the page's link.
TEST_F(limitTest, aFullStreamWithABackupServerRedirectsThereWhateverTheAddressLength) {
    // The first player keeps the only place for the whole loop, so each further player meets a
    // full stream and is redirected.
    startStream(stationHeaders());
    writer->write(20000);
    player first;
    first.connect("/", false);
    first.readHeader();
    for (size_t length : {40u, 1500u, 5000u}) {
        SCOPED_TRACE(length);
        const std::string url = "http://backup.example/" + std::string(length, 'p') + "?a=1&b=\"2\"";
        // The line end added here must not reach the answer, where it would cut the header short.
        // The same address appears twice in it: unchanged in Location, and with & and quotes
        // escaped in the page's link.
        streamDataTestPeer::setBackupServer(*stream, url + "\r\n");
        player redirected;
        redirected.connect("/", false);
        const std::string href = "http://backup.example/" + std::string(length, 'p') + "?a=1&amp;b=&quot;2&quot;";
        EXPECT_EQ("HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:" + url +
                      "\r\n\r\n<HTML><HEAD><TITLE>Redirect</TITLE></HEAD><BODY>Click <a href=\"" + href +
                      "\">HERE</a> for redirect.</BODY></HTML>",
                  redirected.receiveToEnd());
        EXPECT_TRUE(waitFor(redirected.prefix(1) + " Marlowind 1 client connection closed ("));
        // A redirect is logged at level W, unlike the plain refusals, which use E.
        EXPECT_TRUE(hasLine("W\tmsg:" + redirected.prefix(1) +
                            " Marlowind 1 client connection rejected. Max users reached. Redirecting to " + url +
                            ". TestPlayer/1.0"));
    }
}

TEST_F(icyListenerTest, aKickedListenerEndsAndCleansUpAfterItself) {
    startStream(stationHeaders());
    streamDataTestPeer::recordTitle(*stream, "Kick me");
    writer->write(20000);
    player p;
    p.connect("/", true);
    p.readHeader();
    p.readStream(8192, 8192);

    std::vector<listenerStats> records;
    stats::getClientData(1, records);
    ASSERT_EQ(1u, records.size());
    // Caught up and waiting for data: the kick alone must wake it.
    std::this_thread::sleep_for(milliseconds(100));
    // The uid comes from the client record, which is why the records are fetched while the
    // listener is still running.
    stats::kickClient(1, records[0].uid);
    EXPECT_TRUE(waitFor(p.prefix(1) + " Kicked"));
    const std::string closing = closingLine(p.prefix(1));
    p.receiveToEnd(); // closed once the destructor is through

    // The records, the waiters and the total are checked only after the connection has closed,
    // since the listener gives these up as it is destroyed.
    records.clear();
    stats::getClientData(1, records);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(0u, streamDataTestPeer::icyWaiters(*stream));
    EXPECT_EQ(0u, stats::systemClientTotal());

    const std::string bytesMark = "[Bytes: ", agentMark = "] Agent: `TestPlayer/1.0'";
    size_t from = closing.find(bytesMark), to = closing.find(agentMark);
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && to + agentMark.size() == closing.size())
        << closing;
    // The number between the two marks. The check above also demands that the agent mark ends the
    // line, so nothing unexpected follows the count.
    const std::string closingBytes = closing.substr(from + bytesMark.size(), to - from - bytesMark.size());
    std::vector<std::string> lines = w3cLines();
    ASSERT_EQ(1u, lines.size());
    std::vector<std::string> f = splitFields(lines[0]);
    ASSERT_EQ(10u, f.size());
    EXPECT_EQ("/stream?title=Kick%20me", f[4]);
    EXPECT_EQ("200", f[5]);
    EXPECT_EQ(closingBytes, f[7]); // audio bytes only, the same count in both
    // The listener may have sent audio the player has not read, so its count can be above the
    // player's 8192 bytes but not below.
    EXPECT_GE(std::stoull(f[7]), p.audio.size());
}

} // namespace
