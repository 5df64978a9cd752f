/*
 * Drives the listener statistics with fake listeners that join, leave and get kicked, then reads
 * the outcome from summary figures, per-listener records, log lines and wake-up signals. Admission
 * depends on the limit of the stream and on a total shared by all streams, so a listener left
 * behind by one test would take room from the next. For that reason listeners remove themselves
 * when destroyed, and changed options and the clock are put back by objects of their own. Those
 * objects are declared before the listeners, so the listeners leave first.
 */
#include "streams/stats.h"

#include "base/logger.h"
#include "config/config.h"
#include "core/runnable.h"
#include "streams/clientProtocol.h"
#include "tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

// The statistics are one process-wide module that never forgets a stream: every test
// takes fresh stream ids (also when repeated), and its listeners leave when they go
// out of scope, as real listeners do.
namespace {

// The static counts on across tests, starting at 1001. A later call gives a higher id, and the
// test that kicks from the lowest stream relies on this.
int freshStreamId() {
    static int last = 1000;
    return ++last;
}

// A listener as the statistics see it: its clientProtocol part and its own wake-up
// signal. It leaves the statistics on destruction when it was recorded.
class fakeListener : public clientProtocol {
public:
    // The base is constructed before m_signal, so during construction it may keep the reference
    // but must not use the signal.
    explicit fakeListener(int streamID) : clientProtocol(m_signal), m_streamID(streamID) {}
    // Runs while the signal and the base still exist, so the statistics drop their pointer before
    // the listener is gone.
    ~fakeListener() override {
        if (m_recorded) stats::removeClient(m_streamID, this);
    }

    bool join(bool reserved = false, const char* address = "10.0.0.1", const char* agent = "Player/1.0",
              int port = 4000) {
        bool admitted = stats::addClient(m_streamID, this, address, port, agent, reserved);
        // Stays true when a second join is refused, because the record of the first may still have
        // to be removed.
        m_recorded = m_recorded || admitted;
        return admitted;
    }
    // Calls removeClient even if nothing is recorded, which lets a test remove the same listener
    // twice.
    void leave() {
        stats::removeClient(m_streamID, this);
        m_recorded = false;
    }

