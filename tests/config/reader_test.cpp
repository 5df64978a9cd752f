/*
 * Checks how configuration files become option values and which messages a load leaves behind.
 * Each test writes its files to a temporary directory, calls load() and compares getters, stored
 * texts and loadMessages(). Tables cover stream numbers, numeric ranges, the $ placeholder, the
 * logging switch and the older relay lines. The second half drives the chooser, which lists the
 * files of the current directory and reads an answer, with its input and its messages replaced by
 * the test's own.
 */
#include "config/config.h"

#include "base/file.h"
#include "tests/config/configTestPeer.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Lets the tests spell expected messages as plain literals; texts({}) stands for no messages.
std::vector<utf8> texts(const std::vector<const char*>& list) {
    return std::vector<utf8>(list.begin(), list.end());
}

// Messages a chooser posted, as type letter and text.
struct postedMessages {
    std::vector<std::pair<int, utf8>> m_list;
    // The returned function keeps a pointer to this object, so the object must stay alive and in
    // place while the chooser can still post.
    config::messagePoster poster() {
        return [this](const QEV_logger::message& m) { m_list.emplace_back(m.type(), m.fields().at(utf8("msg"))); };
    }
};

} // namespace

TEST(configReader, fixtureLoadsToTheExpectedValuesAndMessages) {
    testsupport::tempDir dir;
    // The names in the file and in the expected messages are relative, so the test has to run
    // inside the temporary directory.
    testsupport::workingDirectory cwd(dir.path());
    mkdir(dir.file("inc").c_str(), 0700);
    dir.write("main.conf", "\xEF\xBB\xBFportbase=9000\r\n"  // 1
                           "# a comment\r\n"                  // 2
                           "  ; another\r\n"                  // 3
                           "[section]\r\n"                    // 4
                           "\r\n"                             // 5
                           "   MaxUser = 50 \r\n"             // 6
                           "unknownoption=1\r\n"              // 7
                           "this line has no equals sign\r\n" // 8
                           "unique=abc\r\n"                   // 9
                           "logfile=/tmp/log_$.log\r\n"       // 10
                           "banfile=C:\\bans\\x$.ban\r\n"     // 11
                           "StreamPath_2 = /live\r\n"         // 12
                           "streampath=/one\r\n"              // 13
                           "w3cenable=YES\r\n"                // 14
                           "allowrelay=No\r\n"                // 15
                           "include=inc/a*.conf\r\n"          // 16
                           "relayserver=relay.example.org\r\n"   // 17
                           "relayport=8080\r\n"                  // 18
                           "streamrelayurl_1=http://ignored:1/\r\n" // 19
                           "password=secret # not a comment\r\n" // 20
                           "streamid_0=5\r\n"                    // 21
                           "streampath_2147483648=/x\r\n");      // 22
    dir.write("inc/a.conf", "# included\n"          // 1
                            "streampassword_3=three\n" // 2
                            "bogus\n"               // 3
                            "introfile=$intro\n"    // 4
                            "nosuch=1\n"            // 5
                            "include=main.conf\n"   // 6
                            "include=inc/a*.conf\n" // 7
                            "songhistory=4");       // 8, no line end
    config c;
    ASSERT_TRUE(c.load("main.conf"));
    EXPECT_EQ(c.loadMessages(),
              texts({"[CONFIG] Invalid item on line 7", "[CONFIG] Invalid statement on line 8",
                     "[CONFIG] Invalid statement on line 3", "[CONFIG] Invalid item on line 5",
                     "[CONFIG] Include of `./main.conf' skipped on line 6 (file is already being read)",
                     "[CONFIG] Include of `./inc/a.conf' skipped on line 7 (file is already being read)",
                     "[CONFIG] Invalid item on line 21", "[CONFIG] Invalid item on line 22"}));
    EXPECT_EQ(c.portbase(), 9000);
    EXPECT_EQ(c.maxuser(), 50u);
    EXPECT_EQ(c.logfile(), "/tmp/log_abc.log");
    EXPECT_TRUE(c.log());
    // Backslashes in a path option become slashes, and $ is replaced by the unique text, so
    // C:\bans\x$.ban gives C:/bans/xabc.ban.
    EXPECT_EQ(c.banfile(), "C:/bans/xabc.ban");
    EXPECT_EQ(c.streampath(2), "/live");
    // A per-stream option without a number goes to stream 1.
    EXPECT_EQ(c.streampath(1), "/one");
    EXPECT_TRUE(c.w3cenable());
    EXPECT_FALSE(c.allowrelay());
    EXPECT_EQ(c.streampassword(3), "three");
    EXPECT_EQ(c.introfile(), "$intro"); // an included file has its own unique text
    EXPECT_EQ(c.songhistory(), 4);
    // Built from the relayserver and relayport lines, which win over the streamrelayurl_1 line
    // even though that one comes later.
    EXPECT_EQ(c.streamrelayurl(1), "http://relay.example.org:8080");
    // A # starts a comment only at the beginning of a line; within a value it is ordinary text.
    EXPECT_EQ(c.password(), "secret # not a comment");
    EXPECT_EQ(configTestPeer::fetch(c, "unique", 0), "abc");
    // An include line is acted upon and not stored, so the option still reads as empty.
    EXPECT_EQ(configTestPeer::fetch(c, "include", 0), "");
    // The refused streamid_0 line must leave the store empty, not merely put the default there.
    EXPECT_EQ(configTestPeer::count(c, "streamid"), 0u);
    EXPECT_EQ(c.configFile(), "main.conf");
}

