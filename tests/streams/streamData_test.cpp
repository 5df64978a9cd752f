/*
 * Follows bytes through a stream: audio goes raw into one ring and framed into two others,
 * metadata is stored by ring position, and each write wakes the waiting readers that are due.
 * Streams come from createFed and are handed back with releaseSource at the end of a test. A peer
 * class reaches the steps that have no public call, such as recording titles and setting pending
 * metadata. Positions count all bytes ever written, so they keep growing and are not offsets into
 * the buffer.
 */
#include "streams/streamData.h"

#include "tests/streams/streamTestSupport.h"
#include "tests/support/peltFrame.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using streamtest::createFed;
using streamtest::icyLike;
typedef streamDataTestPeer peer;
typedef pipeDrivenSignal<QEV_namespace::mutex> signal_t;

// Data that wraps round the end of the ring comes as two pieces, and the second pointer is null
// when it does not. Joining them gives the bytes in the order they were written.
byteVector ringBytes(const ringBuffer& r, uint64_t from) {
    ringPieces p;
    EXPECT_TRUE(r.readable(from, r.size, p));
    byteVector out(p.first, p.first + p.firstLength);
    if (p.second) out.insert(out.end(), p.second, p.second + p.secondLength);
    return out;
}

const auto frame = testsupport::peltFrame;

byteVector concat(std::initializer_list<byteVector> parts) {
    byteVector out;
    for (const byteVector& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(StreamBuffers, RingSizeFromTheSettings) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> options;
        int bitrate; // kbps
        const char* requested;
        uint64_t size;
        bool fromTime;
    } cases[] = {
        {{{"fixedbuffersize", "1000000"}}, 128, "1000000", 1048576, false},
        {{{"buffertype", "1"}, {"adaptivebuffersize", "1"}}, 128, "16384", 131072, true},
        {{{"buffertype", "1"}, {"adaptivebuffersize", "10"}}, 128, "163840", 262144, true},
        {{{"buffertype", "1"}}, 0, "1048576", 1048576, false},
        {{{"bufferhardlimit", "100000"}}, 128, "100000", 131072, false},
        {{{"fixedbuffersize", "1000"}}, 128, "1000", 131072, false},
        {{{"buffertype", "1"}, {"adaptivebuffersize", "-3"}}, 128, "0", 131072, true},
        {{{"fixedbuffersize", "20000000"}}, 128, "16777216", 16777216, false},
    };
    int id = 0;
    for (const Case& c : cases) {
        // Each case starts from settings of its own. The size from time is seconds * kbps * 128,
        // so 10 seconds at 128 kbps ask for 163840 bytes, and the next power of two is 262144.
        // Without a bitrate there is nothing to calculate from and the fixed size is used. Results
        // stay between 131072 and 16777216, and a negative time counts as 0.
        streamtest::settings options{{"streamdatadebug", "1"}};
        for (const auto& o : c.options) gOptions.setOption(o.first, o.second);
        testsupport::logCapture log;
        streamData* s = createFed(++id, icyLike("audio/mpeg", c.bitrate));
        EXPECT_EQ(s->icyRing().size, c.size) << id;
        EXPECT_EQ(s->ring3901().size, c.size);
        EXPECT_EQ(s->ring3902().size, c.size);
        // Sizes are powers of two, so size - 1 can serve as a bit mask that turns a growing
        // position into an offset.
        EXPECT_EQ(s->icyRing().mask, c.size - 1);

        // The log lines start with the object's address as a decimal number, so the expected text
        // is built for each stream.
        const std::string object = std::to_string(reinterpret_cast<intptr_t>(s));
        std::vector<std::string> expected;
        if (c.fromTime) expected.push_back(object + " _setupBuffers Calculating buffer size from time");
        expected.push_back(object + " _setupBuffers Requested fixed size of " + c.requested);
        expected.push_back(object + " _setupBuffers Using fixed buffer size of " + std::to_string(c.size));
        std::vector<std::string> setup;
        for (const std::string& t : log.texts())
            if (t.find("_setupBuffers") != std::string::npos) setup.push_back(t);
        EXPECT_EQ(setup, expected) << id;
        streamData::releaseSource(s);
    }
}

TEST(StreamBuffers, IntroAndBackupAreLoadedWithTheStreamsFormat) {
    testsupport::tempDir dir;
    dir.write("intro64.mp3", std::string(5000, 'i'));
    dir.write("own.mp3", "own");
    dir.write("backup.aac", std::string(10, 'b'));
    streamtest::settings options;
    options.load("introfile=" + dir.file("intro%d.mp3") + "\nbackupfile=" + dir.file("backup.aac") +
                 "\nstreamintrofile_2=" + dir.file("own.mp3") + "\n");

    // The bitrate of 64 picks intro64.mp3, and the format gives the backup frames their class,
    // 0x8003.
    streamData* s = createFed(1, icyLike("audio/aacp", 64));
    EXPECT_EQ(s->introFile().name(), "intro");
    EXPECT_EQ(s->introFile().rawData()->size(), 5000u);
    EXPECT_EQ(*s->backupFile().framedData(), frame(0x8003, byteVector(10, 'b')));
    // Stream 2 has an intro setting of its own, which wins over the general one.
    streamData* own = createFed(2);
    EXPECT_EQ(*own->introFile().rawData(), (byteVector{'o', 'w', 'n'}));
    streamData::releaseSource(s);
    streamData::releaseSource(own);
}

