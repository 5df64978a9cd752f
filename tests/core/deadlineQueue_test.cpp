#include "core/deadlineQueue.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

struct timed {
    bool held = false;
    long deadline = 0;
};

typedef deadlineQueue<timed, long> queue;
typedef std::set<std::pair<long, timed*>> reference;

void put(queue& q, reference& r, timed& t, long deadline) {
    t.held = true;
    t.deadline = deadline;
    q.insert(deadline, &t);
    r.insert({deadline, &t});
}

void takeOut(queue& q, reference& r, timed& t) {
    EXPECT_EQ(t.held, q.erase(t.deadline, &t));
    r.erase({t.deadline, &t});
    t.held = false;
}

// Both in the same order, front to back, taking them out of the queue.
void expectSameOrder(queue& q, reference& r) {
    ASSERT_EQ(r.size(), q.size());
    for (const auto& expected : r) {
        ASSERT_FALSE(q.empty());
        EXPECT_EQ(expected.first, q.front().deadline);
        EXPECT_EQ(expected.second, q.front().item);
        q.popFront();
    }
    EXPECT_TRUE(q.empty());
}

// Time-outs as a network thread sets them: mostly a fixed wait ahead of a clock that
// moves on, some shorter, many on the same grid point; taken out when due, when their
// runnable is woken early, or moved. Through growth and wrap-around of the array.
TEST(DeadlineQueue, KeepsTimeOrderThroughInsertsAtEitherEndRemovalsAndWrapAround) {
    for (size_t population : {3u, 70u, 700u}) {
        std::mt19937 rng(static_cast<unsigned>(population));
        std::vector<timed> items(population);
        queue q;
        reference r;
        long now = 0;
        for (int step = 0; step < 30000; ++step) {
            timed& t = items[rng() % items.size()];
            const unsigned what = rng() % 10;
            if (what < 5) {
                if (t.held) takeOut(q, r, t);
                const long wait = what == 0 ? static_cast<long>(rng() % 1000) : 1000;
                put(q, r, t, (now + wait) / 50 * 50);
            } else if (what < 7) {
                takeOut(q, r, t); // held or not
            } else {
                now += static_cast<long>(rng() % 40);
                while (!q.empty() && q.front().deadline <= now) {
                    ASSERT_EQ(r.begin()->second, q.front().item);
                    q.front().item->held = false;
                    r.erase(r.begin());
                    q.popFront();
                }
            }
            ASSERT_EQ(r.size(), q.size());
            if (!r.empty()) {
                ASSERT_EQ(r.begin()->second, q.front().item) << "step " << step;
            }
        }
        expectSameOrder(q, r);
    }
}

TEST(DeadlineQueue, AnItemIsFoundOnlyAtItsOwnTime) {
    timed a, b;
    queue q;
    q.insert(10, &a);
    q.insert(10, &b);
    EXPECT_FALSE(q.erase(11, &a));
    EXPECT_FALSE(q.erase(9, &b));
    EXPECT_TRUE(q.erase(10, &a));
    EXPECT_FALSE(q.erase(10, &a));
    EXPECT_EQ(1u, q.size());
    EXPECT_EQ(&b, q.front().item);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.erase(10, &b));
}

} // namespace
