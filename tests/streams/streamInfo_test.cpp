/*
 * Checks the record a stream keeps about itself: what it takes from the source's description, what
 * it corrects or derives, and what server settings override. The tests create a stream, read it
 * back through getStreamInfo or the stream's own accessors, and release the source, which ends the
 * stream unless another reference is held. Option changes are made through a scoped settings
 * object, so it has to be in place before the stream is created.
 */
#include "streams/streamData.h"

#include "tests/streams/streamTestSupport.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using streamtest::createFed;

// Leaves out the two flags. For an id without a stream the result is a default record, since
// getStreamInfo does not touch it then.
streamInfo infoOf(int id) {
    streamInfo info;
    bool connected = false, listed = false;
    streamData::getStreamInfo(id, connected, listed, info);
    return info;
}

TEST(StreamInfo, TheRecordHoldsTheDescriptionWithItsNumbersClampedAndTheSource) {
    streamDescription d;
    d.name = "Station Two";
    d.genre = "Rock";
    d.url = "http://two.example/";
    d.irc = "#two";
    d.zeb = "z2";
    d.qor = "q2";
    d.contentType = "audio/aacp";
    // The four numbers from here on lie outside the accepted range on purpose. They come back as
    // 100000, 0, 100000000 and 0: cut to the upper limit or raised to 0, and the stream is still
    // created.
    d.bitrate = 200000;          // more than a stream can be
    d.avgBitrate = -5;
    d.maxBitrate = 2000000000;
    d.maxPayloadSize = -1;
    d.peltType = 1;
    d.isPublic = true;
    d.icyReset = true;
    d.prebuffer = 13;
    streamSource source;
    source.authHash = "hash2";
    source.host = "10.2.3.4";
    source.port = 5678;
    source.streamUrl = uri("", "8000", "/second");
    source.relayUrl = "http://up:8000/";
    source.maxUser = 60;
    source.allowPublicRelay = false;
    streamData* s = streamData::createStream(2, d, source);
    streamInfo i = infoOf(2);
    EXPECT_EQ(i.name, "Station Two");
    EXPECT_EQ(i.genre, "Rock");
    EXPECT_EQ(i.url, "http://two.example/");
    EXPECT_EQ(i.irc, "#two");
    EXPECT_EQ(i.zeb, "z2");
    EXPECT_EQ(i.qor, "q2");
    EXPECT_EQ(i.contentType, "audio/aacp");
    // Not given by the source but derived from the content type "audio/aacp".
    EXPECT_EQ(i.dataType, 0x8003);
    EXPECT_EQ(i.bitrate, 100000);
    EXPECT_EQ(i.avgBitrate, 0);
    EXPECT_EQ(i.maxBitrate, 100000000);
    EXPECT_EQ(i.maxPayloadSize, 0);
    EXPECT_EQ(i.peltType, 1);
    EXPECT_TRUE(i.isPublic);
    EXPECT_TRUE(i.icyReset);
    EXPECT_EQ(i.prebuffer, 13);
    EXPECT_EQ(i.authHash, "hash2");
    EXPECT_EQ(i.sourceHost, "10.2.3.4");
    EXPECT_EQ(i.sourcePort, 5678);
    EXPECT_EQ(i.streamUrl.path, "/second");
    EXPECT_EQ(i.relayUrl, "http://up:8000/");
    EXPECT_EQ(i.maxUsers, 60);
    EXPECT_FALSE(i.allowPublicRelay);
    streamData::releaseSource(s);
}

TEST(StreamInfo, ContentTypeGivesTheDataType) {
    // One content type with the data type it must lead to. An empty type is handled like
    // "audio/mpeg", 0x7000, and is the one case that logs a warning.
    struct Case {
        const char* type;
        int dataType;
        bool warned;
    } cases[] = {
        {"audio/mpeg", 0x7000, false}, {"audio/mp3", 0x7000, false}, {"audio/aacp", 0x8003, false},
        {"audio/ogg", 0x8004, false},  {"", 0x7000, true},
    };
    // Raised before use, so the cases run as streams 11 to 15 and the warning names the id of its
    // own case.
    int id = 10;
    for (const Case& c : cases) {
        // A fresh capture for each case, so the comparison below sees the lines of one stream.
        testsupport::logCapture log;
        streamData* s = createFed(++id, streamtest::icyLike(c.type));
        EXPECT_EQ(s->contentType(), c.type) << id;
        EXPECT_EQ(s->dataType(), c.dataType) << id;
        std::string warning = "W\tmsg:Content type of stream " + std::to_string(id) +
                              " is empty. Intro and backup files may not work.";
        // The log must consist of exactly this one line when a warning is expected. For the other
        // cases it just must not be that line alone.
        EXPECT_EQ(log.lines() == std::vector<std::string>{warning}, c.warned) << id;
        streamData::releaseSource(s);
    }
}

