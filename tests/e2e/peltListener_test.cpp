// Peltonic players through the real binary: a player written here asks with a
// Peltonic user agent and walks what it gets frame by frame (every message starts
// 5A 00, fits its length field and ends 00). Fed by a legacy ICY source or by a
// Peltonic source: the routing by user agent, the header block byte for byte, the
// cached title and pictures ahead of the data, intro, backup and the source's
// return, the refusals, the closing and W3C lines, a real MP3 that ffmpeg decodes,
// and a thousand players at once.
#include "tests/support/icyPeers.h"
#include "tests/support/loopback.h"
#include "tests/support/manyPlayers.h"
#include "tests/support/peltPeers.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::icySource;
using testsupport::locateInPattern;
using testsupport::patternBytes;
using testsupport::peltFragment;
using testsupport::peltFrameText;
using testsupport::peltSource;
using testsupport::peltStreamReader;
using testsupport::peltTextFrame;
using testsupport::readFile;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::tcpClient;
using testsupport::waitForFileText;

typedef std::chrono::steady_clock steadyClock;
typedef std::vector<peltStreamReader::frame> frameList;

const int generousMs = 10000;
const std::string password = "source-pass";
const char peltAgent[] = "Peltonic/2.1 probe";
// A caught-up listener sends what is less than its wake-up step within a second.
const int wakeRuleMs = 1500;

std::string peltRequest(const std::string& path = "/stream/1/", const std::string& agent = peltAgent) {
    return testsupport::playerRequest(path, false, agent);
}

std::string dstPrefix(const tcpClient& c, int sid) {
    return "[DST 127.0.0.1:" + std::to_string(c.localPort()) + " sid=" + std::to_string(sid) + "]";
}

void stop(serverProcess& server) {
    ASSERT_TRUE(server.signal(SIGTERM));
    ASSERT_TRUE(server.waitExit(generousMs));
    EXPECT_EQ(0, server.exitStatus());
}

// A player that speaks Peltonic over HTTP: it asks for a stream and walks the frames.
struct peltPlayer {
    explicit peltPlayer(int port, const std::string& path = "/stream/1/", const std::string& agent = peltAgent)
        : client(port) {
        asked = client.connected() && client.send(peltRequest(path, agent));
    }
    // Until at least that many bytes of whole frames are there.
    bool read(uint64_t frameBytes) { return testsupport::readFrames(client, reader, frameBytes, generousMs); }
    // Until nothing comes for idleMs.
    void drain(int idleMs = wakeRuleMs) {
        for (std::string got = client.receiveSome(idleMs); !got.empty(); got = client.receiveSome(idleMs))
            reader.feed(got);
    }
    std::string prefix(int sid) const { return dstPrefix(client, sid); }

    tcpClient client;
    peltStreamReader reader;
    bool asked = false;
};

bool isAudio(const peltStreamReader::frame& f) { return f.type >= 0x7000; }

// True when audio is exactly the pattern from some position on.
bool isPatternStretch(const std::string& audio) {
    const long long at = locateInPattern(audio);
    return at >= 0 && audio == patternBytes(static_cast<uint64_t>(at), audio.size());
}

// The classes of the frames before the first audio frame, each run of one class
// counted once.
std::vector<uint16_t> classesBeforeAudio(const frameList& frames) {
    std::vector<uint16_t> classes;
    for (const auto& f : frames) {
        if (isAudio(f)) break;
        if (classes.empty() || classes.back() != f.type) classes.push_back(f.type);
    }
    return classes;
}

// A legacy source feeding stream 1 at that rate, once the statistics say so (a page
// request, which leaves no listener behind); null when it could not log in or the
// stream did not come.
std::unique_ptr<icySource> liveIcySource(const serverFolder& folder, int bytesPerSecond, int kbps = 128) {
    auto source = std::make_unique<icySource>(folder.port() + 1);
    if (!source->login(password, testsupport::plainSourceHeaders(kbps))) return nullptr;
    source->start(bytesPerSecond);
    if (!testsupport::waitForSourceStatus(folder.port())) return nullptr;
    return source;
}

