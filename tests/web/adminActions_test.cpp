// The admin interface's actions through the front end, for streams made in the
// process: the ban and reserved-IP list changes with their log lines and redirects,
// the reload of the configuration file against live streams, the relay start and the
// W3C log rotation.
#include "config/config.h"
#include "core/handlerHooks.h"
#include "core/stubRunnable.h"
#include "core/threadedRunner.h"
#include "streams/banList.h"
#include "streams/ripList.h"
#include "streams/streamData.h"
#include "streams/w3cLog.h"
#include "tests/support/icyPeers.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"
#include "tests/web/webTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using testsupport::redirectAnswerTo;

const std::string adminCredential = "Authorization: Basic YWRtaW46YWRtaW4tcGFzcw==\r\n"; // admin:admin-pass
const std::string passwords = "password=source-pass\nadminpassword=admin-pass\n";

// The relays the admin interface schedules, by stream id, in order.
std::mutex s_relayLock;
std::vector<unsigned> s_relays;

runnable* recordRelay(const streamConfig& config) {
    std::lock_guard<std::mutex> guard(s_relayLock);
    s_relays.push_back(config.streamID);
    return new stubRunnable("protocol_relay");
}

std::vector<unsigned> relaysScheduled() {
    std::lock_guard<std::mutex> guard(s_relayLock);
    return s_relays;
}

class adminActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_conf = m_dir.file("admin.conf");
        useConfig("");
        m_runner = std::make_unique<threadedRunner>();
        m_runner->start();
        handlers().relay = &recordRelay;
        std::lock_guard<std::mutex> guard(s_relayLock);
        s_relays.clear();
    }
    void TearDown() override {
        for (auto& s : m_streams) streamData::releaseSource(s.second);
        m_runner.reset();
        handlers() = stubHandlers();
        gOptions.reset();
        gOptions.prepareCredentials(gOptions.getStreamConfigs());
    }
    void writeConfig(const std::string& lines) { m_dir.write("admin.conf", passwords + lines); }
    void useConfig(const std::string& lines) {
        writeConfig(lines);
        gOptions.reset();
        ASSERT_TRUE(gOptions.load(utf8(m_conf)));
        gOptions.prepareCredentials(gOptions.getStreamConfigs());
    }
    // A stream with a source attached, as a source would make it.
    void feed(int streamID) {
        streamDescription d;
        d.name = "in-process";
        d.contentType = "audio/mpeg";
        d.setKbps(128);
        d.maxPayloadSize = 16377;
        streamSource source;
        source.host = "127.0.0.1";
        source.port = 5000;
        streamData* s = streamData::createStream(streamID, d, source);
        ASSERT_TRUE(s);
        m_streams[streamID] = s;
    }
    bool isDead(int streamID) { return m_streams.at(streamID)->isDead(); }
    std::string admin(const std::string& query) {
        return webtest::exchange("GET /admin.cgi?" + query + " HTTP/1.1", adminCredential + "\r\n",
                                 protocolMask::webPages);
    }

    testsupport::tempDir m_dir;
    std::string m_conf;
    std::unique_ptr<threadedRunner> m_runner;
    std::map<int, streamData*> m_streams;
};