TEST(configReader, crlfAndByteOrderMarkReadLikeThePlainFile) {
    testsupport::tempDir dir;
    const std::string plain = "# comment\nportbase=8100\n\n[s]\nstreampath_2=/x\nw3cenable=no\n";
    std::string crlf = "\xEF\xBB\xBF";
    // Turns each \n into \r\n behind a byte order mark, so both files hold the same lines.
    for (char ch : plain) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    config a, b;
    ASSERT_TRUE(a.load(utf8(dir.write("plain.conf", plain))));
    ASSERT_TRUE(b.load(utf8(dir.write("crlf.conf", crlf))));
    // Fetching at index 2 reaches the one per-stream value of the file, while single options
    // ignore the index.
    for (const std::string& name : configTestPeer::names(a)) {
        SCOPED_TRACE(name);
        EXPECT_EQ(configTestPeer::fetch(a, name, 2), configTestPeer::fetch(b, name, 2));
    }
    EXPECT_EQ(b.portbase(), 8100);
    EXPECT_TRUE(a.loadMessages().empty());
    EXPECT_TRUE(b.loadMessages().empty());
}

TEST(configReader, aLineLongerThanOneReadArrivesInPieces) {
    testsupport::tempDir dir;
    // 4095 bytes per read: the rest of the line is a line of its own.
    const std::string first = "password=" + std::string(4095 - 9, 'p');
    config c;
    ASSERT_TRUE(c.load(utf8(dir.write("long.conf", first + "tail\nportbase=8100\n"))));
    EXPECT_EQ(c.password().size(), 4086u);
    EXPECT_EQ(c.loadMessages(), texts({"[CONFIG] Invalid statement on line 2"}));
    EXPECT_EQ(c.portbase(), 8100);
}