// A stream that learns its type later frames everything with the new class: the
// intro and backup files that were framed at creation are cut again.
TEST(StreamInfo, ALaterContentTypeBringsItsDataTypeAndReframesTheFiles) {
    // Declared before the settings that name its files, so it is destroyed after them.
    testsupport::tempDir dir;
    streamtest::settings options{{"introfile", dir.write("intro.aac", "abc").c_str()},
                                 {"backupfile", dir.write("backup.aac", "wxyz").c_str()}};
    testsupport::logCapture log;
    // The empty type frames both files as 0x7000 at creation, which gives the later changes
    // something to replace.
    streamData* s = createFed(60, streamtest::icyLike(""));
    ASSERT_EQ(s->dataType(), 0x7000);
    const struct {
        const char* type;
        uint8_t classHigh, classLow;
    } cases[] = {{"audio/aacp", 0x80, 0x03}, {"audio/ogg", 0x80, 0x04}, {"audio/mpeg", 0x70, 0x00}};
    // The same stream goes through all three types in turn. The last one leads back from 0x8004 to
    // 0x7000, so the starting class must be reachable again too.
    for (const auto& c : cases) {
        s->setContentType(c.type);
        EXPECT_EQ(s->contentType(), c.type);
        EXPECT_EQ(s->dataType(), (c.classHigh << 8) | c.classLow) << c.type;
        // The class sits in the third and fourth byte and the payload length in the two after it:
        // 0, 3 for "abc" and 0, 4 for "wxyz" below. The payload follows, then a closing 0. For
        // "audio/aacp" the class bytes 0x80 and 0x03 join to 0x8003.
        EXPECT_EQ(*s->introFile().framedData(), (byteVector{0x5A, 0, c.classHigh, c.classLow, 0, 3, 'a', 'b', 'c', 0}))
            << c.type;
        EXPECT_EQ(*s->backupFile().framedData(),
                  (byteVector{0x5A, 0, c.classHigh, c.classLow, 0, 4, 'w', 'x', 'y', 'z', 0}))
            << c.type;
        // The raw bytes must survive the changes, as a new frame needs the unframed content.
        EXPECT_EQ(*s->backupFile().rawData(), (byteVector{'w', 'x', 'y', 'z'}));
    }
    streamData::releaseSource(s);
}

TEST(StreamInfo, PublicServerSettingOverridesTheSource) {
    // The stream's own setting wins over "publicserver", which wins over the source's wish;
    // "default" leaves the choice to the source. In the fifth case "never" and a private source
    // still give a public stream, because its own setting is "ALWAYS". Upper and lower case do not
    // matter in these values.
    struct Case {
        const char* global;
        const char* own;
        bool icyPub; // what the source says
        bool isPublic;
    } cases[] = {
        {"default", "", true, true},  {"default", "", false, false}, {"always", "", false, true},
        {"never", "", true, false},   {"never", "ALWAYS", false, true}, {"always", "Never", true, false},
    };
    int id = 30;
    for (const Case& c : cases) {
        streamtest::settings options{{"publicserver", c.global}};
        // A new id per case keeps a stream's own setting, such as "streampublicserver_35", from
        // applying to another case.
        ++id;
        if (*c.own) gOptions.setOption(utf8("streampublicserver_" + std::to_string(id)), c.own);
        streamDescription d = streamtest::icyLike();
        d.isPublic = c.icyPub;
        streamData* s = createFed(id, d);
        EXPECT_EQ(s->isPublic(), c.isPublic) << c.global << "/" << c.own << "/" << c.icyPub;
        streamData::releaseSource(s);
    }
}

TEST(StreamInfo, GetStreamInfoFlags) {
    streamtest::settings options{{"yp2", "0"}};
    streamInfo i;
    i.name = "untouched";
    // Both flags start as true, so the checks show that an unknown id sets them to false while the
    // record is left alone.
    bool connected = true, listed = true;
    streamData::getStreamInfo(8, connected, listed, i);
    EXPECT_FALSE(connected);
    EXPECT_FALSE(listed);
    EXPECT_EQ(i.name, "untouched");

    streamDescription d = streamtest::icyLike();
    d.name = "eight";
    streamData* s = createFed(8, d);
    // Keeps the object alive beyond releaseSource, so that a stream without a source can be
    // examined.
    streamData* holder = streamData::accessStream(8);
    streamData::getStreamInfo(8, connected, listed, i);
    EXPECT_TRUE(connected);
    EXPECT_FALSE(listed); // not public
    EXPECT_EQ(i.name, "eight");
    streamData::releaseSource(s);
    // The stream still exists through the holder, but without a source it does not count as
    // connected.
    streamData::getStreamInfo(8, connected, listed, i);
    EXPECT_FALSE(connected);
    streamInfo copy;
    // Reads through the pointer instead of the id. The caller must hold a reference, which is
    // released after the last use.
    streamData::getStreamInfoCopy(holder, copy);
    EXPECT_EQ(copy.name, "eight");
    streamData::releaseStream(holder);
}

} // namespace