bool holds(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

TEST_F(adminActionsTest, listChangesWithTheirLogLinesAndRedirects) {
    useConfig("streamid_1=1\nstreamid_2=2\nstreambanfile_2=two.ban\nstreamripfile_2=two.rip\n");
    const std::string banList1 = redirectAnswerTo("/admin.cgi?sid=1&mode=viewban");
    const std::string ripList1 = redirectAnswerTo("/admin.cgi?sid=1&mode=viewrip");
    const std::string page1 = redirectAnswerTo("/admin.cgi?sid=1");
    struct row {
        const char* query;
        std::string answer;
        const char* line; // the one line logged, empty for none
    } rows[] = {
        {"sid=1&mode=bandst&bandst=10.20.0.2", banList1, "I\tmsg:[10.20.0.2/255 (0)] Added to ban list"},
        // Already on the list: stored and logged once, the same redirect.
        {"sid=1&mode=bandst&bandst=10.20.0.2&banmsk=255", banList1, ""},
        {"sid=1&mode=bandst&bandst=10.20.0.9&banmsk=0", banList1, "I\tmsg:[10.20.0.9/0 (0)] Added to ban list"},
        {"sid=1&mode=banip&ip1=10&ip2=30&ip3=0&ip4=0&banmsk=0", banList1,
         "I\tmsg:[10.30.0.0/0 (0)] Added to ban list"},
        {"sid=1&mode=unbandst&bandst=10.30.0.0&banmsk=0", banList1, "I\tmsg:[10.30.0.0/0 (0)] Removed from ban list"},
        // Nothing to remove: logged all the same.
        {"sid=1&mode=unbandst&bandst=10.30.0.0&banmsk=0", banList1, "I\tmsg:[10.30.0.0/0 (0)] Removed from ban list"},
        {"sid=1&mode=bandst&bandst=x", page1, "E\tmsg:Invalid IP"},
        {"sid=1&mode=bandst&bandst=10.20.0.3&banmsk=256", page1, "E\tmsg:Invalid mask"},
        // A mask too large for any number is no mask, not 0 (a whole subnet).
        {"sid=1&mode=banip&ip1=10&ip2=40&ip3=0&ip4=1&banmsk=99999999999", page1, "E\tmsg:Invalid mask"},
        {"sid=2&mode=bandst&bandst=10.20.0.4", redirectAnswerTo("/admin.cgi?sid=2&mode=viewban"),
         "I\tmsg:[10.20.0.4/255 (2)] Added to ban list"},
        {"sid=1&mode=ripip&ip1=10&ip2=20&ip3=0&ip4=5", ripList1, "I\tmsg:[10.20.0.5 (0)] Added to rip list"},
        {"sid=1&mode=ripdst&ripdst=10.20.0.5", ripList1, ""},
        {"sid=1&mode=ripdst&ripdst=10.20.0.6", ripList1, "I\tmsg:[10.20.0.6 (0)] Added to rip list"},
        {"sid=1&mode=unripdst&ripdst=10.20.0.6", ripList1, "I\tmsg:[10.20.0.6 (0)] Removed from rip list"},
        {"sid=1&mode=ripdst&ripdst=10.20.0.300", page1, "E\tmsg:Invalid IP"},
        {"sid=2&mode=ripdst&ripdst=10.20.0.7", redirectAnswerTo("/admin.cgi?sid=2&mode=viewrip"),
         "I\tmsg:[10.20.0.7 (2)] Added to rip list"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.query);
        testsupport::logCapture log;
        EXPECT_EQ(r.answer, admin(r.query));
        const std::vector<std::string> lines = log.lines();
        EXPECT_EQ(std::string(r.line).empty() ? std::vector<std::string>{} : std::vector<std::string>{r.line}, lines);
    }

    std::vector<banEntry> bans;
    banList::getEntries(bans, 0);
    ASSERT_EQ(2u, bans.size());
    EXPECT_EQ("10.20.0.2", bans[0].ip.toStdString());
    EXPECT_EQ(255, bans[0].mask);
    EXPECT_EQ("10.20.0.9", bans[1].ip.toStdString());
    EXPECT_EQ(0, bans[1].mask);
    EXPECT_TRUE(banList::hasEntry("10.20.0.4", 255, 2));
    EXPECT_FALSE(banList::hasEntry("10.40.0.1", 0, 0));
    std::vector<ripEntry> reserved;
    ripList::getEntries(reserved, 0);
    ASSERT_EQ(1u, reserved.size());
    EXPECT_EQ("10.20.0.5", reserved[0].ip.toStdString());
    EXPECT_TRUE(ripList::isReserved("10.20.0.7", 2));
    // The pages show what the links changed.
    EXPECT_NE(std::string::npos, admin("sid=2&mode=viewban").find("<b>10.20.0.4</b>"));
    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=2&mode=viewban"),
              admin("sid=2&mode=unbandst&bandst=10.20.0.4&banmsk=255"));
    EXPECT_NE(std::string::npos, admin("sid=2&mode=viewban").find("<b>No Ban Entries</b>"));

    for (const banEntry& e : bans) banList::remove(e.ip, e.mask, 0, false);
    for (const ripEntry& e : reserved) ripList::remove(e.ip, 0, false);
    ripList::remove("10.20.0.7", 2, false);
}

