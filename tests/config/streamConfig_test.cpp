/*
 * Checks how settings text becomes relay URL parts, per-stream records and admin credentials. The
 * stream and credential tests write a few lines to a temporary file, load it through loadedConfig
 * and compare the records or effective values that come back. The credential tests then hand the
 * records to prepareCredentials and read the outcome through the static credentialFor. Those
 * tables belong to no single config object, so what one test stores is still there for the next,
 * and each test has to fill them before it reads.
 */
#include "config/config.h"

#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A private configuration loaded from the given text.
class loadedConfig {
public:
    // The result of load is not looked at, so text that failed to load would show up only as wrong
    // values in the test that uses it.
    explicit loadedConfig(const std::string& text) { m_config.load(utf8(m_dir.write("test.conf", text))); }
    config& operator*() { return m_config; }
    config* operator->() { return &m_config; }

private:
    // Declared before m_config, so the directory exists before the configuration is loaded and is
    // destroyed after it.
    testsupport::tempDir m_dir;
    config m_config;
};

// Returns "" when nothing is thrown, so comparing the result with a message also fails if the
// expected exception never came. Something thrown that is not a std::exception passes straight
// through.
std::string errorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

struct relayUrlCase {
    const char* url;
    const char* host;
    int port;
    const char* path;
};

} // namespace

TEST(parseRelayUrl, splitsHostPortAndPath) {
    // A missing port gives 80 and a missing path gives "/", but the empty text gets neither
    // default: its port is 0 and its path is empty.
    const relayUrlCase cases[] = {
        {"http://example:8080/live?x=1", "example", 8080, "/live?x=1"},
        {"http://example/live", "example", 80, "/live"},
        {"http://example:8080", "example", 8080, "/"},
        {"http://example", "example", 80, "/"},
        {"http://example/a:b", "example", 80, "/a:b"}, // a ":" after the first "/" is path
        {"uvox://example:abc/x", "example", 0, "/x"},   // the port reads as atoi does
        {"", "", 0, ""},
    };
    for (const relayUrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        // The outputs start with values no row expects, so the empty URL row proves that they are
        // overwritten and not just left alone.
        utf8 host = "old", path = "old";
        int port = -1;
        EXPECT_EQ(utf8(c.url), parseRelayUrl(c.url, host, port, path));
        EXPECT_EQ(utf8(c.host), host);
        EXPECT_EQ(c.port, port);
        EXPECT_EQ(utf8(c.path), path);

        // The class has to split the text exactly as the free function does, so both are held to
        // the same row.
        parsedUrl parsed{utf8(c.url)};
        EXPECT_EQ(utf8(c.url), parsed.url());
        EXPECT_EQ(utf8(c.host), parsed.host());
        EXPECT_EQ(c.port, parsed.port());
        EXPECT_EQ(utf8(c.path), parsed.path());
        // Only the first character is tested: a URL counts as set when its text is not empty.
        EXPECT_EQ(*c.url != 0, parsed.isSet());
    }
}

TEST(parseRelayUrl, textWithoutSchemeSeparatorIsAParseError) {
    utf8 host, path;
    int port = 0;
    // A colon alone does not make a scheme, so "example" is not taken for one here. The message
    // quotes the whole input, which lets an administrator find the line.
    EXPECT_EQ("Parse error in relay url (example:8000/live)",
              errorText([&] { parseRelayUrl("example:8000/live", host, port, path); }));
    EXPECT_EQ("Parse error in relay url (example)", errorText([] { parsedUrl("example"); }));
}

