/*
 * Exercises a reload: a live configuration is brought into line with a freshly loaded one by
 * updating, adding or removing one stream at a time. A test loads both sides, takes the stream's
 * record from the reloaded side and passes it to the live side with the reloaded configuration. It
 * then checks the returned change bits, the log lines, the calls made through the stream list
 * hooks and the values the live side now reports. The hooks and s_calls are shared by the whole
 * program, so the StreamReload fixture installs and clears them around each test.
 */
#include "config/config.h"

#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace change = streamConfigChanges;

// A private configuration loaded from the given text.
class loadedConfig {
public:
    // Live and reloaded sides each have their own tempDir, so both can use the same file name.
    explicit loadedConfig(const std::string& text) { m_config.load(utf8(m_dir.write("test.conf", text))); }
    config& operator*() { return m_config; }
    config* operator->() { return &m_config; }

private:
    testsupport::tempDir m_dir;
    config m_config;
};

// Records what the reload asks of the lists and logs, in order.
std::vector<std::string> s_calls;

// The hooks are plain functions with no object to write to, which is why the calls go to a
// variable at namespace scope. It has no lock, so only one thread may make calls that reach the
// hooks. The result is always true, so a failed load is not covered.
bool loadBan(const utf8& f, int id) {
    s_calls.push_back("loadBan " + f.toStdString() + " " + std::to_string(id));
    return true;
}
bool saveBan(const utf8& f, int id) {
    s_calls.push_back("saveBan " + f.toStdString() + " " + std::to_string(id));
    return true;
}
void clearBan(int id) { s_calls.push_back("clearBan " + std::to_string(id)); }
bool loadRip(const utf8& f, int id) {
    s_calls.push_back("loadRip " + f.toStdString() + " " + std::to_string(id));
    return true;
}
bool saveRip(const utf8& f, int id) {
    s_calls.push_back("saveRip " + f.toStdString() + " " + std::to_string(id));
    return true;
}
void clearRip(int id) { s_calls.push_back("clearRip " + std::to_string(id)); }
void openW3c(const utf8& f, int id) { s_calls.push_back("openW3c " + f.toStdString() + " " + std::to_string(id)); }
void closeW3c(int id) { s_calls.push_back("closeW3c " + std::to_string(id)); }

class StreamReload : public ::testing::Test {
protected:
    void SetUp() override {
        // The recorded calls outlive a test, so leftovers would spoil the exact comparisons in the
        // next one.
        s_calls.clear();
        config::streamListHooks hooks;
        hooks.loadBanList = &loadBan;
        hooks.saveBanList = &saveBan;
        hooks.clearBanList = &clearBan;
        hooks.loadRipList = &loadRip;
        hooks.saveRipList = &saveRip;
        hooks.clearRipList = &clearRip;
        hooks.openW3cLog = &openW3c;
        hooks.closeW3cLog = &closeW3c;
        config::setStreamListHooks(hooks);
    }
    // Empty hooks are put back so that configurations used by later tests do not call into these
    // recorders.
    void TearDown() override { config::setStreamListHooks(config::streamListHooks()); }

    // Built with the fixture, before a test body loads anything, so messages logged while loading
    // would be captured as well.
    testsupport::logCapture m_log;
};

// Throws if the stream is not listed, which fails the test. The record is a copy, so a caller may
// alter it without touching the configuration.
streamConfig recordOf(config& c, unsigned id) { return c.getStreamConfigs().at(id); }

std::vector<unsigned> streamIds(config& c) {
    std::vector<unsigned> ids;
    for (const auto& entry : c.getStreamConfigs()) ids.push_back(entry.first);
    return ids;
}

// Stream 2 has its own value for many settings, so a table row can change or drop one line and
// leave the rest equal. The rows search this text literally, so line order and spelling here
// matter to them.
const std::string base = "password=src\nadminpassword=adm\n"
                         "streamid_1=1\nstreamid_2=2\nstreampath_2=/two\nstreamauthhash_2=hash\n"
                         "streammaxuser_2=10\nstreampassword_2=p2\nstreamadminpassword_2=a2\n"
                         "streamrelayurl_2=http://up.example:8010/feed\nstreampublicserver_2=always\n"
                         "streamallowrelay_2=0\nstreamsonghistory_2=5\nstreampeltcipherkey_2=key\n"
                         "streamintrofile_2=intro.mp3\nstreambackupfile_2=backup.mp3\n";

