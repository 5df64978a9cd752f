/*
 * Checks how metadataFragmentCache joins numbered fragments into items and what it does with
 * malformed, repeated or unfinished ones. The fragment helper builds a payload, feed hands it to
 * add and turns the outcome into text, and the tests compare that text with the cache's counters
 * and the lines logCapture caught. A logCapture has to stand before the calls whose lines it
 * checks. Each test makes its own cache, so ids can be used again from test to test.
 */
#include "sources/metadataAssembly.h"

#include "tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using testsupport::logCapture;
typedef std::vector<uint8_t> bytes;

// The three texts are logged after the prefix when debug is on: for a fragment that arrives, a new
// span and a repeated index. The last flag puts the byte count into completeLine, as in [9 bytes];
// relayTexts leaves it out.
const metadataAssemblyTexts sourceTexts = {" received", " span reset", " duplicate reset", true};
const metadataAssemblyTexts relayTexts = {" Cacheable metadata", nullptr, nullptr, false};
const char prefix[] = "[SRC 127.0.0.1:4000 sid=1]";

// One fragment's payload: id, span and index (big-endian 16 bits each), then text.
bytes fragment(uint16_t id, uint16_t span, uint16_t index, const std::string& text) {
    // Six header bytes come before the text: fragment(7, 3, 2, "<b>") is 00 07 00 03 00 02 and
    // then three text bytes.
    bytes p(6 + text.size());
    const uint16_t fields[] = {id, span, index};
    for (int i = 0; i < 3; ++i) {
        p[2 * i] = uint8_t(fields[i] >> 8);
        p[2 * i + 1] = uint8_t(fields[i]);
    }
    std::copy(text.begin(), text.end(), p.begin() + 6);
    return p;
}

std::string asText(const bytes& b) { return std::string(b.begin(), b.end()); }

// Feeds one fragment; the item's text when it completed one, else "-".
std::string feed(metadataFragmentCache& cache, uint16_t type, const bytes& payload, bool debug = false) {
    metadataItem item;
    // A stored fragment and a refused one both give "-", so a test that must tell them apart also
    // looks at the log or the counters.
    if (!cache.add(type, payload.data(), payload.size(), prefix, debug, item)) return "-";
    EXPECT_EQ(item.type, type);
    return asText(item.bytes);
}

TEST(MetadataAssembly, AnItemIsDeliveredOnceInIndexOrderWhateverOrderItsFragmentsCome) {
    metadataFragmentCache cache(sourceTexts);
    EXPECT_EQ(feed(cache, 0x3902, fragment(7, 3, 2, "<b>")), "-");
    EXPECT_EQ(feed(cache, 0x3902, fragment(7, 3, 1, "<a>")), "-");
    EXPECT_EQ(cache.openItems(), 1u);
    // Only text is counted: two fragments of three characters make 6, without their headers.
    EXPECT_EQ(cache.bytesHeld(), 6u);
    metadataItem item;
    const bytes last = fragment(7, 3, 3, "<c>");
    ASSERT_TRUE(cache.add(0x3902, last.data(), last.size(), prefix, false, item));
    EXPECT_EQ(asText(item.bytes), "<a><b><c>");
    EXPECT_EQ(item.id, 7);
    EXPECT_EQ(item.span, 3);
    EXPECT_EQ(cache.openItems(), 0u);
    EXPECT_EQ(cache.bytesHeld(), 0u);
    EXPECT_EQ(cache.completeLine(prefix, item).toStdString(),
              std::string(prefix) + " Got complete metadata message type=3902 [9 bytes] id=7 span=3 content=\n<a><b><c>");
    // The same id again starts a new item.
    EXPECT_EQ(feed(cache, 0x3902, fragment(7, 1, 1, "x")), "x");
}

TEST(MetadataAssembly, ItemsOfOtherIdsOrTypesAreKeptApart) {
    metadataFragmentCache cache(sourceTexts);
    EXPECT_EQ(feed(cache, 0x3901, fragment(1, 2, 1, "a1")), "-");
    EXPECT_EQ(feed(cache, 0x3901, fragment(2, 2, 2, "b2")), "-");
    EXPECT_EQ(feed(cache, 0x3902, fragment(1, 2, 2, "c2")), "-");
    EXPECT_EQ(feed(cache, 0x3901, fragment(2, 2, 1, "b1")), "b1b2");
    EXPECT_EQ(feed(cache, 0x3902, fragment(1, 2, 1, "c1")), "c1c2");
    EXPECT_EQ(feed(cache, 0x3901, fragment(1, 2, 2, "a2")), "a1a2");
    // The type fills the upper 16 bits and the id the lower 16, so id 2 under another type has
    // another key.
    EXPECT_EQ(metadataCacheKey(0x3901, 2), 0x39010002u);
}