    // Public so that tests can see whether a kick woke the listener, and clear it to detect a
    // second kick.
    pipeDrivenSignal<QEV_namespace::mutex> m_signal;

private:
    int m_streamID;
    bool m_recorded = false;
};

typedef std::vector<std::unique_ptr<fakeListener>> listeners;

// Creates the listener without joining it. The vector holds pointers, so the returned reference
// stays valid while more are added, until the element itself is removed.
fakeListener& add(listeners& all, int streamID) {
    all.push_back(std::make_unique<fakeListener>(streamID));
    return *all.back();
}

// Sets an option for the life of the object, then puts the given value back.
class optionSetting {
public:
    optionSetting(const std::string& name, const std::string& value, const std::string& restore)
        : m_name(name), m_restore(restore) {
        gOptions.setOption(m_name, value);
    }
    ~optionSetting() { gOptions.setOption(m_name, m_restore); }

private:
    std::string m_name;
    std::string m_restore;
};

// The current limit is read as an argument, before the constructor sets the new one, so the old
// value is what gets restored.
optionSetting maxUser(unsigned n) { return optionSetting("maxuser", tos(n), tos(gOptions.maxuser())); }

struct figures {
    int listeners, averageTime, longUnreported, newUnreported, peak, unique, hits;
};

// With mark set, the listeners counted as unreported are noted as reported after the figures are
// taken, so the next call leaves them out.
figures statsOf(int streamID, bool mark = false) {
    figures f;
    stats::getStats(streamID, f.listeners, f.averageTime, f.longUnreported, f.newUnreported, f.peak, f.unique, f.hits,
                    mark);
    return f;
}

// The time that fakeClock returns. Tests move it forward by hand, so connection times come out
// exact.
time_t s_now = 1000000;
time_t fakeClock() { return s_now; }

class clockOverride {
public:
    clockOverride() { stats::setClock(&fakeClock); }
    ~clockOverride() { stats::setClock(nullptr); }
};

TEST(Stats, StreamLimitIsItsOwnBelowMaxuserElseMaxuser) {
    const int noLimit = freshStreamId();
    const int below = freshStreamId();
    const int above = freshStreamId();
    const int equal = freshStreamId();
    optionSetting m = maxUser(6);
    struct row {
        int streamID;
        unsigned streamLimit;
        int admitted;
    };
    for (row r : {row{noLimit, 0, 6}, row{below, 3, 3}, row{above, 9, 6}, row{equal, 6, 6}}) {
        SCOPED_TRACE(r.streamID);
        optionSetting own("streammaxuser_" + tos(r.streamID), tos(r.streamLimit), "0");
        // Belongs to one row, so its listeners leave before the next row starts. Six left over
        // from the first row would already fill the server at maxuser 6 and make the later rows
        // fail.
        listeners all;
        int admitted = 0;
        while (add(all, r.streamID).join()) ++admitted;
        EXPECT_EQ(admitted, r.admitted);
        figures f = statsOf(r.streamID);
        EXPECT_EQ(f.listeners, r.admitted);
        EXPECT_EQ(f.hits, r.admitted + 1); // the refused attempt counts too
        EXPECT_EQ(f.peak, r.admitted);
        EXPECT_EQ(stats::systemClientTotal(), static_cast<unsigned>(r.admitted));
    }
    EXPECT_EQ(stats::systemClientTotal(), 0u);
}

TEST(Stats, ServerTotalAtMaxuserFullsEveryStream) {
    const int busy = freshStreamId();
    const int roomy = freshStreamId();
    const int other = freshStreamId();
    // Three listeners on one stream and one on another reach the total of 4. From then on each
    // stream refuses, whatever its own limit, until somebody leaves.
    optionSetting m = maxUser(4);
    optionSetting roomyLimit("streammaxuser_" + tos(roomy), "3", "0");
    listeners all;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(add(all, busy).join());
    ASSERT_TRUE(add(all, roomy).join());
    EXPECT_FALSE(add(all, roomy).join()); // under its own limit of 3, but the server is full
    EXPECT_FALSE(add(all, other).join());
    all[0]->leave();
    EXPECT_TRUE(add(all, other).join());
}

TEST(Stats, ReservedListenerAtFullKicksTheFirstKickableOfItsStream) {
    const int sid = freshStreamId();
    optionSetting m = maxUser(3);
    listeners all;
    fakeListener& reservedOne = add(all, sid);
    ASSERT_TRUE(reservedOne.join(true));
    fakeListener& first = add(all, sid);
    fakeListener& second = add(all, sid);
    ASSERT_TRUE(first.join());
    ASSERT_TRUE(second.join());

    // The server is full at 3, so a place is made by kicking. The search passes over reservedOne,
    // although it comes first, and takes the next listener that is neither reserved nor kicked. A
    // kick sets the flag and the signal but leaves the record in place, hence the 4 listeners
    // below.
    EXPECT_TRUE(add(all, sid).join(true));
    EXPECT_FALSE(reservedOne.isKicked());
    EXPECT_TRUE(first.isKicked());
    EXPECT_TRUE(first.m_signal.isSet());
    EXPECT_FALSE(second.isKicked());
    EXPECT_FALSE(second.m_signal.isSet());
    EXPECT_EQ(statsOf(sid).listeners, 4); // over the limit until the kicked one leaves

    // The next reserved arrival passes over the listener already kicked.
    EXPECT_TRUE(add(all, sid).join(true));
    // The only one left that could be kicked, so a further reserved arrival would find nobody on
    // this stream.
    EXPECT_TRUE(second.isKicked());
    EXPECT_FALSE(add(all, sid).join()); // not reserved: still refused
}

TEST(Stats, ReservedListenerKicksFromTheLowestStreamThatHasOneKickable) {
    const int lowStream = freshStreamId();
    const int middleStream = freshStreamId();
    const int fullStream = freshStreamId();
    const int highStream = freshStreamId();
    optionSetting m = maxUser(10);
    // With 4 of 10 places taken, it is this stream limit of 1 that makes the stream full, not the
    // server total.
    optionSetting one("streammaxuser_" + tos(fullStream), "1", "0");
    listeners all;
    fakeListener& lowReserved = add(all, lowStream);
    ASSERT_TRUE(lowReserved.join(true));
    fakeListener& middle = add(all, middleStream);
    ASSERT_TRUE(middle.join());
    fakeListener& high = add(all, highStream);
    ASSERT_TRUE(high.join());
    fakeListener& own = add(all, fullStream);
    ASSERT_TRUE(own.join(true));

    // The full stream holds just a reserved listener, so the search moves on to the other streams
    // in order of id. The lowest has only a reserved one as well, so the listener on the middle
    // stream goes and the highest is not reached.
    EXPECT_TRUE(add(all, fullStream).join(true));
    EXPECT_FALSE(lowReserved.isKicked());
    EXPECT_TRUE(middle.isKicked());
    EXPECT_FALSE(high.isKicked());
    EXPECT_FALSE(own.isKicked());
}

TEST(Stats, ReservedListenerIsAdmittedWhenNobodyCanBeKicked) {
    const int sid = freshStreamId();
    optionSetting m = maxUser(2);
    listeners all;
    ASSERT_TRUE(add(all, sid).join(true));
    fakeListener& kicked = add(all, sid);
    ASSERT_TRUE(kicked.join());
    stats::kickClient(sid, kicked.clientId());
    // Cleared so that a second kick would show up as a set signal.
    kicked.m_signal.clear();

    // One listener is reserved and the other already kicked, so nobody can make room. The newcomer
    // is still let in, which gives 3 listeners at a maxuser of 2.
    EXPECT_TRUE(add(all, sid).join(true));
    EXPECT_FALSE(kicked.m_signal.isSet()); // not kicked a second time
    EXPECT_EQ(statsOf(sid).listeners, 3);
    EXPECT_EQ(stats::systemClientTotal(), 3u);
}

TEST(Stats, MetadataPullersAndDirectoryTesterAreAdmittedUncounted) {
    const int sid = freshStreamId();
    optionSetting m = maxUser(1);
    listeners all;
    ASSERT_TRUE(add(all, sid).join());
    for (const char* agent : {"peltonic metadata puller", "marlowind metadata puller", "marlowind directory tester"}) {
        SCOPED_TRACE(agent);
        fakeListener puller(sid);
        // Calls addClient directly and not through join, so the fake does not count itself as
        // recorded and removes nothing when it goes. The one place is already taken, so admission
        // here cannot come from free room.
        EXPECT_TRUE(stats::addClient(sid, &puller, "10.0.0.2", 1, agent, false));
    }
    figures f = statsOf(sid);
    EXPECT_EQ(f.listeners, 1);
    EXPECT_EQ(f.hits, 1);
    EXPECT_EQ(stats::systemClientTotal(), 1u);
    // The agent text is compared with case. This spelling is an ordinary listener, refused because
    // the server is full and counted as a hit.
    EXPECT_FALSE(add(all, sid).join(false, "10.0.0.2", "Marlowind Directory Tester"));
    EXPECT_EQ(statsOf(sid).hits, 2);
}

TEST(Stats, PeakHitsAndResetPeak) {
    const int sid = freshStreamId();
    listeners all;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(add(all, sid).join());
    // Destroys the last seven listeners, which leave the statistics on the way. The peak and the
    // hits must not drop with them.
    all.resize(3);
    figures f = statsOf(sid);
    EXPECT_EQ(f.listeners, 3);
    EXPECT_EQ(f.peak, 10);
    EXPECT_EQ(f.hits, 10);
    // Sets both the peak and the hits to the number of listeners now connected, 3, and not to
    // zero.
    stats::resetPeak(sid);
    f = statsOf(sid);
    EXPECT_EQ(f.peak, 3);
    EXPECT_EQ(f.hits, 3);
    ASSERT_TRUE(add(all, sid).join());
    EXPECT_EQ(statsOf(sid).peak, 4);
}

TEST(Stats, SummaryFiguresWithAndWithoutMark) {
    const int sid = freshStreamId();
    clockOverride c;
    s_now = 1000000;
    listeners all;
    ASSERT_TRUE(add(all, sid).join(false, "10.0.0.1"));
    ASSERT_TRUE(add(all, sid).join(false, "10.0.0.1"));
    s_now += 100;
    ASSERT_TRUE(add(all, sid).join(false, "10.0.0.3"));
    s_now += 200; // the first two: 300 s, not yet long-connected

    // Reads twice without mark to show that plain reading changes nothing.
    for (int i = 0; i < 2; ++i) {
        figures f = statsOf(sid);
        EXPECT_EQ(f.listeners, 3);
        EXPECT_EQ(f.unique, 2);
        EXPECT_EQ(f.newUnreported, 3);
        EXPECT_EQ(f.longUnreported, 0);
        // 800 seconds over three listeners, cut down to 266 by whole-number division.
        EXPECT_EQ(f.averageTime, (300 + 300 + 200) / 3);
    }
    // Long-connected means more than 300 seconds, so one second more brings in the first two, now
    // at 301.
    s_now += 1;
    EXPECT_EQ(statsOf(sid).longUnreported, 2);

    // The marking call itself still returns the full figures; the call after it is the first to
    // show zeros.
    figures marked = statsOf(sid, true);
    EXPECT_EQ(marked.newUnreported, 3);
    EXPECT_EQ(marked.longUnreported, 2);
    figures after = statsOf(sid, true);
    EXPECT_EQ(after.newUnreported, 0);
    EXPECT_EQ(after.longUnreported, 0);

    // The third listener was marked as new but was at 201 seconds then, so its long connection is
    // still unreported. Being reported as new and as long-connected are kept apart for each
    // listener.
    ASSERT_TRUE(add(all, sid).join(false, "10.0.0.4"));
    s_now += 100;
    after = statsOf(sid);
    EXPECT_EQ(after.newUnreported, 1);
    EXPECT_EQ(after.longUnreported, 1); // the third one, now at 301 s
    EXPECT_EQ(after.unique, 3);
}

TEST(Stats, UnknownStreamGivesZeros) {
    const int sid = freshStreamId();
    // Starts at 1 so that each zero has to be written by the call, not left over.
    int a = 1, b = 1, c = 1, d = 1, e = 1, f = 1, g = 1;
    stats::getStats(sid, a, b, c, d, e, f, g, true);
    EXPECT_EQ(std::vector<int>({a, b, c, d, e, f, g}), std::vector<int>(7, 0));
}

TEST(Stats, ReplacedRecordAndDoubleRemovalKeepTheTotalRight) {
    const int sid = freshStreamId();
    const int neverJoined = freshStreamId();
    const int other = freshStreamId();
    optionSetting m = maxUser(2);
    {
        fakeListener twice(sid);
        ASSERT_TRUE(twice.join(false, "10.0.0.1"));
        ASSERT_TRUE(twice.join(false, "10.0.0.9")); // replaces its own record
        EXPECT_EQ(stats::systemClientTotal(), 1u);
        std::vector<listenerStats> records;
        stats::getClientData(sid, records);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].address, "10.0.0.9");
        // Of these three removals only the first finds a record. The other two must leave the
        // total alone, or the admission check below would count from a wrong number.
        twice.leave();
        twice.leave();
        stats::removeClient(neverJoined, &twice); // a stream it never joined
        EXPECT_EQ(stats::systemClientTotal(), 0u);
    }
    // After any of that the server still has room for maxuser listeners.
    listeners all;
    EXPECT_TRUE(add(all, sid).join());
    EXPECT_TRUE(add(all, other).join());
    EXPECT_FALSE(add(all, other).join());
}