TEST(streamConfigs, recordsApplyTheGlobalFallbacks) {
    // Stream 2 sets the opposite of each global value, so a record that mixed up the two sources
    // would fail. Stream 1 has no lines of its own.
    loadedConfig c("password=src\nadminpassword=adm\npublicserver=always\nallowrelay=0\n"
                   "streamid_2=2\nstreampassword_2=s2\nstreampublicserver_2=never\nstreamallowrelay_2=1\n"
                   "streamadminpassword_2=a2\nstreamallowpublicrelay_2=0\nstreamauthhash_2=hash\n");
    const streamConfigMap configs = c->getStreamConfigs();
    ASSERT_EQ(2u, configs.size());

    const streamConfig& one = configs.at(1);
    EXPECT_EQ(1u, one.streamID);
    EXPECT_EQ(utf8("src"), one.password);
    EXPECT_EQ(utf8("adm"), one.adminPassword);
    EXPECT_EQ(utf8("always"), one.publicServer);
    EXPECT_FALSE(one.allowRelay);
    // Neither this nor the hash has a line that applies to stream 1, so these are the built-in
    // values: allowed, and empty.
    EXPECT_TRUE(one.allowPublicRelay);
    EXPECT_EQ(utf8(), one.authHash);

    const streamConfig& two = configs.at(2);
    EXPECT_EQ(2u, two.streamID);
    EXPECT_EQ(utf8("s2"), two.password);
    EXPECT_EQ(utf8("a2"), two.adminPassword);
    EXPECT_EQ(utf8("never"), two.publicServer);
    EXPECT_TRUE(two.allowRelay);
    EXPECT_FALSE(two.allowPublicRelay);
    EXPECT_EQ(utf8("hash"), two.authHash);
}

TEST(streamConfigs, streamMaxUserAboveTheGlobalLimitIsDropped) {
    // With a global limit of 32, 40 is dropped to 0, 20 is kept, and 32 is kept because a value
    // equal to the limit is not above it.
    loadedConfig c("maxuser=32\nstreamid_1=1\nstreammaxuser_1=40\nstreamid_2=2\nstreammaxuser_2=20\n"
                   "streamid_3=3\nstreammaxuser_3=32\n");
    const streamConfigMap configs = c->getStreamConfigs();
    EXPECT_EQ(0u, configs.at(1).maxUser);
    EXPECT_EQ(20u, configs.at(2).maxUser);
    EXPECT_EQ(32u, configs.at(3).maxUser);
}

TEST(streamConfigs, anyStreamIdLineAlsoBringsStreamOne) {
    // Only stream 3 is listed, yet two records come back. Stream 1 gets the global password and an
    // empty path, and stream 2 is not filled in between them.
    loadedConfig c("streamid_3=3\nstreampath_3=/three\npassword=p\n");
    const streamConfigMap configs = c->getStreamConfigs();
    ASSERT_EQ(2u, configs.size());
    EXPECT_EQ(utf8(), configs.at(1).urlPath);
    EXPECT_EQ(utf8("p"), configs.at(1).password);
    EXPECT_EQ(utf8("/three"), configs.at(3).urlPath);
}

TEST(streamConfigs, withoutStreamIdLinesThereAreNoRecords) {
    // Settings with a stream suffix do not create a stream by themselves, and without any streamid
    // line stream 1 is not added either.
    loadedConfig c("streampassword_2=x\nstreampath_2=/two\n");
    EXPECT_TRUE(c->getStreamConfigs().empty());
    EXPECT_TRUE(c->getRelayStreamConfigs().empty());
}

TEST(streamConfigs, relayListHoldsOnlyStreamsWithARelayUrl) {
    loadedConfig c("streamid_1=1\nstreamid_2=2\nstreamrelayurl_2=http://up.example:8010/feed\n"
                   "streamid_4=4\nstreamrelayurl_4=http://other.example\n");
    const streamConfigMap configs = c->getStreamConfigs();
    EXPECT_FALSE(configs.at(1).relayUrl.isSet());
    EXPECT_EQ(0, configs.at(1).relayUrl.port());

    const streamConfigList relays = c->getRelayStreamConfigs();
    // Stops the test on a wrong size, because the indexing below would otherwise run past the end
    // of the list.
    ASSERT_EQ(2u, relays.size());
    EXPECT_EQ(2u, relays[0].streamID);
    EXPECT_EQ(utf8("up.example"), relays[0].relayUrl.host());
    EXPECT_EQ(8010, relays[0].relayUrl.port());
    EXPECT_EQ(utf8("/feed"), relays[0].relayUrl.path());
    EXPECT_EQ(4u, relays[1].streamID);
    EXPECT_EQ(utf8("/"), relays[1].relayUrl.path());
}