// Every frame the source sent before is taken once this is answered (in the data
// phase the server answers it with a refusal, in order).
bool taken(peltSource& source) {
    return source.exchange(peltFrameText(0x1007, "")) == peltTextFrame(0x1007, "NAK:Unsupported packet type");
}

// The closing line of a listener, once it is in the log.
std::string closingLine(const serverFolder& folder, const std::string& prefix) {
    const std::string start = prefix + " Marlowind 2 client connection closed (";
    if (!waitForFileText(folder.logFile(), start)) return "";
    for (const std::string& line : testsupport::logLinesWithoutTimestamps(folder.logFile()))
        if (line.find(start) != std::string::npos) return line;
    return "";
}

std::string headOf(const std::string& bitrate, const std::string& name, const std::string& maxMessage,
                   const std::string& classType) {
    return "HTTP/1.1 200 OK\r\nServer:Peltonic/2.1 Marlowind 2.0\r\nContent-Type:misc/peltonic\r\nicy-pub:0\r\n"
           "Peltonic-SID:1\r\nPeltonic-Bitrate:" +
           bitrate + "\r\nPeltonic-Title:" + name + "\r\nPeltonic-Genre:Test\r\nPeltonic-URL:http://example.org/\r\n" +
           "Peltonic-Max-Msg:" + maxMessage + "\r\nPeltonic-Class-Type:" + classType + "\r\n\r\n";
}

TEST(peltListener, aPeltonicAgentGetsTheHeaderBlockThenWholeMessagesOfAnIcySource) {
    // The source's end ends its listeners: a listener that sends nothing more tells
    // its count.
    serverFolder folder(testsupport::streamingLines("autodumpusers=1\n"));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    std::unique_ptr<icySource> source = liveIcySource(folder, 32000);
    ASSERT_TRUE(source);

    const std::string head = headOf("128000", "e2e station", "16377", "7000");
    const struct {
        const char* agent;
        bool peltonic;
    } agents[] = {
        {peltAgent, true}, {"player pELTONIC/2.1", true}, {"tw_relx2", true},
        {"e2e-player/1.0", false}, {"Peltonic/2.0 probe", false},
    };
    for (const auto& a : agents) {
        SCOPED_TRACE(a.agent);
        tcpClient c(folder.port());
        ASSERT_TRUE(c.send(peltRequest("/stream/1/", a.agent)));
        const std::string got = c.receiveUntil("\r\n\r\n");
        if (a.peltonic)
            EXPECT_EQ(head, got);
        else
            EXPECT_EQ(0u, got.find("ICY 200 OK\r\n")) << got;
    }

    peltPlayer p(folder.port());
    ASSERT_TRUE(p.read(64 * 1024));
    EXPECT_EQ(head, p.reader.head());
    // Then stop the source, so that everything the listener sends can be counted.
    source->stop();
    p.drain();
    EXPECT_EQ("", p.reader.fault());
    EXPECT_EQ(0u, p.reader.partialBytes());
    for (const auto& f : p.reader.frames()) EXPECT_EQ(0x7000, f.type);
    EXPECT_TRUE(isPatternStretch(testsupport::audioPayloads(p.reader.frames())));
    const uint64_t bytes = p.reader.frameBytes();
    source->close();
    // Two blanks before the count, which holds the frames and not the head.
    const std::string tail =
        " seconds)  [Bytes: " + std::to_string(bytes) + "] Agent: `" + std::string(peltAgent) + "'";
    const std::string closing = closingLine(folder, p.prefix(1));
    ASSERT_GE(closing.size(), tail.size()) << closing;
    EXPECT_EQ(tail, closing.substr(closing.size() - tail.size()));
    stop(*server);
}

// A Peltonic stream's cached items sent ahead of its audio, and what a new player gets
// before the first audio message.
struct leadInCase {
    const char* name;
    bool title, stationPicture, playingPicture;
    std::vector<uint16_t> expected;
};

