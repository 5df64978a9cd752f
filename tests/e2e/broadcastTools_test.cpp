// The broadcast tools in wide use, through the real binary: the two connections of
// the common streaming library's ICY login (a poke, then the real login with LF
// line ends and empty contacts), its OPTIONS probe on the HTTP port while others
// stream, and ezstream itself in its default settings feeding a player, the tags of
// its file becoming the stream's title.
#include "tests/support/icyPeers.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

using testsupport::countOf;
using testsupport::icySource;
using testsupport::icyStreamReader;
using testsupport::readFile;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::tcpClient;
using testsupport::waitForFileText;

const std::string unavailable =
    "ICY 401 Service Unavailable\r\nicy-notice1:<BR>Marlowind Vrakhouse/posix(linux x86) v2.0.0.28<BR>\r\n"
    "icy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n";

TEST(broadcastTools, theLibrarysPokeIsRefusedAndItsLoginStreams) {
    serverFolder folder(testsupport::streamingLines());
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const std::string log = folder.logFile();

    const int idle = testsupport::descriptorsOf(server->pid());
    ASSERT_GT(idle, 0);
    std::string pokePrefix;
    {
        tcpClient poke(folder.port() + 1);
        ASSERT_TRUE(poke.send("!POKE\nicy-name:libshout server poke request\n\n"));
        EXPECT_EQ("invalid password\r\n", poke.receive(1024));
        EXPECT_TRUE(poke.closedByServer());
        pokePrefix = "[SRC 127.0.0.1:" + std::to_string(poke.localPort()) + " sid=1]";
        EXPECT_TRUE(waitForFileText(log, pokePrefix + " connection denied. Bad password."));
    }
    // Nothing of the poke stays: no descriptor, no stream, and no line about it
    // beyond its refusal.
    EXPECT_TRUE(testsupport::waitForDescriptors(server->pid(), idle, 5000));
    {
        tcpClient player(folder.port());
        ASSERT_TRUE(player.send(testsupport::playerRequest()));
        EXPECT_EQ(unavailable, player.receive(1024));
    }

    // The library sends the password and the headers at once, then waits for the answer.
    icySource source(folder.port() + 1);
    ASSERT_TRUE(source.client().send("source-pass\nicy-name:no name\nicy-url:http://www.example.org/\nicy-irc:\n"
                                     "icy-aim:\nicy-icq:\nicy-pub:0\nicy-genre:misc\nicy-br:0\n\n"));
    EXPECT_EQ("OK2\r\nicy-caps:11\r\n\r\n", source.client().receive(20));
    source.start(32000);
    ASSERT_TRUE(testsupport::waitForStream(folder.port()));

    tcpClient player(folder.port());
    ASSERT_TRUE(player.send(testsupport::playerRequest()));
    icyStreamReader reader;
    ASSERT_TRUE(readAudio(player, reader, 3 * 8192));
    EXPECT_NE(std::string::npos, reader.head().find("\r\nicy-name:no name\r\nicy-genre:misc\r\n"
                                                    "icy-url:http://www.example.org/\r\ncontent-type:audio/mpeg\r\n"
                                                    "icy-pub:0\r\nicy-metaint:8192\r\nicy-br:0\r\n\r\n"))
        << reader.head();
    EXPECT_EQ("", reader.fault());
    const long long at = testsupport::locateInPattern(reader.audio());
    ASSERT_GE(at, 0);
    EXPECT_LE(static_cast<uint64_t>(at) + reader.audio().size(), source.sent());

    const std::string text = readFile(log);
    EXPECT_EQ(2u, countOf(text, pokePrefix)) << "the poke's connection line and its refusal, nothing more";
    EXPECT_EQ(0u, countOf(text, "Bad icy header string"));
    source.close();
    testsupport::stopServer(*server);
}

TEST(broadcastTools, anOptionsProbeIsAnsweredWhileOthersStream) {
    serverFolder folder(testsupport::streamingLines());
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    icySource source(folder.port() + 1);
    ASSERT_TRUE(source.login("source-pass", testsupport::plainSourceHeaders()));
    source.start(32000);
    ASSERT_TRUE(testsupport::waitForStream(folder.port()));
    tcpClient player(folder.port());
    ASSERT_TRUE(player.send(testsupport::playerRequest()));
    icyStreamReader reader;
    ASSERT_TRUE(readAudio(player, reader, 8192));

    for (int i = 0; i < 3; ++i) {
        tcpClient probe(folder.port());
        ASSERT_TRUE(probe.send("OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(folder.port()) +
                               "\r\nUser-Agent: libshout/2.4.6\r\nConnection: Upgrade\r\nUpgrade: TLS/1.0, "
                               "HTTP/1.1\r\n\r\n"));
        EXPECT_EQ("HTTP/1.1 200 OK\r\nAllow: GET, POST\r\nContent-Length: 0\r\n\r\n", probe.receive(1024));
        EXPECT_TRUE(probe.closedByServer());
    }

    ASSERT_TRUE(readAudio(player, reader, 32000));
    EXPECT_EQ("", reader.fault());
    const long long at = testsupport::locateInPattern(reader.audio());
    ASSERT_GE(at, 0) << "the player missed audio";
    EXPECT_LE(static_cast<uint64_t>(at) + reader.audio().size(), source.sent());
    EXPECT_FALSE(source.failed());
    source.close();
    testsupport::stopServer(*server);
}