TEST(Stats, KickClientByIdSetsTheFlagAndWakesTheListener) {
    const int sid = freshStreamId();
    const int otherStream = freshStreamId();
    listeners all;
    fakeListener& a = add(all, sid);
    fakeListener& b = add(all, sid);
    ASSERT_TRUE(a.join(true));
    ASSERT_TRUE(b.join());

    stats::kickClient(otherStream, b.clientId()); // another stream: nothing
    // Ids are handed out in sequence, so none has come this far yet. Stream and id must both match
    // before anything is kicked.
    stats::kickClient(sid, b.clientId() + 1000);
    EXPECT_FALSE(b.isKicked());

    uint64_t id = 0;
    // Sends the id through text and back, which must give the same number for the kick to find its
    // listener.
    ASSERT_TRUE(stats::parseClientId(utf8(tos(static_cast<unsigned long long>(b.clientId()))), id));
    stats::kickClient(sid, id);
    EXPECT_TRUE(b.isKicked());
    EXPECT_TRUE(b.m_signal.isSet());
    EXPECT_FALSE(a.isKicked());

    stats::kickClient(sid, a.clientId()); // reserved listeners can be kicked by id
    EXPECT_TRUE(a.isKicked());

    // Kicked listeners keep their records until they leave, with the flag showing in the data.
    std::vector<listenerStats> records;
    stats::getClientData(sid, records);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].kicked);
    EXPECT_TRUE(records[1].kicked);
}