TEST_F(adminActionsTest, aKickedSourceLeavesNoReference) {
    feed(1);
    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=1"), admin("sid=1&mode=kicksrc"));
    EXPECT_TRUE(isDead(1));
    EXPECT_FALSE(streamData::isSourceConnectedById(1));
    streamData::releaseSource(m_streams.at(1));
    m_streams.clear();
    EXPECT_EQ(0, streamData::totalStreams());
}

// A reload of the configuration file as edited, against the live streams it finds.
struct reloadCase {
    const char* name;
    std::string before;    // the running configuration
    std::vector<int> live; // streams with a source
    std::string after;     // the file the reload reads; "-" deletes it
    std::string query;
    std::string location;
    std::vector<int> dropped;             // live streams that are dead after it
    std::vector<std::string> lines;       // lines it logs, in this order, among others
    std::vector<std::string> absentLines; // texts no line holds
    std::vector<unsigned> relays;         // relays it schedules
    std::vector<unsigned> configured;     // the running stream ids after it
};

TEST_F(adminActionsTest, reloadsAgainstLiveStreams) {
    const std::string refreshed = "/admin.cgi?sid=0&refresh=1";
    const std::string plain = "/admin.cgi?sid=0";
    const std::string one = "streamid_1=1\n";
    const std::string two = "streamid_1=1\nstreamid_2=2\n";
    const std::string forcing = "I\tmsg:[CONFIG] Forcing stream source disconnect due to addition of stream config(s).";
    const reloadCase cases[] = {
        {"unchanged", two, {1, 2}, two, "mode=reload", plain, {},
         {"I\tmsg:[CONFIG] No updates required for stream config# 1"}, {"Killing"}, {}, {1, 2}},
        {"a live stream removed", two, {1, 2}, one, "mode=reload", refreshed, {2},
         {"I\tmsg:[CONFIG] Removed stream config# 2"}, {}, {}, {1}},
        {"a listener limit changed", two, {1, 2}, two + "streammaxuser_1=5\n", "mode=reload", plain, {},
         {"I\tmsg:[CONFIG] Updates applied to stream config# 1 [code: 8]"}, {}, {}, {1, 2}},
        {"a stream password changed", two, {1, 2}, two + "streampassword_2=new-pass\n", "mode=reload", refreshed, {2},
         {"I\tmsg:[CONFIG] Updates applied to stream config# 2 [code: 16]"}, {}, {}, {1, 2}},
        {"a stream added to a server with one", one, {1}, two, "mode=reload", refreshed, {1},
         {forcing, "I\tmsg:[CONFIG] Added stream config# 2"}, {}, {}, {1, 2}},
        {"streams the configuration must list", "", {1, 2}, "requirestreamconfigs=1\n", "mode=reload", refreshed,
         {1, 2},
         {"I\tmsg:[CONFIG] Killing source for stream#1 as it is not in the known stream config(s).",
          "I\tmsg:[CONFIG] Killing source for stream#2 as it is not in the known stream config(s)."},
         {}, {}, {}},
        {"the source password changed", two, {1}, "password=other-pass\n" + two, "mode=reload", refreshed, {1},
         {"I\tmsg:[CONFIG] Killing all stream sources due to change of relay options."}, {}, {}, {1, 2}},
        {"the source password emptied", two, {1}, "password=\n" + two, "mode=reload", plain, {},
         {"W\tmsg:[CONFIG] Reload kept the running `password'."}, {"Killing"}, {}, {1, 2}},
        {"the source password made the admin's", two, {1}, "password=admin-pass\n" + two, "mode=reload", plain, {},
         {"W\tmsg:[CONFIG] Reload kept the running `password'."}, {"Killing"}, {}, {1, 2}},
        {"the file deleted", two, {1, 2}, "-", "mode=reload", plain, {},
         {"E\tmsg:[CONFIG] Stream config reload from `" + m_conf + "' abandoned: file could not be read"},
         {"Completed", "Removed"}, {}, {1, 2}},
        {"a bad relay URL", two, {1, 2}, "streamid_1=1\nstreamrelayurl_1=nonsense\n", "mode=reload", plain, {},
         {"E\tmsg:[CONFIG] Stream config reload from `" + m_conf +
          "' abandoned: Parse error in relay url (nonsense)"},
         {"Completed", "Removed"}, {}, {1, 2}},
        // As many streams as before, but another one: the one gone is removed.
        {"a stream replaced", two, {1, 2}, "streamid_1=1\nstreamid_3=3\n", "mode=reload", refreshed, {2},
         {"I\tmsg:[CONFIG] Removed stream config# 2", "I\tmsg:[CONFIG] Added stream config# 3"}, {}, {}, {1, 3}},
        // Fewer streams than before, and a new one among them: it is added.
        {"fewer streams, one new", "streamid_1=1\nstreamid_2=2\nstreamid_3=3\n", {}, "streamid_1=1\nstreamid_4=4\n",
         "mode=reload", refreshed, {}, {"I\tmsg:[CONFIG] Added stream config# 4"}, {}, {}, {1, 4}},
        {"a relay URL given to an idle stream", two, {1}, two + "streamrelayurl_2=http://127.0.0.1:9/x\n",
         "mode=reload", refreshed, {}, {}, {}, {2}, {1, 2}},
        {"a new relayed stream", one, {}, two + "streamrelayurl_2=http://127.0.0.1:9/x\n", "mode=reload", refreshed,
         {}, {}, {}, {2}, {1, 2}},
        {"forced", two + "streamrelayurl_1=http://127.0.0.1:9/x\nstreamrelayurl_2=http://127.0.0.1:9/y\n", {1, 2},
         two + "streamrelayurl_1=http://127.0.0.1:9/x\nstreamrelayurl_2=http://127.0.0.1:9/y\n",
         "mode=reload&force=1", refreshed, {1, 2}, {}, {}, {1, 2}, {1, 2}},
    };
    for (const reloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        useConfig(c.before);
        for (int id : c.live) feed(id);
        if (c.after == "-")
            ASSERT_EQ(0, std::remove(m_conf.c_str()));
        else
            writeConfig(c.after);
        const std::string runningPassword = gOptions.password().toStdString();
        testsupport::logCapture log;
        EXPECT_EQ(redirectAnswerTo(c.location), admin(c.query));
        const std::vector<std::string> lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("I\tmsg:[CONFIG] Starting stream config reload from `" + m_conf + "'", lines.front());
        const bool abandoned = c.lines.size() == 1 && c.lines[0].find("abandoned") != std::string::npos;
        if (!abandoned) {
            EXPECT_EQ("I\tmsg:[CONFIG] Completed stream config reload from `" + m_conf + "'.", lines.back());
        }
        auto at = lines.begin();
        for (const std::string& line : c.lines) {
            at = std::find(at, lines.end(), line);
            EXPECT_NE(lines.end(), at) << line << " (in this order)";
        }
        for (const std::string& text : c.absentLines)
            for (const std::string& line : lines) EXPECT_EQ(std::string::npos, line.find(text)) << line;
        for (int id : c.live)
            EXPECT_EQ(std::count(c.dropped.begin(), c.dropped.end(), id) != 0, isDead(id)) << "stream " << id;
        EXPECT_EQ(c.relays, relaysScheduled());
        std::vector<unsigned> configured;
        for (const auto& entry : gOptions.getStreamConfigs()) configured.push_back(entry.first);
        EXPECT_EQ(c.configured, configured);
        if (!holds(c.lines, "I\tmsg:[CONFIG] Killing all stream sources due to change of relay options.")) {
            EXPECT_EQ(runningPassword, gOptions.password().toStdString());
        }

        for (auto& s : m_streams) streamData::releaseSource(s.second);
        m_streams.clear();
        std::lock_guard<std::mutex> guard(s_relayLock);
        s_relays.clear();
    }
}