TEST(MetadataAssembly, ThirtyTwoFragmentsMakeTheLargestItem) {
    metadataFragmentCache cache(sourceTexts);
    std::string expected;
    // Counting down leaves index 1 for last, so 31 calls give "-" and the lowest index completes
    // the item.
    for (uint16_t i = 32; i >= 2; --i) EXPECT_EQ(feed(cache, 0x3902, fragment(9, 32, i, std::to_string(i))), "-");
    for (uint16_t i = 1; i <= 32; ++i) expected += std::to_string(i);
    EXPECT_EQ(feed(cache, 0x3902, fragment(9, 32, 1, "1")), expected);
}

TEST(MetadataAssembly, BadlyFormedFragmentsAreLoggedAndLeaveTheCacheAlone) {
    // 14594 is 0x3902: this line prints the type in decimal, while completeLine and the lines on
    // dropped items print it in hex.
    const std::string badly = std::string(prefix) + " Badly formed metadata packet type=14594";
    // An index must lie from 1 to the span, and the span from 1 to 32. A payload shorter than the
    // six header bytes has no fields to report, so its line gives the size instead.
    const struct {
        bytes payload;
        std::string line;
    } cases[] = {
        {fragment(7, 3, 0, "x"), badly + " id=7 span=3 index=0"},
        {fragment(7, 32, 33, "x"), badly + " id=7 span=32 index=33"},
        {fragment(7, 33, 33, "x"), badly + " id=7 span=33 index=33"},
        {fragment(7, 0, 1, "x"), badly + " id=7 span=0 index=1"},
        {fragment(7, 2, 3, "x"), badly + " id=7 span=2 index=3"},
        {bytes{0, 7, 0, 3, 0}, badly + " content of packet is too small payloadsize=5"},
        {bytes{}, badly + " content of packet is too small payloadsize=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        logCapture log;
        metadataFragmentCache cache(sourceTexts);
        // A good fragment of the same id 7 is open before the bad one comes, so a bad one that
        // reset the item would spoil the counts and the final "abc".
        EXPECT_EQ(feed(cache, 0x3902, fragment(7, 3, 1, "a")), "-");
        EXPECT_EQ(feed(cache, 0x3902, c.payload), "-");
        EXPECT_EQ(log.lines(), std::vector<std::string>{"E\tmsg:" + c.line});
        EXPECT_EQ(cache.openItems(), 1u);
        EXPECT_EQ(cache.bytesHeld(), 1u);
        EXPECT_EQ(feed(cache, 0x3902, fragment(7, 3, 2, "b")), "-");
        EXPECT_EQ(feed(cache, 0x3902, fragment(7, 3, 3, "c")), "abc");
    }
}

TEST(MetadataAssembly, ARepeatedIndexOrANewSpanRestartsTheItem) {
    logCapture log;
    metadataFragmentCache cache(sourceTexts);
    EXPECT_EQ(feed(cache, 0x3901, fragment(3, 3, 1, "a"), true), "-");
    EXPECT_EQ(feed(cache, 0x3901, fragment(3, 3, 2, "b"), true), "-");
    // The repeated fragment is the first of the new attempt.
    EXPECT_EQ(feed(cache, 0x3901, fragment(3, 3, 2, "B"), true), "-");
    EXPECT_EQ(cache.bytesHeld(), 1u);
    EXPECT_EQ(feed(cache, 0x3901, fragment(3, 3, 3, "c"), true), "-");
    EXPECT_EQ(feed(cache, 0x3901, fragment(3, 3, 1, "A"), true), "ABc");
    const std::string p = std::string("D\tmsg:") + prefix;
    // Each of the five fragments logs " received" first. The one that opens the item adds " span
    // reset" and the repeated index 2 adds " duplicate reset", which makes seven lines.
    const std::vector<std::string> debugLines = {p + " received", p + " span reset", p + " received",
                                                 p + " received", p + " duplicate reset", p + " received",
                                                 p + " received"};
    EXPECT_EQ(log.lines(), debugLines);

    EXPECT_EQ(feed(cache, 0x3901, fragment(4, 3, 1, "a")), "-");
    EXPECT_EQ(feed(cache, 0x3901, fragment(4, 3, 2, "b")), "-");
    // Span 2 replaces span 3 under the same id, so "a" and "b" are dropped and "y" waits alone for
    // index 1.
    EXPECT_EQ(feed(cache, 0x3901, fragment(4, 2, 2, "y")), "-");
    EXPECT_EQ(cache.bytesHeld(), 1u);
    EXPECT_EQ(feed(cache, 0x3901, fragment(4, 2, 1, "x")), "xy");
}

TEST(MetadataAssembly, OpenItemsAreBoundedByCountAndBytesTheOldestGoingFirst) {
    {
        logCapture log;
        metadataFragmentCache cache(sourceTexts);
        // Each id sends one of its two fragments and stays open, so id 33 is one too many and id
        // 1, the oldest, goes.
        for (uint16_t id = 1; id <= 33; ++id) EXPECT_EQ(feed(cache, 0x3902, fragment(id, 2, 1, "a")), "-");
        EXPECT_EQ(cache.openItems(), 32u);
        EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("E\tmsg:") + prefix +
                                                        " Dropped incomplete metadata message type=3902 id=1: 32 "
                                                        "incomplete messages open"});
        // Item 1 is gone (its second fragment opens it again), item 2 is whole.
        EXPECT_EQ(feed(cache, 0x3902, fragment(1, 2, 2, "b")), "-");
        // Opening id 1 again pushed out id 2, by then the oldest. Id 3 still has its first
        // fragment and completes.
        EXPECT_EQ(feed(cache, 0x3902, fragment(3, 2, 2, "b")), "ab");
    }
    {
        logCapture log;
        metadataFragmentCache cache(sourceTexts);
        // 256 such texts make 4190976 bytes, 3328 short of the limit of 4194304, so one more of
        // them goes over it.
        const std::string big(16371, 'x');
        // Sixteen items of sixteen full fragments each: just under 4 MiB.
        for (uint16_t id = 1; id <= 16; ++id)
            for (uint16_t index = 1; index <= 16; ++index) feed(cache, 0x4000, fragment(id, 32, index, big));
        EXPECT_EQ(cache.openItems(), 16u);
        EXPECT_EQ(log.lines().size(), 0u);
        feed(cache, 0x4000, fragment(17, 32, 1, big));
        EXPECT_EQ(cache.openItems(), 16u);
        EXPECT_LE(cache.bytesHeld(), metadataFragmentCache::maxBytesHeld);
        EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("E\tmsg:") + prefix +
                                                        " Dropped incomplete metadata message type=4000 id=1: more "
                                                        "than 4194304 bytes of incomplete messages"});
        // The item that pushed the others out is kept whole.
        for (uint16_t index = 2; index <= 31; ++index) feed(cache, 0x4000, fragment(17, 32, index, big));
        // Item 17 passes the limit again at its index 17, where id 2 goes as the oldest. It ends
        // with 31 * 16371 + 3 = 507504 bytes.
        EXPECT_EQ(feed(cache, 0x4000, fragment(17, 32, 32, "end")).size(), 31 * big.size() + 3);
    }
}

