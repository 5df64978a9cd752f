/*
 * Checks how a stream turns titles, XML metadata and album art into the forms its readers take:
 * ICY text, and framed items in the 3902 and 3901 rings with their caches. Titles enter through
 * updateSongTitle or addMetadataPacket; the caches show them at once, while their frames wait for
 * the next writeIcyData and go in just ahead of that audio. Pictures go into the 3902 ring without
 * waiting. Lookups take a ring position and give the metadata in force there, so UINT64_MAX asks
 * for the latest. Each test creates its own stream and hands it back with releaseSource.
 */
#include "streams/streamData.h"

#include "streams/clientProtocol.h"
#include "streams/metadata.h"
#include "streams/peltMessage.h"
#include "streams/stats.h"
#include "streams/storeRegistration.h"
#include "tests/streams/streamTestSupport.h"
#include "tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using streamtest::createFed;

// Returns everything from a position up to the writer as one run of bytes, so that a test can
// compare it whole. If the position has been lapped, the expectation fails but the test goes on
// with an empty result.
byteVector ringBytes(const ringBuffer& r, uint64_t from) {
    ringPieces p;
    EXPECT_TRUE(r.readable(from, r.size, p));
    byteVector out(p.first, p.first + p.firstLength);
    // There is a second piece only when the range runs past the end of the storage and goes on at
    // its beginning.
    if (p.second) out.insert(out.end(), p.second, p.second + p.secondLength);
    return out;
}

byteVector bytes(const std::string& s) { return byteVector(s.begin(), s.end()); }

// Builds the expected frames with the store's own framing function, so a match shows which text
// was framed and with which type and payload limit. The last argument is fixed at 1; the tests
// compare the result only with the first metadata of a fresh stream.
byteVector item(uint16_t type, const std::string& text, size_t maxPayload = 16377) {
    byteVector out;
    formMultiPartMessage(reinterpret_cast<const uint8_t*>(text.data()), text.size(), type, maxPayload, out, 1);
    return out;
}

// The framed rings carry audio as single messages of type 0x7000, while the raw ICY ring holds the
// same bytes without a frame.
byteVector audioFrame(const byteVector& payload) {
    byteVector out;
    formMessage(payload.data(), payload.size(), 0x7000, out);
    return out;
}

