/*
 * Checks the option registry and the typed getters against one table of names and default texts.
 * The same table drives the registry tests, which go through configTestPeer, and the getter tests,
 * which write a file with a changed value for each getter and load it. Further tests cover text
 * conversion, per-stream stores, aliases, reading while another thread writes, and the masking of
 * secrets in the log. Most tests use a config of their own; the last one changes the shared
 * gOptions and resets it before it ends.
 */
#include "config/config.h"

#include "tests/config/configTestPeer.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

namespace {

// Read during static initialisation, before main: the global object must already
// be usable whatever order the linker put the units in.
const int portbaseSeenBeforeMain = gOptions.portbase();

// One row of the table below. The table is compared as a whole with the registry, so a new option
// needs a row here, and aliases such as yport and destip have rows of their own. The text must be
// spelled as fetch returns it.
struct optionDefault {
    const char* name;
    const char* text;
};

// Every registered name with its built-in default as text.
const optionDefault allDefaults[] = {
    {"configrewrite", "0"}, {"log", "1"}, {"screenlog", "1"}, {"logfile", "/tmp/tw_relx.log"},
    {"namelookups", "0"}, {"portbase", "8000"}, {"autodumpsourcetime", "30"}, {"maxheaderlinesize", "2048"},
    {"maxheaderlinecount", "100"}, {"password", ""}, {"adminpassword", ""}, {"buffertype", "0"},
    {"fixedbuffersize", "1048576"}, {"adaptivebuffersize", "1"}, {"bufferhardlimit", "16777216"},
    {"metainterval", "8192"}, {"introfile", ""}, {"backupfile", ""}, {"specialfiletmpdir", "/tmp/"},
    {"maxspecialfilesize", "30000000"}, {"peltcipherkey", "tavrin"}, {"w3cenable", "1"}, {"w3clog", "tw_w3c.log"},
    {"relayreconnecttime", "30"}, {"relayconnectretries", "3"}, {"maxhttpredirects", "5"}, {"allowrelay", "1"},
    {"allowpublicrelay", "1"}, {"streamid", "1"}, {"streamauthhash", ""}, {"streampath", ""},
    {"streamrelayurl", ""}, {"streammaxuser", "0"}, {"streampassword", ""}, {"streamadminpassword", ""},
    {"streampublicserver", ""}, {"streamallowrelay", "1"}, {"streamallowpublicrelay", "1"},
    {"streamriponly", "0"}, {"streamautodumpsourcetime", "30"}, {"streamautodumpusers", "0"},
    {"streamlistenertime", "0"}, {"streamsonghistory", "10"}, {"streampeltcipherkey", ""},
    {"streamintrofile", ""}, {"streambackupfile", ""}, {"streambanfile", ""}, {"streamripfile", ""},
    {"streamw3clog", ""}, {"requirestreamconfigs", "0"}, {"flashpolicyfile", "crossdomain.xml"},
    {"yptimeout", "60"}, {"ypaddr", "yp.example.net"}, {"ypport", "80"}, {"yport", "80"}, {"yppath", "/yp2"},
    {"ypmaxretries", "10"}, {"ypreportinterval", "300"}, {"ypminreportinterval", "10"},
    {"publicserver", "default"}, {"yp2", "1"}, {"ypapikey", "0123456789abcdef"}, {"maxuser", "32"},
    {"hidestats", "0"}, {"listenertime", "0"},
    {"autodumpusers", "0"}, {"srcip", ""}, {"dstip", ""}, {"destip", ""}, {"titleformat", ""}, {"urlformat", ""},
    {"banfile", "tw_relx.ban"}, {"savebanlistonexit", "1"}, {"ripfile", "tw_relx.rip"}, {"saveriplistonexit", "1"},
    {"riponly", "0"}, {"webclientdebug", "0"}, {"yp1debug", "0"}, {"yp2debug", "0"},
    {"marlowindsourcedebug", "0"}, {"pelt2sourcedebug", "0"}, {"streamdatadebug", "0"},
    {"microserverdebug", "0"}, {"httpstyledebug", "0"}, {"marlowind1clientdebug", "0"},
    {"marlowind2clientdebug", "0"}, {"rtmpclientdebug", "0"}, {"rtmpfile", ""}, {"relaydebug", "0"},
    {"relaymarlowinddebug", "0"},
    {"relaypeltdebug", "0"}, {"statsdebug", "0"}, {"threadrunnerdebug", "0"}, {"logclients", "1"},
    {"songhistory", "10"}, {"unique", "$"}, {"include", ""}, {"cpucount", "0"}, {"admincssfile", "v2"},
    {"faviconfile", ""}, {"faviconfilemimetype", "image/x-icon"}, {"robotstxtfile", ""},
};

// Checked against each row of the table, so an option that gains or loses the deferred flag must
// be added or removed here.
const std::set<std::string> deferredNames = {"log", "screenlog", "logfile"};
// Only part of the per-stream options carry the indexed flag: streamallowrelay, for one, keeps a
// value per stream but must report false.
const std::set<std::string> indexedNames = {"streamid",       "streamauthhash", "streampath",
                                            "streamrelayurl", "streammaxuser",  "streampassword",
                                            "streamadminpassword", "streampublicserver"};

// Gives null for a name without a row; the getter test asserts on that before it uses the text.
const char* defaultOf(const std::string& name) {
    for (const auto& d : allDefaults)
        if (name == d.name) return d.text;
    return nullptr;
}

// The global getters by name, each shown as text.
typedef std::function<utf8(const config&)> getterText;
// The one word serves as table key and as method name, so this works only where the getter is
// spelled like its option. Options such as unique and include, and the alias yport, appear in the
// defaults table but not in this list.
#define GETTER(name) {#name, [](const config& c) { return optionToText(c.name()); }}
const std::vector<std::pair<std::string, getterText>> globalGetters = {
    GETTER(configrewrite), GETTER(log), GETTER(screenlog), GETTER(logfile), GETTER(namelookups),
    GETTER(portbase), GETTER(autodumpsourcetime), GETTER(maxheaderlinesize), GETTER(maxheaderlinecount),
    GETTER(password), GETTER(adminpassword), GETTER(buffertype), GETTER(fixedbuffersize),
    GETTER(adaptivebuffersize), GETTER(bufferhardlimit), GETTER(metainterval), GETTER(introfile),
    GETTER(backupfile), GETTER(maxspecialfilesize), GETTER(peltcipherkey), GETTER(w3cenable), GETTER(w3clog),
    GETTER(relayreconnecttime), GETTER(relayconnectretries), GETTER(maxhttpredirects), GETTER(allowrelay),
    GETTER(allowpublicrelay), GETTER(requirestreamconfigs), GETTER(flashpolicyfile), GETTER(yptimeout),
    GETTER(ypaddr), GETTER(ypport), GETTER(yppath), GETTER(ypmaxretries), GETTER(ypreportinterval),
    GETTER(ypminreportinterval), GETTER(publicserver), GETTER(yp2), GETTER(ypapikey), GETTER(maxuser),
    GETTER(hidestats),
    GETTER(listenertime), GETTER(autodumpusers), GETTER(srcip), GETTER(dstip), GETTER(titleformat),
    GETTER(urlformat), GETTER(banfile), GETTER(savebanlistonexit), GETTER(ripfile), GETTER(saveriplistonexit),
    GETTER(riponly), GETTER(webclientdebug), GETTER(yp1debug), GETTER(yp2debug), GETTER(marlowindsourcedebug),
    GETTER(pelt2sourcedebug), GETTER(streamdatadebug), GETTER(microserverdebug), GETTER(httpstyledebug),
    GETTER(marlowind1clientdebug), GETTER(marlowind2clientdebug), GETTER(rtmpclientdebug), GETTER(rtmpfile),
    GETTER(relaydebug),
    GETTER(relaymarlowinddebug), GETTER(relaypeltdebug), GETTER(statsdebug), GETTER(threadrunnerdebug),
    GETTER(logclients), GETTER(songhistory), GETTER(cpucount), GETTER(admincssfile), GETTER(faviconfile),
    GETTER(faviconfilemimetype), GETTER(robotstxtfile),
};
#undef GETTER

typedef std::function<utf8(const config&, unsigned)> streamGetterText;
typedef std::function<bool(const config&, unsigned)> streamIsSet;
// A per-stream option with its getter and, where there is one, the test whether the stream has a
// value of its own.
struct streamGetter {
    std::string name;
    streamGetterText value;
    streamIsSet isSet; // empty for the options read without a test
};
// The nullptr makes an empty std::function, which reads as false in the tests below and so skips
// the isSet checks.
#define PLAIN(name) {#name, [](const config& c, unsigned id) { return optionToText(c.name(id)); }, nullptr}
// Pastes _isSet onto the option name, so streampassword is paired with streampassword_isSet.
#define TESTED(name)                                                                                                   \
    {#name, [](const config& c, unsigned id) { return optionToText(c.name(id)); },                                     \
     [](const config& c, unsigned id) { return c.name##_isSet(id); }}
const std::vector<streamGetter> streamGetters = {
    PLAIN(streamid), PLAIN(streamauthhash), PLAIN(streampath), PLAIN(streamrelayurl), PLAIN(streammaxuser),
    TESTED(streampassword), TESTED(streamadminpassword), TESTED(streampublicserver), TESTED(streamallowrelay),
    TESTED(streamallowpublicrelay), TESTED(streamriponly), TESTED(streamautodumpsourcetime),
    TESTED(streamautodumpusers), TESTED(streamlistenertime), TESTED(streamsonghistory),
    TESTED(streampeltcipherkey), TESTED(streamintrofile), TESTED(streambackupfile), TESTED(streambanfile),
    TESTED(streamripfile), TESTED(streamw3clog),
};
#undef PLAIN
#undef TESTED

// A value of the option's kind that differs from its default.
utf8 otherValue(const char* defaultText) {
    // "0" and "1" are swapped, which suits booleans as well as numbers. Other digits get a 7
    // appended, so 8000 becomes 80007, and the rest gets an x in front, so an empty default
    // becomes "x".
    const std::string d(defaultText);
    if (d == "0") return utf8("1");
    if (d == "1") return utf8("0");
    // all_of is true for an empty range, so without the first condition an empty text default
    // would turn into "7".
    if (!d.empty() && std::all_of(d.begin(), d.end(), ::isdigit)) return utf8(d + "7");
    return utf8("x" + d);
}

} // namespace

TEST(configRegistry, holdsExactlyTheRegisteredNames) {
    config c;
    std::vector<std::string> expected;
    for (const auto& d : allDefaults) expected.push_back(d.name);
    // The table is grouped by subject while the names arrive in map order, so it is sorted before
    // the comparison.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(configTestPeer::names(c), expected);
}

TEST(configRegistry, everyOptionReadsBackItsDefault) {
    config c;
    for (const auto& d : allDefaults) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(configTestPeer::fetch(c, d.name, 0), d.text);
        // An index with nothing stored must give the default as well, both for per-stream options
        // and for single ones.
        EXPECT_EQ(configTestPeer::fetch(c, d.name, 7), d.text);
        EXPECT_EQ(configTestPeer::defaultText(c, d.name), d.text);
        // The prefix decides which options are kept per stream, with streamdatadebug as the one
        // name that has the prefix but holds a single value. Comparing with a std::string compares
        // the characters, not the pointers.
        const bool multi = std::string(d.name).compare(0, 6, "stream") == 0 && d.name != std::string("streamdatadebug");
        EXPECT_EQ(configTestPeer::isMulti(c, d.name), multi);
        // A per-stream store is empty until something is assigned, whereas a single option counts
        // as one value from the start.
        EXPECT_EQ(configTestPeer::count(c, d.name), multi ? 0u : 1u);
        EXPECT_EQ(configTestPeer::deferred(c, d.name), deferredNames.count(d.name) == 1);
        EXPECT_EQ(configTestPeer::indexed(c, d.name), indexedNames.count(d.name) == 1);
    }
}

// The first pass checks the defaults and writes a file line for each getter, the second checks the
// loaded values. With all options in one file, a getter wired to the wrong store shows up as a
// default or as another option's text.
TEST(configGetters, everyGetterReturnsItsDefaultAndThenTheGivenValue) {
    config fresh;
    std::string file;
    for (const auto& g : globalGetters) {
        SCOPED_TRACE(g.first);
        ASSERT_NE(defaultOf(g.first), nullptr);
        EXPECT_EQ(g.second(fresh), defaultOf(g.first));
        // The file holds both log=0 and a logfile line. That matters, because the reader keeps
        // logging on when log=0 comes without a logfile.
        file += g.first + "=" + otherValue(defaultOf(g.first)).toStdString() + "\n";
    }
    for (const auto& g : streamGetters) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(g.value(fresh, 2), defaultOf(g.name));
        if (g.isSet) {
            EXPECT_FALSE(g.isSet(fresh, 2));
        }
        // The values go to stream 2 only, so that stream 1 can show below that it still has its
        // defaults and no mark.
        file += g.name + "_2=" + otherValue(defaultOf(g.name)).toStdString() + "\n";
    }
    testsupport::tempDir dir;
    config loaded;
    ASSERT_TRUE(loaded.load(utf8(dir.write("all.conf", file))));
    for (const auto& g : globalGetters) {
        SCOPED_TRACE(g.first);
        EXPECT_EQ(g.second(loaded), otherValue(defaultOf(g.first)));
    }
    for (const auto& g : streamGetters) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(g.value(loaded, 2), otherValue(defaultOf(g.name)));
        EXPECT_EQ(g.value(loaded, 1), defaultOf(g.name));
        if (g.isSet) {
            EXPECT_TRUE(g.isSet(loaded, 2));
            EXPECT_FALSE(g.isSet(loaded, 1));
        }
    }
}