void PrintTo(const leadInCase& c, std::ostream* os) { *os << c.name; }

class peltLeadIn : public testing::TestWithParam<leadInCase> {};

TEST_P(peltLeadIn, aPeltonicSourcesMessagesArriveAsSentAfterTheCachedTitleAndPictures) {
    const leadInCase& c = GetParam();
    // A small ring: a new player starts past the title message in the ring, so what
    // comes ahead of the audio is what the stream keeps for new players.
    // The source's end ends the listener, which writes its last W3C line.
    serverFolder folder(testsupport::streamingLines("fixedbuffersize=65536\nautodumpusers=1\n"));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    peltSource source(folder.port());
    // A name with a line end inside: it must forge no header line.
    ASSERT_TRUE(source.start(true, 1, password,
                             {peltTextFrame(0x1002, "96000:128000"), peltTextFrame(0x1008, "0:4096"),
                              peltTextFrame(0x1100, "Name\r\nX-Forged: 1"), peltTextFrame(0x1101, "Test"),
                              peltTextFrame(0x1102, "http://example.org/"), peltTextFrame(0x1103, "0")}));
    const std::string station(3000, '\x11'), playing(2000, '\x22');
    if (c.title) {
        ASSERT_TRUE(source.send(
            peltFragment(0x3902, 1, 1, 1, "<metadata><TPE1>Artist</TPE1><TIT2>First</TIT2></metadata>")));
    }
    if (c.stationPicture) {
        ASSERT_TRUE(source.send(peltFragment(0x4001, 2, 1, 1, station)));
    }
    if (c.playingPicture) {
        ASSERT_TRUE(source.send(peltFragment(0x4100, 3, 1, 1, playing)));
    }

    // Ogg audio in messages of every size up to the largest; the first names the class.
    std::vector<std::string> sent;
    uint64_t position = 0;
    auto sendAudio = [&](uint64_t bytes) {
        for (size_t size = sent.size() * 389 % 4096 + 1; bytes > 0; size = size * 3 % 4096 + 1) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size, bytes));
            sent.push_back(patternBytes(position, n));
            ASSERT_TRUE(source.send(peltFrameText(0x8004, sent.back())));
            position += n;
            bytes -= n;
        }
        ASSERT_TRUE(taken(source));
    };
    sendAudio(100000);

    peltPlayer p(folder.port());
    ASSERT_TRUE(p.read(16 * 1024));
    EXPECT_EQ(headOf("96000", "NameX-Forged: 1", "4096", "8004"), p.reader.head());
    EXPECT_EQ(c.expected, classesBeforeAudio(p.reader.frames()));
    for (const auto& f : p.reader.frames()) {
        if (f.type == 0x4001) {
            EXPECT_NE(std::string::npos, f.payload.find(station.substr(0, 100)));
        }
        if (f.type == 0x4100) {
            EXPECT_NE(std::string::npos, f.payload.find(playing.substr(0, 100)));
        }
    }

    // A later title comes in front of the next audio message.
    if (c.title) {
        ASSERT_TRUE(source.send(
            peltFragment(0x3902, 4, 1, 1, "<metadata><TPE1>Artist</TPE1><TIT2>Second</TIT2></metadata>")));
    }
    const size_t sentBefore = sent.size();
    sendAudio(20000);
    p.drain();
    EXPECT_EQ("", p.reader.fault());
    EXPECT_EQ(0u, p.reader.partialBytes());

    // The audio messages are the source's own, one after another.
    const frameList& frames = p.reader.frames();
    size_t first = 0;
    while (first < frames.size() && !isAudio(frames[first])) ++first;
    ASSERT_LT(first, frames.size());
    auto at = std::find(sent.begin(), sent.end(), frames[first].payload);
    ASSERT_NE(sent.end(), at) << "the first audio message is none the source sent";
    size_t next = static_cast<size_t>(at - sent.begin());
    bool titleSeen = false;
    for (size_t i = first; i < frames.size(); ++i) {
        if (!isAudio(frames[i])) {
            EXPECT_EQ(0x3902, frames[i].type);
            EXPECT_NE(std::string::npos, frames[i].payload.find("Second"));
            EXPECT_EQ(sentBefore, next) << "the title is not in front of the audio sent after it";
            titleSeen = true;
            continue;
        }
        ASSERT_LT(next, sent.size());
        EXPECT_EQ(0x8004, frames[i].type);
        EXPECT_TRUE(frames[i].payload == sent[next]) << "message " << next;
        ++next;
    }
    EXPECT_EQ(sent.size(), next);
    EXPECT_EQ(c.title, titleSeen);

    source.client().close();
    ASSERT_FALSE(closingLine(folder, p.prefix(1)).empty());
    if (c.title) {
        // The line of each title, the first written when the second came.
        const std::string w3c = folder.file("tw_w3c.log");
        EXPECT_TRUE(waitForFileText(w3c, "/stream?title=Artist%20-%20First 200 Peltonic%2F2.1%20probe "));
        EXPECT_TRUE(waitForFileText(w3c, "/stream?title=Artist%20-%20Second 200 Peltonic%2F2.1%20probe "));
    }
    stop(*server);
}

