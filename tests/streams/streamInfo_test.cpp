#include "streams/streamData.h"

#include "tests/streams/streamTestSupport.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using streamtest::createIcy;

streamInfo infoOf(int id) {
    streamInfo info;
    bool connected = false, listed = false;
    streamData::getStreamInfo(id, connected, listed, info);
    return info;
}

TEST(StreamInfo, FromIcyHeaders) {
    utf8Map h;
    h["icy-name"] = "Name";
    h["icy-genre"] = "Jazz";
    h["icy-br"] = "128";
    h["icy-url"] = "http://example.org/";
    h["icy-zeb"] = "z";
    h["icy-qor"] = "q";
    h["icy-irc"] = "#chan";
    h["icy-pub"] = "1";
    h["icy-reset"] = "yes";
    h["icy-prebuffer"] = "12";
    streamData* s = streamData::createIcyStream(2, "hash", h, "10.1.2.3", 4567, uri("", "8000", "/two"), "", 50, false);
    streamInfo i = infoOf(2);
    EXPECT_EQ(i.name, "Name");
    EXPECT_EQ(i.genre, "Jazz");
    EXPECT_EQ(i.url, "http://example.org/");
    EXPECT_EQ(i.zeb, "z");
    EXPECT_EQ(i.qor, "q");
    EXPECT_EQ(i.irc, "#chan");
    EXPECT_EQ(i.contentType, "audio/mpeg");
    EXPECT_EQ(i.bitrate, 128);
    EXPECT_TRUE(i.isPublic);
    EXPECT_TRUE(i.icyReset);
    EXPECT_EQ(i.prebuffer, 12);
    EXPECT_EQ(i.peltType, 0);
    EXPECT_EQ(i.maxPayloadSize, 16377);
    EXPECT_EQ(i.avgBitrate, 128000);
    EXPECT_EQ(i.maxBitrate, 128000);
    EXPECT_EQ(i.dataType, 0x7000);
    EXPECT_EQ(i.maxUsers, 50);
    EXPECT_FALSE(i.allowPublicRelay);
    EXPECT_EQ(i.authHash, "hash");
    EXPECT_EQ(i.sourceHost, "10.1.2.3");
    EXPECT_EQ(i.sourcePort, 4567);
    EXPECT_EQ(i.streamUrl.path, "/two");
    EXPECT_EQ(i.streamUrl.authority.port, "8000");
    EXPECT_TRUE(i.songHistory.empty());

    EXPECT_EQ(s->name(), "Name");
    EXPECT_EQ(s->genre(), "Jazz");
    EXPECT_EQ(s->url(), "http://example.org/");
    EXPECT_EQ(s->bitrate(), 128);
    EXPECT_EQ(s->avgBitrate(), 128000);
    EXPECT_EQ(s->maxPayloadSize(), 16377);
    EXPECT_EQ(s->maxUsers(), 50);
    EXPECT_TRUE(s->icyReset());
    EXPECT_TRUE(s->isPublic());
    s->setContentType("audio/aac");
    EXPECT_EQ(s->contentType(), "audio/aac");
    streamData::releaseSource(s);
}

TEST(StreamInfo, ContentTypeGivesTheDataType) {
    struct Case {
        const char* header; // nullptr: not sent
        const char* stored;
        int dataType;
        bool warned;
    } cases[] = {
        {nullptr, "audio/mpeg", 0x7000, false}, {"mp3", "audio/mpeg", 0x7000, false},
        {"audio/mp3", "audio/mpeg", 0x7000, false}, {"audio/aacp", "audio/aacp", 0x8003, false},
        {"audio/ogg", "audio/ogg", 0x8004, false}, {"", "", 0x7000, true},
    };
    int id = 10;
    for (const Case& c : cases) {
        testsupport::logCapture log;
        utf8Map h;
        if (c.header) h["content-type"] = c.header;
        streamData* s = createIcy(++id, h);
        EXPECT_EQ(s->contentType(), c.stored) << id;
        EXPECT_EQ(s->dataType(), c.dataType) << id;
        std::string warning = "W\tmsg:Content type of stream " + std::to_string(id) +
                              " is empty. Intro and backup files may not work.";
        EXPECT_EQ(log.lines() == std::vector<std::string>{warning}, c.warned) << id;
        streamData::releaseSource(s);
    }
}

// A stream that learns its type later frames everything with the new class: the
// intro and backup files that were framed at creation are cut again.
TEST(StreamInfo, ALaterContentTypeBringsItsDataTypeAndReframesTheFiles) {
    testsupport::tempDir dir;
    streamtest::settings options{{"introfile", dir.write("intro.aac", "abc").c_str()},
                                 {"backupfile", dir.write("backup.aac", "wxyz").c_str()}};
    testsupport::logCapture log;
    utf8Map h;
    h["content-type"] = "";
    streamData* s = createIcy(60, h);
    ASSERT_EQ(s->dataType(), 0x7000);
    const struct {
        const char* type;
        uint8_t classHigh, classLow;
    } cases[] = {{"audio/aacp", 0x80, 0x03}, {"audio/ogg", 0x80, 0x04}, {"audio/mpeg", 0x70, 0x00}};
    for (const auto& c : cases) {
        s->setContentType(c.type);
        EXPECT_EQ(s->contentType(), c.type);
        EXPECT_EQ(s->dataType(), (c.classHigh << 8) | c.classLow) << c.type;
        EXPECT_EQ(*s->introFile().framedData(), (byteVector{0x5A, 0, c.classHigh, c.classLow, 0, 3, 'a', 'b', 'c', 0}))
            << c.type;
        EXPECT_EQ(*s->backupFile().framedData(),
                  (byteVector{0x5A, 0, c.classHigh, c.classLow, 0, 4, 'w', 'x', 'y', 'z', 0}))
            << c.type;
        EXPECT_EQ(*s->backupFile().rawData(), (byteVector{'w', 'x', 'y', 'z'}));
    }
    streamData::releaseSource(s);
}

