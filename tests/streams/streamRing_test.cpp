#include "streams/streamRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

typedef pipeDrivenSignal<QEV_namespace::mutex> signal_t;
const uint64_t ringSize = 131072;
const uint64_t quarter = ringSize / 4;

std::vector<uint8_t> counting(size_t n, uint8_t from = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(from + i);
    return v;
}

TEST(RingBuffer, ReadableBytesComeInTwoPiecesAcrossTheEnd) {
    streamRing ring(ringSize);
    ring.startAt(ringSize - 10); // the storage ends 10 bytes on
    std::vector<uint8_t> bytes = counting(30);
    ring.write(bytes.data(), bytes.size(), true);

    ringBuffer r = ring.record();
    ringPieces p;
    ASSERT_TRUE(r.readable(ringSize - 10, 1000, p));
    ASSERT_EQ(p.firstLength, 10u);
    ASSERT_EQ(p.secondLength, 20u);
    EXPECT_EQ(std::vector<uint8_t>(p.first, p.first + 10), counting(10));
    EXPECT_EQ(std::vector<uint8_t>(p.second, p.second + 20), counting(20, 10));

    ASSERT_TRUE(r.readable(ringSize - 5, 7, p));
    EXPECT_EQ(p.firstLength, 5u);
    EXPECT_EQ(p.secondLength, 2u);
    ASSERT_TRUE(r.readable(ringSize + 20, 100, p)); // caught up
    EXPECT_EQ(p.total(), 0u);
}

TEST(RingBuffer, LappedOnceTheBacklogPassesTheGuardBand) {
    streamRing ring(ringSize);
    std::vector<uint8_t> bytes(ringSize * 2);
    ring.write(bytes.data(), bytes.size(), false);
    ringBuffer r = ring.record();
    const uint64_t w = r.writePosition;
    ringPieces p;
    struct Case {
        uint64_t position;
        bool lapped;
    } cases[] = {
        {w, false},
        {w - (ringSize - quarter), false},
        {w - (ringSize - quarter) - 1, true},
        {w - ringSize, true},
        {w + 1, true}, // ahead of the writer: never a valid position
    };
    for (const Case& c : cases) {
        EXPECT_EQ(r.lapped(c.position), c.lapped) << w - c.position;
        EXPECT_EQ(r.readable(c.position, ringSize, p), !c.lapped);
        if (c.lapped) {
            EXPECT_EQ(p.total(), 0u);
        }
    }
}

TEST(RingBuffer, OvertakenWhenTheWriterPassedTheGuardBandDuringTheSend) {
    streamRing ring(ringSize);
    std::vector<uint8_t> bytes(quarter);
    ring.write(bytes.data(), bytes.size(), false);
    ringBuffer r = ring.record();
    const uint64_t reader = 0;
    ringPieces p;
    ASSERT_TRUE(r.readable(reader, ringSize, p));
    EXPECT_FALSE(r.overtaken(reader));
    // Two more quarters: the writer is now 3/4 ahead, still outside what was sent.
    ring.write(bytes.data(), bytes.size(), false);
    ring.write(bytes.data(), bytes.size(), false);
    EXPECT_FALSE(r.overtaken(reader));
    uint8_t one = 0;
    ring.write(&one, 1, false);
    EXPECT_TRUE(r.overtaken(reader));
}

TEST(RingBuffer, OverwrittenOnlyOnceTheWriterReachesTheBytesThemselves) {
    streamRing ring(ringSize);
    std::vector<uint8_t> bytes(quarter);
    ring.write(bytes.data(), 1000, false);
    ringBuffer r = ring.record();
    const uint64_t reader = 500;
    // Lapped and overtaken a whole guard band before anything is lost.
    for (int i = 0; i < 3; ++i) ring.write(bytes.data(), bytes.size(), false);
    EXPECT_TRUE(r.overtaken(reader));
    EXPECT_FALSE(r.overwritten(reader));
    // The writer stops one byte short of the reader's first byte, then writes it.
    ring.write(bytes.data(), static_cast<size_t>(reader + ringSize - ring.writePosition()), false);
    EXPECT_FALSE(r.overwritten(reader));
    EXPECT_TRUE(r.overwritten(reader - 1));
    uint8_t one = 0;
    ring.write(&one, 1, false);
    EXPECT_TRUE(r.overwritten(reader));
    EXPECT_FALSE(r.overwritten(reader + 1));
}

