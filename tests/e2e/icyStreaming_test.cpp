// Live audio through the real binary: legacy ICY sources log in on both source
// ports, players get the exact ICY answer and audio with a metadata block every
// metaint bytes, byte-exact against what the source sent, and ffmpeg decodes a real
// MP3 stream from /stream/1/.
#include "tests/support/icyPeers.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::icySource;
using testsupport::icyStreamReader;
using testsupport::readFile;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::tcpClient;
using testsupport::waitForFileText;

// Runs logins, a shutdown with a stalled player, the player's answer and a real decoder, each test
// against a server started in its own folder. Except in the decoder test, the sources send a
// counting pattern, and a player's audio is checked by finding where it lies in that pattern. The
// order is fixed: the source logs in and starts, waitForStream returns, and only then does a
// player connect. Log lines are matched to one connection by its local port.
const int generousMs = 10000;
const std::string accepted = "OK2\r\nicy-caps:11\r\n\r\n";

// The head is compared as one string, so the order of the headers and the missing space after each
// colon count as well. metaintLine brings its own line end; when empty, the header is absent
// altogether.
std::string expectedHead(const std::string& name, const std::string& genre, const std::string& url,
                         const std::string& contentType, const std::string& metaintLine, int bitrate) {
    return "ICY 200 OK\r\n"
           "icy-notice1:<BR>This stream requires <a href=\"https://www.strova.example/\">Strova</a><BR>\r\n"
           "icy-notice2:Marlowind Vrakhouse/posix(linux x86) v2.0.0.28<BR>\r\n"
           "icy-name:" + name + "\r\nicy-genre:" + genre + "\r\nicy-url:" + url + "\r\ncontent-type:" + contentType +
           "\r\nicy-pub:0\r\n" + metaintLine + "icy-br:" + std::to_string(bitrate) + "\r\n\r\n";
}

// The client's local port is the remote port the server logs, which tells this connection from the
// others in the same log. Tests also build the prefix after close(), so localPort() has to stay
// valid then.
std::string sourcePrefix(const tcpClient& c) {
    return "[SRC 127.0.0.1:" + std::to_string(c.localPort()) + " sid=1]";
}

std::string playerPrefix(const tcpClient& c) {
    return "[DST 127.0.0.1:" + std::to_string(c.localPort()) + " sid=1]";
}

// A failed ASSERT here leaves only this helper and not the calling test, so tests call it as their
// last step.
void stop(serverProcess& server) {
    ASSERT_TRUE(server.signal(SIGTERM));
    ASSERT_TRUE(server.waitExit(generousMs));
    EXPECT_EQ(0, server.exitStatus());
}

TEST(icyStreaming, sourceLoginIsAnsweredOnBothSourcePorts) {
    serverFolder folder(testsupport::streamingLines());
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);

    uint64_t offset = 0; // where the next source goes on with the pattern
    // Both passes use one server, so the second source takes up the stream that the first one
    // left.
    for (const int port : {folder.port() + 1, folder.port()}) {
        SCOPED_TRACE("port " + std::to_string(port));
        {
            icySource wrong(port);
            ASSERT_TRUE(wrong.client().connected());
            EXPECT_EQ("invalid password\r\n", wrong.sendPassword("not-the-password"));
            EXPECT_TRUE(wrong.client().closedByServer());
            EXPECT_TRUE(waitForFileText(folder.logFile(),
                                        sourcePrefix(wrong.client()) + " connection denied. Bad password."));
        }
        {
            // Only the IRC, ZEB, QOR, AIM and ICQ contacts may come empty.
            icySource blank(port);
            // The right password is accepted before any header is seen; the empty genre is refused
            // only afterwards, by closing the connection.
            EXPECT_EQ(accepted, blank.sendPassword("source-pass"));
            ASSERT_TRUE(blank.sendHeaders({"icy-name:e2e station", "icy-genre:"}));
            EXPECT_TRUE(blank.client().closedByServer());
            EXPECT_TRUE(waitForFileText(folder.logFile(), sourcePrefix(blank.client()) +
                                                              " connection rejected. Bad icy header string [icy-genre:]"));
        }
        {
            // Password, headers and the first audio in one piece: the first audio
            // byte is the one after the empty line. The pattern goes on from the
            // source before, whose audio the stream may still hold.
            icySource source(port);
            std::string login = "source-pass\r\n";
            for (const std::string& line : testsupport::plainSourceHeaders()) login += line + "\r\n";
            ASSERT_TRUE(source.client().send(login + "\r\n" + testsupport::patternBytes(offset, 4096)));
            EXPECT_EQ(accepted, source.client().receive(accepted.size()));
            // The generator counts from 0, while the first 4096 bytes went out with the login.
            // With offset 0 its first byte is therefore pattern position 4096.
            source.start(32000,
                         [offset](uint64_t from, size_t n) { return testsupport::patternBytes(offset + 4096 + from, n); });
            ASSERT_TRUE(testsupport::waitForStream(folder.port()));
            tcpClient player(folder.port());
            ASSERT_TRUE(player.send(testsupport::playerRequest()));
            icyStreamReader reader;
            long long start = -1;
            // Reads on until the audio ends at least 8192 bytes past offset, 4096 beyond the login
            // piece. The whole audio is located anew each round, so a gap or a repeat where that
            // piece meets the paced audio fails the test.
            do {
                ASSERT_TRUE(readAudio(player, reader, 4096));
                start = testsupport::locateInPattern(reader.audio());
                ASSERT_GE(start, 0) << "the audio is no stretch of what the sources sent";
            } while (start + static_cast<long long>(reader.audio().size()) < static_cast<long long>(offset) + 8192);
            // Starting at or before offset proves that the login piece arrived from its first
            // byte. Had the server swallowed one byte in the first pass, start would be 1.
            EXPECT_LE(start, static_cast<long long>(offset));
            source.close();
            // sent() leaves out the 4096 bytes sent with the login. If it gives 32000 in the first
            // pass, the next source starts at position 36096.
            offset += 4096 + source.sent();
            EXPECT_TRUE(waitForFileText(folder.logFile(), sourcePrefix(source.client()) +
                                                              " Remote socket closed while waiting for stream data"));
        }
    }
    stop(*server);
}

