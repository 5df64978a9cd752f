// The start-up decisions: network thread count, the configuration checks and the
// listening sockets with their masks.
#include "core/startupPlan.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Only the id, the url path and the relay url vary between the streams of the cases below; the
// other arguments stay fixed so that they cannot influence a check.
streamConfig stream(unsigned id, const char* path, const char* relayUrl) {
    return streamConfig(id, "", path, relayUrl, 0, "admin", "source", "", true, true);
}

TEST(StartupPlan, NetworkThreadsFollowCpucountThenTheProcessors) {
    // A positive option wins over the processor count: 3 with 8 processors gives 3. Zero and
    // negative options take the processor count, and a count of 0 is lifted to 1, so that there is
    // a thread to run on.
    const struct {
        int option;
        int processors;
        int threads;
    } cases[] = {{0, 8, 8}, {-3, 8, 8}, {3, 8, 3}, {0, 0, 1}, {-1, 0, 1}, {1, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.option << " " << c.processors);
        EXPECT_EQ(c.threads, networkThreadCount(c.option, c.processors));
    }
}

TEST(StartupPlan, WithoutYp2StreamsMayNotUseWhatOnlyYp2Lists) {
    const struct {
        const char* what;
        streamConfigMap configs;
        bool yp2;
        const char* publicServer;
        const char* error;
    } cases[] = {
        {"yp2 on allows everything", {{1, stream(1, "/one", "")}, {2, stream(2, "", "")}}, true, "default", ""},
        {"own url path", {{1, stream(1, "", "")}, {3, stream(3, "/three", "")}}, false, "never",
         "[CONFIG] You must use yp2=1 if you are providing a stream url path. stream id=3"},
        {"relay with a path", {{1, stream(1, "", "http://origin:8000/live")}}, false, "default",
         "[CONFIG] You must use yp2=1 if you are relaying against a fully qualified url. stream id=1"},
        {"relay of a host and port", {{1, stream(1, "", "http://origin:8000")}, {2, stream(2, "", "http://o/")}},
         false, "default", ""},
        {"two own streams in public", {{1, stream(1, "", "")}, {2, stream(2, "", "")}}, false, "default",
         "[CONFIG] You must use yp2=1 to register a multi-stream public server. count=2"},
        {"two own streams never listed", {{1, stream(1, "", "")}, {2, stream(2, "", "")}}, false, "never", ""},
        {"relayed streams are not counted", {{1, stream(1, "", "")}, {2, stream(2, "", "http://o:1")}}, false,
         "always", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays empty when nothing is thrown, so an empty expected text asserts that the check
        // passes.
        std::string error;
        try {
            checkDirectoryRequirements(c.configs, c.yp2, c.publicServer);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(c.error, error);
    }
}

// Two empty passwords are equal as well, yet they get their own message, so the empty case has to
// be told apart from the equal one.
TEST(StartupPlan, PasswordsMustDifferAndOneMustBeSet) {
    const struct {
        const char* admin;
        const char* source;
        const char* error;
    } cases[] = {
        {"a", "b", ""},
        {"", "b", ""}, // the admin password falls back to the source password
        {"a", "", ""},
        {"same", "same", "[CONFIG] You need to specify different passwords for `adminpassword' and `password'."},
        {"", "", "[CONFIG] You must specify a password for `adminpassword' and `password'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.admin << "/" << c.source);
        std::string error;
        try {
            checkPasswords(c.admin, c.source);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(c.error, error);
    }
}

// " ANY " counts as an empty address. Two different addresses split port 8000 into masks 25 and
// 39, which together give 63 and share only bit 1; otherwise one socket carries 63. The flag is
// set when just one side names an address, which then serves port 8000 alone. Port 8001 follows
// srcip.
TEST(StartupPlan, ListeningSocketsAndTheirMasks) {
    typedef std::vector<listeningSocketSpec> specs;
    const struct {
        const char* srcip;
        const char* dstip;
        specs sockets;
        bool shared;
    } cases[] = {
        {"", "", {{"", 8000, 63}, {"", 8001, 8}}, false},
        {"any", " ANY ", {{"", 8000, 63}, {"", 8001, 8}}, false},
        {"127.0.0.1", "127.0.0.1", {{"127.0.0.1", 8000, 63}, {"127.0.0.1", 8001, 8}}, false},
        {"127.0.0.1", "192.168.1.10",
         {{"127.0.0.1", 8000, 25}, {"192.168.1.10", 8000, 39}, {"127.0.0.1", 8001, 8}},
         false},
        {"127.0.0.1", "any", {{"127.0.0.1", 8000, 63}, {"127.0.0.1", 8001, 8}}, true},
        {"", "192.168.1.10", {{"192.168.1.10", 8000, 63}, {"", 8001, 8}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.srcip << "' '" << c.dstip << "'");
        const listeningPlan plan = planListeningSockets(c.srcip, c.dstip, 8000);
        EXPECT_EQ(c.shared, plan.sharedForOneAddress);
        // Ends the test on a mismatch, because the loop indexes both vectors by the expected size.
        ASSERT_EQ(c.sockets.size(), plan.sockets.size());
        for (size_t i = 0; i < c.sockets.size(); ++i) {
            EXPECT_EQ(c.sockets[i].address, plan.sockets[i].address) << i;
            EXPECT_EQ(c.sockets[i].port, plan.sockets[i].port) << i;
            EXPECT_EQ(c.sockets[i].mask, plan.sockets[i].mask) << i;
        }
    }
}

} // namespace