TEST(StreamInfo, PublicServerSettingOverridesTheSource) {
    struct Case {
        const char* global;
        const char* own;
        const char* icyPub;
        bool isPublic;
    } cases[] = {
        {"default", "", "1", true},  {"default", "", "0", false}, {"always", "", "0", true},
        {"never", "", "1", false},   {"never", "ALWAYS", "0", true}, {"always", "Never", "1", false},
    };
    int id = 30;
    for (const Case& c : cases) {
        streamtest::settings options{{"publicserver", c.global}};
        ++id;
        if (*c.own) gOptions.setOption(utf8("streampublicserver_" + std::to_string(id)), c.own);
        utf8Map h = streamtest::icyHeaders();
        h["icy-pub"] = c.icyPub;
        streamData* s = createIcy(id, h);
        EXPECT_EQ(s->isPublic(), c.isPublic) << c.global << "/" << c.own << "/" << c.icyPub;
        streamData::releaseSource(s);
    }
}

TEST(StreamInfo, BitratesFromPeersAreClamped) {
    struct Case {
        const char* icyBr;
        int kbps;
    } cases[] = {{"-5", 0}, {"100000", 100000}, {"100001", 100000}, {"99999999999", 100000}, {"x", 0}};
    int id = 50;
    for (const Case& c : cases) {
        streamData* s = createIcy(++id, streamtest::icyHeaders("audio/mpeg", c.icyBr));
        EXPECT_EQ(s->bitrate(), c.kbps) << c.icyBr;
        EXPECT_EQ(s->avgBitrate(), c.kbps * 1000) << c.icyBr;
        // The same announcement finds the stream again.
        streamData* holder = streamData::accessStream(id);
        streamData::releaseSource(s);
        EXPECT_EQ(createIcy(id, streamtest::icyHeaders("audio/mpeg", c.icyBr)), s);
        streamData::releaseSource(s);
        streamData::releaseStream(holder);
    }
}

TEST(StreamInfo, FromPeltonicConfiguration) {
    peltStreamConfig c;
    c.type = 2;
    c.mimeType = "audio/ogg";
    c.maxPayloadSize = 4096;
    c.avgBitrate = 96000;
    c.maxBitrate = 2000000000;
    c.icyName = "P";
    c.icyGenre = "G";
    c.icyURL = "http://u/";
    c.icyPub = 1;
    streamData* s = streamData::createPeltStream(4, "h", c, "10.0.0.9", 99, uri("", "8000", "/p"), "", 7, true);
    streamInfo i = infoOf(4);
    EXPECT_EQ(i.name, "P");
    EXPECT_EQ(i.genre, "G");
    EXPECT_EQ(i.url, "http://u/");
    EXPECT_EQ(i.contentType, "audio/ogg");
    EXPECT_EQ(i.dataType, 0x8004);
    EXPECT_EQ(i.peltType, 2);
    EXPECT_EQ(i.maxPayloadSize, 4096);
    EXPECT_EQ(i.avgBitrate, 96000);
    EXPECT_EQ(i.maxBitrate, 100000000);
    EXPECT_EQ(i.bitrate, 96);
    EXPECT_TRUE(i.isPublic);
    EXPECT_EQ(i.maxUsers, 7);
    EXPECT_EQ(i.sourcePort, 99);
    streamData::releaseSource(s);

    c.mimeType = "";
    testsupport::logCapture log;
    s = streamData::createPeltStream(5, "", c, "", 0, uri("", "", ""), "", 0, true);
    EXPECT_EQ(s->dataType(), 0x7000);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Content type of stream 5 is empty. Intro and backup files may not work."});
    streamData::releaseSource(s);
}

TEST(StreamInfo, GetStreamInfoFlags) {
    streamtest::settings options{{"yp2", "0"}};
    streamInfo i;
    i.name = "untouched";
    bool connected = true, listed = true;
    streamData::getStreamInfo(8, connected, listed, i);
    EXPECT_FALSE(connected);
    EXPECT_FALSE(listed);
    EXPECT_EQ(i.name, "untouched");

    utf8Map h = streamtest::icyHeaders();
    h["icy-name"] = "eight";
    streamData* s = createIcy(8, h);
    streamData* holder = streamData::accessStream(8);
    streamData::getStreamInfo(8, connected, listed, i);
    EXPECT_TRUE(connected);
    EXPECT_FALSE(listed); // not public
    EXPECT_EQ(i.name, "eight");
    streamData::releaseSource(s);
    streamData::getStreamInfo(8, connected, listed, i);
    EXPECT_FALSE(connected);
    streamInfo copy;
    streamData::getStreamInfoCopy(holder, copy);
    EXPECT_EQ(copy.name, "eight");
    streamData::releaseStream(holder);
}

} // namespace