TEST(StreamWriters, IcyDataGoesRawIntoRingOneAndFramedIntoTheOthers) {
    streamData* s = createFed(1, icyLike("audio/ogg", 128));
    byteVector audio(40000);
    // The pattern repeats after 251 bytes, which does not divide the payload size, so swapped full
    // frames would not compare equal.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = uint8_t(i % 251);
    s->writeIcyData(audio.data(), audio.size());

    EXPECT_EQ(ringBytes(s->icyRing(), 0), audio);
    // 40000 bytes are cut at 16377 and 32754, leaving 7246 for the last frame. Both framed rings
    // get the same bytes.
    byteVector expected = concat({frame(0x8004, byteVector(audio.begin(), audio.begin() + 16377)),
                                  frame(0x8004, byteVector(audio.begin() + 16377, audio.begin() + 32754)),
                                  frame(0x8004, byteVector(audio.begin() + 32754, audio.end()))});
    EXPECT_EQ(ringBytes(s->ring3901(), 0), expected);
    EXPECT_EQ(ringBytes(s->ring3902(), 0), expected);
    streamData::releaseSource(s);
}

TEST(StreamWriters, PendingMetadataGoesInFrontOfTheNextAudioOnly) {
    streamData* s = createFed(1);
    byteVector meta1 = frame(0x3902, {1, 1}), meta2 = frame(0x3902, {2, 2}), meta01 = frame(0x3901, {9});
    // Two title changes between two writes: the later one wins at that position and
    // is the only one to reach the ring.
    peer::recordPackets(*s, peer::list3902, meta1);
    // Recording stores the metadata for lookup at the current write position; setting it pending
    // is what puts it into the ring ahead of the next audio.
    peer::setPending(*s, peer::list3902, meta1);
    peer::recordPackets(*s, peer::list3902, meta2);
    peer::setPending(*s, peer::list3902, meta2);
    peer::recordPackets(*s, peer::list3901, meta01);
    peer::setPending(*s, peer::list3901, meta01);
    byteVector abc = {'a', 'b', 'c'};
    s->writeIcyData(abc.data(), abc.size());
    // The second write carries no metadata, as the first one has used up what was pending.
    s->writeIcyData(abc.data(), abc.size());

    byteVector audio = frame(0x7000, abc);
    EXPECT_EQ(ringBytes(s->ring3902(), 0), concat({meta2, audio, audio}));
    EXPECT_EQ(ringBytes(s->ring3901(), 0), concat({meta01, audio, audio}));
    EXPECT_EQ(*s->cachedMetadata3902At(0), meta2);
    EXPECT_EQ(*s->cachedMetadata3902At(UINT64_MAX), meta2);
    EXPECT_EQ(*s->cachedMetadata3901At(100), meta01);
    EXPECT_TRUE(s->cachedStreamAlbumArtAt(100)->empty());
    // Packet starts are the audio frames: the metadata is cached for new readers.
    EXPECT_EQ(s->startReadPtr3902(), meta2.size());

    // Recorded after the writes: in force from there on, not before.
    peer::recordPackets(*s, peer::list3902, meta1);
    uint64_t w = s->ring3902().writePosition;
    EXPECT_EQ(*s->cachedMetadata3902At(w - 1), meta2);
    EXPECT_EQ(*s->cachedMetadata3902At(w), meta1);
    streamData::releaseSource(s);
}

TEST(StreamWriters, PeltonicFramesAndPassThroughMetadata) {
    streamData* s = createFed(1);
    byteVector f = frame(0x7000, {1, 2, 3, 4});
    s->writePeltPacket(f);
    byteVector pass = frame(0x5001, {7});
    s->writePassThruMetadata(pass);
    byteVector broken = {0x5A, 0x00, 0x70, 0x00, 0x10, 0x00, 1, 2}; // announces 4096 bytes
    s->writePeltPacket(broken);
    s->writePeltPacket(byteVector());

    // Just the payload of the whole frame reaches the raw ring. Metadata never belongs there, and
    // the broken frame adds nothing since its length cannot be met, yet the framed rings take it
    // as it came.
    EXPECT_EQ(ringBytes(s->icyRing(), 0), (byteVector{1, 2, 3, 4}));
    EXPECT_EQ(ringBytes(s->ring3901(), 0), concat({f, pass, broken}));
    EXPECT_EQ(ringBytes(s->ring3902(), 0), concat({f, pass, broken}));
    streamData::releaseSource(s);
}