INSTANTIATE_TEST_SUITE_P(
    cached, peltLeadIn,
    testing::Values(leadInCase{"titleAndBothPictures", true, true, true, {0x3902, 0x4001, 0x4100}},
                    leadInCase{"titleAndThePlayingPicture", true, false, true, {0x3902, 0x4100}},
                    leadInCase{"picturesWithoutATitle", false, true, true, {}}),
    [](const testing::TestParamInfo<leadInCase>& info) { return std::string(info.param.name); });

// Bytes of a file the listener plays, which the counting pattern never holds for long.
std::string fileAudio(const std::string& unit, size_t size) {
    std::string out;
    while (out.size() < size) out += unit;
    return out.substr(0, size);
}

TEST(peltListener, theIntroThenLiveThenTheBackupAtTheBitRateThenLiveAgainAllAsWholeMessages) {
    const std::string intro = fileAudio("\xEE\xDD intro audio \xCC", 20000);
    const std::string backup = fileAudio("\xBB\xAA backup audio \x99", 10000);
    serverFolder folder(testsupport::streamingLines("introfile=intro.mp3\nbackupfile=backup.mp3\n"));
    folder.write("intro.mp3", intro);
    folder.write("backup.mp3", backup);
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int bytesPerSecond = 16000; // 128 kbit/s

    std::unique_ptr<icySource> first = liveIcySource(folder, bytesPerSecond);
    ASSERT_TRUE(first);
    peltPlayer p(folder.port());
    ASSERT_TRUE(p.read(intro.size() + 14 + 8000));
    {
        // The intro as messages of the largest payload, then live audio from a
        // message start.
        const frameList& frames = p.reader.frames();
        ASSERT_GE(frames.size(), 3u);
        EXPECT_EQ(intro, frames[0].payload + frames[1].payload);
        EXPECT_TRUE(isPatternStretch(frames[2].payload));
    }

    first->close();
    ASSERT_TRUE(waitForFileText(folder.logFile(), "[SRC 127.0.0.1:" + std::to_string(first->client().localPort()) +
                                                      " sid=1] Remote socket closed while waiting for stream data"));
    const uint64_t firstSent = first->sent();
    const auto lost = steadyClock::now();
    while (steadyClock::now() < lost + std::chrono::seconds(4)) {
        const std::string got = p.client.receiveSome(generousMs);
        ASSERT_FALSE(got.empty());
        p.reader.feed(got);
    }
    uint64_t backupBytes = 0;
    for (const auto& f : p.reader.frames())
        if (f.payload == backup) backupBytes += f.payload.size();
    // At once what a new player would get from the ring (at most what the source
    // sent), then at about the bit rate.
    EXPECT_GE(backupBytes, 4u * bytesPerSecond * 8 / 10);
    EXPECT_LE(backupBytes, firstSent + 4u * bytesPerSecond * 12 / 10 + backup.size());

    // The source comes back as it was; the pattern goes on where it stopped.
    icySource second(folder.port() + 1);
    ASSERT_TRUE(second.login(password, testsupport::plainSourceHeaders(128)));
    second.start(bytesPerSecond, [firstSent](uint64_t from, size_t n) { return patternBytes(firstSent + from, n); });
    const auto deadline = steadyClock::now() + std::chrono::seconds(10);
    for (;;) {
        ASSERT_TRUE(p.read(p.reader.frameBytes() + 1000));
        const std::string& last = p.reader.frames().back().payload;
        if (locateInPattern(last) >= static_cast<long long>(firstSent)) break;
        ASSERT_LT(steadyClock::now(), deadline) << "the live audio did not come back";
    }
    EXPECT_EQ("", p.reader.fault());
    // Intro, live, whole backup messages over and over, live again: in that order
    // and nothing else.
    const frameList& frames = p.reader.frames();
    size_t i = 2;
    auto runOf = [&](bool backupRun) {
        size_t n = 0;
        for (; i < frames.size() && (backupRun ? frames[i].payload == backup : isPatternStretch(frames[i].payload));
             ++i, ++n)
            EXPECT_EQ(0x7000, frames[i].type);
        return n;
    };
    EXPECT_GT(runOf(false), 0u);
    EXPECT_GE(runOf(true), 2u);
    EXPECT_GT(runOf(false), 0u);
    EXPECT_EQ(frames.size(), i) << "a frame of neither the live stream nor the backup";
    second.close();
    stop(*server);
}