TEST(configReader, streamNumbersOutsideTheRangeMakeTheLineInvalid) {
    struct indexCase {
        const char* line;
        bool valid;
    };
    // Stream numbers run from 1 to 2147483647. Blanks around the number are accepted, and whatever
    // follows a second underscore is ignored. The number is checked for single options too:
    // portbase_0 is refused, while portbase_3 sets the one value there is.
    const indexCase cases[] = {
        {"streamid_4000000000=1", false}, {"streamid_2147483648=1", false}, {"streampath_0=/x", false},
        {"streampath_-3=/x", false},      {"streampath_=/x", false},        {"streampath_x=/x", false},
        {"portbase_0=1", false},          {"streampath_ 4 =/x", true},      {"streampath_2_x=/x", true},
        {"portbase_3=8002", true},
    };
    testsupport::tempDir dir;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.line);
        config c;
        ASSERT_TRUE(c.load(utf8(dir.write("i.conf", std::string(tc.line) + "\n"))));
        EXPECT_EQ(c.loadMessages(), tc.valid ? texts({}) : texts({"[CONFIG] Invalid item on line 1"}));
    }
    config c;
    // Checks where the accepted odd spellings ended up, since the loop above only showed that they
    // raised no message.
    ASSERT_TRUE(c.load(utf8(dir.write("i.conf", "streampath_ 4 =/four\nstreampath_2_x=/two\nportbase_3=8002\n"))));
    EXPECT_EQ(c.streampath(4), "/four");
    EXPECT_EQ(c.streampath(2), "/two");
    EXPECT_EQ(c.portbase(), 8002);
}

// Whole decimal numbers that fit the option's type are taken; anything else keeps
// the value (the default here) and says where it was.
TEST(configReader, numbersThatAreNoneOrDoNotFitKeepTheDefaultAndAreReported) {
    // One line to load and what must be read back. Unlike a direct assignment, which clamps or
    // wraps, a load has to check the number before storing it.
    struct numberCase {
        const char* line;
        const char* option; // fetched after the load
        const char* value;  // as fetched
        bool valid;
    };
    // The limits are tested on both sides: -2147483648 fits an int, and 2147483648 is one too
    // large, so metainterval keeps 8192. For the unsigned maxuser 4294967295 is taken, and
    // 4294967296 and -1 are refused. A leading plus sign and surrounding blanks are allowed;
    // hexadecimal is not.
    const numberCase cases[] = {
        {"portbase= 9100 ", "portbase", "9100", true},
        {"portbase=+9100", "portbase", "9100", true},
        {"portbase=abc", "portbase", "8000", false},
        {"portbase=80x", "portbase", "8000", false},
        {"portbase=", "portbase", "8000", false},
        {"portbase=1 2", "portbase", "8000", false},
        {"cpucount=lots", "cpucount", "0", false},
        {"cpucount=-2", "cpucount", "-2", true},
        {"metainterval=-2147483648", "metainterval", "-2147483648", true},
        {"metainterval=2147483648", "metainterval", "8192", false},
        {"maxuser=-1", "maxuser", "32", false},
        {"maxuser=4294967295", "maxuser", "4294967295", true},
        {"maxuser=4294967296", "maxuser", "32", false},
        {"MaxUser=0x10", "maxuser", "32", false},
        {"streammaxuser_3=-5", "streammaxuser", "0", false},
        {"streamautodumpsourcetime_2=1.5", "streamautodumpsourcetime", "30", false},
        // Texts, booleans and fractions are no whole numbers and read as before.
        {"adaptivebuffersize=0.5", "adaptivebuffersize", "0.5", true},
        {"w3cenable=maybe", "w3cenable", "0", true},
        {"password=12abc", "password", "12abc", true},
    };
    testsupport::tempDir dir;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.line);
        const std::string file = dir.write("n.conf", "# numbers\n" + std::string(tc.line) + "\n");
        config c;
        ASSERT_TRUE(c.load(utf8(file)));
        const std::string line(tc.line);
        const size_t eq = line.find('='), under = line.find('_');
        // Reads the stream number from the option name: streammaxuser_3=-5 gives 3, as stoul stops
        // at the equals sign. Without an underscore find() returns npos, which is not below eq,
        // and the index is 0.
        const uint32_t index = under < eq ? static_cast<uint32_t>(std::stoul(line.substr(under + 1))) : 0;
        EXPECT_EQ(configTestPeer::fetch(c, tc.option, index), tc.value);
        std::string value = line.substr(eq + 1);
        // Trims blanks the way the message shows the value. With an empty value the search on the
        // next line returns npos, and adding 1 wraps it to 0, so the text stays empty.
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of(' ') + 1);
        // The message names the option in its registered form, in lower case and without the
        // stream number: MaxUser is reported as maxuser and streammaxuser_3 as streammaxuser.
        const std::vector<utf8> expected =
            tc.valid ? texts({}) : std::vector<utf8>{utf8("[CONFIG] Invalid value for " + std::string(tc.option) +
                                                          " on line 2 of " + file + ": " + value)};
        EXPECT_EQ(c.loadMessages(), expected);
    }
    // A refused line leaves what an earlier line set.
    config c;
    ASSERT_TRUE(c.load(utf8(dir.write("n.conf", "maxuser=7\nmaxuser=-1\n"))));
    EXPECT_EQ(c.maxuser(), 7u);
}

