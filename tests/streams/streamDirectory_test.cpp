/*
 * Checks what streamData tells the stream directory over its two protocols, selected by the option
 * "yp2". Recording functions take the place of the directory client hooks; they append their
 * arguments as a line of text to s_calls and answer from the s_ variables, so a test steers the
 * directory's replies and then compares lines. Reports go out while the source writes audio, so a
 * test moves s_now first and calls write() afterwards. The fixture installs hooks and clocks
 * before a test and puts the hooks back after it.
 */
#include "streams/streamData.h"

#include "core/directoryHooks.h"
#include "streams/clientProtocol.h"
#include "streams/stats.h"
#include "tests/streams/streamTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A recording stand-in for the directory clients' entry points, with a clock the
// test moves.
time_t s_now = 1000000;
// SetUp does not reset s_now, so time runs on from one test to the next. Tests therefore count
// from the value they find, either through a local start or by adding to it.
time_t fakeNow() { return s_now; }
// Listeners of these tests have all just arrived.
time_t statsNow() { return 5000000; }

// Holds the calls in the order they came, which lets a test check that a removal precedes a new
// addition.
std::vector<std::string> s_calls;
// Handle given to an addition that arrives with handle 0; an addition that already carries a
// handle gets its own back.
int s_addHandle = 5;
bool s_addQueued = true;
bool s_updateQueued = true;
// Answer of recGetState. With 2 the station record is handed over as well; with other values the
// caller's record stays as it was.
int s_state = 0;
ypStationInfo s_station;

std::string num(long long v) { return std::to_string(v); }
std::string text(const utf8& u) { return u.toStdString(); }

// The key is noted just as "key" or "nokey". Brackets around the irc value make an empty one
// visible in the line: Protocol1AddsReportsAndRemoves expects "[]" there although createPublic
// sets "#irc".
void recAddsrv(const utf8& key, int id, int bitrate, int port, int maxListeners, const utf8& name, const utf8& genre,
               const utf8& contentType, const utf8& url, const utf8& irc, const utf8& qor, const utf8& zeb,
               const utf8& relayHost, int relayPort) {
    s_calls.push_back("addsrv " + std::string(key.empty() ? "nokey" : "key") + " " + num(id) + " " + num(bitrate) +
                      " " + num(port) + " " + num(maxListeners) + " " + text(name) + " " + text(genre) + " " +
                      text(contentType) + " " + text(url) + " [" + text(irc) + "] " + text(qor) + " " + text(zeb) +
                      " " + text(relayHost) + ":" + num(relayPort));
}
yp1StreamRecord recTchsrv(const utf8&, int id, int port, int listeners, int average, int longConnected,
                          int newListeners, const utf8& title) {
    s_calls.push_back("tchsrv " + num(id) + " " + num(port) + " " + num(listeners) + " " + num(average) + " " +
                      num(longConnected) + " " + num(newListeners) + " [" + text(title) + "]");
    // The reply steers what follows: after a report the stream waits for this touch interval of 60
    // s, and the backup server becomes readable through backupServer().
    yp1StreamRecord r;
    r.touchInterval = 60;
    r.backupServer = "backup.example";
    r.directoryId = 7;
    return r;
}
void recRemsrv(const utf8&, int id, int port) { s_calls.push_back("remsrv " + num(id) + " " + num(port)); }
// Of the address just the path is recorded, so a wrong host or port in it would not fail a
// comparison.
yp2AddResult recAdd(int handle, const utf8& hash, int id, int bitrate, const uri& address, int maxListeners,
                    const utf8& contentType, const utf8& relayUrl, const utf8& source) {
    s_calls.push_back("add " + num(handle) + " " + text(hash) + " " + num(id) + " " + num(bitrate) + " " +
                      text(address.path) + " " + num(maxListeners) + " " + text(contentType) + " [" +
                      text(relayUrl) + "] [" + text(source) + "]");
    // As the client does: only a new entry gets an addition sent.
    return yp2AddResult(handle != 0 ? handle : s_addHandle, handle == 0 && s_addQueued);
}
// The 300 in the reply is the touch interval in seconds that the stream has to keep after a report
// with an unchanged title.
yp2UpdateResult recUpdate(int handle, const utf8& hash, int listeners, int average, int newSessions, int connects,
                          const utf8& metadata, const utf8& source) {
    s_calls.push_back("update " + num(handle) + " " + text(hash) + " " + num(listeners) + " " + num(average) + " " +
                      num(newSessions) + " " + num(connects) + " [" + text(metadata) + "] [" + text(source) + "]");
    return yp2UpdateResult(300, s_updateQueued);
}
void recRemove(int handle, const utf8& hash) { s_calls.push_back("remove " + num(handle) + " " + text(hash)); }
int recGetState(int, ypStationInfo& station) {
    if (s_state == 2) station = s_station;
    return s_state;
}

