/*
 * Checks how config options are changed in memory and written back to disk. The first tests call
 * setOption and read the accessors. The configRewriter tests load a file, rewrite the whole of it
 * with rewriteConfigFile and compare its text, its mode or the values read back. The
 * configAuthHash tests edit single streamauthhash lines in place through updateStreamAuthHash,
 * across a main file and the file it includes. A rewrite goes to the path given to the last load,
 * so load comes first even where the file does not exist yet.
 */
#include "config/config.h"

#include "tests/config/configTestPeer.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Follows symbolic links and keeps the permission, set-id and sticky bits. A failed stat gives 0,
// which matches none of the modes expected below.
mode_t modeOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sorted because readdir promises no order. A folder that can't be opened gives an empty list, so
// a comparison with expected names fails instead of crashing.
std::vector<std::string> folderEntries(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// An empty result means that f did not throw a runtime_error with a message. Exceptions of other
// types pass through and fail the test.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

std::string goldenPath(const char* name) { return std::string(TW_SOURCE_DIR) + "/tests/config/data/" + name; }

} // namespace

// Option names are matched without regard to case, and the suffix after the underscore selects the
// stream.
TEST(configSetOption, indexedOptionsTakeTheStreamNumber) {
    config c;
    c.setOption("StreamAuthHash_3", "h3");
    EXPECT_EQ(c.streamauthhash(3), "h3");
    EXPECT_EQ(c.streamauthhash(1), "");
    // Not indexed: the stream number is ignored and index 0 is set.
    c.setOption("streamriponly_3", "1");
    EXPECT_TRUE(c.streamriponly(0u));
    EXPECT_FALSE(c.streamriponly(3));
    EXPECT_FALSE(c.streamriponly_isSet(3));
    // Without a suffix an indexed option means stream 1, not index 0.
    c.setOption("streampath", "/one");
    EXPECT_EQ(c.streampath(1), "/one");
    c.setOption("portbase_2", "9001");
    EXPECT_EQ(c.portbase(), 9001);
    // yport is an alias: the value is read back through ypport.
    c.setOption("yport", "8080");
    EXPECT_EQ(c.ypport(), 8080);
}

// Setting a value equal to the current one, here the defaults, must leave no entry behind. An
// entry would turn a default into an explicit setting for that stream.
TEST(configSetOption, anUnchangedValueAssignsNothing) {
    config c;
    c.setOption("streampath_5", "");
    EXPECT_FALSE(configTestPeer::count(c, "streampath") != 0);
    c.setOption("portbase", "8000");
    EXPECT_EQ(configTestPeer::fetch(c, "portbase", 0), "8000");
    testsupport::tempDir dir;
    config loaded;
    loaded.load(utf8(dir.file("new.conf")));
    // The same rule seen from the file: an assigned empty path would show up in the rewritten text
    // as a line for stream 5.
    loaded.setOption("streampath_5", "");
    ASSERT_TRUE(loaded.rewriteConfigFile());
    EXPECT_EQ(testsupport::readFile(dir.file("new.conf")).find("streampath_5"), std::string::npos);
}

TEST(configSetOption, refusesUnknownNamesBadNumbersAndUnwritableValues) {
    config c;
    EXPECT_EQ(errorOf([&] { c.setOption("NoSuchThing", "1"); }), "Unknown option nosuchthing");
    // The name is looked up before the number is judged: the suffix 0 is invalid too, yet the
    // unknown name is what gets reported.
    EXPECT_EQ(errorOf([&] { c.setOption("nosuch_0", "1"); }), "Unknown option nosuch");
    // Zero, a number beyond the signed 32-bit range, an empty suffix and a non-number are refused.
    // portbase_0 shows that the suffix is checked even for an option that then ignores it.
    for (const char* name : {"streampath_0", "streampath_4000000000", "streampath_", "streampath_x", "portbase_0"}) {
        SCOPED_TRACE(name);
        // The message names the option without its suffix, so streampath_x is reported as
        // streampath.
        const std::string base = std::string(name).substr(0, std::string(name).find('_'));
        EXPECT_EQ(errorOf([&] { c.setOption(name, "1"); }), "Invalid stream number in option " + base);
    }
    // The explicit length 12 keeps the text after the NUL: one letter, the NUL and the ten
    // characters of portbase=1.
    const utf8 withNul("a\0portbase=1", 12);
    // A line break in a value would let its tail be read back as another option. The last value is
    // refused for length: 4090 characters plus the nine of "password=" make 4099, over the limit
    // of 4094.
    for (const utf8& value : {utf8("a\nportbase=1"), utf8("a\rb"), withNul, utf8(std::string(4090, 'p'))}) {
        EXPECT_EQ(errorOf([&] { c.setOption("password", value); }), "Invalid value for option password");
        EXPECT_EQ(errorOf([&] { c.setOption("streamauthhash_2", value); }),
                  "Invalid value for option streamauthhash");
    }
    // A refused value must change nothing, neither the option itself nor portbase, which the
    // rejected text tried to set.
    EXPECT_EQ(c.password(), "");
    EXPECT_EQ(c.portbase(), 8000);
    EXPECT_EQ(configTestPeer::count(c, "streamauthhash"), 0u);
    // The longest value that still reads back as one line.
    c.setOption("password", utf8(std::string(4094 - 9, 'p')));
    EXPECT_EQ(c.password().size(), 4085u);
}