TEST(configGetters, perStreamValuesLeaveOtherStreamsToTheGlobalOption) {
    testsupport::tempDir dir;
    config c;
    ASSERT_TRUE(c.load(utf8(dir.write("a.conf", "songhistory=0\nstreamsonghistory_2=25\nstreampassword_3=x\n"))));
    // The stream's own value where given; elsewhere the option's default and no
    // mark, so a caller takes the global songhistory (0), not the padded 10.
    EXPECT_EQ(c.streamsonghistory(2), 25);
    EXPECT_TRUE(c.streamsonghistory_isSet(2));
    EXPECT_EQ(c.streamsonghistory(3), 10);
    EXPECT_FALSE(c.streamsonghistory_isSet(3));
    EXPECT_EQ(c.songhistory(), 0);
    // Streams 1 and 2 lie below the highest one stored and 7 lies above it; gaps and numbers past
    // the end must look the same.
    for (unsigned id : {1u, 2u, 7u}) {
        EXPECT_EQ(c.streampassword(id), "");
        EXPECT_FALSE(c.streampassword_isSet(id));
    }
    EXPECT_EQ(c.streampassword(3), "x");
    EXPECT_TRUE(c.streampassword_isSet(3));
    // int stream ids reach the same values.
    EXPECT_EQ(c.streampassword(3), c.streampassword(int(3)));
    // A negative id has no value of its own and must be answered without reaching into the store.
    EXPECT_FALSE(c.streampassword_isSet(-1));
}