TEST(streamConfigs, badRelayUrlFailsTheWholeCall) {
    // Stream 1 is valid, but one bad URL in stream 2 means the caller gets an exception and no
    // records at all.
    loadedConfig c("streamid_1=1\nstreamid_2=2\nstreamrelayurl_2=up.example:8010\n");
    EXPECT_EQ("Parse error in relay url (up.example:8010)", errorText([&] { c->getStreamConfigs(); }));
    EXPECT_EQ("Parse error in relay url (up.example:8010)", errorText([&] { c->getRelayStreamConfigs(); }));
    // The lock was released on the way out.
    EXPECT_EQ(8000, c->portbase());
}

TEST(streamConfigs, effectiveAutoDumpSourceTime) {
    // Id 0 yields stream 1's value, 5. Stream 2's own 0 counts as no value and falls back to the
    // global 45, as does stream 4, which has no line.
    loadedConfig c("autodumpsourcetime=45\nstreamautodumpsourcetime_1=5\nstreamautodumpsourcetime_2=0\n"
                   "streamautodumpsourcetime_3=12\n");
    EXPECT_EQ(5, c->effectiveAutoDumpSourceTime(0));
    EXPECT_EQ(5, c->effectiveAutoDumpSourceTime(1));
    EXPECT_EQ(45, c->effectiveAutoDumpSourceTime(2));
    EXPECT_EQ(12, c->effectiveAutoDumpSourceTime(3));
    EXPECT_EQ(45, c->effectiveAutoDumpSourceTime(4));

    // No file is loaded here, so 30 is the built-in default.
    config defaults;
    EXPECT_EQ(30, defaults.effectiveAutoDumpSourceTime(0));
}

TEST(credentials, adminFallsBackToThePasswordWithoutComplaint) {
    testsupport::logCapture log;
    loadedConfig c("password=secret\nstreamid_1=1\nstreamid_2=2\nstreampassword_2=s2\n");
    EXPECT_EQ(utf8("secret"), c->effectiveAdminPassword());
    // The fallback happens in the effective getter alone; the plain setting still reads as empty.
    EXPECT_EQ(utf8(), c->adminpassword());
    EXPECT_EQ(0, c->prepareCredentials(c->getStreamConfigs()));
    EXPECT_TRUE(log.texts().empty());

    // Id 0 stands for the global passwords, and the flag picks the admin credential. Both flags
    // agree here because the admin password falls back to the ordinary one.
    EXPECT_EQ(utf8("YWUkaM59x0YpbvG0"), config::credentialFor(0, false));
    EXPECT_EQ(utf8("YWUkaM59x0YpbvG0"), config::credentialFor(0, true));
    EXPECT_EQ(utf8("YWUkaM59x0YpbvG0"), config::credentialFor(1, false));
    EXPECT_EQ(utf8("YWUkaM59x0YpbvG0"), config::credentialFor(1, true));
    EXPECT_EQ(utf8("YWRtaW46czI="), config::credentialFor(2, false));
    // With no admin password anywhere, stream 2 falls back to its own password, not to the global
    // one.
    EXPECT_EQ(utf8("YWRtaW46czI="), config::credentialFor(2, true));
    // An id without a record gives an empty credential.
    EXPECT_EQ(utf8(), config::credentialFor(3, true));
}

TEST(credentials, separatePasswordsGiveSeparateCredentials) {
    testsupport::logCapture log;
    loadedConfig c("password=src\nadminpassword=adm\nstreamid_1=1\n");
    EXPECT_EQ(utf8("adm"), c->effectiveAdminPassword());
    EXPECT_EQ(0, c->prepareCredentials(c->getStreamConfigs()));
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(utf8("YWRtaW46c3Jj"), config::credentialFor(0, false));
    EXPECT_EQ(utf8("YWRtaW46YWRt"), config::credentialFor(0, true));
    EXPECT_EQ(utf8("YWRtaW46c3Jj"), config::credentialFor(1, false));
    EXPECT_EQ(utf8("YWRtaW46YWRt"), config::credentialFor(1, true));
}