TEST(StreamRing, PacketStartsAndTheNewReaderPosition) {
    streamRing ring(ringSize);
    EXPECT_EQ(ring.startPosition(), 0u);
    std::vector<uint8_t> bytes(1000);
    ring.write(bytes.data(), bytes.size(), true);
    EXPECT_EQ(ring.startPosition(), 0u); // the one start there is

    // A write of nothing records a start once, at the current position.
    ring.write(nullptr, 0, true);
    ring.write(nullptr, 0, true);
    ring.write(bytes.data(), 24, false);
    EXPECT_EQ(ring.writePosition(), 1024u);

    // Regular 1000-byte packets: a new reader starts about a quarter ring back,
    // on a packet start.
    streamRing regular(ringSize);
    for (int i = 0; i < 400; ++i) regular.write(bytes.data(), bytes.size(), true);
    uint64_t start = regular.startPosition();
    uint64_t behind = regular.writePosition() - start;
    EXPECT_EQ(start % 1000, 0u);
    EXPECT_GE(behind, quarter - 2000);
    EXPECT_LE(behind, quarter + 2000);
}

TEST(StreamRing, SparsePacketsNeverStartAReaderWhereItIsLappedAtOnce) {
    streamRing ring(ringSize);
    std::vector<uint8_t> small(100), large(ringSize / 2 + 1000);
    ring.write(small.data(), small.size(), true);
    ring.write(small.data(), small.size(), true);
    ring.write(large.data(), large.size(), false);
    ringBuffer r = ring.record();
    // Both starts lie more than half a ring back; the reader starts after the
    // last whole write instead.
    EXPECT_EQ(ring.startPosition(), r.writePosition);

    ring.write(small.data(), small.size(), true);
    EXPECT_EQ(ring.startPosition(), r.writePosition);
    EXPECT_FALSE(ring.record().lapped(ring.startPosition()));
}

TEST(StreamRing, PositionsGoOnPast32Bits) {
    streamRing ring(ringSize);
    const uint64_t base = (uint64_t(1) << 32) - 3000;
    ring.startAt(base);
    std::vector<uint8_t> bytes = counting(1000);
    for (int i = 0; i < 10; ++i) ring.write(bytes.data(), bytes.size(), true);
    EXPECT_EQ(ring.writePosition(), base + 10000);
    uint64_t start = ring.startPosition();
    EXPECT_EQ((start - base) % 1000, 0u);
    ringPieces p;
    ASSERT_TRUE(ring.record().readable(base + 3500, 10, p));
    EXPECT_EQ(p.first[0], bytes[500]);
}

TEST(WaiterSet, AWriteWakesOnlyTheWaitersThatAreDue) {
    streamRing ring(ringSize);
    signal_t a, b, c;
    ring.addWaiter(a, 100);
    ring.addWaiter(b, 200);
    ring.addWaiter(c, 300);
    std::vector<uint8_t> bytes(150);
    ring.write(bytes.data(), bytes.size(), true);
    ring.wakeDue();
    EXPECT_TRUE(a.isSet());
    EXPECT_FALSE(b.isSet());
    EXPECT_FALSE(c.isSet());
    EXPECT_EQ(ring.waiterCount(), 2u); // one-shot: a is gone

    ring.write(bytes.data(), 50, true);
    ring.wakeDue();
    EXPECT_TRUE(b.isSet());
    EXPECT_FALSE(c.isSet());
    EXPECT_EQ(ring.waiterCount(), 1u);

    ring.wakeAll();
    EXPECT_TRUE(c.isSet());
    EXPECT_EQ(ring.waiterCount(), 0u);
}

TEST(WaiterSet, RegisteringChecksThePositionAndReplacesAnEarlierEntry) {
    streamRing ring(ringSize);
    std::vector<uint8_t> bytes(10);
    ring.write(bytes.data(), bytes.size(), true);

    signal_t behind, atWriter;
    ring.addWaiter(behind, 10); // data already there: set at once, not kept
    EXPECT_TRUE(behind.isSet());
    ring.addWaiter(atWriter, 11);
    EXPECT_FALSE(atWriter.isSet());
    EXPECT_EQ(ring.waiterCount(), 1u);

    // Registering again moves the entry; it is woken once.
    ring.addWaiter(atWriter, 5000);
    EXPECT_EQ(ring.waiterCount(), 1u);
    ring.write(bytes.data(), 1, true);
    ring.wakeDue();
    EXPECT_FALSE(atWriter.isSet());

    ring.removeWaiter(atWriter);
    ring.removeWaiter(atWriter);
    EXPECT_EQ(ring.waiterCount(), 0u);
    ring.wakeAll();
    EXPECT_FALSE(atWriter.isSet());
}