// A store padded up to this index would need over two billion elements. The count still follows
// the rule of highest index plus one, 2147483648, which fits an unsigned 32-bit number but not an
// int.
TEST(configReader, largestStreamNumberCostsOneEntry) {
    testsupport::tempDir dir;
    config c;
    ASSERT_TRUE(c.load(utf8(dir.write("big.conf", "streamid_2147483647=7\n"))));
    EXPECT_TRUE(c.loadMessages().empty());
    EXPECT_EQ(configTestPeer::count(c, "streamid"), 2147483648u);
    EXPECT_EQ(c.streamid(2147483647u), 7u);
    EXPECT_EQ(c.streamid(5u), 1u);
}

TEST(configReader, dollarSubstitution) {
    struct dollarCase {
        const char* file;
        const char* banfile;
    };
    // The placeholder is replaced as the line is read, so a unique line further down has no effect
    // on it. Each $ is replaced once and the inserted text is not searched again: with unique a$b,
    // x$y becomes xa$by.
    const dollarCase cases[] = {
        {"unique=abc\nbanfile=/tmp/log_$.ban\n", "/tmp/log_abc.ban"},
        {"banfile=/tmp/log_$.ban\n", "/tmp/log_$.ban"},
        {"unique=a$b\nbanfile=x$y\n", "xa$by"},
        {"banfile=x$y\nunique=q\n", "x$y"},
        {"unique=q\nbanfile=$$\n", "qq"},
    };
    testsupport::tempDir dir;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.file);
        config c;
        ASSERT_TRUE(c.load(utf8(dir.write("d.conf", tc.file))));
        EXPECT_EQ(c.banfile(), tc.banfile);
    }
    config c;
    ASSERT_TRUE(c.load(utf8(dir.write("d.conf", "unique=u\npassword=p$\n"))));
    EXPECT_EQ(c.password(), "p$"); // not a path option
}

TEST(configReader, loggingIsSettledFromLogfile) {
    struct logCase {
        const char* file;
        bool log;
    };
    // log=0 counts only when the file also has a logfile line. A logfile that is empty, "none" or
    // "/dev/null", in upper or lower case, turns logging off even with log=1.
    const logCase cases[] = {
        {"", true},
        {"log=0\n", true}, // no logfile line: logging stays on
        {"log=0\nlogfile=/tmp/x.log\n", false},
        {"logfile=/tmp/x.log\n", true},
        {"logfile=NONE\n", false},
        {"log=1\nlogfile=/dev/NULL\n", false},
        {"logfile=\n", false},
    };
    testsupport::tempDir dir;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.file);
        config c;
        ASSERT_TRUE(c.load(utf8(dir.write("l.conf", tc.file))));
        EXPECT_EQ(c.log(), tc.log);
        // With logging off the active name is empty, whatever logfile holds.
        EXPECT_EQ(c.activeLogFile(), tc.log ? c.logfile() : utf8());
    }
    // One object loads twice. The first file ends with logging off, so the second has to say log=1
    // to bring it back; screenlog keeps its value between the two.
    config c;
    ASSERT_TRUE(c.load(utf8(dir.write("l.conf", "screenlog=1\nlogfile=none\n"))));
    // The screen log follows the main switch: screenlog=1 has no effect once the logfile is
    // "none".
    EXPECT_FALSE(c.screenLogActive());
    ASSERT_TRUE(c.load(utf8(dir.write("l.conf", "log=1\nlogfile=/tmp/a.log\n"))));
    EXPECT_TRUE(c.screenLogActive());
    EXPECT_EQ(c.activeLogFile(), "/tmp/a.log");
}