// These assignments skip the checks of the file reader, so here text that is no number becomes 0
// and one that is too large is clamped, where a file line would be refused.
TEST(configRegistry, assignConvertsTextPerType) {
    struct textCase {
        const char* name;
        uint32_t index;
        const char* text;
        const char* fetched;
    };
    // Booleans go through a number: "yes" has none and gives 0, while 7 is not zero and gives 1.
    // Leading blanks and trailing letters are dropped for integers, so " 9000x" is 9000, but text
    // options keep their blanks. A large fraction comes back in exponent form.
    const textCase cases[] = {
        {"w3cenable", 1, "yes", "0"},       // only the file reader folds yes and no
        {"w3cenable", 1, "7", "1"},
        {"maxuser", 1, "-1", "4294967295"}, // the int's 32 bits as unsigned
        {"maxuser", 1, "abc", "0"},
        {"portbase", 1, " 9000x", "9000"},
        {"portbase", 1, "99999999999", "2147483647"}, // saturates rather than wraps
        {"adaptivebuffersize", 1, "0.5", "0.5"},
        {"adaptivebuffersize", 1, "10000000", "1e+07"},
        {"password", 1, " a b ", " a b "},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.name) + "=" + tc.text);
        // A new object for each case keeps one assignment from showing through in the next.
        config c;
        configTestPeer::assign(c, tc.name, tc.index, tc.text);
        EXPECT_EQ(configTestPeer::fetch(c, tc.name, 0), tc.fetched);
    }
    config c;
    configTestPeer::assign(c, "adaptivebuffersize", 0, "0.5");
    // The default is kept apart from the value, so assigning 0.5 leaves the default text at "1".
    EXPECT_EQ(configTestPeer::defaultText(c, "adaptivebuffersize"), "1");
}

