#include "bench/support/fanoutHarness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace streamtest;

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) out += t + "\n";
    return out;
}

void expectEveryReaderClean(const harnessResult& r) {
    EXPECT_TRUE(r.allFinished) << "losing the source did not end every reader";
    uint64_t slowRestarts = 0, slow = 0;
    for (size_t i = 0; i < r.readers.size(); ++i) {
        const readerReport& rr = r.readers[i];
        EXPECT_TRUE(rr.failures.empty()) << "reader " << i << (rr.icy ? " (icy)" : " (ring 3)") << ":\n"
                                         << joined(rr.failures);
        EXPECT_GT(rr.bytes, 0u) << "reader " << i;
        EXPECT_TRUE(rr.finished) << "reader " << i;
        if (rr.icy) {
            EXPECT_GT(rr.titleChecks, 0u) << "reader " << i;
        }
        if (rr.slow) {
            ++slow;
            slowRestarts += rr.resyncs + rr.overtakes > 0;
        }
    }
    // The writer outruns every slow reader: each is moved to a fresh start.
    EXPECT_EQ(slowRestarts, slow);
    EXPECT_EQ(streamData::totalStreams(), 0);
}

TEST(StreamFanOut, EveryReaderGetsExactBytesAndWholeFrames) {
    harnessOptions o;
    harnessResult r = runHarness(o);
    EXPECT_EQ(r.bytesWritten, o.totalBytes);
    EXPECT_EQ(r.readers.size(), size_t(o.readers));
    expectEveryReaderClean(r);
}

TEST(StreamFanOut, PositionsAndTitlesAcross32Bits) {
    harnessOptions o;
    o.totalBytes = 8u << 20;
    // Half way through, when every reader is well under way.
    o.startPosition = (uint64_t(1) << 32) - o.totalBytes / 2;
    o.readers = 40;
    o.titleInterval = 8192;
    // A pace that the readers keep up with on a busy machine: the crossing is met
    // by readers that are not being moved about.
    o.bytesPerSecond = 4e6;
    o.burstBytes = 16384;
    harnessResult r = runHarness(o);
    expectEveryReaderClean(r);
    uint64_t icyCrossings = 0, titlesAcross = 0;
    for (const readerReport& rr : r.readers)
        if (rr.icy) {
            icyCrossings += rr.crossings;
            titlesAcross += rr.titlesAcross;
        }
    EXPECT_GT(icyCrossings, 0u) << "no ICY reader read across 2^32";
    EXPECT_GT(titlesAcross, 0u) << "no title recorded before 2^32 was looked up after it";
}

} // namespace
