/*
 * Checks a list that records items by rising 64-bit position and answers which one is in force at
 * a given position. Recording also takes the start of a window, which decides which old entries
 * may be dropped. A lookup can report the range over which its answer holds, so a caller need not
 * ask again within it.
 */
#include "streams/positionList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(PositionList, TheItemInForceIsTheNewestAtOrBeforeThePosition) {
    positionList<std::string> l;
    EXPECT_EQ(l.at(5), nullptr);
    l.record(100, "a", 0);
    l.record(200, "b", 0);
    l.record(300, "c", 0);
    struct Case {
        uint64_t position;
        const char* item;
        uint64_t from, until; // where the same answer holds
    } cases[] = {{0, nullptr, 0, 100},         {99, nullptr, 0, 100},  {100, "a", 100, 200},
                 {199, "a", 100, 200},         {200, "b", 200, 300},   {1000, "c", 300, UINT64_MAX},
                 {UINT64_MAX, "c", 300, UINT64_MAX}};
    for (const Case& c : cases) {
        // Neither value is a possible answer here, so an output left unset would show. The range
        // includes from and excludes until: 199 still gives "a", 200 gives "b".
        uint64_t from = 1, until = 1;
        const std::string* found = l.at(c.position, from, until);
        EXPECT_EQ(found, l.at(c.position));
        if (!c.item)
            EXPECT_EQ(found, nullptr) << c.position;
        else
            EXPECT_EQ(found ? *found : "(none)", c.item) << c.position;
        EXPECT_EQ(from, c.from) << c.position;
        EXPECT_EQ(until, c.until) << c.position;
    }
    uint64_t from = 1, until = 1;
    EXPECT_EQ(positionList<std::string>().at(7, from, until), nullptr);
    EXPECT_EQ(from, 0u);
    EXPECT_EQ(until, UINT64_MAX);
}

TEST(PositionList, AnItemAtTheNewestPositionReplacesIt) {
    positionList<std::string> l;
    l.record(100, "a", 0);
    // Repeated records at one position must not make the list grow.
    for (int i = 0; i < 1000; ++i) l.record(200, "t" + std::to_string(i), 0);
    EXPECT_EQ(l.size(), 2u);
    EXPECT_EQ(*l.at(200), "t999");
    EXPECT_EQ(*l.at(150), "a");
}

TEST(PositionList, TrimKeepsTheNewestEntryBeforeTheWindow) {
    positionList<std::string> l;
    l.record(100, "a", 0);
    l.record(200, "b", 0);
    l.record(300, "c", 0);
    // The window starts at 250. "b" at 200 still applies there and stays, while "a" is no longer
    // needed.
    l.record(400, "d", 250);
    EXPECT_EQ(l.size(), 3u);
    EXPECT_EQ(l.at(150), nullptr);
    EXPECT_EQ(*l.at(260), "b"); // still in force at the window's start
    // Even when the window starts beyond all entries, the newest one is kept.
    l.record(500, "e", 1000);
    EXPECT_EQ(l.size(), 1u);
    EXPECT_EQ(*l.at(UINT64_MAX), "e");
}

// Cut to 32 bits, the second position would be 100 and sort before the first.
TEST(PositionList, LookupsAcross32Bits) {
    positionList<std::string> l;
    const uint64_t wrap = uint64_t(1) << 32;
    l.record(wrap - 100, "before", wrap - 200);
    l.record(wrap + 100, "after", wrap - 100);
    EXPECT_EQ(*l.at(wrap - 1), "before");
    EXPECT_EQ(*l.at(wrap), "before");
    EXPECT_EQ(*l.at(wrap + 99), "before");
    EXPECT_EQ(*l.at(wrap + 100), "after");
    EXPECT_EQ(l.at(wrap - 101), nullptr);
}

} // namespace