TEST(icyStreaming, aPlayerThatReadsNothingDoesNotHoldUpTheShutdown) {
    serverFolder folder(testsupport::streamingLines());
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    icySource source(folder.port() + 1);
    ASSERT_TRUE(source.login("source-pass", testsupport::plainSourceHeaders()));
    // At this rate the 400000 bytes are out in about 0.4 seconds, giving the server far more to
    // send than the stalled player takes.
    source.start(1000000, testsupport::patternBytes, 400000);
    ASSERT_TRUE(testsupport::waitForStream(folder.port()));
    // A small segment size keeps the server's send buffer for it small: it fills at once.
    tcpClient stalled(folder.port(), "", 4096, 536);
    ASSERT_TRUE(stalled.send(testsupport::playerRequest()));
    ASSERT_TRUE(source.waitSent(400000));
    EXPECT_TRUE(waitForFileText(folder.logFile(), playerPrefix(stalled) + " Marlowind 1 client connection accepted."));
    // The log line shows that the player was let in, not that sending to it has stalled; the pause
    // leaves time for that.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // The server waits up to 10 seconds for its streams to end; a stalled player
    // must not make it wait them out.
    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_TRUE(server->signal(SIGTERM));
    ASSERT_TRUE(server->waitExit(10000));
    EXPECT_EQ(0, server->exitStatus());
    // The limit lies well below the 10 seconds, so a shutdown that sits out the full wait fails
    // here even though the server exits cleanly.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
}

struct playerCase {
    const char* name;
    // Sends the request one byte at a time, so the server has to put it together from many reads.
    bool byteByByte;
    bool metadata;
};

// Test names show the case, not its bytes.
void PrintTo(const playerCase& c, std::ostream* os) { *os << c.name; }

class icyPlayer : public testing::TestWithParam<playerCase> {};

TEST_P(icyPlayer, getsTheAnswerAndAnExactStretchOfTheSourcesAudio) {
    const playerCase& c = GetParam();
    serverFolder folder(testsupport::streamingLines());
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    icySource source(folder.port() + 1);
    ASSERT_TRUE(source.login("source-pass", testsupport::plainSourceHeaders(128)));
    source.start(64000);
    ASSERT_TRUE(testsupport::waitForStream(folder.port()));

    tcpClient player(folder.port());
    const std::string request = testsupport::playerRequest("/stream/1/", c.metadata);
    ASSERT_TRUE(c.byteByByte ? player.sendByteByByte(request) : player.send(request));
    icyStreamReader reader;
    // Makes 41060 bytes: the fifth block is due after 40960 bytes of audio, and the last 100 bytes
    // show that audio goes on correctly behind it.
    const uint64_t wanted = 5 * 8192 + 100;
    ASSERT_TRUE(readAudio(player, reader, wanted));

    EXPECT_EQ(expectedHead("e2e station", "Test", "http://example.org/", "audio/mpeg",
                           c.metadata ? "icy-metaint:8192\r\n" : "", 128),
              reader.head());
    EXPECT_EQ("", reader.fault());
    if (c.metadata) {
        EXPECT_GE(reader.blockCount(), 5u);
        // At most one block for each full 8192 bytes of audio: 41060 / 8192 allows 5, so a block
        // that comes too early breaks the bound.
        EXPECT_LE(reader.blockCount(), reader.audioTotal() / 8192);
    } else
        EXPECT_EQ(0u, reader.blockCount());
    // No title was ever set: every block is the single zero byte.
    EXPECT_TRUE(reader.blockTexts().empty());
    const long long at = testsupport::locateInPattern(reader.audio());
    ASSERT_GE(at, 0) << "the audio is no stretch of what the source sent";
    // The source is still sending, so its count is read after the audio was received; taken
    // earlier, it could fall short of what the player rightly holds.
    EXPECT_LE(static_cast<uint64_t>(at) + reader.audio().size(), source.sent());

    EXPECT_TRUE(waitForFileText(folder.logFile(),
                                playerPrefix(player) + " Marlowind 1 client connection accepted. e2e-player/1.0"));
    // The player leaves before the source does, so the closing line in the log comes from its own
    // disconnect.
    player.close();
    EXPECT_TRUE(waitForFileText(folder.logFile(), playerPrefix(player) + " Marlowind 1 client connection closed ("));
    source.close();
    stop(*server);
}