TEST(MetadataAssembly, ItemsLeftOpenForeverKeepTheCacheWithinItsBounds) {
    logCapture log;
    metadataFragmentCache cache(sourceTexts);
    for (unsigned n = 0; n < 100000; ++n) {
        // The 16-bit id wraps after 65536 rounds; the type then moves on to 0x3001, so no key
        // comes twice.
        const uint16_t type = static_cast<uint16_t>(0x3000 + n / 65536);
        feed(cache, type, fragment(static_cast<uint16_t>(n), 2, 1, std::string(200, 'x')));
        ASSERT_LE(cache.openItems(), metadataFragmentCache::maxOpenItems);
    }
    EXPECT_EQ(cache.bytesHeld(), 32u * 200);
    cache.clear();
    EXPECT_EQ(cache.openItems(), 0u);
    EXPECT_EQ(cache.bytesHeld(), 0u);
}

TEST(MetadataAssembly, TheCompleteLineFollowsTheTextsOfItsUser) {
    logCapture log;
    metadataFragmentCache relay(relayTexts);
    metadataItem art;
    // The hex escape ends before P, which is no hex digit, so the four bytes are 0x89 and three
    // letters.
    const bytes picture = fragment(1, 1, 1, std::string("\x89PNG", 4));
    ASSERT_TRUE(relay.add(0x4101, picture.data(), picture.size(), "[RELAY h:80/ sid=2]", true, art));
    EXPECT_EQ(relay.completeLine("[RELAY h:80/ sid=2]", art).toStdString(),
              "[RELAY h:80/ sid=2] Got complete metadata message type=4101 id=1 span=1");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"D\tmsg:[RELAY h:80/ sid=2] Cacheable metadata"});
    metadataFragmentCache source(sourceTexts);
    // The same art is filled a second time, and the count of 4 below shows that add replaces its
    // old bytes.
    ASSERT_TRUE(source.add(0x4101, picture.data(), picture.size(), prefix, false, art));
    EXPECT_EQ(source.completeLine(prefix, art).toStdString(),
              std::string(prefix) + " Got complete metadata message type=4101 [4 bytes] id=1 span=1");
}

} // namespace
