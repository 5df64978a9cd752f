// The descriptions the source protocols give the stream store, through the stream
// they create: the ICY source's header lines and the Peltonic stream configuration.
#include "sources/streamDescriptions.h"

#include "streams/streamData.h"
#include "tests/streams/streamTestSupport.h"
#include "tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using streamtest::createFed;

// The two flags are required by the call but of no interest to these tests.
streamInfo infoOf(int id) {
    streamInfo info;
    bool connected = false, listed = false;
    streamData::getStreamInfo(id, connected, listed, info);
    return info;
}

utf8Map brHeaders(const char* icyBr) {
    utf8Map h;
    h["content-type"] = "audio/mpeg";
    h["icy-br"] = icyBr;
    return h;
}

TEST(IcyDescription, TheHeaderLinesDescribeTheStream) {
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
    // These values belong to the connection and not to the headers, and must reach the stream
    // beside the description.
    streamSource source;
    source.authHash = "hash";
    source.host = "10.1.2.3";
    source.port = 4567;
    source.streamUrl = uri("", "8000", "/two");
    source.maxUser = 50;
    source.allowPublicRelay = false;
    streamData* s = streamData::createStream(2, describeIcyStream(h), source);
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
    // An ICY source gives no Peltonic type or payload size, so 0 and 16377 stand in. Its 128
    // kbit/s become 128000 bit/s for both the average and the maximum, and audio/mpeg gives data
    // type 0x7000.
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
    // The content type can still change once the stream exists.
    s->setContentType("audio/aac");
    EXPECT_EQ(s->contentType(), "audio/aac");
    streamData::releaseSource(s);
}

// No header, mp3 and audio/mp3 are all stored as audio/mpeg. An empty header is different: it
// stays empty, still gets data type 0x7000, and causes a warning.
TEST(IcyDescription, AnyNameOfMpegAudioIsAudioMpeg) {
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
        // A new capture for each case, so the log holds no warning of an earlier stream.
        testsupport::logCapture log;
        utf8Map h;
        if (c.header) h["content-type"] = c.header;
        streamData* s = createFed(++id, describeIcyStream(h));
        EXPECT_EQ(s->contentType(), c.stored) << id;
        EXPECT_EQ(s->dataType(), c.dataType) << id;
        std::string warning = "W\tmsg:Content type of stream " + std::to_string(id) +
                              " is empty. Intro and backup files may not work.";
        // Where a warning is expected, it must be the one line logged. In the other cases the log
        // must just not be exactly that line.
        EXPECT_EQ(log.lines() == std::vector<std::string>{warning}, c.warned) << id;
        streamData::releaseSource(s);
    }
}

// The range is 0 to 100000 kbit/s: 100001 and a number too large for an int both end at 100000,
// while a negative value or plain text gives 0. The upper limit keeps the conversion to bit/s
// within an int, at 100000000.
TEST(IcyDescription, BitratesFromTheSourceAreClamped) {
    struct Case {
        const char* icyBr;
        int kbps;
    } cases[] = {{"-5", 0}, {"100000", 100000}, {"100001", 100000}, {"99999999999", 100000}, {"x", 0}};
    int id = 50;
    for (const Case& c : cases) {
        streamData* s = createFed(++id, describeIcyStream(brHeaders(c.icyBr)));
        EXPECT_EQ(s->bitrate(), c.kbps) << c.icyBr;
        EXPECT_EQ(s->avgBitrate(), c.kbps * 1000) << c.icyBr;
        // The same announcement finds the stream again.
        streamData* holder = streamData::accessStream(id);
        // The holder's access keeps the stream alive while it has no source. Without it the stream
        // could be gone, and comparing the pointers below would prove nothing.
        streamData::releaseSource(s);
        EXPECT_EQ(createFed(id, describeIcyStream(brHeaders(c.icyBr))), s);
        streamData::releaseSource(s);
        // Released last, after the returned source, so the stream does not outlive its case.
        streamData::releaseStream(holder);
    }
}

TEST(PeltDescription, TheStreamConfigurationDescribesTheStream) {
    peltStreamConfig c;
    c.type = 2;
    c.mimeType = "audio/ogg";
    c.maxPayloadSize = 4096;
    c.avgBitrate = 96000;
    // Far above the limit, to show that Peltonic rates are clamped as well: 100000000 bit/s is
    // expected, the same ceiling as for ICY sources.
    c.maxBitrate = 2000000000;
    c.icyName = "P";
    c.icyGenre = "G";
    c.icyURL = "http://u/";
    c.icyPub = 1;
    streamSource source;
    source.authHash = "h";
    source.host = "10.0.0.9";
    source.port = 99;
    source.streamUrl = uri("", "8000", "/p");
    source.maxUser = 7;
    streamData* s = streamData::createStream(4, describePeltStream(c), source);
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
    // Derived from the average and not the maximum: 96000 / 1000 = 96.
    EXPECT_EQ(i.bitrate, 96);
    EXPECT_TRUE(i.isPublic);
    EXPECT_EQ(i.maxUsers, 7);
    EXPECT_EQ(i.sourcePort, 99);
    streamData::releaseSource(s);

    c.mimeType = "";
    // Capturing starts here, so the comparison below sees just what stream 5 logs.
    testsupport::logCapture log;
    s = streamData::createStream(5, describePeltStream(c), streamSource());
    EXPECT_EQ(s->dataType(), 0x7000);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Content type of stream 5 is empty. Intro and backup files may not work."});
    streamData::releaseSource(s);
}

TEST(IcyDescription, AReturningSourceFindsItsStreamWhateverItCallsMpegAudio) {
    // nullptr means that the header is not sent. Each name is paired with each, itself included,
    // which makes 16 pairs with a stream id of their own.
    const char* const names[] = {"audio/mpeg", nullptr, "mp3", "audio/mp3"};
    int id = 70;
    for (const char* first : names)
        for (const char* second : names) {
            utf8Map a, b;
            if (first) a["content-type"] = first;
            if (second) b["content-type"] = second;
            // The bit rates are equal, so the content type is the one thing in which the two
            // announcements can differ.
            a["icy-br"] = b["icy-br"] = "128";
            streamData* s = createFed(++id, describeIcyStream(a));
            // Stands for a listener who stays while the source is away, which keeps the stream
            // there to be found again.
            streamData* listener = streamData::accessStream(id);
            streamData::releaseSource(s);
            EXPECT_EQ(createFed(id, describeIcyStream(b)), s) << (first ? first : "none") << "/"
                                                              << (second ? second : "none");
            streamData::releaseSource(s);
            streamData::releaseStream(listener);
        }
    // The count covers the whole store, so it would also show a stream left behind by an earlier
    // test in the same process.
    EXPECT_EQ(streamData::totalStreams(), 0);
}

} // namespace