// log and logfile keep their running values after setOption, while the new values are held for the
// file. The accessors and the rewritten text therefore disagree on purpose until the next start.
TEST(configSetOption, deferredOptionsWaitForTheNextStart) {
    testsupport::tempDir dir;
    const std::string file = dir.write("d.conf", "logfile=/tmp/a.log\n");
    config c;
    ASSERT_TRUE(c.load(utf8(file)));
    c.setOption("log", "0");
    c.setOption("logfile", "/tmp/b.log");
    EXPECT_TRUE(c.log());
    EXPECT_EQ(c.logfile(), "/tmp/a.log");
    ASSERT_TRUE(c.rewriteConfigFile());
    std::string text = testsupport::readFile(file);
    // The newlines around the text make it match a whole line, so a longer option name or value
    // can't satisfy the check.
    EXPECT_NE(text.find("\nlog=0\n"), std::string::npos);
    EXPECT_NE(text.find("\nlogfile=/tmp/b.log\n"), std::string::npos);
    // Asking for the running value again cancels the pending change.
    c.setOption("log", "1");
    ASSERT_TRUE(c.rewriteConfigFile());
    text = testsupport::readFile(file);
    EXPECT_NE(text.find("\nlog=1\n"), std::string::npos);
    EXPECT_NE(text.find("\nlogfile=/tmp/b.log\n"), std::string::npos);
}

TEST(configRewriter, writesTheGoldenText) {
    testsupport::tempDir dir;
    // The file is loaded by the relative name r.conf below, so the test must run inside its own
    // folder.
    testsupport::workingDirectory cwd(dir.path());
    dir.write("part.conf", "streampassword_2=two\nstreamallowrelay_2=0\n");
    // The input mixes plain options, an include with a wildcard, options for different streams and
    // the highest stream number, 2147483647. The output is compared byte for byte, so a change in
    // order, spacing or comments written by the rewriter needs a new golden file.
    const std::string file = dir.write("r.conf", "# layout and comments are not kept\n"
                                                 "portbase=8100\n"
                                                 "password=pw\n"
                                                 "destip=127.0.0.1\n"
                                                 "include=part*.conf\n"
                                                 "streampath_3=/three\n"
                                                 "relayserver=relay.example.org\n"
                                                 "streamid_2147483647=2147483647\n");
    config c;
    ASSERT_TRUE(c.load("r.conf"));
    c.setOption("logfile", "/tmp/other.log");
    c.setOption("streamauthhash_3", "abc");
    ASSERT_TRUE(c.rewriteConfigFile());
    EXPECT_EQ(testsupport::readFile(file), testsupport::readFile(goldenPath("rewritten.conf")));
}

