// The Peltonic-over-HTTP listener against a stream written by the test: its header
// block and refusals, the cached metadata and pictures ahead of the data, whole
// messages from ring 3 (after a lap or an overtaking too), the intro and backup as
// frames, its W3C lines and its closing line.
#include "listeners/protocol_marlowind2Client.h"

#include "streams/stats.h"
#include "tests/listeners/listenerTestSupport.h"
#include "tests/support/peltPeers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace listenertest;
using testsupport::peltStreamReader;
using std::chrono::milliseconds;

const char peltAgent[] = "Peltonic/2.1 probe";
// A caught-up listener sends what is less than its wake-up step within a second.
const int wakeRuleMs = 1300;

runnable* makePelt(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                   const httpRequestInfo& request) {
    return new protocol_marlowind2Client(std::move(socket), hostName, address, port, request);
}

utf8Map stationHeaders() {
    utf8Map h = icyHeaders();
    // A source may send line ends inside its values; they never reach the player.
    h["icy-name"] = "Test\r\nX-Forged: 1\r\n";
    h["icy-genre"] = "Ja\nzz";
    h["icy-url"] = "http://radio.example/\r";
    return h;
}

const std::string expectedHead = "HTTP/1.1 200 OK\r\nServer:Peltonic/2.1 Marlowind 2.0\r\n"
                                 "Content-Type:misc/peltonic\r\nicy-pub:0\r\nPeltonic-SID:1\r\n"
                                 "Peltonic-Bitrate:128000\r\n"
                                 "Peltonic-Title:TestX-Forged: 1\r\nPeltonic-Genre:Jazz\r\n"
                                 "Peltonic-URL:http://radio.example/\r\nPeltonic-Max-Msg:16377\r\n"
                                 "Peltonic-Class-Type:7000\r\n\r\n";

// A Peltonic player: the listenertest player read through the frame checker.
class peltPlayer {
public:
    explicit peltPlayer(bool smallBuffers = false) : m_player(smallBuffers) {}
    void connect(const std::string& url = "/stream/1/") { m_player.connectTo(&makePelt, url, false, peltAgent); }
    // Reads until whole frames of at least n bytes are there, or nothing comes for idleMs.
    void read(uint64_t n, int idleMs = 5000) {
        while (reader.frameBytes() < n && reader.fault().empty()) {
            const std::string got = m_player.receive(4096, idleMs);
            if (got.empty()) return;
            reader.feed(got);
        }
    }
    // Everything that comes until nothing has come for idleMs.
    void drain(int idleMs = 300) { reader.feed(m_player.receive(SIZE_MAX, idleMs)); }
    void readSome(size_t n) { reader.feed(m_player.receive(n, 1000)); }
    std::string receiveToEnd() { return m_player.receiveToEnd(); }
    size_t unreadBytes() const { return m_player.unreadBytes(); }
    std::string prefix(int sid) const { return m_player.prefix(sid); }
    int port() const { return m_player.port(); }

    peltStreamReader reader;

private:
    player m_player;
};

class peltListenerTest : public listenerTest {};