TEST(broadcastTools, ezstreamInItsDefaultSettingsFeedsAPlayer) {
    const std::string ezstream = testsupport::findOnPath("ezstream");
    const std::string ffmpeg = testsupport::findOnPath("ffmpeg");
    if (ezstream.empty() || ffmpeg.empty())
        GTEST_SKIP() << "ezstream or ffmpeg is not installed (tools/test.sh installs both)";
    serverFolder folder(testsupport::streamingLines());
    std::string errors;
    const std::string artist = "Ren\xC3\xA9" "e Tester", title = "Caf\xC3\xA9 Tone";
    ASSERT_TRUE(testsupport::makeToneMp3(ffmpeg, folder.path(), 12, errors, {"artist=" + artist, "title=" + title}))
        << errors;
    const std::string mp3 = readFile(folder.file("tone.mp3"));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);

    // Only what ezstream cannot do without: everything else stays at its default.
    const std::string xml = folder.write(
        "ezstream.xml", "<ezstream>\n <servers><server>\n  <protocol>ICY</protocol>\n  <hostname>127.0.0.1</hostname>\n"
                        "  <port>" + std::to_string(folder.port()) +
                            "</port>\n  <password>source-pass</password>\n </server></servers>\n"
                            " <streams><stream>\n  <mountpoint>/stream</mountpoint>\n  <format>MP3</format>\n"
                            " </stream></streams>\n <intakes><intake>\n  <filename>tone.mp3</filename>\n"
                            " </intake></intakes>\n</ezstream>\n");
    ASSERT_EQ(0, chmod(xml.c_str(), 0600)); // it holds a password
    serverProcess tool({"-c", xml}, folder.path(), "/dev/null", ezstream);
    ASSERT_TRUE(testsupport::waitForStream(folder.port()));

    tcpClient player(folder.port());
    ASSERT_TRUE(player.send(testsupport::playerRequest()));
    icyStreamReader reader;
    ASSERT_TRUE(readAudio(player, reader, 16000));
    EXPECT_EQ(0u, reader.head().find("ICY 200 OK\r\n"));
    EXPECT_NE(std::string::npos, reader.head().find("\r\ncontent-type:audio/mpeg\r\n"));
    // The tags of the file become the stream's title, once however often it is sent,
    // and reach the player; the audio goes on.
    const std::string song = artist + " - " + title;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (testsupport::bodyOf(testsupport::httpGet(folder.port(), "/currentsong?sid=1")) != song &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(song, testsupport::bodyOf(testsupport::httpGet(folder.port(), "/currentsong?sid=1")));
    ASSERT_TRUE(readAudio(player, reader, 2 * 16000));
    const std::string history = testsupport::httpGet(folder.port(), "/admin.cgi?sid=1&mode=viewxml&page=4",
                                                     "Authorization: Basic YWRtaW46YWRtaW4tcGFzcw==\r\n");
    EXPECT_EQ(1u, countOf(history, "<TITLE>")) << history;
    EXPECT_EQ(1u, countOf(history, "<TITLE>" + song + "</TITLE>")) << history;
    EXPECT_NE(reader.blockTexts().end(),
              std::find(reader.blockTexts().begin(), reader.blockTexts().end(), "StreamTitle='" + song + "';"));
    EXPECT_EQ("", reader.fault());
    const std::string& audio = reader.audio();
    const size_t at = mp3.find(audio.substr(0, 256));
    ASSERT_NE(std::string::npos, at) << "the audio is not from the file";
    EXPECT_EQ(mp3.substr(at, audio.size()), audio) << "the audio differs from the file";
    EXPECT_TRUE(tool.running()) << tool.stderrText();
    EXPECT_EQ(0u, countOf(readFile(folder.logFile()), " waiting for stream data"));

    ASSERT_TRUE(tool.signal(SIGTERM));
    EXPECT_TRUE(tool.waitExit(10000));
    testsupport::stopServer(*server);
}

} // namespace