TEST(configRewriter, roundTripGivesTheSameValues) {
    testsupport::tempDir dir;
    // The input is deliberately awkward: CR LF endings, a mixed-case name, the yport alias, a "$"
    // to be replaced by the value of unique, and the largest unsigned 32-bit number for maxuser.
    const std::string file =
        dir.write("a.conf", "unique=u1\r\nbanfile=b$.ban\r\nStreamPath_2=/two\r\nstreampassword_7=seven\r\n"
                            "w3cenable=no\r\nadaptivebuffersize=0.25\r\nmaxuser=4294967295\r\nyport=81\r\n"
                            "relayserver=host.example\r\nrelayport=8001\r\nstreamid_2=2\r\nstreamid_7=7\r\n");
    config first;
    ASSERT_TRUE(first.load(utf8(file)));
    first.setOption("streamadminpassword_7", "admin7");
    ASSERT_TRUE(first.rewriteConfigFile());
    const std::string text = testsupport::readFile(file);

    config second;
    ASSERT_TRUE(second.load(utf8(file)));
    EXPECT_TRUE(second.loadMessages().empty());
    for (const std::string& name : configTestPeer::names(first)) {
        SCOPED_TRACE(name);
        // Streams 2 and 7 are configured in the file; the other indexes check that unset streams
        // still fall back to the same values after the round trip.
        for (uint32_t i : {0u, 1u, 2u, 3u, 7u, 8u})
            EXPECT_EQ(configTestPeer::fetch(second, name, i), configTestPeer::fetch(first, name, i));
    }
    // Being set is tracked for each option and stream: stream 2 has a path and an id here, but
    // must not gain a password entry from the rewrite.
    EXPECT_EQ(second.streampassword_isSet(7), first.streampassword_isSet(7));
    EXPECT_FALSE(second.streampassword_isSet(2));
    EXPECT_EQ(second.streamadminpassword(7), "admin7");
    // relayserver and relayport carry no stream number, and together they form the relay URL of
    // stream 1.
    EXPECT_EQ(second.streamrelayurl(1), "http://host.example:8001");
    EXPECT_EQ(second.maxuser(), 4294967295u);

    // Written again from the reloaded values, the text is the same.
    const std::string again = dir.file("b.conf");
    EXPECT_FALSE(second.load(utf8(again))); // names b.conf, keeps the values
    ASSERT_TRUE(second.rewriteConfigFile());
    EXPECT_EQ(testsupport::readFile(again), text);
}

TEST(configRewriter, aStoredDollarSurvivesTheRoundTrip) {
    testsupport::tempDir dir;
    // w3clog comes before unique here, so its "$" was kept as written.
    const std::string file = dir.write("u.conf", "w3clog=log$.txt\nunique=abc\nbanfile=b$.ban\n");
    config c;
    ASSERT_TRUE(c.load(utf8(file)));
    ASSERT_EQ(c.w3clog(), "log$.txt");
    ASSERT_EQ(c.banfile(), "babc.ban");
    ASSERT_TRUE(c.rewriteConfigFile());
    config reread;
    ASSERT_TRUE(reread.load(utf8(file)));
    EXPECT_EQ(reread.w3clog(), "log$.txt");
    EXPECT_EQ(reread.banfile(), "babc.ban");
    EXPECT_EQ(configTestPeer::fetch(reread, "unique", 0), "abc");
}

TEST(configRewriter, keepsTheModeAndCreatesNewFilesPrivate) {
    testsupport::tempDir dir;
    const std::string file = dir.write("m.conf", "portbase=8100\n");
    // 0640 differs from the 0600 given to new files, so finding it afterwards proves that the old
    // mode was carried over.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    config c;
    ASSERT_TRUE(c.load(utf8(file)));
    ASSERT_TRUE(c.rewriteConfigFile());
    EXPECT_EQ(modeOf(file), 0640u);

    // With the process mask cleared, a result of 0600 can only come from the mode the rewriter
    // itself asks for.
    const mode_t old = umask(0);
    config fresh;
    EXPECT_FALSE(fresh.load(utf8(dir.file("n.conf"))));
    ASSERT_TRUE(fresh.rewriteConfigFile());
    umask(old);
    EXPECT_EQ(modeOf(dir.file("n.conf")), 0600u);
    // Nothing but the two files may remain, so a temporary file left by a rewrite would show here.
    EXPECT_EQ(folderEntries(dir.path()), (std::vector<std::string>{"m.conf", "n.conf"}));
}