TEST(configRegistry, singleOptionsIgnoreTheStreamIndex) {
    config c;
    // Index 2 on a single option writes its only value: it is read back at any index, and the
    // count stays 1.
    configTestPeer::assign(c, "portbase", 2, "9000");
    EXPECT_EQ(c.portbase(), 9000);
    EXPECT_EQ(configTestPeer::fetch(c, "portbase", 5), "9000");
    EXPECT_EQ(configTestPeer::count(c, "portbase"), 1u);
}

// The count is the highest index plus one, so one value at index 3 gives 4. Indexes below it are
// padding that reads as the default and is not marked as set.
TEST(configRegistry, perStreamStoreCountsUpToTheHighestIndex) {
    config c;
    configTestPeer::assign(c, "streampassword", 3, "abc");
    EXPECT_EQ(configTestPeer::count(c, "streampassword"), 4u);
    EXPECT_EQ(configTestPeer::fetch(c, "streampassword", 1), "");
    EXPECT_EQ(configTestPeer::fetch(c, "streampassword", 3), "abc");
    EXPECT_EQ(configTestPeer::fetch(c, "streampassword", 7), "");
    EXPECT_TRUE(c.streampassword_isSet(3));
    EXPECT_FALSE(c.streampassword_isSet(2));

    configTestPeer::assign(c, "streamid", 3, "3");
    // The padding of streamid is its default 1, not the index, so streams 0 to 2 all answer 1.
    for (uint32_t i : {0u, 1u, 2u}) EXPECT_EQ(c.streamid(i), 1u);
    EXPECT_EQ(c.streamid(3u), 3u);

    // Clearing drops the marks together with the values; a mark left behind would make a caller
    // take the empty text for the stream's own password.
    configTestPeer::clear(c, "streampassword");
    EXPECT_EQ(configTestPeer::count(c, "streampassword"), 0u);
    EXPECT_FALSE(c.streampassword_isSet(3));
    EXPECT_EQ(c.streampassword(3), "");
}