TEST_F(StreamReload, IdenticalFileChangesNothing) {
    // Both sides load the same text into separate objects, so equality has to be found by
    // comparing values.
    loadedConfig live(base), reloaded(base);
    EXPECT_EQ(live->updateStreamConfig(*reloaded, recordOf(*reloaded, 2)), 0u);
    EXPECT_EQ(m_log.lines(), std::vector<std::string>{"I\tmsg:[CONFIG] No updates required for stream config# 2"});
    EXPECT_TRUE(s_calls.empty());
}

TEST_F(StreamReload, EachChangedSettingHasItsBit) {
    struct Case {
        const char* from; // a line of base
        const char* to;   // its replacement ("" drops it)
        // The expected return value; 0 stands for an update that reports nothing. Settings that
        // base lacks are added by replacing the allowrelay line with itself plus the new line.
        streamConfigChange bits;
    } cases[] = {
        {"streamauthhash_2=hash\n", "streamauthhash_2=other\n", change::authHash},
        {"streampath_2=/two\n", "streampath_2=/zwei\n", change::urlPath},
        {"streamrelayurl_2=http://up.example:8010/feed\n", "", change::relayUrl},
        {"streammaxuser_2=10\n", "streammaxuser_2=11\n", change::maxUser},
        {"streampassword_2=p2\n", "streampassword_2=q2\n", change::password},
        {"streamadminpassword_2=a2\n", "streamadminpassword_2=b2\n", change::adminPassword},
        {"streampublicserver_2=always\n", "streampublicserver_2=never\n", change::publicServer},
        // Dropped while the live stream had it off: the global allowrelay (on) applies.
        {"streamallowrelay_2=0\n", "", change::allowRelay},
        {"streamallowrelay_2=0\n", "streamallowrelay_2=0\nstreamallowpublicrelay_2=0\n",
         change::allowPublicRelay},
        {"streamallowrelay_2=0\n", "streamallowrelay_2=0\nstreamriponly_2=1\n", change::ripOnly},
        {"streamallowrelay_2=0\n", "streamallowrelay_2=0\nstreamautodumpsourcetime_2=5\n",
         change::autoDumpSourceTime},
        {"streamallowrelay_2=0\n", "streamallowrelay_2=0\nstreamautodumpusers_2=1\n", change::autoDumpUsers},
        {"streamallowrelay_2=0\n", "streamallowrelay_2=0\nstreamlistenertime_2=60\n", change::listenerTime},
        {"streamsonghistory_2=5\n", "streamsonghistory_2=6\n", change::songHistory},
        {"streampeltcipherkey_2=key\n", "streampeltcipherkey_2=yek\n", change::cipherKey},
        {"streamintrofile_2=intro.mp3\n", "streamintrofile_2=intro2.mp3\n", change::introFile},
        {"streambackupfile_2=backup.mp3\n", "", change::backupFile},
        // Dropped: the stream follows the global public server, unreported.
        {"streampublicserver_2=always\n", "", 0},
        {"streampath_2=/two\nstreamauthhash_2=hash\n", "streampath_2=/zwei\nstreamauthhash_2=x\n",
         change::urlPath | change::authHash},
    };
    for (const Case& c : cases) {
        std::string text = base;
        // The text to replace must occur in base exactly, or find returns npos and replace throws.
        // The last row spans two lines and so relies on the path and hash lines being neighbours.
        text.replace(text.find(c.from), std::string(c.from).size(), c.to);
        SCOPED_TRACE(text);
        // A new live side for each row, since the update alters it and the next row again assumes
        // base.
        loadedConfig live(base), reloaded(text);
        m_log.clear();
        EXPECT_EQ(live->updateStreamConfig(*reloaded, recordOf(*reloaded, 2)), c.bits);
        const std::string expected =
            c.bits == 0 ? "I\tmsg:[CONFIG] No updates required for stream config# 2"
                        : "I\tmsg:[CONFIG] Updates applied to stream config# 2 [code: " + std::to_string(c.bits) + "]";
        EXPECT_EQ(m_log.lines(), std::vector<std::string>{expected});
        // The live stream now reads as the reloaded file describes it.
        streamConfig now = recordOf(*live, 2), wanted = recordOf(*reloaded, 2);
        EXPECT_EQ(now.authHash, wanted.authHash);
        EXPECT_EQ(now.urlPath, wanted.urlPath);
        EXPECT_EQ(now.relayUrl.url(), wanted.relayUrl.url());
        EXPECT_EQ(now.maxUser, wanted.maxUser);
        EXPECT_EQ(now.password, wanted.password);
        EXPECT_EQ(now.adminPassword, wanted.adminPassword);
        // Also covers the row that drops this line: it returns 0, yet the live record must still
        // match the reloaded one.
        EXPECT_EQ(now.publicServer, wanted.publicServer);
        EXPECT_EQ(now.allowRelay, wanted.allowRelay);
        // A second reload of the same file finds nothing to do.
        EXPECT_EQ(live->updateStreamConfig(*reloaded, recordOf(*reloaded, 2)), 0u);
    }
}

