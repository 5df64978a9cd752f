/*
 * Checks how streams are found by id, shared through reference counts and retired. Creating a
 * stream gives the source a reference and accessStream gives one to a reader; they are returned
 * with releaseSource and releaseStream. A stream taken out of use goes to a dead pool, where it
 * has id 0 and can no longer be found, but it lives and counts in totalStreams until its last
 * reference is gone. The tests share this registry, so they have to give back all they took, and
 * several end by checking for a total of 0.
 */
#include "streams/streamData.h"

#include "core/threadedRunner.h"
#include "tests/streams/streamTestSupport.h"
#include "tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using streamtest::createFed;
using streamtest::icyLike;

TEST(StreamRegistry, LifecycleOfOneStreamId) {
    // Turns on the debug lines that are compared at the end of the test.
    streamtest::settings options{{"streamdatadebug", "1"}};
    testsupport::logCapture log;

    // A new stream: the source holds one reference and is attached.
    streamData* first = createFed(7);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ID(), 7);
    EXPECT_TRUE(streamData::isSourceConnectedById(7));
    EXPECT_EQ(streamData::totalStreams(), 1);

    // A second source for the same id is refused while the first is attached.
    EXPECT_EQ(createFed(7), nullptr);

    // A listener holds on; the source leaves and comes back with the same format.
    bool connected = false;
    // This second reference is what lets the object outlast the departure of its source below.
    streamData* listener = streamData::accessStreamForListener(7, connected);
    EXPECT_EQ(listener, first);
    EXPECT_TRUE(connected);
    streamData::releaseSource(first);
    EXPECT_FALSE(streamData::isSourceConnected(first));
    EXPECT_FALSE(first->isDead());
    // Bitrate and content type are unchanged, so the waiting object is handed back and the
    // listener stays on the same stream.
    EXPECT_EQ(createFed(7), first);
    EXPECT_TRUE(streamData::isSourceConnected(first));

    // It leaves again and returns with another bitrate: the old object goes to the
    // dead pool, where the listener keeps it alive; a new one takes the id.
    streamData::releaseSource(first);
    // 64 instead of 128: a listener in the middle of the old format cannot go on with the new one,
    // so the stream is not reused.
    streamData* second = createFed(7, icyLike("audio/mpeg", 64));
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_TRUE(first->isDead());
    EXPECT_EQ(first->ID(), 0);
    // The dead stream still counts beside the new one, while the lookup by index finds just the
    // new one under id 7.
    EXPECT_EQ(streamData::totalStreams(), 2);
    EXPECT_EQ(streamData::getStreamIdByIndex(0), 7);

    // The last reference to the dead one cleans it up under id 0 and leaves the new
    // stream of that id alone.
    streamData::releaseStream(listener);
    EXPECT_EQ(streamData::totalStreams(), 1);
    // Finding the second stream here shows that the cleanup did not remove the entry for id 7,
    // which the dead stream once had.
    streamData* again = streamData::accessStream(7);
    EXPECT_EQ(again, second);
    streamData::releaseStream(again);
    streamData::releaseSource(second);
    EXPECT_EQ(streamData::totalStreams(), 0);
    EXPECT_EQ(streamData::accessStream(7), nullptr);

    std::vector<std::string> debug;
    // Keeps the debug lines except those about buffer setup. Six characters are cut off the front,
    // the length of "D", a tab and "msg:".
    for (const std::string& line : log.lines())
        if (line.substr(0, 2) == "D\t" && line.find("_setupBuffers") == std::string::npos) debug.push_back(line.substr(6));
    // Neither the refused second source nor the return with the same format leaves a line: there
    // are two creations for three successful returns after the first refusal is set aside. The
    // dead stream is cleaned up as ID 0, the live one as ID 7.
    EXPECT_EQ(debug, (std::vector<std::string>{
                         "_createNewStream Creating new stream for ID 7",
                         "_createStreamOfType Source has changed. Moving old stream 7 to dead pool and creating a new one.",
                         "_createNewStream Creating new stream for ID 7",
                         "_reduceReferenceCount Cleaning up stream ID 0",
                         "_reduceReferenceCount Cleaning up stream ID 7",
                     }));
}