TEST(peltListener, refusalsAreTheHttpAnswersWithTheirLogAndW3cLines) {
    serverFolder folder(testsupport::streamingLines("maxuser=2\n"));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    std::unique_ptr<icySource> source = liveIcySource(folder, 16000);
    ASSERT_TRUE(source);
    // Stream 2 loses its source while an ICY player holds it.
    auto second = std::make_unique<peltSource>(folder.port());
    ASSERT_TRUE(second->start(true, 2, password, testsupport::peltStreamFrames()));
    ASSERT_TRUE(second->send(peltFrameText(0x7000, patternBytes(0, 4096))));
    tcpClient holder(folder.port());
    ASSERT_TRUE(holder.send(testsupport::playerRequest("/stream/2/")));
    ASSERT_EQ(0u, holder.receiveUntil("\r\n\r\n").find("ICY 200 OK\r\n"));
    second.reset();
    ASSERT_TRUE(waitForFileText(folder.logFile(), " sid=2] Remote socket closed"));

    peltPlayer admitted(folder.port());
    ASSERT_TRUE(admitted.read(1));
    const struct {
        const char* path;
        int sid;
        const char* answer;
        const char* reason;
    } cases[] = {
        {"/stream/7/", 7, "HTTP/1.1 404 Not Found\r\n\r\n", "Stream not available. "},
        {"/stream/2/", 2, "HTTP/1.1 404 Not Found\r\n\r\n", "Stream not available. "},
        {"/stream/1/", 1, "HTTP/1.1 503 Server limit reached\r\n\r\n", "Max users reached. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        tcpClient refused(folder.port());
        ASSERT_TRUE(refused.send(peltRequest(c.path)));
        EXPECT_EQ(c.answer, refused.receive(1 << 16));
        const std::string line = "E\tmsg:" + dstPrefix(refused, c.sid) + " Marlowind 2 client connection rejected. " +
                                 c.reason + peltAgent;
        EXPECT_TRUE(waitForFileText(folder.logFile(), line.substr(6)));
        const std::vector<std::string> lines = testsupport::logLinesWithoutTimestamps(folder.logFile());
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), line)) << line;
        EXPECT_NE("", closingLine(folder, dstPrefix(refused, c.sid)));
    }
    // The refused listeners that found their stream leave a line with their answer.
    EXPECT_TRUE(waitForFileText(folder.file("tw_w3c.log"), " 404 Peltonic%2F2.1%20probe 0 "));
    EXPECT_TRUE(waitForFileText(folder.file("tw_w3c.log"), " 503 Peltonic%2F2.1%20probe 0 "));
    source->close();
    stop(*server);
}

