// One tw_relx2 relaying another through the real binaries: the upstream server's
// Peltonic-over-HTTP listener serves a legacy source's stream, the downstream
// server relays it, and an ICY player of the downstream server gets the source's
// audio; a restarted upstream, a stream of unknown bit rate, a real MP3 that ffmpeg
// decodes and an upstream that allows no relays.
#include "tests/support/icyPeers.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::icySource;
using testsupport::icyStreamReader;
using testsupport::locateInPattern;
using testsupport::patternBytes;
using testsupport::readFile;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::tcpClient;
using testsupport::waitForFileCount;
using testsupport::waitForFileText;

const int generousMs = 10000;

std::string downstreamLines(const serverFolder& upstream) {
    return testsupport::streamingLines("relayreconnecttime=2\nrelayconnectretries=3\nautodumpsourcetime=10\n"
                                       "streamid_1=1\nstreamrelayurl_1=http://127.0.0.1:" +
                                       std::to_string(upstream.port()) + "/stream/1/\n");
}

std::string relayPrefix(const serverFolder& upstream) {
    return "[RELAY 127.0.0.1:" + std::to_string(upstream.port()) + "/stream/1/ sid=1]";
}

// The upstream's source: logged in with the headers, sending the pattern at 32000
// bytes a second.
std::unique_ptr<icySource> feed(const serverFolder& upstream, const std::vector<std::string>& headers) {
    auto source = std::make_unique<icySource>(upstream.port() + 1);
    if (!source->login("source-pass", headers)) return nullptr;
    source->start(32000);
    return source;
}

// An upstream server whose stream 1 a legacy source feeds, and the downstream
// server that relays it.
struct serverPair {
    explicit serverPair(const std::string& upstreamLines) : up(upstreamLines), down(downstreamLines(up)) {}

    // Starts the upstream and its source, waits for the stream, then starts the
    // downstream server; false, with the reason in why, when any of it fails.
    bool start(std::string& why) {
        upServer = up.start();
        if (upServer) source = feed(up, testsupport::plainSourceHeaders(128));
        if (!source || !testsupport::waitForStream(up.port())) {
            why = "upstream: " + readFile(up.logFile());
            return false;
        }
        downServer = down.start();
        if (!downServer) why = "downstream: " + readFile(down.logFile());
        return downServer != nullptr;
    }
    void stop() {
        if (source) source->close();
        testsupport::stopServer(*downServer);
        testsupport::stopServer(*upServer);
    }

    serverFolder up;
    serverFolder down;
    std::unique_ptr<serverProcess> upServer;
    std::unique_ptr<serverProcess> downServer;
    std::unique_ptr<icySource> source;
};

bool isPatternStretch(const std::string& audio) {
    const long long at = locateInPattern(audio);
    return at >= 0 && patternBytes(static_cast<uint64_t>(at), audio.size()) == audio;
}

TEST(relayOfServer, relaysAnotherServersStreamAndFollowsItsRestart) {
    serverPair servers(testsupport::streamingLines());
    std::string why;
    ASSERT_TRUE(servers.start(why)) << why;
    serverFolder& up = servers.up;
    serverFolder& down = servers.down;
    const std::string rp = relayPrefix(up);
    ASSERT_TRUE(waitForFileText(down.logFile(), rp + " Relay connected using Marlowind 2 protocol", generousMs))
        << readFile(down.logFile());
    EXPECT_TRUE(
        waitForFileText(down.logFile(), rp + " Stream configuration type=Marlowind 2\\x0AmimeType=audio/mpeg", 100));

    tcpClient player(down.port());
    ASSERT_TRUE(player.send(testsupport::playerRequest("/stream/1/")));
    icyStreamReader reader;
    ASSERT_TRUE(testsupport::readAudio(player, reader, 40000)) << readFile(down.logFile());
    EXPECT_TRUE(isPatternStretch(reader.takeAudio()));

    // The upstream goes away and comes back on its ports; the relay follows it and
    // the player that stayed gets audio again.
    servers.source->close();
    testsupport::stopServer(*servers.upServer);
    ASSERT_TRUE(waitForFileText(down.logFile(), rp + " Marlowind 2 relay disconnected", generousMs));
    servers.upServer = up.start();
    ASSERT_TRUE(servers.upServer) << readFile(up.logFile());
    ASSERT_EQ(relayPrefix(up), rp) << "the upstream had to take other ports";
    servers.source = feed(up, testsupport::plainSourceHeaders(128));
    ASSERT_TRUE(servers.source);
    ASSERT_TRUE(waitForFileCount(down.logFile(), rp + " Relay connected using Marlowind 2 protocol", 2, 20000))
        << readFile(down.logFile());
    ASSERT_TRUE(testsupport::readAudio(player, reader, 40000)) << readFile(down.logFile());
    EXPECT_TRUE(isPatternStretch(reader.takeAudio().substr(20000)));

    player.close();
    servers.stop();
}

TEST(relayOfServer, aRelayedMp3OfUnknownBitRateDecodes) {
    const std::string ffmpeg = testsupport::findOnPath("ffmpeg");
    if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed (tools/test.sh installs it)";
    serverFolder up(testsupport::streamingLines());
    std::string errors;
    ASSERT_TRUE(testsupport::makeToneMp3(ffmpeg, up.path(), 12, errors)) << errors;
    const std::string mp3 = readFile(up.file("tone.mp3"));
    std::unique_ptr<serverProcess> upServer = up.start();
    ASSERT_TRUE(upServer) << readFile(up.logFile());
    icySource source(up.port() + 1);
    // A tool that sends no bit rate: the upstream announces 0, and the relay takes it.
    ASSERT_TRUE(source.login("source-pass",
                             {"icy-name:tone", "icy-genre:Test", "icy-pub:0", "icy-br:0", "content-type:audio/mpeg"}));
    source.start(
        16000, [&mp3](uint64_t from, size_t n) { return from < mp3.size() ? mp3.substr(from, n) : std::string(); },
        mp3.size());
    ASSERT_TRUE(testsupport::waitForStream(up.port()));

    serverFolder down(downstreamLines(up));
    std::unique_ptr<serverProcess> downServer = down.start();
    ASSERT_TRUE(downServer) << readFile(down.logFile());
    ASSERT_TRUE(
        waitForFileText(down.logFile(), relayPrefix(up) + " Relay connected using Marlowind 2 protocol", generousMs))
        << readFile(down.logFile());
    const std::string url = "http://127.0.0.1:" + std::to_string(down.port()) + "/stream/1/";
    EXPECT_TRUE(testsupport::runToEnd(ffmpeg,
                                      {"-nostdin", "-v", "error", "-i", url, "-t", "5", "-f", "s16le", "decoded.raw"},
                                      down.path(), 30000, errors))
        << errors;
    EXPECT_EQ("", errors);
    EXPECT_GE(readFile(down.file("decoded.raw")).size(), 5u * 44100 * 4 * 98 / 100);
    source.close();
    testsupport::stopServer(*downServer);
    testsupport::stopServer(*upServer);
}

TEST(relayOfServer, anUpstreamThatAllowsNoRelaysIsReported) {
    serverPair servers(testsupport::streamingLines("allowrelay=0\n"));
    std::string why;
    ASSERT_TRUE(servers.start(why)) << why;
    EXPECT_TRUE(waitForFileText(servers.down.logFile(),
                                "[127.0.0.1:" + std::to_string(servers.up.port()) +
                                    "/stream/1/] Source responded with error [HTTP/1.1 403 Service Forbidden]",
                                generousMs))
        << readFile(servers.down.logFile());
    servers.stop();
}

} // namespace