TEST_F(StreamReload, DroppedValuesTakeTheGlobalOnesOnce) {
    // The live side has a global password and a global cipher key that differ from the reloaded
    // ones, so the value that ends up in the stream tells which side it came from.
    loadedConfig live("password=src\nstreamid_2=2\nstreampassword_2=p2\nstreampeltcipherkey_2=key\n"
                      "peltcipherkey=global\n");
    loadedConfig reloaded("password=newglobal\nstreamid_2=2\npeltcipherkey=ignored\n");
    // The reloaded record already carries "newglobal" as its password through the fallback, and
    // that is what the stream is given. The cipher key is replaced by the live "global", never by
    // "ignored".
    EXPECT_EQ(live->updateStreamConfig(*reloaded, recordOf(*reloaded, 2)), change::password | change::cipherKey);
    // The password from the reloaded file's global one, the key from the live one.
    EXPECT_EQ(live->streampassword(2u), "newglobal");
    EXPECT_EQ(live->streampeltcipherkey(2u), "global");
    // Unchanged file, nothing changed: the stream is not restarted again.
    m_log.clear();
    // The stream's password is now "newglobal" and the record still says the same, so no
    // difference is left. Comparing against the live global "src" instead would report a change on
    // each reload.
    EXPECT_EQ(live->updateStreamConfig(*reloaded, recordOf(*reloaded, 2)), 0u);
    EXPECT_EQ(m_log.lines(), std::vector<std::string>{"I\tmsg:[CONFIG] No updates required for stream config# 2"});
}

TEST_F(StreamReload, EmptyPasswordsAreRefused) {
    loadedConfig live("password=src\nstreamid_2=2\nstreampassword_2=p2\nstreamadminpassword_2=a2\n");
    // The lines are present but empty, which is a different case from lines that are missing, as
    // in the last part of this test.
    loadedConfig reloaded("streamid_2=2\nstreampassword_2=\nstreamadminpassword_2=\n");
    // A refused change sets no bit, so the caller sees nothing to act on and the old values stay.
    EXPECT_EQ(live->updateStreamConfig(*reloaded, recordOf(*reloaded, 2)), 0u);
    EXPECT_EQ(m_log.lines(),
              (std::vector<std::string>{
                  "E\tmsg:[CONFIG] 'password' cannot be set to empty. Not applying this change to stream config# 2",
                  "E\tmsg:[CONFIG] 'adminpassword' cannot be set to empty. Not applying this change to stream "
                  "config# 2",
                  "I\tmsg:[CONFIG] No updates required for stream config# 2"}));
    EXPECT_EQ(live->streampassword(2u), "p2");
    EXPECT_EQ(live->streamadminpassword(2u), "a2");

    // Dropped altogether with no global password: the own value goes, so the live
    // global password applies to the stream.
    loadedConfig without("streamid_2=2\n");
    m_log.clear();
    // Here both bits are set even though the error is logged, because the stream's own values have
    // been taken away.
    EXPECT_EQ(live->updateStreamConfig(*without, recordOf(*without, 2)), change::password | change::adminPassword);
    EXPECT_EQ(m_log.lines().at(0),
              "E\tmsg:[CONFIG] 'password' cannot be set to empty. Not applying this change to stream config# 2");
    // "p2" is gone and no empty value took its place, so the record falls back to the live global
    // password.
    EXPECT_EQ(recordOf(*live, 2).password, "src");
}