TEST_F(adminActionsTest, aReloadUpdatesWhatALiveStreamKeeps) {
    useConfig("streamid_1=1\nstreamsonghistory_1=3\n");
    feed(1);
    streamData* s = m_streams.at(1);
    for (const char* title : {"one", "two", "three"}) s->updateSongTitle(title);
    writeConfig("streamid_1=1\nstreamsonghistory_1=1\nstreammaxuser_1=7\nstreamauthhash_1=hash-1\n");
    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=0"), admin("mode=reload"));
    EXPECT_FALSE(s->isDead());
    EXPECT_EQ(7, s->maxUsers());
    streamInfo info;
    streamData::getStreamInfoCopy(s, info);
    EXPECT_EQ("hash-1", info.authHash.toStdString());
    ASSERT_EQ(1u, info.songHistory.size());
    EXPECT_EQ("three", info.songHistory.front().title.toStdString());
    // The new source password opens the stream's admin pages with the new tables.
    writeConfig("streamid_1=1\nstreampassword_1=fresh-pass\n");
    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=0&refresh=1"), admin("mode=reload"));
    EXPECT_EQ(config::credentialFor(1, false), base64Encode(utf8("admin:fresh-pass")));
}

TEST_F(adminActionsTest, aRelayStartsOnlyForAnIdleStreamWithARelayUrl) {
    useConfig("streamid_1=1\nstreamid_3=3\nstreamrelayurl_3=http://127.0.0.1:9/relayed\n");
    testsupport::logCapture log;
    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=3&refresh=1"), admin("sid=3&mode=startrelay"));
    EXPECT_EQ(std::vector<unsigned>{3}, relaysScheduled());
    feed(3);
    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=3&refresh=1"), admin("sid=3&mode=startrelay"));
    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=1&refresh=1"), admin("sid=1&mode=startrelay"));
    EXPECT_EQ(redirectAnswerTo("/admin.cgi?sid=5&refresh=1"), admin("sid=5&mode=startrelay"));
    EXPECT_EQ(std::vector<unsigned>{3}, relaysScheduled());
    EXPECT_EQ((std::vector<std::string>{"I\tmsg:[ADMINCGI] Relay for stream #3 not started",
                                        "I\tmsg:[ADMINCGI] Relay for stream #1 not started",
                                        "I\tmsg:[ADMINCGI] Relay for stream #5 not started"}),
              log.lines());
}