TEST(Stats, KickAnotherSkipsReservedAndKicked) {
    const int reservedStream = freshStreamId();
    const int otherStream = freshStreamId();
    listeners all;
    fakeListener& reserved = add(all, reservedStream);
    fakeListener& plain = add(all, otherStream);
    ASSERT_TRUE(reserved.join(true));
    ASSERT_TRUE(plain.join());
    // With false the search stays on the given stream, where the only listener is reserved. With
    // true it goes on to the other streams.
    EXPECT_FALSE(stats::kickAnother(reservedStream, false));
    EXPECT_TRUE(stats::kickAnother(reservedStream, true));
    EXPECT_TRUE(plain.isKicked());
    EXPECT_FALSE(stats::kickAnother(reservedStream, true));
    EXPECT_FALSE(reserved.isKicked());
}

TEST(Stats, ClientDataAppendsRecordsInIdOrder) {
    const int sid = freshStreamId();
    clockOverride c;
    s_now = 2000000;
    listeners all;
    fakeListener& a = add(all, sid);
    fakeListener& b = add(all, sid);
    // The listener with the higher id joins first, so the order of the records below can only come
    // from the ids, not from the time of joining.
    ASSERT_TRUE(b.join(false, "10.0.0.2", "Player/2", 5002));
    ASSERT_TRUE(a.join(true, "10.0.0.1", "Player/1", 5001));

    // One element is there beforehand. The call appends and does not clear, so the listeners sit
    // at index 1 and 2.
    std::vector<listenerStats> records(1);
    stats::getClientData(sid, records);
    ASSERT_EQ(records.size(), 3u);
    const listenerStats& r = records[1];
    EXPECT_EQ(r.address, "10.0.0.1");
    EXPECT_EQ(r.port, 5001);
    EXPECT_EQ(r.userAgent, "Player/1");
    EXPECT_EQ(r.uid, a.clientId());
    EXPECT_EQ(r.clientID, a.clientId());
    EXPECT_TRUE(r.reserved);
    EXPECT_FALSE(r.kicked || r.newReported || r.longReported);
    EXPECT_EQ(r.connectTime, 2000000);
    EXPECT_EQ(records[2].clientID, b.clientId());
}