TEST(configReader, versionOneRelayLinesFoldIntoStreamOne) {
    struct relayCase {
        const char* file;
        const char* url;
    };
    const relayCase cases[] = {
        {"relayserver=host.example\nrelayport=8080\n", "http://host.example:8080"},
        {"relayserver=host.example\n", "http://host.example:80"},
        {"relayserver=http://host.example\nrelayport=:81\n", "http://host.example:81"},
        {"relayport=9000\n", ""},
        {"relayserver=\n", ""},
        {"streamrelayurl=http://other/\nrelayserver=h\n", "http://h:80"},
        {"relayserver=a\nrelayserver_4=b\n", "http://b:80"},
    };
    testsupport::tempDir dir;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.file);
        config c;
        ASSERT_TRUE(c.load(utf8(dir.write("r.conf", tc.file))));
        EXPECT_EQ(c.streamrelayurl(1), tc.url);
        EXPECT_TRUE(c.loadMessages().empty());
    }
}

TEST(configReader, missingFilesAndEmptyIncludes) {
    testsupport::tempDir dir;
    testsupport::workingDirectory cwd(dir.path());
    // A link to nowhere is a name that the include can match but not open, which tells a failed
    // open from a pattern without matches.
    ASSERT_EQ(symlink("nowhere.conf", "dangling.conf"), 0);
    dir.write("top.conf", "include=nothing*.conf\ninclude=dangling.conf\nportbase=1\n");
    config c;
    ASSERT_TRUE(c.load("top.conf"));
    // A pattern that matches nothing says nothing; a match that cannot be opened does.
    EXPECT_EQ(c.loadMessages(), texts({"[CONFIG] Could not find `./dangling.conf'"}));
    // This line comes after both includes, so it shows that a failed include does not stop the
    // rest of the file.
    EXPECT_EQ(c.portbase(), 1);

    config missing;
    EXPECT_FALSE(missing.load("absent.conf"));
    EXPECT_EQ(missing.loadMessages(),
              texts({"[CONFIG] Could not find `absent.conf' - will now prompt for a config file to load"}));
    // The name is kept even though the load failed.
    EXPECT_EQ(missing.configFile(), "absent.conf");
    EXPECT_TRUE(missing.log());
    EXPECT_FALSE(config::fileExists("absent.conf"));
    EXPECT_TRUE(config::fileExists("top.conf"));
}

TEST(configReader, commandLineLoadsTheFirstArgument) {
    testsupport::tempDir dir;
    config c;
    // Without arguments nothing is loaded and no file name is recorded.
    EXPECT_TRUE(c.parseCommandLine({}).empty());
    EXPECT_EQ(c.configFile(), "");
    const utf8 file(dir.write("c.conf", "portbase=8200\n"));
    // The first argument is taken as the file to load, and the others are handed back in order.
    EXPECT_EQ(c.parseCommandLine({file, "b", "c"}), texts({"b", "c"}));
    EXPECT_EQ(c.portbase(), 8200);
    EXPECT_EQ(c.configFile(), file);
}

TEST(configReader, secondLoadAddsAndResetClears) {
    testsupport::tempDir dir;
    config c;
    ASSERT_TRUE(c.load(utf8(dir.write("a.conf", "portbase=8300\nstreampath_2=/a\nbad\n"))));
    const utf8 second(dir.write("b.conf", "maxuser=5\n"));
    // A second load keeps what the first one set, messages included: the one message counted below
    // comes from the "bad" line of the first file.
    ASSERT_TRUE(c.load(second));
    EXPECT_EQ(c.portbase(), 8300);
    EXPECT_EQ(c.maxuser(), 5u);
    EXPECT_EQ(c.configFile(), second);
    EXPECT_EQ(c.loadMessages().size(), 1u);
    c.setOption("log", "0");
    c.reset();
    EXPECT_EQ(c.portbase(), 8000);
    EXPECT_EQ(c.streampath(2), "");
    EXPECT_FALSE(configTestPeer::fetch(c, "streampath", 2) != "");
    // The stored entries themselves are gone after the reset, not merely covered by defaults.
    EXPECT_EQ(configTestPeer::count(c, "streampath"), 0u);
    EXPECT_TRUE(c.loadMessages().empty());
    // The reset keeps the file name, so it still tells which file was loaded last.
    EXPECT_EQ(c.configFile(), second);
}

