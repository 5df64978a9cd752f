/*
 * Checks lockedQueue first from one thread, for its order and its behaviour when empty, then
 * across threads, for blocking and for order under several producers.
 */
#include "base/lockedqueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(LockedQueue, FirstInFirstOut) {
    lockedQueue<std::string> q;
    EXPECT_TRUE(q.empty());
    std::string out = "untouched";
    // On an empty queue tryFront() reports false and leaves its output alone, while front()
    // throws.
    EXPECT_FALSE(q.tryFront(out));
    EXPECT_EQ(out, "untouched");
    q.popFront(); // nothing to remove: no effect, no wait
    EXPECT_THROW(q.front(), std::runtime_error);

    q.push("a");
    q.push("b");
    EXPECT_FALSE(q.empty());
    EXPECT_EQ(q.front(), "a");
    EXPECT_TRUE(q.tryFront(out));
    EXPECT_EQ(out, "a");
    q.popFront();
    EXPECT_EQ(q.pop(), "b");
    EXPECT_TRUE(q.empty());
}

TEST(LockedQueue, PopWaitsForAPush) {
    lockedQueue<int> q;
    auto start = std::chrono::steady_clock::now();
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        q.push(42);
    });
    EXPECT_EQ(q.pop(), 42);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Returning before 90 ms would mean pop() did not wait for the push; the upper bound leaves
    // room for a slow scheduler.
    EXPECT_GE(took.count(), 90);
    EXPECT_LT(took.count(), 600);
    producer.join();
}

TEST(LockedQueue, ManyProducersKeepEachOnesOrder) {
    lockedQueue<std::pair<int, int>> q;
    const int producers = 4, each = 2000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&q, p] {
            for (int i = 0; i < each; ++i) q.push({p, i});
        });
    std::vector<int> next(producers, 0);
    for (int n = 0; n < producers * each; ++n) {
        auto item = q.pop();
        // next[p] is the number due from producer p. Producers may interleave freely: (0,0),
        // (1,0), (0,1) passes, but (0,1) before (0,0) fails.
        ASSERT_EQ(item.second, next[item.first]);
        ++next[item.first];
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(q.empty());
}

} // namespace