TEST(Stats, ParseClientIdAcceptsOnlyIdsThatFit) {
    struct row {
        const char* text;
        bool ok;
        uint64_t id;
    };
    // The second number is the largest that fits in 64 bits and the third is one above it. Zero is
    // refused, as ids start at 1, and so are a sign, a leading space and trailing text.
    for (row r : {row{"1", true, 1}, row{"18446744073709551615", true, UINT64_MAX}, row{"18446744073709551616", false, 0},
                  row{"0", false, 0}, row{"", false, 0}, row{"-1", false, 0}, row{" 5", false, 0},
                  row{"5x", false, 0}, row{"0x10", false, 0}}) {
        SCOPED_TRACE(r.text);
        // A value that none of the rows gives, to show that a refused text leaves the output
        // untouched.
        uint64_t id = 7;
        EXPECT_EQ(stats::parseClientId(r.text, id), r.ok);
        EXPECT_EQ(id, r.ok ? r.id : 7u);
    }
}

TEST(Stats, ClientIdsAreDistinctCounters) {
    // Ids are given on construction, so two listeners created one after the other differ by one
    // without joining any stream.
    fakeListener a(0), b(0);
    EXPECT_GE(a.clientId(), 1u);
    EXPECT_EQ(b.clientId(), a.clientId() + 1);
}