// A source far faster than real time and a player that reads a little now and then
// (at a third of its rate):
// what it gets are whole messages, or its listener ends with the error line once
// the message it was in the middle of is written over; a player that keeps reading
// gets every byte.
TEST(peltListener, aSlowPlayerOfAFastSourceGetsWholeMessagesOrAnErrorLineAndDisturbsNoOne) {
    serverFolder folder(testsupport::streamingLines("fixedbuffersize=262144\n"));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    std::unique_ptr<icySource> source = liveIcySource(folder, 500000);
    ASSERT_TRUE(source);

    peltPlayer other(folder.port());
    ASSERT_TRUE(other.read(1));
    std::atomic<bool> stopReading{false};
    std::thread reading([&] {
        while (!stopReading)
            if (!other.read(other.reader.frameBytes() + 1)) return;
    });
    // A small receive buffer and segment size keep the server's send buffer for it small.
    tcpClient slow(folder.port(), "", 4096, 1000);
    ASSERT_TRUE(slow.send(peltRequest()));
    peltStreamReader slowReader;
    bool closed = false;
    const auto start = steadyClock::now();
    while (!closed && steadyClock::now() < start + std::chrono::seconds(4)) {
        pollfd ready{slow.fd(), POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            char bytes[16384];
            const ssize_t got = recv(slow.fd(), bytes, sizeof(bytes), 0);
            if (got > 0)
                slowReader.feed(bytes, static_cast<size_t>(got));
            else
                closed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ("", slowReader.fault());
    EXPECT_GT(slowReader.frameBytes(), 0u);
    const std::string prefix = dstPrefix(slow, 1);
    if (!closed) {
        slow.close();
        EXPECT_TRUE(waitForFileText(folder.logFile(), prefix + " Fell behind the stream by "));
    }
    // Ended with the error line, or still streaming after a fresh start.
    const std::string log = readFile(folder.logFile());
    if (closed) {
        EXPECT_NE(std::string::npos, log.find(prefix + " Overtaken by the source while sending, stream data lost"));
    }

    stopReading = true;
    reading.join();
    EXPECT_EQ("", other.reader.fault());
    EXPECT_TRUE(isPatternStretch(testsupport::audioPayloads(other.reader.frames())));
    EXPECT_EQ(std::string::npos, log.find(other.prefix(1) + " Fell behind"));
    EXPECT_EQ(std::string::npos, log.find(other.prefix(1) + " Overtaken"));
    source->close();
    stop(*server);
}

// ---- a real decoder

class peltDecoded : public testing::TestWithParam<bool> {};

TEST_P(peltDecoded, theAudioPayloadsOfARealMp3DecodeWithoutError) {
    const bool peltonicSource = GetParam();
    const std::string ffmpeg = testsupport::findOnPath("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed (tools/test.sh installs it)";
    serverFolder folder(testsupport::streamingLines());
    std::string errors;
    ASSERT_TRUE(testsupport::makeToneMp3(ffmpeg, folder.path(), 8, errors)) << errors;
    const std::string mp3 = readFile(folder.file("tone.mp3"));
    ASSERT_GT(mp3.size(), 100000u);
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);

    // The whole file at once: a new player starts at the oldest message of it.
    std::unique_ptr<icySource> icy;
    std::unique_ptr<peltSource> pelt;
    if (peltonicSource) {
        pelt = std::make_unique<peltSource>(folder.port());
        ASSERT_TRUE(pelt->start(true, 1, password, testsupport::peltStreamFrames()));
        for (size_t at = 0, size = 1000; at < mp3.size(); at += size, size = size * 7 % 16377 + 1)
            ASSERT_TRUE(pelt->send(peltFrameText(0x7000, mp3.substr(at, size))));
        ASSERT_TRUE(taken(*pelt));
    } else {
        icy = std::make_unique<icySource>(folder.port() + 1);
        ASSERT_TRUE(icy->login(password, testsupport::plainSourceHeaders(128)));
        icy->start(
            1000000,
            [&mp3](uint64_t from, size_t n) { return from < mp3.size() ? mp3.substr(from, n) : std::string(); },
            mp3.size());
        ASSERT_TRUE(icy->waitSent(mp3.size()));
    }
    peltPlayer p(folder.port());
    ASSERT_TRUE(p.read(mp3.size() * 3 / 4));
    p.drain();
    EXPECT_EQ("", p.reader.fault());
    const std::string audio = testsupport::audioPayloads(p.reader.frames());
    EXPECT_TRUE(audio.size() <= mp3.size() && mp3.compare(mp3.size() - audio.size(), audio.size(), audio) == 0);
    folder.write("received.mp3", audio);
    EXPECT_TRUE(testsupport::runToEnd(
        ffmpeg, {"-nostdin", "-v", "error", "-i", "received.mp3", "-f", "s16le", "decoded.raw"}, folder.path(), 30000,
        errors))
        << errors;
    EXPECT_EQ("", errors);
    // At least 5 seconds of 16-bit stereo at 44.1 kHz.
    EXPECT_GE(readFile(folder.file("decoded.raw")).size(), 5u * 44100 * 4);
    stop(*server);
}

INSTANTIATE_TEST_SUITE_P(sources, peltDecoded, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "peltonicSource" : "icySource");
                         });