// Only the report calls, the additions being checked on their own.
std::vector<std::string> calls(const std::string& prefix) {
    std::vector<std::string> out;
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test. "add" would match "addsrv" lines too, so it suits tests that run with "yp2" set to 1.
    for (const std::string& c : s_calls)
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

// Fixture that swaps the process-wide hook table and clocks for the recording ones. It also resets
// the recorded calls and the prepared answers, so a test can change them without restoring them.
class StreamDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // The copy has to be taken before the assignments below, or TearDown would put the
        // recorders back instead of the former hooks.
        m_saved = directoryClients();
        // A reference to the shared table: the assignments take effect for streamData at once.
        directoryClientHooks& d = directoryClients();
        d.yp1Addsrv = &recAddsrv;
        d.yp1Tchsrv = &recTchsrv;
        d.yp1Remsrv = &recRemsrv;
        d.yp2Add = &recAdd;
        d.yp2Update = &recUpdate;
        d.yp2Remove = &recRemove;
        d.yp2GetState = &recGetState;
        s_calls.clear();
        s_addHandle = 5;
        s_addQueued = s_updateQueued = true;
        s_state = 0;
        streamData::setDirectoryClock(&fakeNow);
        stats::setClock(&statsNow);
    }
    void TearDown() override {
        directoryClients() = m_saved;
        streamData::setDirectoryClock(nullptr);
        stats::setClock(nullptr);
    }

    // Creates a stream that asks to be listed and returns it with the source's reference held,
    // which the caller gives back with releaseSource. Creation already sends the addition, so
    // s_calls holds one line when this returns.
    static streamData* createPublic(int id, const char* hash = "hash", const char* relayUrl = "") {
        streamDescription d = streamtest::icyLike();
        d.isPublic = true;
        d.name = "Name";
        d.genre = "Genre";
        d.url = "http://station.example/";
        d.irc = "#irc";
        d.qor = "q";
        d.zeb = "z";
        streamSource source = streamtest::localSource();
        source.authHash = hash;
        source.streamUrl = uri("", "8000", "/live");
        source.relayUrl = relayUrl;
        return streamData::createStream(id, d, source);
    }
    // Reports take the title a new listener would start with, some way behind the
    // writer: enough audio moves that point past a title recorded just before.
    static void write(streamData* s, int times = 10) {
        // By default 10 writes of 8192 bytes, 81920 in all. A report that is due goes out during
        // these writes, so the clock must be moved before the call.
        const byteVector audio(8192);
        for (int i = 0; i < times; ++i) s->writeIcyData(audio.data(), audio.size());
    }

    // SetUp replaces this initial value with the table in force before a test body runs.
    directoryClientHooks m_saved = stubDirectoryClients();
};

// A listener without a connection: being registered in stats for a stream id is enough to be
// counted in that stream's reports. It takes itself out again under the same id and pointer when
// it goes out of scope.
class fakeListener : public clientProtocol {
public:
    explicit fakeListener(int streamID) : clientProtocol(m_signal), m_streamID(streamID) {
        stats::addClient(m_streamID, this, "10.0.0.1", 4000, "Player", false);
    }
    ~fakeListener() override { stats::removeClient(m_streamID, this); }

private:
    pipeDrivenSignal<QEV_namespace::mutex> m_signal;
    int m_streamID;
};