TEST(Stats, KickSetsTheFlagThenTheListenersSignal) {
    fakeListener l(0);
    EXPECT_FALSE(l.isKicked());
    EXPECT_FALSE(l.m_signal.isSet());
    l.kick();
    EXPECT_TRUE(l.isKicked());
    EXPECT_TRUE(l.m_signal.isSet());
}

int s_limitedStream = 0;
// The reader is set as a plain function pointer and cannot capture the id, so it reads it from
// s_limitedStream. For other streams it gives 0, which means no limit of their own.
unsigned fixedLimit(int streamID) { return streamID == s_limitedStream ? 2 : 0; }

TEST(Stats, RegisteredLimitReaderGivesTheStreamLimit) {
    const int sid = s_limitedStream = freshStreamId();
    stats::setStreamLimitReader(&fixedLimit);
    listeners all;
    int admitted = 0;
    while (admitted < 10 && add(all, sid).join()) ++admitted;
    stats::setStreamLimitReader(nullptr);
    EXPECT_EQ(admitted, 2);
}

TEST(Stats, DebugLineCarriesTheTotal) {
    const int sid = freshStreamId();
    optionSetting debug("statsdebug", "1", "0");
    testsupport::logCapture log;
    {
        // The inner block makes the listener leave before the log is read, which gives the second
        // line with the total back at 0.
        fakeListener l(sid);
        ASSERT_TRUE(l.join());
    }
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"D\tmsg:[STATS] System wide client total now 1",
                                                     "D\tmsg:[STATS] System wide client total now 0"}));
}

TEST(Stats, ConcurrentJoinsKicksAndLeavesLeaveNoListenerBehind) {
    const int sid = freshStreamId();
    optionSetting m = maxUser(1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([sid, t] {
            // Four threads with 300 joins each make the 1200 hits checked below. At most four
            // listeners exist at a time, far below maxuser, so no join is refused. A kick may pick
            // a listener of another thread that is just leaving, which is the overlap this test is
            // after.
            for (int i = 0; i < 300; ++i) {
                fakeListener l(sid);
                ASSERT_TRUE(l.join(t == 0));
                stats::kickAnother(sid, true);
                std::vector<listenerStats> records;
                stats::getClientData(sid, records);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(stats::systemClientTotal(), 0u);
    EXPECT_EQ(statsOf(sid).listeners, 0);
    EXPECT_EQ(statsOf(sid).hits, 1200);
}

} // namespace
