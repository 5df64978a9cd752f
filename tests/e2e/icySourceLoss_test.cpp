// A source that goes away and comes back, through the real binary: waiting players
// get the backup file while one is configured, are ended when the stream is dumped
// or its format changes, and go on with the live audio when the source returns
// with the same content type and bit rate.
#include "tests/support/icyPeers.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
using testsupport::locateInPattern;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::tcpClient;
using testsupport::waitForFileText;

const int bytesPerSecond = 32000;

// Bytes that the counting pattern never holds for long.
std::string backupAudio() {
    std::string out;
    while (out.size() < 10000) out += "\xEE\xDD backup audio \xCC";
    return out;
}

// True when audio is a stretch of the pattern ending at or before end.
bool patternStretch(const std::string& audio, uint64_t end, std::string& why) {
    const long long at = locateInPattern(audio);
    if (at < 0) {
        why = "no stretch of the pattern";
        return false;
    }
    if (static_cast<uint64_t>(at) + audio.size() > end) {
        why = "runs past what the sources sent";
        return false;
    }
    return true;
}

enum afterLoss { goesOn, ended };

struct lossCase {
    const char* name;
    bool backup;
    bool dumpUsers;
    int returnBitrate; // 0: the source stays away
    afterLoss expected;
};

// Test names show the case, not its bytes.
void PrintTo(const lossCase& c, std::ostream* os) { *os << c.name; }

class sourceLoss : public testing::TestWithParam<lossCase> {};

TEST_P(sourceLoss, playersFollowTheRules) {
    const lossCase& c = GetParam();
    const std::string backup = backupAudio();
    // The server runs in the folder, so the backup file's name may be relative.
    serverFolder folder(testsupport::streamingLines(std::string(c.dumpUsers ? "autodumpusers=1\n" : "") +
                                                    (c.backup ? "backupfile=backup.mp3\n" : "")));
    folder.write("backup.mp3", backup);
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);

    auto first = std::make_unique<icySource>(folder.port() + 1);
    ASSERT_TRUE(first->login("source-pass", testsupport::plainSourceHeaders(128)));
    first->start(bytesPerSecond);
    ASSERT_TRUE(testsupport::waitForStream(folder.port()));
    tcpClient player(folder.port());
    ASSERT_TRUE(player.send(testsupport::playerRequest()));
    icyStreamReader reader;
    ASSERT_TRUE(readAudio(player, reader, 16000));

    first->close();
    ASSERT_TRUE(waitForFileText(folder.logFile(), "[SRC 127.0.0.1:" + std::to_string(first->client().localPort()) +
                                                      " sid=1] Remote socket closed while waiting for stream data"));
    const uint64_t firstSent = first->sent();
    if (c.backup) {
        ASSERT_TRUE(readAudio(player, reader, 3 * backup.size()));
    }

    std::unique_ptr<icySource> second;
    if (c.returnBitrate) {
        second = std::make_unique<icySource>(folder.port() + 1);
        ASSERT_TRUE(second->login("source-pass", testsupport::plainSourceHeaders(c.returnBitrate)));
        // The pattern goes on where the first source stopped.
        second->start(bytesPerSecond,
                      [firstSent](uint64_t from, size_t n) { return testsupport::patternBytes(firstSent + from, n); });
    }

    if (c.expected == ended) {
        EXPECT_TRUE(player.drainUntilClosed());
        EXPECT_TRUE(waitForFileText(folder.logFile(), "[DST 127.0.0.1:" + std::to_string(player.localPort()) +
                                                          " sid=1] Marlowind 1 client connection closed ("));
    } else {
        // Read until the newest audio comes from the second source.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            ASSERT_TRUE(readAudio(player, reader, 1000));
            const std::string& audio = reader.audio();
            const long long tail = locateInPattern(audio.substr(audio.size() - std::min<size_t>(audio.size(), 64)));
            if (tail >= static_cast<long long>(firstSent) + 8000) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the live audio did not come back";
        }
        const uint64_t sent = firstSent + second->sent();
        std::string audio = reader.audio(), why;
        EXPECT_EQ("", reader.fault());
        if (c.backup) {
            // Live audio, the backup file over and over from its start, live audio
            // again from where a new player would start.
            const size_t from = audio.find(backup.substr(0, 64));
            ASSERT_NE(std::string::npos, from) << "no backup audio";
            EXPECT_TRUE(patternStretch(audio.substr(0, from), firstSent, why)) << "before the backup: " << why;
            size_t k = 0;
            while (from + k < audio.size() && audio[from + k] == backup[k % backup.size()]) ++k;
            EXPECT_GE(k, 2 * backup.size());
            EXPECT_TRUE(patternStretch(audio.substr(from + k), sent, why)) << "after the backup: " << why;
            // While the backup plays the blocks carry an empty title.
            const auto& texts = reader.blockTexts();
            EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), "StreamTitle='';"));
        } else {
            // The player waited where it was: one stretch across both sources.
            EXPECT_TRUE(patternStretch(audio, sent, why)) << why;
        }
        EXPECT_FALSE(second->failed());
    }

    if (second) second->close();
    ASSERT_TRUE(server->signal(SIGTERM));
    ASSERT_TRUE(server->waitExit(10000));
    EXPECT_EQ(0, server->exitStatus());
}

// A player that reads as fast as it can, on a thread of its own, noting when each
// piece came and how much audio it had by then.
class greedyPlayer {
public:
    struct sample {
        std::chrono::steady_clock::time_point at;
        uint64_t audio;
    };