byteVector concat(std::initializer_list<byteVector> parts) {
    byteVector out;
    for (const byteVector& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Reads the titles through the public copy of the stream's description, newest first. The result
// is a snapshot, so it has to be taken again after each change.
std::vector<std::string> historyOf(const streamData* s) {
    streamInfo info;
    streamData::getStreamInfoCopy(s, info);
    std::vector<std::string> titles;
    for (const songHistoryEntry& e : info.songHistory) titles.push_back(e.title.toStdString());
    return titles;
}

// Keeps only messages of type 'E', in the order they were logged. The capture goes on collecting
// until clear(), so a test with several steps clears it between them to count the errors of one
// step.
std::vector<std::string> errorTexts(testsupport::logCapture& log) {
    std::vector<std::string> errors;
    for (const QEV_logger::message& m : log.messages())
        if (m.type() == 'E') errors.push_back(m.fields().at("msg").toStdString());
    return errors;
}

// TPE1 and TIT2 together give the title "Artist - Song". The line breaks and spaces inside the
// extension are deliberate input: the ICY form trims them at the ends but keeps them between the
// elements.
const std::string doc3902 = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<metadata>\n"
                            "<TIT2>Song</TIT2>\n<TPE1>Artist</TPE1>\n<TENC>Encoder 1</TENC>\n"
                            "<extension>\n <title seq=\"1\">Now</title>\n <title seq=\"2\">Next one</title>\n"
                            " <soon>Soon text</soon>\n</extension>\n</metadata>\n";

TEST(StreamTitles, PlainTitleReachesEveryFormInFrontOfTheNextAudio) {
    streamData* s = createFed(1);
    // Audio in front of the title gives icyAt - 1 a real position to look up, one where the title
    // must not hold yet.
    const byteVector before = {1, 2, 3};
    s->writeIcyData(before.data(), before.size());
    // The three rings advance by different amounts for the same audio because two of them add
    // frames, so each needs its own position, taken before the title arrives.
    const uint64_t icyAt = s->icyRing().writePosition;
    const uint64_t at3902 = s->ring3902().writePosition;
    const uint64_t at3901 = s->ring3901().writePosition;

    s->updateSongTitle("Artist - Song");
    const byteVector after = {4, 5};
    s->writeIcyData(after.data(), after.size());

    // The title holds from exactly the byte at which the next audio starts. One byte earlier there
    // is still no metadata.
    EXPECT_EQ(s->icyMetadataAt(icyAt - 1), icyMetadata());
    EXPECT_EQ(s->icyMetadataAt(icyAt), (icyMetadata{"StreamTitle='Artist - Song';", ""}));
    const byteVector frames3902 = item(0x3902, metadata::plainTitleTo3902("Artist - Song").toStdString());
    const byteVector frames3901 = item(0x3901, metadata::plainTitleTo3901("Artist - Song").toStdString());
    EXPECT_EQ(ringBytes(s->ring3902(), at3902), concat({frames3902, audioFrame(after)}));
    EXPECT_EQ(ringBytes(s->ring3901(), at3901), concat({frames3901, audioFrame(after)}));
    EXPECT_EQ(*s->cachedMetadata3902At(at3902), frames3902);
    EXPECT_EQ(*s->cachedMetadata3901At(UINT64_MAX), frames3901);
    // The raw ring carries audio only.
    EXPECT_EQ(ringBytes(s->icyRing(), icyAt), after);
    EXPECT_EQ(historyOf(s), std::vector<std::string>{"Artist - Song"});
    streamData::releaseSource(s);
}

TEST(StreamTitles, LongTitleIsCutToTheIcyLimitButKeptWholeInTheHistory) {
    streamData* s = createFed(1);
    const std::string title(5000, 'x');
    s->updateSongTitle(title);
    // The limit covers the whole ICY text, including the StreamTitle=' wrapper, so fewer than
    // maxIcyMetadataText characters of the title itself remain.
    EXPECT_EQ(s->icyMetadataAt(UINT64_MAX).streamTitle.size(), metadata::maxIcyMetadataText);
    EXPECT_EQ(historyOf(s), std::vector<std::string>{title});
    streamData::releaseSource(s);
}

// Without a setting ten titles are kept. A value with the suffix _1 beats the global one for
// stream 1, one with _2 leaves stream 1 alone, and a negative number keeps none.
TEST(StreamTitles, SongHistoryKeepsTheConfiguredNumberNewestFirst) {
    struct Case {
        const char* lines;
        size_t kept;
    } cases[] = {
        {"", 10},
        {"songhistory=3\n", 3},
        {"songhistory=3\nstreamsonghistory_1=2\n", 2},
        {"songhistory=3\nstreamsonghistory_2=5\n", 3},
        {"songhistory=-1\n", 0},
    };
    for (const Case& c : cases) {
        // Constructed inside the loop so that its destructor resets the options, and each case
        // starts from the defaults. It must be loaded before the titles are added.
        streamtest::settings options;
        options.load(c.lines);
        streamData* s = createFed(1);
        // Twelve titles are more than any case keeps, so the limit cuts in every one. With a limit
        // of 3 the history is t12, t11, t10.
        for (int i = 1; i <= 12; ++i) s->updateSongTitle(utf8("t" + std::to_string(i)));
        std::vector<std::string> expected;
        for (size_t i = 0; i < c.kept; ++i) expected.push_back("t" + std::to_string(12 - i));
        EXPECT_EQ(historyOf(s), expected) << c.lines;
        streamData::releaseSource(s);
    }
}

// Lowering the option does not shorten a history by itself: all four titles stay until
// trimSongHistory applies the new limit, which drops the oldest ones.
TEST(StreamTitles, TrimFollowsALoweredSetting) {
    streamtest::settings options{{"songhistory", "5"}};
    streamData* s = createFed(1);
    for (const char* t : {"a", "b", "c", "d"}) s->updateSongTitle(t);
    gOptions.setOption("songhistory", "2");
    EXPECT_EQ(historyOf(s).size(), 4u);
    s->trimSongHistory();
    EXPECT_EQ(historyOf(s), (std::vector<std::string>{"d", "c"}));
    streamData::releaseSource(s);
}

TEST(StreamTitles, Metadata3902FillsTheDescriptionAndEveryForm) {
    streamData* s = createFed(1);
    testsupport::logCapture log;
    s->addMetadataPacket(0x3902, bytes(doc3902));
    const byteVector audio = {9};
    s->writeIcyData(audio.data(), audio.size());

    streamInfo info;
    streamData::getStreamInfoCopy(s, info);
    EXPECT_EQ(info.encoder, "Encoder 1");
    EXPECT_EQ(info.soon, "Soon text");
    ASSERT_EQ(info.nextTitles.size(), 1u);
    EXPECT_EQ(info.nextTitles[0], "Next one");
    // The history entry is put together from TPE1 and TIT2; the title with seq 1 in the extension
    // does not replace it.
    EXPECT_EQ(historyOf(s), std::vector<std::string>{"Artist - Song"});

    const icyMetadata icy = s->icyMetadataAt(0);
    EXPECT_EQ(icy.streamTitle, "StreamTitle='Artist - Song';");
    // The text between the extension tags loses its outer white space and gets one tab in front,
    // while the inner line breaks survive.
    EXPECT_EQ(icy.extension, "\t<title seq=\"1\">Now</title>\n <title seq=\"2\">Next one</title>\n"
                             " <soon>Soon text</soon>");
    EXPECT_EQ(*s->cachedMetadata3902At(0), item(0x3902, doc3902));
    EXPECT_EQ(ringBytes(s->ring3902(), 0), concat({item(0x3902, doc3902), audioFrame(audio)}));
    EXPECT_EQ(*s->cachedMetadata3901At(0), item(0x3901, metadata::convert3902To3901(doc3902).toStdString()));
    EXPECT_TRUE(errorTexts(log).empty());
    streamData::releaseSource(s);
}

// A document without a usable extension leaves the description's soon text as it was, but empties
// the ICY extension. In the third case both tags occur as text, the closing one in a comment ahead
// of the opening one in CDATA, so finding both is not enough: their order counts.
TEST(StreamTitles, ExtensionNeedsBothTagsInOrder) {
    const std::string head = "<metadata><TIT2>S</TIT2>";
    struct Case {
        std::string doc;
        const char* soon;      // expected after a first document set "Old"
        const char* extension;
    } cases[] = {
        {head + "<extension><soon>New</soon></extension></metadata>", "New", "\t<soon>New</soon>"},
        {head + "<extension/><soon>x</soon></metadata>", "Old", ""},
        {head + "<!-- </extension> --><c><![CDATA[<extension>]]></c></metadata>", "Old", ""},
        {head + "<c></c></metadata>", "Old", ""},
    };
    for (const Case& c : cases) {
        streamData* s = createFed(1);
        // The first document sets "Old", which makes a value that was kept distinguishable from
        // one that was cleared.
        s->addMetadataPacket(0x3902, bytes(head + "<extension><soon>Old</soon></extension></metadata>"));
        s->addMetadataPacket(0x3902, bytes(c.doc));
        streamInfo info;
        streamData::getStreamInfoCopy(s, info);
        EXPECT_EQ(info.soon, c.soon) << c.doc;
        EXPECT_EQ(s->icyMetadataAt(UINT64_MAX).extension, c.extension) << c.doc;
        streamData::releaseSource(s);
    }
}

// The given document is framed unchanged for 3901 and converted for 3902. The two plain titles
// differ: the ICY text includes the album, giving "A - B - N", while the history holds only artist
// and name, "A - N".
TEST(StreamTitles, Metadata3901IsConvertedForTheOtherForms) {
    streamData* s = createFed(1);
    const std::string doc = "<metadata><song><artist>A</artist><album>B</album><name>N</name></song></metadata>";
    s->addMetadataPacket(0x3901, bytes(doc));
    EXPECT_EQ(s->icyMetadataAt(0).streamTitle, "StreamTitle='A - B - N';");
    EXPECT_EQ(*s->cachedMetadata3901At(0), item(0x3901, doc));
    EXPECT_EQ(*s->cachedMetadata3902At(0), item(0x3902, metadata::convert3901To3902(doc).toStdString()));
    EXPECT_EQ(historyOf(s), std::vector<std::string>{"A - N"});
    streamData::releaseSource(s);
}

TEST(StreamTitles, BadMetadataIsLoggedOnceAndTheStreamGoesOn) {
    streamData* s = createFed(1);
    // A good title first, so that the checks below can tell "left unchanged" from "never set".
    s->updateSongTitle("Before");
    testsupport::logCapture log;

    s->addMetadataPacket(0x3902, bytes("<metadata><TIT2>broken"));
    std::vector<std::string> errors = errorTexts(log);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 matches only at the start of the text, so this checks the prefix and
    // leaves the parser's own wording open.
    EXPECT_EQ(errors[0].rfind("XML parser error", 0), 0u) << errors[0];
    // Nothing was recorded: the title in force is still the one before.
    EXPECT_EQ(s->icyMetadataAt(UINT64_MAX).streamTitle, "StreamTitle='Before';");
    EXPECT_EQ(historyOf(s), std::vector<std::string>{"Before"});

    log.clear();
    // The class decides before the content does: a well-formed document and an empty packet are
    // both refused, with one error each.
    s->addMetadataPacket(0x3903, bytes("<metadata/>"));
    s->addMetadataPacket(0x2001, byteVector());
    EXPECT_EQ(errorTexts(log), (std::vector<std::string>{"Unsupported metadata class 0x3903",
                                                         "Unsupported metadata class 0x2001"}));
    EXPECT_EQ(historyOf(s), std::vector<std::string>{"Before"});

    log.clear();
    // A broken 3901 document fails in two conversions, to 3902 and to the plain title, and each
    // logs its own error.
    s->addMetadataPacket(0x3901, bytes("<metadata><song>"));
    errors = errorTexts(log);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("3901 => 3902 metadata conversion error. XML parser error", 0), 0u) << errors[0];
    // The error ends with the offending document. The tail compared is 22 characters long: 6 for "
    // 3901=", 10 for "<metadata>" and 6 for "<song>".
    EXPECT_EQ(errors[0].substr(errors[0].size() - 22), " 3901=<metadata><song>");
    EXPECT_EQ(errors[1].rfind("3901 => Marlowind metadata conversion error. ", 0), 0u) << errors[1];

    // The next good title goes through as usual.
    s->updateSongTitle("After");
    EXPECT_EQ(s->icyMetadataAt(UINT64_MAX).streamTitle, "StreamTitle='After';");
    EXPECT_EQ(historyOf(s), (std::vector<std::string>{"After", "Before"}));
    streamData::releaseSource(s);
}

TEST(StreamTitles, FramingFailureLeavesThatFormEmpty) {
    streamDescription d = streamtest::peltLike(3, 128000); // too small for a multi-part header
    d.peltType = 1;
    streamData* s = streamtest::createFed(1, d);
    testsupport::logCapture log;
    s->updateSongTitle("Song");
    // Two errors match the two framed forms, 3902 and 3901. The ICY text needs no framing, so it
    // still gets the title.
    EXPECT_EQ(errorTexts(log).size(), 2u);
    EXPECT_EQ(s->icyMetadataAt(UINT64_MAX).streamTitle, "StreamTitle='Song';");
    EXPECT_TRUE(s->cachedMetadata3902At(UINT64_MAX)->empty());
    streamData::releaseSource(s);
}

// The high byte of the type selects the picture, 0x41 for the playing one and 0x40 for the
// stream's, and the low byte is the code reported: 0x4003 gives 3 for the stream's picture.
TEST(StreamTitles, AlbumArtIsKeptByKindAndSentInBand) {
    struct Case {
        int type;
        bool playing;
        int code;
    } cases[] = {{0x4101, true, 1}, {0x4003, false, 3}, {0x4100, true, 0}};
    for (const Case& c : cases) {
        streamData* s = createFed(1);
        const byteVector audio = {1, 2};
        s->writeIcyData(audio.data(), audio.size());
        const uint64_t at = s->ring3902().writePosition;
        // 40000 bytes lie between 2 * 16377 = 32754 and 3 * 16377 = 49131, so the picture
        // exercises the splitting into parts.
        const byteVector picture(40000, 0xAB); // three parts
        s->addMetadataPacket(c.type, picture);

        EXPECT_EQ(c.playing ? s->playingAlbumArt() : s->streamAlbumArt(), picture);
        EXPECT_EQ(c.playing ? s->playingAlbumArtType() : s->streamAlbumArtType(), c.code);
        // The other kind must stay empty, which shows that the two pictures do not share storage.
        EXPECT_TRUE((c.playing ? s->streamAlbumArt() : s->playingAlbumArt()).empty());
        byteVector frames;
        formMultiPartMessage(picture.data(), picture.size(), uint16_t(c.type), 16377, frames, 1);
        EXPECT_EQ(*(c.playing ? s->cachedPlayingAlbumArtAt(at) : s->cachedStreamAlbumArtAt(at)), frames);
        // In the ring at once, but no new reader starts in it, and it is no title.
        EXPECT_EQ(ringBytes(s->ring3902(), at), frames);
        EXPECT_TRUE(ringBytes(s->ring3901(), s->ring3901().writePosition).empty());
        EXPECT_EQ(s->startReadPtr3902(), 0u);
        EXPECT_TRUE(historyOf(s).empty());

        // An empty picture clears the bytes only.
        s->addMetadataPacket(c.type, byteVector());
        EXPECT_TRUE((c.playing ? s->playingAlbumArt() : s->streamAlbumArt()).empty());
        // The write position is still where the first picture ended, so an empty picture puts no
        // frames into the ring.
        EXPECT_EQ(s->ring3902().writePosition, at + frames.size());
        streamData::releaseSource(s);
    }
}

TEST(StreamTitles, ClearCachedMetadataForgetsEverything) {
    streamData* s = createFed(1);
    // No audio follows the title, so its frames are still pending when the caches are cleared.
    s->updateSongTitle("Song");
    s->addMetadataPacket(0x4101, byteVector(10, 1));
    s->addMetadataPacket(0x4002, byteVector(10, 2));
    s->clearCachedMetadata();

    EXPECT_EQ(s->icyMetadataAt(UINT64_MAX), icyMetadata());
    EXPECT_TRUE(s->cachedMetadata3901At(UINT64_MAX)->empty());
    EXPECT_TRUE(s->cachedMetadata3902At(UINT64_MAX)->empty());
    EXPECT_TRUE(s->cachedPlayingAlbumArtAt(UINT64_MAX)->empty());
    EXPECT_TRUE(s->cachedStreamAlbumArtAt(UINT64_MAX)->empty());
    EXPECT_TRUE(s->playingAlbumArt().empty());
    EXPECT_TRUE(s->streamAlbumArt().empty());
    EXPECT_EQ(s->playingAlbumArtType(), 0);
    EXPECT_EQ(s->streamAlbumArtType(), 0);
    // The pending title frames went too: the next audio goes in alone.
    const uint64_t at = s->ring3902().writePosition;
    const byteVector audio = {7};
    s->writeIcyData(audio.data(), audio.size());
    EXPECT_EQ(ringBytes(s->ring3902(), at), audioFrame(audio));
    // The song history is no cached metadata.
    EXPECT_EQ(historyOf(s), std::vector<std::string>{"Song"});
    streamData::releaseSource(s);
}

// A listener as the statistics see it.
class fakeListener : public clientProtocol {
public:
    explicit fakeListener(int streamID) : clientProtocol(m_signal), m_streamID(streamID) {}
    ~fakeListener() override {
        // Only a listener that addClient accepted is taken out again. One that was refused was
        // never recorded, so it has nothing to remove.
        if (m_recorded) stats::removeClient(m_streamID, this);
    }
    bool join() { return m_recorded = stats::addClient(m_streamID, this, "10.0.0.1", 4000, "Player", false); }

private:
    pipeDrivenSignal<QEV_namespace::mutex> m_signal;
    int m_streamID;
    bool m_recorded = false;
};

TEST(StreamTitles, StatisticsReadTheLiveStreamsLimit) {
    // Connects the statistics to the stream store, from which they then read a stream's limit. The
    // hooks are global and outlive the stream, so the end of the test takes them out again.
    registerStreamStoreHooks();
    streamSource source = streamtest::localSource();
    source.maxUser = 2;
    streamData* s = streamData::createStream(7, streamtest::icyLike(), source);
    EXPECT_EQ(streamData::maxUsersById(7), 2);
    // An id without a live stream reports 0.
    EXPECT_EQ(streamData::maxUsersById(8), 0);
    std::vector<std::unique_ptr<fakeListener>> all;
    int admitted = 0;
    for (int i = 0; i < 5; ++i) {
        // Refused listeners stay in the vector as well. With a limit of 2, the first two of the
        // five are admitted and the other three only exist as objects.
        all.push_back(std::make_unique<fakeListener>(7));
        if (all.back()->join()) ++admitted;
    }
    EXPECT_EQ(admitted, 2);

    // A reload raises it.
    s->updateAuthHashAndMaxUsers("", 3);
    // Two listeners are still recorded, so the new limit of 3 leaves room for exactly this one.
    all.push_back(std::make_unique<fakeListener>(7));
    EXPECT_TRUE(all.back()->join());
    EXPECT_EQ(s->maxUsers(), 3);
    // Destroying the listeners removes them from the statistics while the stream and the hooks are
    // still in place, so this comes before the teardown below.
    all.clear();
    stats::setStreamLimitReader(nullptr);
    config::setStreamListHooks(config::streamListHooks());
    streamData::releaseSource(s);
}

} // namespace
