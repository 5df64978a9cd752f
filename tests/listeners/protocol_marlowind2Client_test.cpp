// The Peltonic-over-HTTP listener against a stream written by the test: its header
// block and refusals, the cached metadata and pictures ahead of the data, whole
// messages from ring 3 (after a lap or an overtaking too), the intro and backup as
// frames, its W3C lines and its closing line.
#include "listeners/protocol_marlowind2Client.h"

#include "streams/stats.h"
#include "tests/listeners/listenerTestSupport.h"
#include "tests/support/peltPeers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace listenertest;
using testsupport::peltStreamReader;
using std::chrono::milliseconds;

const char peltAgent[] = "Peltonic/2.1 probe";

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

const std::string expectedHead = "HTTP/1.1 200 OK\r\nServer:Peltonic/2.1 Marlowind 2.0\r\nContent-Type:misc/peltonic\r\n"
                                 "icy-pub:0\r\nPeltonic-SID:1\r\nPeltonic-Bitrate:128000\r\n"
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
    std::string receiveToEnd() { return m_player.receiveToEnd(); }
    std::string prefix(int sid) const { return m_player.prefix(sid); }
    int port() const { return m_player.port(); }

    peltStreamReader reader;

private:
    player m_player;
};

class peltListenerTest : public listenerTest {};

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
    p.drain();
    EXPECT_EQ("", p.reader.fault());
    EXPECT_EQ(0u, p.reader.partialBytes());
    for (const auto& f : p.reader.frames()) EXPECT_EQ(0x7000, f.type);
    // From a message start on, every payload byte in order.
    const std::string audio = testsupport::audioPayloads(p.reader.frames());
    ASSERT_GT(audio.size(), 30000u);
    const std::string& w = writer->written();
    EXPECT_EQ(w.substr(w.size() - audio.size()), audio);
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
    p.drain();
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
    EXPECT_EQ(w.substr(w.size() - live.size()), live);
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
    p.drain(500);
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
    EXPECT_EQ(w.substr(w.size() - 1000), resumed.substr(resumed.size() - 1000));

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