    greedyPlayer(int port, bool metadata) : m_client(port) {
        m_ok = m_client.send(testsupport::playerRequest("/stream/1/", metadata)) &&
               readAudio(m_client, m_reader, 16000);
        m_audio = m_reader.takeAudio();
        if (m_ok) m_thread = std::thread([this] { run(); });
    }
    ~greedyPlayer() { stop(); }
    bool ok() const { return m_ok; }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // After stop. The audio is kept up to keptAudio bytes.
    const icyStreamReader& reader() const { return m_reader; }
    const std::string& audio() const { return m_audio; }
    const std::vector<sample>& samples() const { return m_samples; }

    // Bytes per second between the first burst that starts at or after from and the
    // last one that starts at or before to, each burst taken with all its pieces:
    // the server sends paced audio in bursts, which may arrive in several pieces.
    double rate(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to,
                double& seconds) const {
        struct burst {
            std::chrono::steady_clock::time_point start;
            uint64_t audioAtEnd;
        };
        std::vector<burst> bursts;
        for (size_t i = 0; i < m_samples.size(); ++i) {
            if (i == 0 || m_samples[i].at - m_samples[i - 1].at > std::chrono::milliseconds(100))
                bursts.push_back(burst{m_samples[i].at, m_samples[i].audio});
            else
                bursts.back().audioAtEnd = m_samples[i].audio;
        }
        const burst* first = nullptr;
        const burst* last = nullptr;
        for (const burst& b : bursts) {
            if (!first && b.start >= from) first = &b;
            if (b.start <= to) last = &b;
        }
        seconds = 0;
        if (!first || !last || last->start <= first->start) return 0;
        seconds = std::chrono::duration<double>(last->start - first->start).count();
        return static_cast<double>(last->audioAtEnd - first->audioAtEnd) / seconds;
    }

private:
    // Far more than the test's seconds of paced audio; a server that sends at wire
    // speed reaches it at once, and the player then stops reading.
    static constexpr size_t keptAudio = 4 << 20;
    static constexpr uint64_t readLimit = 64 << 20;

    void run() {
        while (!m_stop && m_reader.audioTotal() < readLimit) {
            const std::string got = m_client.receiveSome(200);
            if (got.empty()) continue;
            m_reader.feed(got);
            const std::string audio = m_reader.takeAudio();
            m_audio.append(audio, 0, std::min(audio.size(), keptAudio - std::min(keptAudio, m_audio.size())));
            m_samples.push_back(sample{std::chrono::steady_clock::now(), m_reader.audioTotal()});
        }
    }

    tcpClient m_client;
    icyStreamReader m_reader;
    std::string m_audio;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::vector<sample> m_samples;
    std::thread m_thread;
};

// Players that read as fast as they can get the backup file at the stream's bit
// rate once the start-up backlog is out, each on its own, never at wire speed.
TEST(sourceLossPacing, theBackupFileGoesOutAtTheStreamsBitRate) {
    const std::string backup = backupAudio();
    serverFolder folder(testsupport::streamingLines("backupfile=backup.mp3\n"));
    folder.write("backup.mp3", backup);
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int kbps = 96;
    const double bytesPerSecond = kbps * 1000 / 8;

    icySource source(folder.port() + 1);
    ASSERT_TRUE(source.login("source-pass", testsupport::plainSourceHeaders(kbps)));
    source.start(bytesPerSecond);
    ASSERT_TRUE(testsupport::waitForStream(folder.port()));
    greedyPlayer withTitles(folder.port(), true), plain(folder.port(), false);
    ASSERT_TRUE(withTitles.ok());
    ASSERT_TRUE(plain.ok());

    source.close();
    ASSERT_TRUE(waitForFileText(folder.logFile(), "[SRC 127.0.0.1:" + std::to_string(source.client().localPort()) +
                                                      " sid=1] Remote socket closed while waiting for stream data"));
    const auto lost = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(13));
    withTitles.stop();
    plain.stop();

    for (const greedyPlayer* p : {&withTitles, &plain}) {
        SCOPED_TRACE(p == &plain ? "plain" : "with titles");
        EXPECT_EQ("", p->reader().fault());
        // Live audio, then the backup over and over from its start, and nothing else.
        const std::string& audio = p->audio();
        const size_t from = audio.find(backup.substr(0, 64));
        ASSERT_NE(std::string::npos, from) << "no backup audio";
        size_t k = 0;
        while (from + k < audio.size() && audio[from + k] == backup[k % backup.size()]) ++k;
        EXPECT_EQ(audio.size(), from + k);
        EXPECT_GT(k, 8 * backup.size());

        double seconds = 0;
        const double rate = p->rate(lost + std::chrono::seconds(2), lost + std::chrono::seconds(12), seconds);
        EXPECT_GE(seconds, 8.0);
        EXPECT_GE(rate, 0.9 * bytesPerSecond) << seconds << " s";
        EXPECT_LE(rate, 1.2 * bytesPerSecond) << seconds << " s";
        // Nor did the backlog and the paced part together run ahead of the clock by
        // more than a ring's worth.
        EXPECT_LT(p->reader().audioTotal(), static_cast<uint64_t>(13 * bytesPerSecond + 1048576 + 65536));
    }

    ASSERT_TRUE(server->signal(SIGTERM));
    ASSERT_TRUE(server->waitExit(10000));
    EXPECT_EQ(0, server->exitStatus());
}

INSTANTIATE_TEST_SUITE_P(
    cases, sourceLoss,
    testing::Values(lossCase{"backupFilePlaysUntilTheSourceReturns", true, false, 128, goesOn},
                    lossCase{"playersWaitForTheSameFormat", false, false, 128, goesOn},
                    lossCase{"aChangedBitrateEndsThePlayers", false, false, 64, ended},
                    lossCase{"dumpingUsersEndsThePlayers", false, true, 0, ended}),
    [](const testing::TestParamInfo<lossCase>& info) { return std::string(info.param.name); });

} // namespace