TEST(credentials, matchingPasswordsAreReportedAndStillStored) {
    testsupport::logCapture log;
    // Stream 2 clashes within its own two settings. Stream 3 sets only its password, which clashes
    // with the global admin password it inherits.
    loadedConfig c("password=src\nadminpassword=adm\nstreamid_1=1\nstreamid_2=2\n"
                   "streampassword_2=x\nstreamadminpassword_2=x\nstreamid_3=3\nstreampassword_3=adm\n");
    // The result is a flag and not a count: two streams are reported, yet it is 1.
    EXPECT_EQ(1, c->prepareCredentials(c->getStreamConfigs()));
    EXPECT_EQ((std::vector<std::string>{
                  "E\tmsg:[CONFIG] Stream 2 cannot have matching passwords for `adminpassword' and `password'.",
                  "E\tmsg:[CONFIG] Stream 3 cannot have matching passwords for `adminpassword' and `password'.",
              }),
              log.lines());
    EXPECT_EQ(utf8("YWRtaW46eA=="), config::credentialFor(2, false));
    EXPECT_EQ(utf8("YWRtaW46eA=="), config::credentialFor(2, true));
    EXPECT_EQ(utf8("YWRtaW46YWRt"), config::credentialFor(3, true));
}

TEST(credentials, emptyPasswordsOpenNothing) {
    testsupport::logCapture log;
    loadedConfig c("streamid_1=1\n");
    EXPECT_EQ(1, c->prepareCredentials(c->getStreamConfigs()));
    EXPECT_EQ((std::vector<std::string>{"E\tmsg:[CONFIG] Stream 1 does not have any passwords specified."}),
              log.lines());
    // The Base64 of "admin:" alone would be the credential of an empty password.
    for (unsigned sid : {0u, 1u}) {
        EXPECT_EQ(utf8(), config::credentialFor(sid, false));
        EXPECT_EQ(utf8(), config::credentialFor(sid, true));
    }
}

TEST(credentials, eachCallReplacesTheWholeTables) {
    testsupport::logCapture log;
    loadedConfig first("password=src\nadminpassword=adm\nstreamid_1=1\nstreamid_2=2\n");
    first->prepareCredentials(first->getStreamConfigs());
    // Shows that stream 2 was stored by the first fill; without this, the empty result further
    // down would prove nothing.
    ASSERT_NE(utf8(), config::credentialFor(2, false));
    loadedConfig second("password=secret\nadminpassword=adm\nstreamid_1=1\n");
    second->prepareCredentials(second->getStreamConfigs());
    EXPECT_EQ(utf8(), config::credentialFor(2, false));
    EXPECT_EQ(utf8("YWUkaM59x0YpbvG0"), config::credentialFor(1, false));
}

// A reload refills the tables on one thread while admin requests read them on others;
// every read sees one whole fill or the other.
TEST(credentials, readersNeverSeeAHalfRefilledTable) {
    testsupport::logCapture log;
    loadedConfig a("password=src\nadminpassword=adm\nstreamid_1=1\n");
    loadedConfig b("password=secret\nadminpassword=adm\nstreamid_1=1\n");
    const streamConfigMap configsA = a->getStreamConfigs();
    const streamConfigMap configsB = b->getStreamConfigs();
    // Fills the tables before the reader starts, so its first read cannot find values left by
    // another test.
    a->prepareCredentials(configsA);
    std::atomic<bool> stop(false);
    // The reader only counts odd values; the check is made on the main thread after the join.
    std::atomic<int> odd(0);
    std::thread reader([&] {
        while (!stop) {
            const utf8 seen = config::credentialFor(1, false);
            if (seen != "YWRtaW46c3Jj" && seen != "YWUkaM59x0YpbvG0") ++odd;
        }
    });
    // Even steps store b and odd steps a, starting with b after the fill from a, so each call
    // really changes the credential.
    for (int i = 0; i < 2000; ++i) (i % 2 ? a : b)->prepareCredentials(i % 2 ? configsA : configsB);
    stop = true;
    reader.join();
    EXPECT_EQ(0, odd.load());
}