TEST_F(StreamDirectory, Protocol2ReportsAtMostOncePerIntervalAndSendsATitleChangeAfterIt) {
    // Two limits interact here: at least 10 s between reports from this option, and 300 s from
    // recUpdate before an unchanged title is reported again.
    streamtest::settings options{{"yp2", "1"}, {"ypminreportinterval", "10"}, {"fixedbuffersize", "1000"}};
    const time_t start = s_now;
    streamData* s = createPublic(2);
    // Handle 0 marks a new entry. Then come hash, id, bitrate, path and listener limit, the
    // content type, and empty brackets for relay URL and source.
    EXPECT_EQ(s_calls, std::vector<std::string>{"add 0 hash 2 128 /live 32 audio/mpeg [] []"});
    s->updateSongTitle("First");

    // Within the interval nothing goes out, however often the source writes.
    write(s, 20);
    // Exactly 10 s is still too early: the interval must be exceeded, as the report at 11 s shows.
    // The one recorded call is the addition from creation.
    s_now = start + 10;
    write(s, 20);
    EXPECT_EQ(s_calls.size(), 1u);

    s_now = start + 11;
    write(s, 20);
    // Handle 5 is the one recAdd gave out. The metadata brackets are empty although a title is
    // set; Protocol2MetadataAndListing fills them from a metadata packet.
    EXPECT_EQ(calls("update"), std::vector<std::string>{"update 5 hash 0 0 0 0 [] []"});
    EXPECT_EQ(calls("add").size(), 2u); // the addition is renewed before each report

    // A new title right after a report waits for the interval, then goes out
    // although the touch interval has not passed.
    s->updateSongTitle("Second");
    // 4 s after the report at start + 11, so the new title has to wait.
    s_now = start + 15;
    write(s, 20);
    EXPECT_EQ(calls("update").size(), 1u);
    // 22 - 11 = 11 s since the last report, more than 10, and far less than the 300 s an unchanged
    // title would need.
    s_now = start + 22;
    write(s, 20);
    EXPECT_EQ(calls("update").size(), 2u);
    EXPECT_EQ(calls("add").size(), 3u);

    // The same title again: nothing until the touch interval has passed.
    s_now = start + 33;
    write(s, 5);
    EXPECT_EQ(calls("update").size(), 2u);
    // 301 s after the report at start + 22, so the touch interval of 300 s has run out and the
    // unchanged title is reported again.
    s_now = start + 22 + 301;
    write(s, 5);
    EXPECT_EQ(calls("update").size(), 3u);
    streamData::releaseSource(s);
}

TEST_F(StreamDirectory, Protocol2MarksListenersOnlyWhenTheReportWasQueued) {
    streamtest::settings options{{"yp2", "1"}, {"ypminreportinterval", "10"}, {"fixedbuffersize", "1000"}};
    streamData* s = createPublic(3);
    // Both listeners are registered before the first report, so they appear in its count of
    // current listeners and in its count of new connects.
    fakeListener one(3), two(3);
    s->updateSongTitle("A");
    // The first report is made but refused by the client. The listeners must stay unmarked, or
    // their connects would be lost to the directory.
    s_updateQueued = false;
    s_now += 11;
    write(s);
    s_updateQueued = true;
    // A new title before each further step makes a report due after 11 s instead of after the
    // touch interval.
    s->updateSongTitle("B");
    s_now += 11;
    write(s);
    s->updateSongTitle("C");
    s_now += 11;
    write(s);
    // The last of the four numbers counts connects not yet reported. It is 2 in the refused
    // report, 2 again in the one that was queued, and 0 once that one has marked the listeners.
    // The first number stays 2, as both are still there.
    EXPECT_EQ(calls("update"), (std::vector<std::string>{"update 5 hash 2 0 0 2 [] []", "update 5 hash 2 0 0 2 [] []",
                                                         "update 5 hash 2 0 0 0 [] []"}));
    streamData::releaseSource(s);
}