TEST(StreamWriters, TitlesByIcyPosition) {
    streamData* s = createFed(1);
    EXPECT_EQ(s->icyMetadataAt(0), icyMetadata());
    peer::recordTitle(*s, "one");
    byteVector audio(1000);
    s->writeIcyData(audio.data(), audio.size());
    peer::recordTitle(*s, "two");
    // A title holds from the write position at which it was recorded: the first covers 0 to 999
    // and the second starts at 1000.
    EXPECT_EQ(s->icyMetadataAt(999).streamTitle, "StreamTitle='one';");
    EXPECT_EQ(s->icyMetadataAt(1000).streamTitle, "StreamTitle='two';");
    streamData::releaseSource(s);
}

TEST(StreamWriters, AReadersTitleCursorAgreesWithTheLockedLookupThroughChanges) {
    streamData* s = createFed(1);
    // Carries what it found from one lookup to the next, so it has to notice when titles are
    // added, replaced or cleared in between.
    icyMetadataCursor cursor;
    byteVector audio(1000);
    // Each step: what changes, then the positions a reader asks about, in order.
    struct step {
        const char* title; // recorded before the write; null: none
        bool clear;
        uint64_t positions[3];
    } steps[] = {
        {nullptr, false, {0, 500, 999}},     // no title yet
        {"one", false, {999, 1000, 1999}},   // in force from 1000
        {nullptr, false, {2000, 2500, 2999}}, // same title, no change
        {"two", false, {2999, 3000, 3500}},  // a reader that stayed behind sees "one" first
        {nullptr, true, {3500, 4000, 4999}}, // all titles forgotten
        {"three", false, {5999, 6000, 0}},   // and back to the start of the stream
    };
    // Step k, counted from 0, begins at position k * 1000, and clearing or recording comes before
    // the write. So "two" is in force from 3000, and position 2999 in the same step still gives
    // "one".
    for (const step& st : steps) {
        if (st.clear) s->clearCachedMetadata();
        if (st.title) peer::recordTitle(*s, st.title);
        s->writeIcyData(audio.data(), audio.size());
        for (uint64_t p : st.positions)
            EXPECT_EQ(s->icyMetadataAt(p), s->icyMetadataAt(p, cursor))
                << (st.title ? st.title : "-") << " at " << p;
    }
    // A title recorded at the newest position replaces the one there.
    peer::recordTitle(*s, "four");
    EXPECT_EQ(s->icyMetadataAt(UINT64_MAX, cursor).streamTitle, "StreamTitle='four';");
    // Nothing was written since the last title, so both share position 6000. The cursor has
    // already returned "four" and must not go on doing so.
    peer::recordTitle(*s, "five");
    EXPECT_EQ(s->icyMetadataAt(UINT64_MAX, cursor).streamTitle, "StreamTitle='five';");
    streamData::releaseSource(s);
}

TEST(StreamWriters, AWriteWakesTheWaitersOfEachRingThatAreDue) {
    streamData* s = createFed(1);
    signal_t icy, icyLater, pelt3901, pelt3902;
    s->addIcyWaiter(icy, readerWait{10, 500});
    s->addIcyWaiter(icyLater, listenerWait(0));
    s->add3901Waiter(pelt3901, readerWait{1, 500});
    s->add3902Waiter(pelt3902, readerWait{1, 500});

    s->writeIcyData(nullptr, 0); // nothing written, nobody woken
    EXPECT_FALSE(icy.isSet() || pelt3901.isSet() || pelt3902.isSet());
    byteVector audio(100);
    s->writeIcyData(audio.data(), audio.size());
    EXPECT_TRUE(icy.isSet());
    EXPECT_FALSE(icyLater.isSet()); // due at 16384
    EXPECT_TRUE(pelt3901.isSet());
    EXPECT_TRUE(pelt3902.isSet());
    s->removeIcyWaiter(icyLater);
    // Counts 0 because the woken waiter was taken off the list by the write and the other one was
    // removed just now.
    EXPECT_EQ(peer::icyWaiters(*s), 0u);
    streamData::releaseSource(s);
}

TEST(StreamWriters, KillOrSourceLossWakesEveryWaiter) {
    for (bool kill : {false, true}) {
        streamData* s = createFed(1);
        // A second hold on the stream, which keeps it valid for the checks after the source has
        // let go.
        streamData* listener = streamData::accessStream(1);
        signal_t a, b, c;
        s->addIcyWaiter(a, listenerWait(0));
        s->add3901Waiter(b, listenerWait(0));
        s->add3902Waiter(c, listenerWait(0));
        if (kill)
            streamData::moveStreamToDeadPool(1);
        else
            streamData::releaseSource(s);
        EXPECT_TRUE(a.isSet() && b.isSet() && c.isSet()) << kill;
        EXPECT_EQ(peer::icyWaiters(*s) + peer::waiters3902(*s), 0u);
        // Killing the stream does not give up the source's hold, so it is released here. In the
        // other case that has already happened above.
        if (kill) streamData::releaseSource(s);
        streamData::releaseStream(listener);
    }
}

} // namespace