TEST(WaiterSet, ASignalRemovedDuringAWakeUpIsNotTouchedAfterwards) {
    // Readers register and leave (destroying their signals) while a waker keeps
    // waking everyone; the sanitizer builds see any set on a freed signal.
    waiterSet set;
    std::atomic<uint64_t> position{0};
    std::atomic<bool> stop{false};
    std::thread waker([&] {
        while (!stop) set.wakeAll();
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                auto s = std::make_unique<signal_t>();
                set.add(*s, 1, position);
                set.remove(*s);
            }
        });
    for (auto& r : readers) r.join();
    stop = true;
    waker.join();
    EXPECT_EQ(set.size(), 0u);
}

TEST(WaiterSet, ASignalOutlivingItsSetJoinsAnotherOne) {
    signal_t s;
    std::atomic<uint64_t> position{0};
    {
        waiterSet first;
        first.add(s, 10, position);
        EXPECT_EQ(first.size(), 1u);
    }
    // A new set may get the old one's address: the signal must not count as in it.
    waiterSet second;
    second.remove(s);
    second.add(s, 20, position);
    EXPECT_EQ(second.size(), 1u);
    second.wakeDue(19);
    EXPECT_FALSE(s.isSet());
    second.wakeDue(20);
    EXPECT_TRUE(s.isSet());
    EXPECT_EQ(second.size(), 0u);
}

TEST(WaiterSet, WaitersOfManyThreadsAtOnePositionAreAllWokenAndLeaveOneByOne) {
    waiterSet set;
    std::atomic<uint64_t> position{0};
    const int threads = 20, perThread = 50; // more threads than the set has locks
    std::vector<std::unique_ptr<signal_t>> signals;
    for (int i = 0; i < threads * perThread; ++i) signals.push_back(std::make_unique<signal_t>());
    std::vector<std::thread> adders;
    for (int t = 0; t < threads; ++t)
        adders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) set.add(*signals[t * perThread + i], 100 + i % 3, position);
        });
    for (auto& a : adders) a.join();
    EXPECT_EQ(set.size(), size_t(threads * perThread));

    // Leaving from the middle, the head and the tail of the waiters due at one
    // position keeps the others linked.
    for (int i = 0; i < threads * perThread; i += 7) set.remove(*signals[i]);
    const size_t left = set.size();
    EXPECT_EQ(left, size_t(threads * perThread - (threads * perThread + 6) / 7));
    set.wakeDue(101);
    size_t woken = 0;
    for (int i = 0; i < threads * perThread; ++i) {
        const bool removed = i % 7 == 0;
        const bool due = (i % perThread) % 3 != 2;
        EXPECT_EQ(signals[i]->isSet(), !removed && due) << i;
        woken += signals[i]->isSet();
    }
    EXPECT_EQ(set.size(), left - woken);
    set.wakeAll();
    EXPECT_EQ(set.size(), 0u);
}

TEST(ListenerWait, WaitsEndOnTheSharedGridAndAreNeverLengthened) {
    EXPECT_EQ(waitGridUs, 50000);
    EXPECT_EQ(timeoutOnWaitGrid(1000, 0), 1000000);
    EXPECT_EQ(timeoutOnWaitGrid(1000, 1), 999999);
    EXPECT_EQ(timeoutOnWaitGrid(1000, 49999), 950001);
    EXPECT_EQ(timeoutOnWaitGrid(1000, 50000), 1000000);
    const long long late = (1LL << 40) + 12345;
    const long long t = timeoutOnWaitGrid(1000, late);
    EXPECT_GT(t, 950000);
    EXPECT_LE(t, 1000000);
    EXPECT_EQ((late + t) % waitGridUs, 0);
    // No grid point within the wait: it keeps its length rather than lose its end.
    EXPECT_EQ(timeoutOnWaitGrid(10, 1), 10000);
    EXPECT_EQ(timeoutOnWaitGrid(10, 45000), 5000);
}

TEST(ListenerWait, SixteenKibibytesOrOneSecond) {
    readerWait w = listenerWait(uint64_t(1) << 33);
    EXPECT_EQ(w.duePosition, (uint64_t(1) << 33) + 16384);
    EXPECT_EQ(w.timeoutMs, 1000);
}

} // namespace