TEST_F(adminActionsTest, rotationOfTheW3cLogs) {
    const std::string global = m_dir.file("global_w3c.log");
    const std::string own = m_dir.file("two_w3c.log");
    useConfig("w3clog=" + global + "\nstreamid_1=1\nstreamid_2=2\nstreamw3clog_2=" + own + "\n");
    w3cLog::open(global, 0);
    w3cLog::open(own, 2);
    struct row {
        const char* files;
        const char* label;
        bool rotatesW3c;
    } rows[] = {
        {"&files=log", "", false}, {"&files=w3c", "W3C ", true}, {"", "all ", true}, {"&files=all", "all ", true}};
    int backups = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        w3cLog::log(0, "10.0.0.1", "host", "global title", "agent", 1, 1, 128);
        w3cLog::log(2, "10.0.0.1", "host", "own title", "agent", 1, 1, 128);
        testsupport::logCapture log;
        EXPECT_EQ(redirectAnswerTo("/admin.cgi"), admin(std::string("mode=rotate") + r.files));
        EXPECT_EQ((std::vector<std::string>{"I\tmsg:[ADMINCGI] Rotating " + std::string(r.label) + "log file(s)",
                                            "I\tmsg:[ADMINCGI] Rotated " + std::string(r.label) + "log file(s)"}),
                  log.lines());
        if (r.rotatesW3c) ++backups;
        EXPECT_EQ(!r.rotatesW3c, testsupport::readFile(global).find("global%20title") != std::string::npos);
        EXPECT_EQ(!r.rotatesW3c, testsupport::readFile(own).find("own%20title") != std::string::npos);
        if (backups > 0) {
            EXPECT_NE(std::string::npos,
                      testsupport::readFile(w3cLog::backupFileName(utf8(global), 1).toStdString()).find("global"));
            EXPECT_NE(std::string::npos,
                      testsupport::readFile(w3cLog::backupFileName(utf8(own), 1).toStdString()).find("own"));
        }
    }
    EXPECT_NE(std::string::npos,
              testsupport::readFile(w3cLog::backupFileName(utf8(global), backups).toStdString()).find("global"));
    w3cLog::close(0);
    w3cLog::close(2);
}