// Gives each chooser test an empty current directory and a new config. m_candidates holds the
// files in the order the menu numbers them, so a position in it is the answer that picks that
// file.
class configChooser : public ::testing::Test {
protected:
    // daemonMode is a global that one of the tests switches on, so it is put back both before and
    // after each test.
    void SetUp() override { daemonMode = false; }
    void TearDown() override { daemonMode = false; }
    void makeFiles(int ini, int conf) {
        // The port tells the files apart after a load: 9000 and up for .ini files, 9100 and up for
        // .conf files.
        for (int i = 0; i < ini; ++i) m_dir.write("v" + std::to_string(i) + ".ini", "portbase=" + tos(9000 + i) + "\n");
        for (int i = 0; i < conf; ++i)
            m_dir.write("c" + std::to_string(i) + ".conf", "portbase=" + tos(9100 + i) + "\n");
        // The .ini files come first in the menu and the .conf files after them. Asking globList
        // for the names keeps the tests independent of the order in which it returns them.
        m_candidates = globList("./*.ini");
        for (const auto& n : globList("./*.conf")) m_candidates.push_back(n);
    }
    // Rebuilds the menu text the chooser must post; note adds the line saying that only ten files
    // are shown.
    std::vector<utf8> listing(bool note) const {
        std::vector<utf8> lines = {"", "[CONFIG] Choose one of the detected config file(s) to load or",
                                   "[CONFIG] enter `x' to close this instance of the VRAK:",
                                   "[CONFIG] Note: Press `Enter' after choosing the config file."};
        if (note) lines.push_back("[CONFIG]       Only the first 10 config files detected will be shown.");
        lines.push_back("");
        // Stops at ten entries, so that one digit is enough for an answer. substr(2) removes the
        // leading "./".
        for (size_t i = 0; i < m_candidates.size() && i < 10; ++i)
            lines.push_back("[CONFIG]  [" + tos(static_cast<unsigned long>(i)) + "]  :  " + m_candidates[i].substr(2) +
                            (fileExtension(m_candidates[i]) == "ini" ? " [v1 config file]" : ""));
        lines.push_back("");
        return lines;
    }
    std::vector<utf8> textsOf(const postedMessages& p) const {
        std::vector<utf8> result;
        for (const auto& m : p.m_list) result.push_back(m.second);
        return result;
    }

    testsupport::tempDir m_dir;
    // Its initialiser reads the path of m_dir, so m_dir must be declared first. Members are
    // destroyed in reverse order, so this object goes before the directory object does.
    testsupport::workingDirectory m_cwd{m_dir.path()};
    std::vector<std::string> m_candidates;
    config m_config;
};

TEST_F(configChooser, listsTheFirstTenAndRetriesAfterAnInvalidAnswer) {
    // 12 files are more than the ten shown, so the note line must appear.
    makeFiles(2, 10);
    std::istringstream in("a\n1\n");
    postedMessages posted;
    EXPECT_TRUE(m_config.chooseConfigFile(in, posted.poster()));
    std::vector<utf8> expected = listing(true);
    // Four opening lines, the note, a blank line, ten entries and a closing blank line make 17.
    // The invalid answer "a" adds one message, and the menu is not printed again.
    ASSERT_EQ(expected.size(), 17u);
    expected.push_back(
        "[CONFIG] You have entered an invalid option. Please enter a number matching the config file required.");
    EXPECT_EQ(textsOf(posted), expected);
    for (const auto& m : posted.m_list) EXPECT_EQ(m.first, 'I');
    EXPECT_EQ(m_config.configFile(), utf8(m_candidates[1]));
}