TEST_F(StreamReload, ListFilesAndLogsFollowTheFile) {
    loadedConfig live("streamid_2=2\nstreambanfile_2=old.ban\nstreamripfile_2=old.rip\nstreamw3clog_2=old.log\n");
    loadedConfig changed("streamid_2=2\nstreambanfile_2=new.ban\nstreamripfile_2=new.rip\nstreamw3clog_2=new.log\n");
    // Three settings differ, so three bits come back from a single call.
    EXPECT_EQ(live->updateStreamConfig(*changed, recordOf(*changed, 2)),
              change::banFile | change::ripFile | change::w3cLog);
    // The order is part of the check: the old log is closed before the new one is opened under the
    // same stream id.
    EXPECT_EQ(s_calls, (std::vector<std::string>{"loadBan new.ban 2", "loadRip new.rip 2", "closeW3c 2",
                                                 "openW3c new.log 2"}));
    EXPECT_EQ(live->streambanfile(2u), "new.ban");

    // Dropped: the stream's own lists go and its log closes.
    loadedConfig dropped("streamid_2=2\n");
    s_calls.clear();
    EXPECT_EQ(live->updateStreamConfig(*dropped, recordOf(*dropped, 2)),
              change::banFile | change::ripFile | change::w3cLog);
    // With no new file named, the lists are cleared and not loaded, and the close is not followed
    // by an open.
    EXPECT_EQ(s_calls, (std::vector<std::string>{"clearBan 2", "clearRip 2", "closeW3c 2"}));
    EXPECT_FALSE(live->streambanfile_isSet(2u));
    EXPECT_FALSE(live->streamripfile_isSet(2u));
    EXPECT_FALSE(live->streamw3clog_isSet(2u));

    // With W3C logging off a new log is not opened.
    loadedConfig off("w3cenable=0\nstreamid_2=2\nstreamw3clog_2=x.log\n");
    loadedConfig again("streamid_2=2\nstreamw3clog_2=y.log\n");
    s_calls.clear();
    EXPECT_EQ(off->updateStreamConfig(*again, recordOf(*again, 2)), change::w3cLog);
    EXPECT_EQ(s_calls, std::vector<std::string>{"closeW3c 2"});
}

TEST_F(StreamReload, AddedStreamIsListedWithItsRecord) {
    // The live global passwords differ from the reloaded ones, so it can be seen which of them the
    // added stream receives.
    loadedConfig live("password=src\nadminpassword=adm\nstreamid_1=1\n");
    loadedConfig reloaded("password=other\nadminpassword=adm2\nmaxuser=20\nstreamid_1=1\nstreamid_3=3\n"
                          "streampath_3=/three\nstreamauthhash_3=h3\nstreammaxuser_3=30\n"
                          "streamrelayurl_3=http://up.example/x\nstreamallowrelay_3=0\n"
                          "streamw3clog_3=three.log\nstreambanfile_3=three.ban\nstreamsonghistory_3=4\n");
    live->addStreamConfig(*reloaded, recordOf(*reloaded, 3));
    EXPECT_EQ(m_log.lines(), std::vector<std::string>{"I\tmsg:[CONFIG] Added stream config# 3"});
    // The log is opened at once, but no ban list is loaded although the reloaded file names one
    // for this stream.
    EXPECT_EQ(s_calls, std::vector<std::string>{"openW3c three.log 3"});

    EXPECT_EQ(streamIds(*live), (std::vector<unsigned>{1, 3}));
    const streamConfig three = recordOf(*live, 3);
    EXPECT_EQ(three.urlPath, "/three");
    EXPECT_EQ(three.authHash, "h3");
    // The reloaded text limits users to 20 and asks for 30 on this stream, so its record already
    // held 0 when it was added.
    EXPECT_EQ(three.maxUser, 0u); // above the reloaded maxuser, so dropped there
    EXPECT_EQ(three.relayUrl.url(), "http://up.example/x");
    EXPECT_FALSE(three.allowRelay);
    // The reloaded global passwords became the stream's own.
    EXPECT_EQ(three.password, "other");
    EXPECT_EQ(three.adminPassword, "adm2");
    // Reads the stream's own setting. The live global password is "src", so "other" can only have
    // been stored for stream 3 itself.
    EXPECT_EQ(live->streampassword(3u), "other");
    // Only the record's values are copied.
    EXPECT_FALSE(live->streamsonghistory_isSet(3u));
    EXPECT_FALSE(live->streambanfile_isSet(3u));
}

TEST_F(StreamReload, RemovedStreamLeavesTheOthersAsTheyWere) {
    // Stream 2 sits between two others, so a removal that disturbed its neighbours would show in
    // their ids or paths.
    const std::string text = "savebanlistonexit=1\nstreamid_1=1\nstreampath_1=/one\nstreamid_2=2\n"
                             "streampath_2=/two\nstreambanfile_2=two.ban\nstreamripfile_2=two.rip\n"
                             "streamsonghistory_2=3\nstreamid_3=3\nstreampath_3=/three\n";
    loadedConfig live(text), reloaded(text);
    live->removeStreamConfig(2u);
    EXPECT_EQ(m_log.lines(), std::vector<std::string>{"I\tmsg:[CONFIG] Removed stream config# 2"});
    // Both saves are given the stream's own file names, so the names have to be read before the
    // settings are erased. The lists are saved and no clear is asked for.
    EXPECT_EQ(s_calls, (std::vector<std::string>{"closeW3c 2", "saveBan two.ban 2", "saveRip two.rip 2"}));
    EXPECT_EQ(streamIds(*live), (std::vector<unsigned>{1, 3}));
    EXPECT_EQ(recordOf(*live, 1).urlPath, "/one");
    EXPECT_EQ(recordOf(*live, 3).urlPath, "/three");
    EXPECT_EQ(live->streampath(2u), "");
    EXPECT_FALSE(live->streamsonghistory_isSet(2u));
    EXPECT_FALSE(live->streambanfile_isSet(2u));

    // The record has to come from the second copy, since the live side no longer lists stream 2.
    // Adding it back puts it between 1 and 3 again.
    live->addStreamConfig(*reloaded, recordOf(*reloaded, 2));
    EXPECT_EQ(streamIds(*live), (std::vector<unsigned>{1, 2, 3}));
    EXPECT_EQ(recordOf(*live, 2).urlPath, "/two");
}