// Both names lead to one store, so a value given under yport is read under ypport, and clearing
// ypport brings back 80 for yport too.
TEST(configRegistry, aliasesReachTheSameStore) {
    config c;
    configTestPeer::assign(c, "yport", 1, "8080");
    EXPECT_EQ(configTestPeer::fetch(c, "ypport", 0), "8080");
    EXPECT_EQ(c.ypport(), 8080);
    configTestPeer::assign(c, "destip", 1, "127.0.0.2");
    EXPECT_EQ(c.dstip(), "127.0.0.2");
    configTestPeer::clear(c, "ypport");
    EXPECT_EQ(configTestPeer::fetch(c, "yport", 0), "80");
}

TEST(configGlobal, isUsableDuringStaticInitialisation) {
    EXPECT_EQ(portbaseSeenBeforeMain, 8000);
    EXPECT_EQ(&gOptions, &gOptions);
    EXPECT_EQ(gOptions.maxuser(), 32u);
}

// The main thread replaces two strings while the reader copies them. Passwords are stored at one
// length of 40, so a copy taken halfway through a change could show as another size.
TEST(configGetters, readersRunAlongsideAWriter) {
    config c;
    std::atomic<bool> stop(false);
    std::thread reader([&] {
        while (!stop) {
            utf8 p = c.password();
            // Empty is allowed because the reader may run before the first assignment.
            EXPECT_TRUE(p.empty() || p.size() == 40);
            // The result is not used; the call is there to read the per-stream store while it is
            // being changed.
            c.streampath(5);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        c.setOption("password", utf8(std::string(40, static_cast<char>('a' + i % 26))));
        c.setOption("streampath_5", utf8("/s" + tos(i)));
    }
    // The flag has to be set before join(), since the reader leaves its loop only when it sees it.
    stop = true;
    reader.join();
    EXPECT_EQ(c.streampath(5), "/s1999");
}

TEST(configVersion, isStable) {
    EXPECT_EQ(config::versionString(), "2.0.0.28");
    EXPECT_EQ(config::versionString(), config::versionString());
    EXPECT_EQ(config::programName(), "tw_relx2");
    EXPECT_EQ(config::logTag(), "[CONFIG] ");
    EXPECT_EQ(config::startupLogText(), "");
    EXPECT_GE(cpuCount(), 1);
}

// The process's passwords and hashes are masked in every log line as soon as they
// are set; a private configuration (the reload's) keeps its own to itself.
TEST(ConfiguredSecrets, TheLogMasksThoseOfTheProcessConfiguration) {
    testsupport::logCapture log;
    config reloaded;
    // This object is not gOptions, so its password must stay readable in the log line below.
    reloaded.setOption("password", "private-pass");
    gOptions.setOption("password", "global-pass");
    gOptions.setOption("streamadminpassword_3", "stream-admin");
    gOptions.setOption("streamauthhash_3", "0123456789abcdef");
    gOptions.setOption("ypapikey", "directory-key");
    // Five words go in: the first four were set on gOptions and each comes out as five stars, the
    // last belongs to the private object and passes unchanged.
    QEV_logger::log(QEV_logger::infoMessage("global-pass stream-admin 0123456789abcdef directory-key private-pass"));
    EXPECT_TRUE(log.waitForText("***** ***** ***** ***** private-pass"));
    // The reset ends the masking, as the next line shows, and returns the shared object to its
    // defaults for the tests that follow.
    gOptions.reset();
    QEV_logger::log(QEV_logger::infoMessage("after global-pass"));
    EXPECT_TRUE(log.waitForText("after global-pass"));
}