TEST(StreamRegistry, AReturningSourceGetsItsStreamBackOnlyWithTheSameFormat) {
    typedef std::function<streamData*(int)> creator;
    // Returns a function that still lacks the id, so a table row can describe two sources and the
    // loop can run both for the same stream.
    auto icy = [](const char* type, int kbps) -> creator {
        return [=](int id) { return createFed(id, icyLike(type, kbps)); };
    };
    auto pelt = [](int payload, int avg) -> creator {
        return [=](int id) { return createFed(id, streamtest::peltLike(payload, avg)); };
    };
    // A pair of sources, one after the other on the same id, and whether the second gets the first
    // one's object. A bitrate that is no longer given, 128 and then 0, counts as a change, and so
    // does a switch between the two kinds of source.
    struct Case {
        const char* what;
        creator first, second;
        bool reattached;
    } cases[] = {
        {"same", icy("audio/mpeg", 128), icy("audio/mpeg", 128), true},
        {"bitrate", icy("audio/mpeg", 128), icy("audio/mpeg", 96), false},
        {"content type", icy("audio/mpeg", 128), icy("audio/aacp", 128), false},
        {"no bitrate", icy("audio/mpeg", 128), icy("audio/mpeg", 0), false},
        {"peltonic same", pelt(16377, 128000), pelt(16377, 128000), true},
        {"peltonic payload", pelt(16377, 128000), pelt(4096, 128000), false},
        {"peltonic bitrate", pelt(16377, 128000), pelt(16377, 96000), false},
        {"peltonic after icy", icy("audio/mpeg", 128), pelt(16377, 128000), false},
        {"icy after peltonic", pelt(16377, 128000), icy("audio/mpeg", 128), false},
    };
    int id = 20;
    for (const Case& c : cases) {
        streamData* s = c.first(++id);
        // Without this reference releaseSource would end the stream and there would be nothing to
        // return to. It also keeps the address of s in use, so the pointer comparison below cannot
        // be fooled by a new object at the same place.
        streamData* listener = streamData::accessStream(id);
        streamData::releaseSource(s);
        streamData* back = c.second(id);
        ASSERT_NE(back, nullptr) << c.what;
        EXPECT_EQ(back == s, c.reattached) << c.what;
        EXPECT_EQ(s->isDead(), !c.reattached) << c.what;
        // The source's reference belongs to whichever object was returned. The listener's is
        // always on the first one, dead or not.
        streamData::releaseSource(back);
        streamData::releaseStream(listener);
    }
    EXPECT_EQ(streamData::totalStreams(), 0);
}

TEST(StreamRegistry, AutodumpKillsTheStreamWhenItsSourceLeaves) {
    // The stream's own setting, where given, decides over the global one in both directions: "1"
    // with "0" keeps the stream, "0" with "1" kills it.
    struct Case {
        const char* global;
        const char* own; // nullptr: not given for the stream
        bool killed;
    } cases[] = {
        {"0", nullptr, false},
        {"1", nullptr, true},
        {"1", "0", false},
        {"0", "1", true},
    };
    int id = 40;
    for (const Case& c : cases) {
        ++id;
        streamtest::settings options{{"autodumpusers", c.global}};
        // Adds the setting under the id of this case, for instance "streamautodumpusers_43=0" in
        // the third.
        if (c.own) options.load("streamautodumpusers_" + std::to_string(id) + "=" + c.own + "\n");
        streamData* s = createFed(id);
        streamData* listener = streamData::accessStream(id);
        streamData::releaseSource(s);
        EXPECT_EQ(listener->isDead(), c.killed) << c.global << "/" << (c.own ? c.own : "-");
        // For a stream that is still alive this lookup takes another reference, which the
        // conditional release below gives back. For a killed one it finds nothing and takes none.
        EXPECT_EQ(streamData::accessStream(id) == nullptr, c.killed);
        if (!c.killed) streamData::releaseStream(listener);
        streamData::releaseStream(listener);
    }
    EXPECT_EQ(streamData::totalStreams(), 0);
}

