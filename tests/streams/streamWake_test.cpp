/*
 * Measures how soon readers that have caught up with a stream's writer are woken again. The
 * readers run on threads of their own, while the test thread writes bytes or takes the stream
 * away, polls their state with waitFor and holds the elapsed time against a bound. A measurement
 * starts only once the readers concerned are waiting, since otherwise no wake-up would be
 * measured. Threads are stopped before their readers are destroyed, and the references to the
 * stream are given back last.
 */
#include "bench/support/fanoutHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace streamtest;
using std::chrono::milliseconds;
typedef std::chrono::steady_clock steadyClock;

// The condition is tested before the clock, so one that already holds passes whatever the limit.
// The short sleep keeps the polling delay small beside the 100 ms bound measured after it.
bool waitFor(const std::function<bool()>& condition, milliseconds limit = milliseconds(5000)) {
    auto end = steadyClock::now() + limit;
    while (!condition()) {
        if (steadyClock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

milliseconds since(steadyClock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(steadyClock::now() - t);
}

TEST(StreamWake, ACaughtUpReaderGetsOneByteByItsTimeOutAndSixteenKibibytesAtOnce) {
    streamData* stream = createFed(1);
    streamData* reference = streamData::accessStream(1);
    streamDataTestPeer::recordTitle(*stream, "0");
    frameOracle unused(0);
    auto owned = std::make_unique<harnessReader>(stream, true, false, 0, UINT64_MAX, &unused);
    harnessReader& reader = *owned;
    readerThread thread;
    thread.add(&reader, reader.signal());
    thread.start();
    ASSERT_TRUE(waitFor([&] { return reader.waiting(); }));

    // One byte alone is not worth a wake-up; the reader's own time-out fetches it.
    std::vector<uint8_t> bytes(16384);
    fillPattern(bytes.data(), 0, bytes.size());
    auto written = steadyClock::now();
    stream->writeIcyData(bytes.data(), 1);
    EXPECT_EQ(streamDataTestPeer::icyWaiters(*stream), 1u);
    ASSERT_TRUE(waitFor([&] { return reader.position() == 1; }));
    EXPECT_LT(since(written), milliseconds(1100));

    // Less than 16 KiB is not either; 16 KiB are: the write that completes them
    // wakes it.
    ASSERT_TRUE(waitFor([&] { return reader.waiting(); }));
    // The first write took position 0, so the pattern goes on at position 1.
    fillPattern(bytes.data(), 1, bytes.size());
    written = steadyClock::now();
    // 16383 bytes, one short of 16 KiB: the reader must still be counted as waiting afterwards.
    // The single byte that follows makes it 16384, and the reader's position 1 + 16384 = 16385.
    stream->writeIcyData(bytes.data(), bytes.size() - 1);
    EXPECT_EQ(streamDataTestPeer::icyWaiters(*stream), 1u);
    stream->writeIcyData(bytes.data() + bytes.size() - 1, 1);
    ASSERT_TRUE(waitFor([&] { return reader.position() == 16385; }));
    EXPECT_LT(since(written), milliseconds(100));
    EXPECT_TRUE(reader.report().failures.empty());

    thread.stop();
    owned.reset();
    streamData::releaseSource(stream);
    streamData::releaseStream(reference);
}

TEST(StreamWake, KillOrSourceLossWakesEveryWaiterAtOnce) {
    for (bool kill : {true, false}) {
        streamData* stream = createFed(1);
        std::vector<streamData*> references;
        frameOracle unused(0);
        std::vector<std::unique_ptr<readerThread>> threads;
        for (int t = 0; t < 4; ++t) threads.push_back(std::make_unique<readerThread>());
        std::vector<std::unique_ptr<harnessReader>> readers;
        for (int r = 0; r < 100; ++r) {
            references.push_back(streamData::accessStream(1));
            readers.push_back(std::make_unique<harnessReader>(stream, r % 2 == 0, false, 0, UINT64_MAX, &unused));
            // Each thread gets 25 readers. As r % 4 keeps the parity of r, threads 0 and 2 hold
            // the even readers and threads 1 and 3 the odd ones.
            threads[r % 4]->add(readers.back().get(), readers.back()->signal());
        }
        for (auto& t : threads) t->start();
        ASSERT_TRUE(waitFor([&] {
            for (auto& r : readers)
                if (!r->waiting()) return false;
            return true;
        }));

        auto event = steadyClock::now();
        if (kill)
            streamData::moveStreamToDeadPool(1);
        else
            streamData::releaseSource(stream);
        for (auto& t : threads) EXPECT_TRUE(t->waitAllDone(milliseconds(5000)));
        for (auto& r : readers) {
            EXPECT_TRUE(r->report().finished);
            // The reader's own time of its last event is used, so the time this thread spends
            // waiting for the other threads does not count.
            EXPECT_LT(std::chrono::duration_cast<milliseconds>(r->lastEvent() - event), milliseconds(100))
                << (kill ? "kill" : "source loss");
        }
        for (auto& t : threads) t->stop();
        readers.clear();
        // The other branch has already released the source; here it is still held and has to go
        // before the count of streams can be zero.
        if (kill) streamData::releaseSource(stream);
        for (streamData* s : references) streamData::releaseStream(s);
        EXPECT_EQ(streamData::totalStreams(), 0);
    }
}

} // namespace
