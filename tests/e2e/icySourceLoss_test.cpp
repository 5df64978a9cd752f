// A source that goes away and comes back, through the real binary: waiting players
// get the backup file while one is configured, are ended when the stream is dumped
// or its format changes, and go on with the live audio when the source returns
// with the same content type and bit rate.
#include "tests/support/icyPeers.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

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

INSTANTIATE_TEST_SUITE_P(
    cases, sourceLoss,
    testing::Values(lossCase{"backupFilePlaysUntilTheSourceReturns", true, false, 128, goesOn},
                    lossCase{"playersWaitForTheSameFormat", false, false, 128, goesOn},
                    lossCase{"aChangedBitrateEndsThePlayers", false, false, 64, ended},
                    lossCase{"dumpingUsersEndsThePlayers", false, true, 0, ended}),
    [](const testing::TestParamInfo<lossCase>& info) { return std::string(info.param.name); });

} // namespace