TEST_F(StreamDirectory, Protocol2MetadataAndListing) {
    // With a minimum interval of 0, moving the clock by 1 s is enough for a report.
    streamtest::settings options{{"yp2", "1"}, {"ypminreportinterval", "0"}, {"fixedbuffersize", "1000"}};
    streamData* s = createPublic(4);
    bool connected = false;
    streamData* reader = streamData::accessStreamForListener(4, connected);
    EXPECT_FALSE(connected); // a public stream counts only once listed
    streamData::releaseStream(reader);

    // Of this document the report carries the content of "extension" as metadata, with a tab in
    // front, and the text of "TENC" as source. The title "S" appears in neither.
    const std::string doc = "<metadata><TIT2>S</TIT2><TENC>Enc</TENC><extension><soon>x</soon></extension></metadata>";
    s->addMetadataPacket(0x3902, byteVector(doc.begin(), doc.end()));
    s_now += 1;
    write(s);
    EXPECT_EQ(calls("update"), std::vector<std::string>{"update 5 hash 0 0 0 0 [\t<soon>x</soon>] [Enc]"});

    // From here on the directory answers that the stream is listed. Its name, genre and backup
    // server then show in the stream's info in place of "Name" and "Genre" given at creation.
    s_state = 2;
    s_station.name = "Listed name";
    s_station.genre = "Listed genre";
    s_station.backupServer = "backup";
    streamInfo info;
    bool listed = false;
    streamData::getStreamInfo(4, connected, listed, info);
    EXPECT_TRUE(connected);
    EXPECT_TRUE(listed);
    EXPECT_EQ(info.name, "Listed name");
    EXPECT_EQ(info.genre, "Listed genre");
    EXPECT_EQ(info.backupServer, "backup");
    // Listeners now find the stream connected, while the same call before the listing said it was
    // not.
    reader = streamData::accessStreamForListener(4, connected);
    EXPECT_TRUE(connected);
    streamData::releaseStream(reader);
    streamData::releaseSource(s);
}

TEST_F(StreamDirectory, Protocol2RemovalWhenKilledOrDestroyedOnce) {
    streamtest::settings options{{"yp2", "1"}};
    streamData* s = createPublic(5);
    // Killing the stream and releasing its last reference are both occasions for a removal;
    // together they must send exactly one.
    streamData::moveStreamToDeadPool(5);
    streamData::releaseSource(s);
    EXPECT_EQ(calls("remove"), std::vector<std::string>{"remove 5 hash"});

    s_calls.clear();
    s = createPublic(5);
    // The reader's reference keeps the object alive after its source has left, so the directory
    // entry stays as well.
    streamData* reader = streamData::accessStream(5);
    streamData::releaseSource(s);
    EXPECT_TRUE(calls("remove").empty());
    streamData::releaseStream(reader); // the last holder: the object goes, and its entry
    EXPECT_EQ(calls("remove"), std::vector<std::string>{"remove 5 hash"});

    // A stream the directory refused (no hash: handle 0) has nothing to remove.
    s_calls.clear();
    s_addHandle = 0;
    s_addQueued = false;
    s = createPublic(5, "");
    streamData::releaseSource(s);
    // The empty hash leaves two spaces after the handle. Comparing the whole list also shows that
    // no removal followed.
    EXPECT_EQ(s_calls, std::vector<std::string>{"add 0  5 128 /live 32 audio/mpeg [] []"});
}