TEST_F(configChooser, onlyTheFirstByteOfTheAnswerCounts) {
    makeFiles(1, 2);
    // Leading blanks are skipped and the answer is the 2 alone; read as 21 it would be out of
    // range with three files.
    std::istringstream in("  21\n");
    postedMessages posted;
    EXPECT_TRUE(m_config.chooseConfigFile(in, posted.poster()));
    EXPECT_EQ(textsOf(posted), listing(false));
    EXPECT_EQ(m_config.configFile(), utf8(m_candidates[2]));
    // "portbase=" is 9 characters long, so the rest of the file is the number that must have been
    // loaded.
    EXPECT_EQ(m_config.portbase(), parseInt(testsupport::readFile(m_candidates[2]).substr(9)));
}

TEST_F(configChooser, xAborts) {
    makeFiles(0, 2);
    // 7 is out of range with two files and is asked again; "xyz" counts as x by its first letter
    // and ends the choice, so the 0 after it picks nothing.
    std::istringstream in("7\nxyz\n0\n");
    postedMessages posted;
    EXPECT_FALSE(m_config.chooseConfigFile(in, posted.poster()));
    // Without two messages the index two lines down would wrap below zero.
    ASSERT_GE(posted.m_list.size(), 2u);
    EXPECT_EQ(posted.m_list[posted.m_list.size() - 2].second.substr(0, 38), "[CONFIG] You have entered an invalid o");
    EXPECT_EQ(posted.m_list.back(), std::make_pair(int('E'), utf8("[CONFIG] Aborting at user request.")));
    EXPECT_EQ(m_config.configFile(), "");
}

// When the input ends, the chooser has to give up without a message; asking again could not
// succeed and would loop.
TEST_F(configChooser, endOfInputChoosesNothingQuietly) {
    makeFiles(0, 1);
    std::istringstream in("");
    postedMessages posted;
    EXPECT_FALSE(m_config.chooseConfigFile(in, posted.poster()));
    EXPECT_EQ(textsOf(posted), listing(false));
}

TEST_F(configChooser, noCandidatesAndDaemonMode) {
    std::istringstream in("0\n");
    postedMessages posted;
    // Nothing has been created yet, so the directory is empty and the only message is the error;
    // no menu is shown.
    EXPECT_FALSE(m_config.chooseConfigFile(in, posted.poster()));
    ASSERT_EQ(posted.m_list.size(), 1u);
    EXPECT_EQ(posted.m_list[0],
              std::make_pair(int('E'), utf8("[CONFIG] Aborting as no config files (*.conf) could be found.")));

    makeFiles(0, 1);
    // There is a file to choose now, but in daemon mode the call must return false without posting
    // anything.
    daemonMode = true;
    postedMessages quiet;
    EXPECT_FALSE(m_config.chooseConfigFile(in, quiet.poster()));
    EXPECT_TRUE(quiet.m_list.empty());
}

// Covers the overload without arguments by putting a pipe in place of file descriptor 0 for the
// length of the call.
TEST_F(configChooser, readsTheAnswerFromStandardInput) {
    makeFiles(0, 2);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "1\n", 2), 2);
    // Closing the write end lets the reader meet the end of input after "1\n" and not wait for
    // more.
    close(fds[1]);
    const int savedStdin = dup(0);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    close(fds[0]);
    const bool chosen = m_config.chooseConfigFile();
    // Standard input is restored before the result is checked, so a failed expectation cannot
    // leave the pipe in its place.
    dup2(savedStdin, 0);
    close(savedStdin);
    // Reading from the pipe may have left the end-of-file state on std::cin, which would make
    // later reads fail.
    std::cin.clear();
    EXPECT_TRUE(chosen);
    EXPECT_EQ(m_config.configFile(), utf8(m_candidates[1]));
}