TEST(StreamRegistry, QueriesById) {
    // Created in the order 3, 1, 9, while the index below runs by ascending id. An index past the
    // end gives 0.
    streamSource relayed = streamtest::localSource();
    relayed.relayUrl = "http://up:8000/";
    streamData* a = streamData::createStream(3, icyLike("audio/aacp", 64), relayed);
    streamData* b = createFed(1);
    streamData* c = createFed(9);
    EXPECT_EQ(streamData::getStreamIdByIndex(0), 1);
    EXPECT_EQ(streamData::getStreamIdByIndex(1), 3);
    EXPECT_EQ(streamData::getStreamIdByIndex(2), 9);
    EXPECT_EQ(streamData::getStreamIdByIndex(3), 0);
    EXPECT_TRUE(streamData::isRelay(3));
    EXPECT_FALSE(streamData::isRelay(1));
    // No stream has id 2: the queries answer false or an empty type instead of failing.
    EXPECT_FALSE(streamData::isRelay(2));
    EXPECT_EQ(streamData::contentTypeById(3), "audio/aacp");
    EXPECT_EQ(streamData::contentTypeById(2), "");
    EXPECT_FALSE(streamData::isSourceConnectedById(2));

    // Dead streams count until released, but are no longer found by id.
    streamData* holder = streamData::accessStream(9);
    streamData::moveStreamToDeadPool(9);
    EXPECT_TRUE(c->isDead());
    // Just 1 and 3 are left to be indexed, although the total below is still 3.
    EXPECT_EQ(streamData::getStreamIdByIndex(2), 0);
    EXPECT_EQ(streamData::totalStreams(), 3);
    // Starts as true, so the check shows that the failed lookup writes the flag.
    bool connected = true;
    EXPECT_EQ(streamData::accessStreamForListener(9, connected), nullptr);
    EXPECT_FALSE(connected);

    // Kills the streams without taking references away: the total stays at 3, and the sources must
    // still release theirs.
    streamData::killAllStreams();
    EXPECT_TRUE(a->isDead() && b->isDead());
    EXPECT_EQ(streamData::getStreamIdByIndex(0), 0);
    EXPECT_EQ(streamData::totalStreams(), 3);
    streamData::releaseSource(a);
    streamData::releaseSource(b);
    streamData::releaseSource(c);
    // Stream 9 remains, held by the holder alone.
    EXPECT_EQ(streamData::totalStreams(), 1);
    streamData::releaseStream(holder);
    EXPECT_EQ(streamData::totalStreams(), 0);
}

TEST(StreamRegistry, NoStreamIsMadeOnceShutdownBegan) {
    streamData* live = createFed(1);
    streamData* listener = streamData::accessStream(1);
    // Leaves a stream waiting for its source, so that both ways of creation can be tried during
    // shutdown: returning to an existing stream and making a new one.
    streamData::releaseSource(live);
    requestExit();
    // Refused although the same source could otherwise return to its stream.
    EXPECT_EQ(createFed(1), nullptr);
    EXPECT_EQ(createFed(2), nullptr);
    // The exit request applies to the whole process and would make creation fail in later tests.
    // The checks before it do not end the test on failure, so this line is reached.
    resetExitRequest();
    // Getting the same object back shows that the refusal left the waiting stream untouched.
    EXPECT_EQ(createFed(1), live);
    streamData::releaseSource(live);
    streamData::releaseStream(listener);
    EXPECT_EQ(streamData::totalStreams(), 0);
}

TEST(StreamRegistry, ReleasingWhatIsNotHeldIsALogicError) {
    streamData* s = createFed(5);
    // The source's reference was the only one, so this ends the stream. One more release must be
    // reported by an exception and not counted.
    streamData::releaseSource(s);
    try {
        streamData::releaseStream(s);
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "_reduceReferenceCount Fatal internal error. Stream reference counts corrupted");
    }
}

} // namespace

namespace {

TEST(StreamRegistry, AScopedReferenceIsGivenBackHoweverTheScopeEnds) {
    {
        // No stream has this id yet. The reference is then empty, tests as false, and has nothing
        // to give back.
        streamReference none(12);
        EXPECT_FALSE(none);
        EXPECT_EQ(none.get(), nullptr);
    }
    streamData* source = createFed(12);
    ASSERT_NE(source, nullptr);
    // The source still holds its reference, so the object exists when the lookup after this fails
    // for want of a live stream.
    streamData::moveStreamToDeadPool(12);
    // Dead: a new reference finds nothing, but one taken before keeps the object.
    EXPECT_FALSE(streamReference(12));
    streamData::releaseSource(source);
    EXPECT_EQ(streamData::totalStreams(), 0);

    source = createFed(12);
    ASSERT_NE(source, nullptr);
    try {
        // Declared inside the try block, so it is destroyed while the exception leaves the block,
        // before the handler runs.
        streamReference held(12);
        EXPECT_EQ(held.get(), source);
        EXPECT_EQ(held->ID(), 12);
        streamData::moveStreamToDeadPool(12);
        streamData::releaseSource(source);
        // The scope's reference alone keeps the dead stream.
        EXPECT_EQ(streamData::totalStreams(), 1);
        // The exception takes the place of a normal end of scope. The total of 0 after the handler
        // shows that the destructor gave back the last reference and the dead stream went with it.
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(streamData::totalStreams(), 0);
}

} // namespace