TEST(configRewriter, followsASymbolicLink) {
    testsupport::tempDir dir;
    const std::string target = dir.write("real.conf", "portbase=8100\n");
    // The link's target is relative to the link's own folder, so it resolves whatever the working
    // directory is.
    ASSERT_EQ(symlink("real.conf", dir.file("link.conf").c_str()), 0);
    config c;
    ASSERT_TRUE(c.load(utf8(dir.file("link.conf"))));
    c.setOption("portbase", "8200");
    ASSERT_TRUE(c.rewriteConfigFile());
    struct stat st;
    // lstat looks at the link itself, where stat would report the target. Renaming a new file over
    // the link would turn it into a regular file and leave real.conf with the old port.
    ASSERT_EQ(lstat(dir.file("link.conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(testsupport::readFile(target).find("\nportbase=8200\n"), std::string::npos);
}

TEST(configRewriter, aFailureLeavesTheOldFile) {
    testsupport::tempDir dir;
    // A carriage return inside a value would end the line for other readers.
    const std::string original = "password=a\rportbase=1\nmaxuser=3\n";
    const std::string file = dir.write("f.conf", original);
    config c;
    ASSERT_TRUE(c.load(utf8(file)));
    // Loading ends a line at the line feed only, so the lone carriage return stays inside the
    // password. The rewriter must refuse such a value, and do so before it touches the file.
    EXPECT_EQ(c.password(), "a\rportbase=1");
    EXPECT_FALSE(c.rewriteConfigFile());
    EXPECT_EQ(testsupport::readFile(file), original);
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"f.conf"});

    config gone;
    EXPECT_FALSE(gone.load(utf8(dir.file("no/such/folder.conf"))));
    EXPECT_FALSE(gone.rewriteConfigFile());
    // No load has given this object a path, so there is nowhere to write.
    config unnamed;
    EXPECT_FALSE(unnamed.rewriteConfigFile());
}

// Gives each test a fresh main file that includes a second one, both holding streamauthhash lines.
// The expected results are built from the two original texts, so changing these affects most tests
// below.
class configAuthHash : public ::testing::Test {
protected:
    void SetUp() override {
        m_main = m_dir.write("main.conf", m_mainText);
        m_inc = m_dir.write("inc.conf", m_incText);
        // The two modes differ, so a backup's mode tells which file it was copied from.
        ASSERT_EQ(chmod(m_main.c_str(), 0640), 0);
        ASSERT_EQ(chmod(m_inc.c_str(), 0604), 0);
    }
    // With replace true the hash is stored for the stream; with replace false the stream's lines
    // are removed. found reports whether a line was changed, removed or added, apart from the
    // returned success.
    bool update(unsigned id, const utf8& hash, bool replace, bool& found) {
        return m_config.updateStreamAuthHash(id, utf8(m_main), hash, replace, found, true);
    }

    testsupport::tempDir m_dir;
    // Must stay declared after m_dir, whose path it takes. Members are destroyed in reverse order,
    // so it also goes before the folder object does.
    testsupport::workingDirectory m_cwd{m_dir.path()};
    const std::string m_mainText = "portbase=8000\r\n"
                                   "streamauthhash_2=old\r\n"
                                   "# streamauthhash_4=comment\r\n"
                                   "include=inc.conf\r\n"
                                   "password=x\r\n";
    // The first line has no number and so belongs to stream 1. Stream 3 appears twice to show that
    // a deletion takes out every line of a stream.
    const std::string m_incText = "streamauthhash=one\n"
                                  "streamauthhash_3=three\n"
                                  "streamauthhash_3=again\n";
    std::string m_main, m_inc;
    config m_config;
};

TEST_F(configAuthHash, replacesTheLineKeepingEndingsModesAndBackups) {
    bool found = false;
    ASSERT_TRUE(update(2, "NEW", true, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(testsupport::readFile(m_main), "portbase=8000\r\n"
                                             "streamauthhash_2=NEW\r\n"
                                             "# streamauthhash_4=comment\r\n"
                                             "include=inc.conf\r\n"
                                             "password=x\r\n");
    EXPECT_EQ(testsupport::readFile(m_main + ".backup"), m_mainText);
    EXPECT_EQ(testsupport::readFile(m_inc), m_incText);
    // The included file gets a backup too, although its text did not change.
    EXPECT_EQ(testsupport::readFile(m_inc + ".backup"), m_incText);
    EXPECT_EQ(modeOf(m_main), 0640u);
    EXPECT_EQ(modeOf(m_main + ".backup"), 0640u);
    EXPECT_EQ(modeOf(m_inc + ".backup"), 0604u);
    EXPECT_EQ(folderEntries(m_dir.path()),
              (std::vector<std::string>{"inc.conf", "inc.conf.backup", "main.conf", "main.conf.backup"}));
}

TEST_F(configAuthHash, changesTheIncludedFileThatHoldsTheLine) {
    bool found = false;
    ASSERT_TRUE(update(1, "H1", true, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(testsupport::readFile(m_main), m_mainText);
    // The line without a number is written back in its numbered form, streamauthhash_1, and keeps
    // its place.
    EXPECT_EQ(testsupport::readFile(m_inc), "streamauthhash_1=H1\nstreamauthhash_3=three\nstreamauthhash_3=again\n");
    EXPECT_EQ(modeOf(m_inc), 0604u);

    // Reset because the first update left it true, which would hide a deletion that doesn't set
    // it.
    found = false;
    ASSERT_TRUE(update(3, "", false, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(testsupport::readFile(m_inc), "streamauthhash_1=H1\n");
}

// A new stream goes to the end of the main file, not the included one, without a line ending after
// it. found is true for an added line as well.
TEST_F(configAuthHash, appendsWhenNoFileHoldsTheStream) {
    bool found = false;
    ASSERT_TRUE(update(5, "H5", true, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(testsupport::readFile(m_main), m_mainText + "streamauthhash_5=H5");
    EXPECT_EQ(testsupport::readFile(m_inc), m_incText);

    // The last line lacks an ending: one is added before the new line.
    found = false;
    ASSERT_TRUE(update(6, "H6", true, found));
    EXPECT_EQ(testsupport::readFile(m_main), m_mainText + "streamauthhash_5=H5\nstreamauthhash_6=H6");
    config reread;
    ASSERT_TRUE(reread.load(utf8(m_main)));
    EXPECT_EQ(reread.streamauthhash(5), "H5");
    EXPECT_EQ(reread.streamauthhash(6), "H6");
    EXPECT_EQ(reread.streamauthhash(1), "one");
}

// Removing what isn't there counts as success; only found tells the caller that nothing matched.
TEST_F(configAuthHash, deletingAMissingStreamAppendsNothing) {
    bool found = false;
    ASSERT_TRUE(update(9, "", false, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(testsupport::readFile(m_main), m_mainText);
    EXPECT_EQ(testsupport::readFile(m_inc), m_incText);
}

TEST_F(configAuthHash, refusesHashesThatWouldSplitOrAddLines) {
    const utf8 withNul("a\0b", 3);
    // The last hash is too long: with the 17 characters of "streamauthhash_2=" its line would have
    // 4097 characters.
    const std::vector<utf8> bad = {utf8("a\r\nportbase=1"), utf8("a\nb"), utf8("a\rb"), withNul,
                                   utf8(std::string(4080, 'h'))};
    for (const utf8& hash : bad) {
        bool found = false;
        EXPECT_FALSE(update(2, hash, true, found));
        EXPECT_FALSE(found);
    }
    bool found = false;
    EXPECT_FALSE(update(0, "h", true, found));
    // Called directly because update takes an unsigned id and could not pass -1 as written.
    EXPECT_FALSE(m_config.updateStreamAuthHash(-1, utf8(m_main), "h", true, found, true));
    EXPECT_EQ(testsupport::readFile(m_main), m_mainText);
    // No backups exist either, so a refusal comes before the first write to the folder.
    EXPECT_EQ(folderEntries(m_dir.path()), (std::vector<std::string>{"inc.conf", "main.conf"}));
    // The longest hash whose line still fits one read with a CR LF ending.
    ASSERT_TRUE(update(2, utf8(std::string(4093 - 17, 'h')), true, found));
    config reread;
    ASSERT_TRUE(reread.load(utf8(m_main)));
    EXPECT_EQ(reread.streamauthhash(2).size(), 4076u);
    EXPECT_TRUE(reread.loadMessages().empty());
}

// The included file names both its parent and itself, so a walk that didn't remember visited files
// would never end. The line must still be found and changed.
TEST_F(configAuthHash, anIncludeCycleEnds) {
    m_dir.write("inc.conf", "include=main.conf\ninclude=inc.conf\nstreamauthhash_3=three\n");
    bool found = false;
    ASSERT_TRUE(update(3, "H3", true, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(testsupport::readFile(m_inc), "include=main.conf\ninclude=inc.conf\nstreamauthhash_3=H3\n");
    EXPECT_EQ(testsupport::readFile(m_main), m_mainText);
}

TEST_F(configAuthHash, aMissingFileFails) {
    bool found = false;
    EXPECT_FALSE(m_config.updateStreamAuthHash(2, utf8(m_dir.file("absent.conf")), "h", true, found, true));
    EXPECT_FALSE(found);
}

// Each update reads a whole file and writes it back, so two overlapping ones could lose a line.
// Each thread has its own config object, so a lock held per object would not be enough to pass
// this.
TEST_F(configAuthHash, concurrentUpdatesOfOneFileAreAllKept) {
    auto run = [this](unsigned first) {
        config own;
        for (unsigned id = first; id < first + 20; ++id) {
            bool found = false;
            own.updateStreamAuthHash(id, utf8(m_main), "h" + tos(id), true, found, true);
        }
    };
    // The threads add streams 10 to 29 and 40 to 59, so they never compete for the same line, only
    // for the file.
    std::thread a(run, 10u), b(run, 40u);
    a.join();
    b.join();
    config reread;
    ASSERT_TRUE(reread.load(utf8(m_main)));
    for (unsigned id = 10; id < 60; ++id) {
        // Streams 30 to 39 were written by neither thread.
        if (id >= 30 && id < 40) continue;
        EXPECT_EQ(reread.streamauthhash(id), utf8("h" + tos(id)));
    }
}
