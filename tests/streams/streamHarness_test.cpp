#include "tests/streams/streamHarness.h"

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
    o.startPosition = (uint64_t(1) << 32) - 3 * 131072;
    o.totalBytes = 8u << 20;
    o.readers = 40;
    o.titleInterval = 8192;
    harnessResult r = runHarness(o);
    expectEveryReaderClean(r);
    uint64_t icyCrossings = 0;
    for (const readerReport& rr : r.readers)
        if (rr.icy && !rr.slow) icyCrossings += rr.crossings;
    EXPECT_GT(icyCrossings, 0u) << "no ICY reader read across 2^32";
}

} // namespace