// Whether what a player got is the last stretch of what was written.
bool endsWith(const std::string& written, const std::string& tail) {
    return written.size() >= tail.size() && written.compare(written.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<uint16_t> typesOf(const std::vector<peltStreamReader::frame>& frames) {
    std::vector<uint16_t> types;
    for (const auto& f : frames) types.push_back(f.type);
    return types;
}

TEST_F(peltListenerTest, answersWithThePeltonicHeadersThenWholeMessagesOfTheStream) {
    startStream(stationHeaders());
    writer->write(40000);
    peltPlayer p;
    p.connect();
    p.read(1);
    EXPECT_EQ(expectedHead, p.reader.head());
    EXPECT_TRUE(waitFor(p.prefix(1) + " Marlowind 2 client connection accepted. " + peltAgent));
    writer->write(30000, 1000);
    p.drain(wakeRuleMs);
    EXPECT_EQ("", p.reader.fault());
    EXPECT_EQ(0u, p.reader.partialBytes());
    for (const auto& f : p.reader.frames()) EXPECT_EQ(0x7000, f.type);
    // From a message start on, every payload byte in order.
    const std::string audio = testsupport::audioPayloads(p.reader.frames());
    ASSERT_GT(audio.size(), 30000u);
    const std::string& w = writer->written();
    EXPECT_TRUE(endsWith(w, audio));
}

struct leadInCase {
    const char* what;
    bool title;
    bool station;
    bool playing;
    std::vector<uint16_t> types; // ahead of the first audio message
};

class leadInTest : public peltListenerTest, public ::testing::WithParamInterface<leadInCase> {};

TEST_P(leadInTest, theCachedMetadataAndPicturesInForceGoAheadOfTheData) {
    const leadInCase& c = GetParam();
    startStream(stationHeaders());
    if (c.title) stream->updateSongTitle("First song");
    if (c.station) stream->addMetadataPacket(0x4001, byteVector(20000, 0x11)); // two messages
    if (c.playing) stream->addMetadataPacket(0x4100, byteVector(100, 0x22));
    writer->write(20000);
    peltPlayer p;
    p.connect();
    p.drain();
    ASSERT_EQ("", p.reader.fault());
    std::vector<uint16_t> types = typesOf(p.reader.frames());
    const size_t firstAudio = std::find(types.begin(), types.end(), 0x7000) - types.begin();
    ASSERT_LT(firstAudio, types.size());
    types.resize(firstAudio);
    EXPECT_EQ(c.types, types) << c.what;
    for (size_t i = firstAudio; i < p.reader.frames().size(); ++i)
        EXPECT_EQ(0x7000, p.reader.frames()[i].type) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    cached, leadInTest,
    ::testing::Values(leadInCase{"title and both pictures", true, true, true, {0x3902, 0x4001, 0x4001, 0x4100}},
                      leadInCase{"title and the playing picture", true, false, true, {0x3902, 0x4100}},
                      leadInCase{"title only", true, false, false, {0x3902}},
                      leadInCase{"pictures without a title", false, true, true, {}}),
    [](const ::testing::TestParamInfo<leadInCase>& info) {
        std::string name;
        for (const char* c = info.param.what; *c; ++c)
            if (isalnum(static_cast<unsigned char>(*c))) name += *c;
        return name;
    });

// The sizes of the frames from the first audio message on, up to (not counting) the
// first frame of that type after it.
uint64_t bytesBefore(const std::vector<peltStreamReader::frame>& frames, size_t from, uint16_t type, size_t& at) {
    uint64_t bytes = 0;
    for (at = from; at < frames.size() && frames[at].type != type; ++at) bytes += frames[at].payload.size() + 7;
    return bytes;
}

size_t firstAudio(const std::vector<peltStreamReader::frame>& frames) {
    size_t at = 0;
    while (at < frames.size() && frames[at].type < 0x7000) ++at;
    return at;
}

TEST_F(peltListenerTest, aLaterTitleComesAsMessagesInFrontOfTheNextAudioAndEndsTheW3cLineOfTheLastOne) {
    startStream(stationHeaders());
    stream->updateSongTitle("First song");
    writer->write(20000);
    peltPlayer p;
    p.connect();
    p.drain(); // caught up with the writer
    stream->updateSongTitle("Second song");
    writer->write(20000);
    p.drain(wakeRuleMs);
    ASSERT_EQ("", p.reader.fault());
    const auto& frames = p.reader.frames();
    const size_t audioFrom = firstAudio(frames);
    size_t titleAt = 0;
    const uint64_t firstSongBytes = bytesBefore(frames, audioFrom, 0x3902, titleAt);
    ASSERT_LT(titleAt, frames.size());
    ASSERT_LT(titleAt + 1, frames.size());
    EXPECT_EQ(0x7000, frames[titleAt + 1].type);
    EXPECT_NE(std::string::npos, frames[titleAt].payload.find("Second song"));

    std::vector<listenerStats> records;
    stats::getClientData(1, records);
    ASSERT_EQ(1u, records.size());
    stats::kickClient(1, records[0].uid);
    const std::string closing = closingLine(p.prefix(1), " Marlowind 2");
    uint64_t ringBytes = 0;
    for (size_t i = audioFrom; i < frames.size(); ++i) ringBytes += frames[i].payload.size() + 7;
    // Two blanks before the count, which leaves out the answer and the cached messages.
    const std::string tail = "seconds)  [Bytes: " + std::to_string(ringBytes) + "] Agent: `" + peltAgent + "'";
    ASSERT_GE(closing.size(), tail.size()) << closing;
    EXPECT_EQ(tail, closing.substr(closing.size() - tail.size()));

    // The first chunk found a title in force where there was none: the line of the
    // time before it, then one per title, the last one at the end.
    const std::vector<std::string> lines = w3cLines(3);
    ASSERT_EQ(3u, lines.size());
    const struct {
        const char* title;
        uint64_t bytes;
    } expected[] = {{"Unknown", 0}, {"First%20song", firstSongBytes}, {"Second%20song", ringBytes - firstSongBytes}};
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<std::string> f = splitFields(lines[i]);
        ASSERT_EQ(10u, f.size()) << lines[i];
        EXPECT_EQ(std::string("/stream?title=") + expected[i].title, f[4]);
        EXPECT_EQ("200", f[5]);
        EXPECT_EQ("Peltonic%2F2.1%20probe", f[6]);
        EXPECT_EQ(std::to_string(expected[i].bytes), f[7]);
    }
}

class peltFilesTest : public peltListenerTest {
protected:
    std::string extraOptions() override {
        intro = randomBytes(5000, true, 31);
        backup = randomBytes(17000, true, 37); // two messages of a stream of 16377-byte payloads
        return "introfile=" + dir.write("intro.mp3", intro) + "\nbackupfile=" + dir.write("backup.mp3", backup) +
               "\n" + w3cOption();
    }
    virtual std::string w3cOption() { return ""; }
    std::string intro;
    std::string backup;
};

TEST_F(peltFilesTest, introThenLiveThenTheBackupAsWholeMessagesThenLiveAgain) {
    utf8Map headers = stationHeaders();
    headers["icy-br"] = "320"; // the backup is paced at the bit rate
    startStream(headers);
    stream->updateSongTitle("Live");
    writer->write(20000);
    peltPlayer p;
    p.connect();
    p.drain();
    ASSERT_EQ("", p.reader.fault());
    std::vector<peltStreamReader::frame> frames = p.reader.takeFrames();
    size_t at = firstAudio(frames);
    ASSERT_LT(at, frames.size());
    EXPECT_EQ(0x3902, frames[0].type);
    ASSERT_EQ(intro, frames[at].payload); // one message
    const std::string live = testsupport::audioPayloads(
        std::vector<peltStreamReader::frame>(frames.begin() + static_cast<long>(at) + 1, frames.end()));
    const std::string& w = writer->written();
    ASSERT_FALSE(live.empty());
    EXPECT_TRUE(endsWith(w, live));
    const uint64_t liveBytes = p.reader.frameBytes() - (intro.size() + 7) -
                               [&] {
                                   uint64_t cached = 0;
                                   for (size_t i = 0; i < at; ++i) cached += frames[i].payload.size() + 7;
                                   return cached;
                               }();

    streamData::releaseSource(stream); // the listener's reference keeps the stream
    stream = nullptr;
    p.read(p.reader.frameBytes() + 2 * (backup.size() + 14));
    frames = p.reader.takeFrames();
    ASSERT_GE(frames.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(i % 2 ? backup.substr(16377) : backup.substr(0, 16377), frames[i].payload) << i;

    // The source comes back with the same format: the same stream, read on from a
    // message start once the backup message that was going out is whole.
    stream = streamData::createStream(1, describeIcyStream(headers), streamtest::localSource());
    ASSERT_NE(nullptr, stream);
    writer->attach(stream);
    writer->write(40000);
    p.drain(wakeRuleMs);
    ASSERT_EQ("", p.reader.fault());
    EXPECT_EQ(0u, p.reader.partialBytes());
    std::vector<peltStreamReader::frame> after = p.reader.takeFrames();
    frames.insert(frames.end(), after.begin(), after.end());
    size_t backupFrames = 0;
    while (backupFrames < frames.size() && static_cast<unsigned char>(frames[backupFrames].payload[0]) >= 0x80)
        ++backupFrames;
    ASSERT_LT(backupFrames, frames.size());
    // Whole loops, or the first message of one more.
    std::string loops;
    for (size_t i = 0; i < backupFrames; ++i) loops += frames[i].payload;
    std::string expected;
    while (expected.size() < loops.size()) expected += backup;
    EXPECT_EQ(expected.substr(0, loops.size()), loops);
    EXPECT_TRUE(loops.size() % backup.size() == 0 || loops.size() % backup.size() == 16377) << loops.size();
    const std::string resumed = testsupport::audioPayloads(
        std::vector<peltStreamReader::frame>(frames.begin() + static_cast<long>(backupFrames), frames.end()));
    EXPECT_EQ(1, matchingStretches(writer->written(), resumed));
    EXPECT_TRUE(endsWith(w, resumed.substr(resumed.size() - 1000)));

    // The backup ended the live title's line; the live audio after it found the title
    // again and ended the backup's.
    const std::vector<std::string> lines = w3cLines(3);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("/stream?title=Unknown", splitFields(lines[0])[4]); // the intro
    EXPECT_EQ(std::to_string(intro.size() + 7), splitFields(lines[0])[7]);
    EXPECT_EQ("/stream?title=Live", splitFields(lines[1])[4]);
    EXPECT_EQ(std::to_string(liveBytes), splitFields(lines[1])[7]);
    EXPECT_EQ("/stream?title=Unknown", splitFields(lines[2])[4]);
}

class peltNoW3cTest : public peltFilesTest {
    std::string w3cOption() override { return "w3cenable=0\n"; }
};

TEST_F(peltNoW3cTest, withoutW3cLoggingNoLineIsWritten) {
    startStream(stationHeaders());
    stream->updateSongTitle("Live");
    writer->write(20000);
    {
        peltPlayer p;
        p.connect();
        p.drain();
        stream->updateSongTitle("Next");
        writer->write(20000);
        p.drain();
        streamData::releaseSource(stream);
        stream = nullptr;
        p.read(p.reader.frameBytes() + backup.size());
        EXPECT_EQ("", p.reader.fault());
    }
    runner.reset();
    EXPECT_EQ("", testsupport::readFile(dir.file("w3c.log")));
}

// A player that stops reading while the source goes on: its listener fills the
// socket and stops somewhere inside a message; the test then writes whole messages
// (16,384 bytes with their headers) until that listener is as far behind as the case
// needs, and the player reads on. Another player reads all along.
class peltOverrunTest : public peltListenerTest {
protected:
    static constexpr uint64_t messageBytes = 16384;
    static constexpr uint64_t ringBytes = 131072;

    void SetUp() override {
        peltListenerTest::SetUp();
        startStream(stationHeaders());
        writer->write(20000);
        slow.connect();
        other.connect();
        slow.drain();
        other.drain();
        ASSERT_EQ("", slow.reader.fault());
        caughtUp = writePosition();
        readWhenCaughtUp = slow.reader.frameBytes();
        const uint64_t otherBefore = other.reader.frameBytes();
        reading = std::thread([this, otherBefore] {
            while (!stop) {
                other.drain(10);
                otherGot = other.reader.frameBytes() - otherBefore;
            }
        });
    }
    void TearDown() override {
        if (reading.joinable()) {
            stop = true;
            reading.join();
        }
        peltListenerTest::TearDown();
    }

    uint64_t writePosition() const { return stream->ring(streamData::frames3902).writePosition; }
    // One message, once the other player is close enough behind that a burst of them
    // laps only the slow one.
    void writeMessage() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (writePosition() - caughtUp > otherGot + 2 * messageBytes && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(1));
        writer->write(messageBytes - 7, messageBytes - 7);
    }
    // The ring bytes the slow player's listener has sent since it caught up: what
    // the player read since, and what waits in the sockets.
    uint64_t slowSent() const {
        return slow.reader.frameBytes() + slow.reader.partialBytes() - readWhenCaughtUp + slow.unreadBytes();
    }
    // Where the slow player's listener is in ring 3 once its socket is full and it
    // stopped inside a message.
    uint64_t blockedAt() {
        for (int i = 0; i < 64; ++i) {
            writeMessage();
            std::this_thread::sleep_for(milliseconds(50));
            const uint64_t at = caughtUp + slowSent();
            if (at == writePosition()) continue;
            std::this_thread::sleep_for(milliseconds(100));
            if (caughtUp + slowSent() != at) continue;
            if ((at - caughtUp) % messageBytes) return at;
            // It stopped between two messages: a little reading lets it go on.
            slow.readSome(20000);
        }
        ADD_FAILURE() << "the listener never stopped inside a message";
        return 0;
    }
    // The other player has what was written, in one stretch, as whole messages.
    void expectOtherUndisturbed() {
        writeMessage();
        std::this_thread::sleep_for(milliseconds(300));
        stop = true;
        reading.join();
        EXPECT_EQ("", other.reader.fault());
        EXPECT_EQ(0u, other.reader.partialBytes());
        const std::string audio = testsupport::audioPayloads(other.reader.frames());
        EXPECT_EQ(1, matchingStretches(writer->written(), audio));
        const std::string& w = writer->written();
        EXPECT_TRUE(audio.size() >= 1000 && endsWith(w, audio.substr(audio.size() - 1000)));
    }

    peltPlayer slow;
    peltPlayer other;
    uint64_t caughtUp = 0;
    uint64_t readWhenCaughtUp = 0;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> otherGot{0}; // what the other player got since the slow one caught up
    std::thread reading;
};

TEST_F(peltOverrunTest, aLappedListenerFinishesItsMessageThenGoesOnFromAMessageStart) {
    const uint64_t at = blockedAt();
    ASSERT_NE(0u, at);
    // Lapped (more than the ring less its quarter behind), while the rest of its
    // message is still in the ring.
    while (writePosition() - at <= ringBytes - ringBytes / 4) writeMessage();
    ASSERT_LE(writePosition() - at, ringBytes);
    slow.drain(500);
    EXPECT_EQ("", slow.reader.fault());
    EXPECT_EQ(0u, slow.reader.partialBytes());
    EXPECT_TRUE(waitFor(slow.prefix(1) + " Fell behind the stream by "));
    // Up to the end of the message it was in, then from a new reader's start.
    const std::string audio = testsupport::audioPayloads(slow.reader.frames());
    EXPECT_EQ(2, matchingStretches(writer->written(), audio));
    // And on with the live stream.
    writeMessage();
    slow.drain();
    EXPECT_EQ("", slow.reader.fault());
    const std::string& w = writer->written();
    const std::string after = testsupport::audioPayloads(slow.reader.frames());
    EXPECT_TRUE(after.size() >= 1000 && endsWith(w, after.substr(after.size() - 1000)));
    expectOtherUndisturbed();
}

TEST_F(peltOverrunTest, aListenerWhoseMessageWasWrittenOverEndsWithAnErrorLine) {
    const uint64_t at = blockedAt();
    ASSERT_NE(0u, at);
    // The rest of its message is gone.
    while (writePosition() - at <= ringBytes + messageBytes) writeMessage();
    slow.reader.feed(slow.receiveToEnd());
    // What it did get are whole messages, up to the one that was cut.
    EXPECT_EQ("", slow.reader.fault());
    EXPECT_NE(0u, slow.reader.partialBytes());
    EXPECT_TRUE(waitFor(slow.prefix(1) + " Overtaken by the source while sending, stream data lost"));
    EXPECT_TRUE(hasLine("E\tmsg:" + slow.prefix(1) + " Overtaken by the source while sending, stream data lost"));
    EXPECT_FALSE(closingLine(slow.prefix(1), " Marlowind 2").empty());
    expectOtherUndisturbed();
}

class peltLimitTest : public peltListenerTest {
protected:
    std::string extraOptions() override { return "maxuser=1\n"; }
    // Stream 2 stays, held by the test, once its source has left.
    void startSecondStreamWithoutSource() {
        streamData* second = streamData::createStream(2, describeIcyStream(icyHeaders()), streamtest::localSource());
        ASSERT_NE(nullptr, second);
        m_held = streamData::accessStream(2);
        streamData::releaseSource(second);
    }
    void releaseSecondStream() { streamData::releaseStream(m_held); }
    streamData* m_held = nullptr;
};

TEST_F(peltLimitTest, refusalsAreTheHttpAnswersWithTheirLinesAndStatus) {
    startStream(stationHeaders());
    writer->write(20000);
    startSecondStreamWithoutSource();
    peltPlayer first;
    first.connect();
    first.read(1);
    ASSERT_TRUE(waitFor(first.prefix(1) + " Marlowind 2 client connection accepted."));

    const std::string rejected = " Marlowind 2 client connection rejected. ";
    const struct {
        const char* url;
        int sid;
        const char* answer;
        const char* line;
    } cases[] = {
        {"/stream/7/", 7, "HTTP/1.1 404 Not Found\r\n\r\n", "E\tmsg:%sStream not available. "},
        {"/stream/2/", 2, "HTTP/1.1 404 Not Found\r\n\r\n", "E\tmsg:%sStream not available. "},
        {"/stream/1/", 1, "HTTP/1.1 503 Server limit reached\r\n\r\n", "E\tmsg:%sMax users reached. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        peltPlayer p;
        p.connect(c.url);
        EXPECT_EQ(c.answer, p.receiveToEnd());
        std::string line(c.line);
        line.replace(line.find("%s"), 2, p.prefix(c.sid) + rejected);
        EXPECT_TRUE(waitFor(p.prefix(c.sid) + rejected));
        EXPECT_TRUE(hasLine(line + peltAgent)) << line;
        const std::string closing = closingLine(p.prefix(c.sid), " Marlowind 2");
        EXPECT_NE(std::string::npos, closing.find(" seconds)  [Bytes: 0] Agent: `Peltonic/2.1 probe'")) << closing;
    }
    // The listeners that found their stream leave a line with the answer they got.
    const std::vector<std::string> lines = w3cLines(2);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("404", splitFields(lines[0])[5]);
    EXPECT_EQ("503", splitFields(lines[1])[5]);
    releaseSecondStream();
}

} // namespace