// ---- many players

const int playerCount = 1000;

// One of many players, reading all the time and following the pattern frame by frame.
struct follower {
    std::unique_ptr<tcpClient> client;
    peltStreamReader reader;
    long long next = -1; // pattern position of the next audio byte
    bool closed = false;
    std::string fault;

    void follow() {
        for (const auto& f : reader.takeFrames()) {
            if (!fault.empty()) return;
            if (f.type != 0x7000) {
                fault = "a frame of class " + std::to_string(f.type);
            } else if (next < 0) {
                next = locateInPattern(f.payload);
                if (next < 0)
                    fault = "audio is no stretch of the pattern";
                else
                    next += static_cast<long long>(f.payload.size());
            } else if (f.payload != patternBytes(static_cast<uint64_t>(next), f.payload.size())) {
                fault = "audio differs at pattern position " + std::to_string(next);
            } else {
                next += static_cast<long long>(f.payload.size());
            }
        }
    }
};

TEST(peltListener, aThousandPlayersOfOneSourceAllWalkWholeMessages) {
    testsupport::machineHeavyTest heavy;
    if (!testsupport::raiseDescriptorLimit(playerCount + 300)) GTEST_SKIP() << "the descriptor limit is too low";
    serverFolder folder(testsupport::streamingLines());
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int bytesPerSecond = 32000;
    std::unique_ptr<icySource> source = liveIcySource(folder, bytesPerSecond, 256);
    ASSERT_TRUE(source);

    const int epoll = epoll_create1(0);
    ASSERT_GE(epoll, 0);
    std::vector<follower> players(playerCount);
    for (int i = 0; i < playerCount; ++i) {
        players[i].client = std::make_unique<tcpClient>(folder.port());
        ASSERT_TRUE(players[i].client->connected()) << "player " << i;
        ASSERT_TRUE(players[i].client->send(peltRequest()));
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(i);
        ASSERT_EQ(0, epoll_ctl(epoll, EPOLL_CTL_ADD, players[i].client->fd(), &e));
    }
    testsupport::readFollowingPlayers(epoll, players, 4000);
    const long long live = static_cast<long long>(source->sent());
    testsupport::readFollowingPlayers(epoll, players, 1500);

    testsupport::expectPlayersKeptUp(players, "HTTP/1.1 200 OK\r\n", live, bytesPerSecond);
    close(epoll);
    players.clear();
    source->close();
    stop(*server);
}

} // namespace