// The name field becomes part of the test name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(requests, icyPlayer,
                         testing::Values(playerCase{"wholeRequestWithTitles", false, true},
                                         playerCase{"requestByteByByteWithTitles", true, true},
                                         playerCase{"wholeRequestWithoutTitles", false, false}),
                         [](const testing::TestParamInfo<playerCase>& info) { return std::string(info.param.name); });

// ---- a real decoder

struct sourceStyle {
    const char* name;
    std::vector<std::string> headers;
    std::string lineEnd;
};

// Test names show the case, not its bytes.
void PrintTo(const sourceStyle& c, std::ostream* os) { *os << c.name; }

class ffmpegPlayer : public testing::TestWithParam<sourceStyle> {};

TEST_P(ffmpegPlayer, decodesFiveSecondsOfALiveMp3Stream) {
    const std::string ffmpeg = testsupport::findOnPath("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed (tools/test.sh installs it)";
    serverFolder folder(testsupport::streamingLines());
    std::string errors;
    ASSERT_TRUE(testsupport::makeToneMp3(ffmpeg, folder.path(), 12, errors)) << errors;
    const std::string mp3 = readFile(folder.file("tone.mp3"));
    // Twelve seconds at 16000 bytes a second are about 192000 bytes; the lower bound catches a
    // tone file that was cut short.
    ASSERT_GT(mp3.size(), 150000u);

    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    icySource source(folder.port() + 1);
    ASSERT_TRUE(source.login("source-pass", GetParam().headers, GetParam().lineEnd));
    // 128 kbps in real time.
    source.start(
        16000, [&mp3](uint64_t from, size_t n) { return from < mp3.size() ? mp3.substr(from, n) : std::string(); },
        mp3.size());
    ASSERT_TRUE(testsupport::waitForStream(folder.port()));

    const std::string url = "http://127.0.0.1:" + std::to_string(folder.port()) + "/stream/1/";
    // Placed after the input, -t 5 limits the output, so ffmpeg ends by itself while the 12-second
    // source still has audio left. With -v error it prints only problems, which is why errors must
    // be empty afterwards. Raw s16le has no header, so the file size measures the decoded samples
    // directly.
    EXPECT_TRUE(testsupport::runToEnd(ffmpeg, {"-nostdin", "-v", "error", "-i", url, "-t", "5", "-f", "s16le", "decoded.raw"},
                         folder.path(), 30000, errors))
        << errors;
    EXPECT_EQ("", errors);
    // 5 seconds of 16-bit stereo at 44.1 kHz.
    EXPECT_GE(readFile(folder.file("decoded.raw")).size(), 5u * 44100 * 4 * 98 / 100);
    EXPECT_FALSE(source.failed());
    source.close();
    stop(*server);
}

INSTANTIATE_TEST_SUITE_P(
    sources, ffmpegPlayer,
    testing::Values(sourceStyle{"plainSource", testsupport::plainSourceHeaders(128), "\r\n"},
                    // What the common streaming library sends: LF line ends, empty
                    // contacts, no bit rate and no content type.
                    sourceStyle{"libshoutSource",
                                {"icy-name:no name", "icy-url:http://example.org/", "icy-irc:", "icy-aim:", "icy-icq:",
                                 "icy-pub:0", "icy-genre:Test", "icy-br:0"},
                                "\n"}),
    [](const testing::TestParamInfo<sourceStyle>& info) { return std::string(info.param.name); });

} // namespace