TEST_F(StreamReload, StreamOneCanBeRemovedAndAddedAgain) {
    // Loading a file with any streamid line brings in stream 1 by itself, so its removal must hold
    // even while streams 2 and 3 are still listed.
    const std::string text = "streamid_1=1\nstreamid_2=2\nstreamid_3=3\nstreampath_1=/one\n";
    loadedConfig live(text), reloaded(text);
    live->removeStreamConfig(1u);
    EXPECT_EQ(streamIds(*live), (std::vector<unsigned>{2, 3}));
    live->addStreamConfig(*reloaded, recordOf(*reloaded, 1));
    EXPECT_EQ(streamIds(*live), (std::vector<unsigned>{1, 2, 3}));
    EXPECT_EQ(recordOf(*live, 1).urlPath, "/one");
}

TEST_F(StreamReload, StreamZeroIsLeftAlone) {
    loadedConfig live("streamid_1=1\nstreamw3clog_1=one.log\n"), reloaded("streamid_1=1\nstreampath_1=/x\n");
    streamConfig zero = recordOf(*reloaded, 1);
    // Apart from the id this is a real record with a path the live side lacks, so an update that
    // took 0 for stream 1 would report a change.
    zero.streamID = 0;
    EXPECT_EQ(live->updateStreamConfig(*reloaded, zero), 0u);
    live->addStreamConfig(*reloaded, zero);
    live->removeStreamConfig(0u);
    // Id 0 is turned away before any message, so not even the "No updates required" line is
    // logged.
    EXPECT_TRUE(m_log.lines().empty());
    // Stream 1 has a log configured, so treating 0 as stream 1 in the removal would have recorded
    // a closeW3c call.
    EXPECT_TRUE(s_calls.empty());
    EXPECT_EQ(streamIds(*live), std::vector<unsigned>{1});
}

TEST_F(StreamReload, RunsOnTheGlobalObjectWhileOthersRead) {
    testsupport::tempDir dir;
    // Checked before the reader starts, so leaving the test here cannot abandon a running thread.
    ASSERT_TRUE(gOptions.load(utf8(dir.write("live.conf", "streamid_2=2\nstreamw3clog_2=a.log\n"))));
    loadedConfig reloaded("streamid_2=2\nstreampath_2=/p\n");
    std::atomic<bool> done{false};
    // The values read are thrown away, because the stream may or may not be listed at any moment.
    // What matters is that reads and changes can overlap without a crash or a hang.
    std::thread reader([&] {
        while (!done.load()) {
            (void)gOptions.getStreamConfigs();
            (void)gOptions.streampath(2u);
        }
    });
    // The reloaded text adds a path and has no log line, hence these two bits. EXPECT is used
    // while the reader runs, since returning early would destroy a joinable thread and end the
    // program.
    EXPECT_EQ(gOptions.updateStreamConfig(*reloaded, recordOf(*reloaded, 2)), change::urlPath | change::w3cLog);
    EXPECT_EQ(gOptions.getStreamConfigs().at(2).urlPath, "/p");
    for (int i = 0; i < 100; ++i) {
        // The stream is listed when the loop begins and again after each pass, so every removal
        // has something to remove.
        gOptions.removeStreamConfig(2u);
        gOptions.addStreamConfig(*reloaded, recordOf(*reloaded, 2));
    }
    gOptions.removeStreamConfig(2u);
    done.store(true);
    // The reader must be finished before the reset below, which changes the same global object.
    reader.join();
    EXPECT_EQ(gOptions.getStreamConfigs().count(2), 0u);
    // gOptions outlives this test, so the settings loaded here are dropped for whatever runs next.
    gOptions.reset();
}

} // namespace