TEST_F(StreamDirectory, Protocol1AddsReportsAndRemoves) {
    // The port in all three kinds of call is "portbase", and the listener limit of the addition is
    // "maxuser". The relay URL is split into host and port, its path "/feed" being dropped.
    streamtest::settings options{{"yp2", "0"}, {"ypminreportinterval", "10"}, {"maxuser", "20"}, {"portbase", "8010"},
                                 {"fixedbuffersize", "1000"}};
    const time_t start = s_now;
    streamData* s = createPublic(6, "hash", "http://up.example:9000/feed");
    EXPECT_EQ(s_calls, std::vector<std::string>{"addsrv key 6 128 8010 20 Name Genre audio/mpeg "
                                                "http://station.example/ [] q z up.example:9000"});
    // Counted as 1 listener and 1 new one. The statistics clock stands still, so it is never long
    // connected and that number stays 0.
    fakeListener listener(6);
    s->updateSongTitle("Title one");
    write(s, 10);
    s_now = start + 11;
    write(s, 10);
    // One second after the previous step: the two writes at start + 11 and start + 12 together may
    // cause just one report.
    s_now = start + 12;
    write(s, 10);
    EXPECT_EQ(calls("tchsrv"), std::vector<std::string>{"tchsrv 6 8010 1 0 0 1 [Title one]"});
    EXPECT_EQ(s->backupServer(), "backup.example");

    // The directory's touch interval (60 s) applies from then on.
    s_now = start + 40;
    write(s);
    EXPECT_EQ(calls("tchsrv").size(), 1u);
    // At least 60 s after the report, whichever of the two writes sent it.
    s_now = start + 72;
    write(s);
    EXPECT_EQ(calls("tchsrv").size(), 2u);

    streamData::moveStreamToDeadPool(6);
    streamData::releaseSource(s);
    EXPECT_EQ(calls("remsrv"), std::vector<std::string>{"remsrv 6 8010"});
}

TEST_F(StreamDirectory, PrivateStreamsStayOutOfTheDirectory) {
    for (const char* yp2 : {"0", "1"}) {
        // With an interval of 0 and the clock moved by 5 s a public stream would report here, so
        // an empty list shows that the stream is private and not that nothing was due.
        streamtest::settings options{{"yp2", yp2}, {"ypminreportinterval", "0"}};
        streamData* s = streamtest::createFed(7);
        s->updateSongTitle("T");
        s_now += 5;
        write(s, 3);
        streamData::releaseSource(s);
        EXPECT_TRUE(s_calls.empty()) << yp2;
    }
}

TEST_F(StreamDirectory, AChangedHashRemovesAndRegistersAgain) {
    {
        streamtest::settings options{{"yp2", "1"}};
        streamData* s = createPublic(8, "old");
        // Drops the addition made at creation, so that what follows is the effect of the update
        // alone.
        s_calls.clear();
        // An unchanged hash sends nothing, yet the new listener limit is taken over.
        s->updateAuthHashAndMaxUsers("old", 9);
        EXPECT_TRUE(s_calls.empty());
        EXPECT_EQ(s->maxUsers(), 9);
        s->updateAuthHashAndMaxUsers("new", 9);
        // The removal must name the old hash, and the addition that follows carries the new one.
        // The stream keeps its handle 5, and the limit of 9 set before goes along.
        EXPECT_EQ(s_calls, (std::vector<std::string>{"remove 5 old", "add 5 new 8 128 /live 9 audio/mpeg [] []"}));
        streamData::releaseSource(s);
    }
    {
        streamtest::settings options{{"yp2", "0"}};
        streamData* s = createPublic(8, "old");
        s_calls.clear();
        s->updateAuthHashAndMaxUsers("new", 0);
        ASSERT_EQ(s_calls.size(), 2u);
        // Without a "portbase" setting the port is 8000. For the addition just the start of the
        // line is compared, so the listener limit sent after a maximum of 0 is left open.
        EXPECT_EQ(s_calls[0], "remsrv 8 8000");
        EXPECT_EQ(s_calls[1].rfind("addsrv key 8 ", 0), 0u) << s_calls[1];
        streamData::releaseSource(s);
    }
}

} // namespace
