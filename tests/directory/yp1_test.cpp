/*
 * Runs a scheduled yp1 against a scripted directory server and checks the request lines it sends,
 * how it reads the answers, and when it reports itself as listed. A test calls start with its
 * scripts, then uses the static entry points, which reach the scheduled instance; sent(n) waits
 * for the request with that index. Requests go out and answers come in on the runner's side, so
 * state is checked only after a log line, a request or a poll shows that it has arrived.
 */
#include "directory/yp1.h"

#include "config/config.h"
#include "core/threadedRunner.h"
#include "tests/support/eventually.h"
#include "tests/support/logcapture.h"
#include "tests/support/scriptedHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

using testsupport::eventually;
using testsupport::httpAnswer;
using testsupport::httpStep;
using testsupport::scriptedHttpServer;

namespace {

// An acknowledgement with id 9 and a touch frequency of 5, which yp1 turns into 5 * 60 = 300
// seconds.
const std::string ack9 = httpAnswer("200 OK", "icy-response:ack\nicy-id:9\nicy-tchfrq:5\n");

// Cuts at the first line end; without one, find gives npos and the whole text is returned.
std::string requestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// Fixes the values the tests do not vary. They show up in the request as br=64, p=8000, m=10 and
// t=Name.
void addsrv(const char* handle, int streamID, const char* genre = "", const char* relayHost = "", int relayPort = 0) {
    yp1::addsrv(handle, streamID, 64, 8000, 10, "Name", genre, "audio/mpeg", "", "", "", "", relayHost, relayPort);
}

// A scheduled yp1 whose directory is the scripted server.
class yp1Test : public ::testing::Test {
protected:
    // Called by each test instead of SetUp because the scripts differ. The server must be up
    // before the options are set, since its port is one of them, and the options must be in place
    // before yp1 is scheduled.
    void start(std::vector<testsupport::httpScript> scripts) {
        m_directory = std::make_unique<scriptedHttpServer>(scripts);
        gOptions.setOption("ypaddr", "127.0.0.1");
        gOptions.setOption("ypport", utf8(std::to_string(m_directory->port())));
        m_runner = std::make_unique<threadedRunner>();
        m_runner->start();
        ASSERT_TRUE(threadedRunner::schedule(new yp1()));
    }
    void TearDown() override {
        // Stops yp1 before the exit request and the options are reset, so it cannot start new work
        // under the restored state.
        m_runner.reset();
        resetExitRequest();
        gOptions.reset();
    }
    // Counts from 0, so it waits for n + 1 requests. If they do not arrive it records a failure
    // and returns an empty string instead of reading past the end.
    std::string sent(size_t n) {
        EXPECT_TRUE(m_directory->waitForRequests(n + 1));
        const std::vector<std::string> all = m_directory->requests();
        return all.size() > n ? requestLine(all[n]) : std::string();
    }

    testsupport::logCapture m_log;
    std::unique_ptr<scriptedHttpServer> m_directory;
    std::unique_ptr<threadedRunner> m_runner;
};

} // namespace

TEST_F(yp1Test, additionsNameTheStreamOrTheServerItIsRelayedFrom) {
    start({{httpStep::send(ack9)}});
    // Stream 2 has no relay and is named by sid. Stream 3 is relayed, so r=host:port takes the
    // place of sid. Stream 0 with relay port 0 gets neither. An empty genre leaves g out
    // altogether.
    addsrv("a", 2);
    addsrv("b", 3, "Jazz & Blues", "up.example", 8001);
    addsrv("c", 0, "", "up.example", 0);
    EXPECT_EQ(sent(0), "GET /addsrv?br=64&content=audio%2Fmpeg&m=10&p=8000&sid=2&t=Name&v=1 HTTP/1.1");
    EXPECT_EQ(sent(1), "GET /addsrv?br=64&content=audio%2Fmpeg&g=Jazz%20%26%20Blues&m=10&p=8000&r=up.example%3A8001"
                       "&t=Name&v=1 HTTP/1.1");
    EXPECT_EQ(sent(2), "GET /addsrv?br=64&content=audio%2Fmpeg&m=10&p=8000&t=Name&v=1 HTTP/1.1");
    EXPECT_TRUE(m_log.waitForText("[YP1] /addsrv ack for stream 3. The station should now be listed"));
}

TEST_F(yp1Test, answersAreReadWhateverTheirLineEndsAndLetterCase) {
    // The answer starts with a blank line, mixes letter cases and has spaces around names and
    // values; all of it must still read as ack, 9 and 5.
    start({{httpStep::send(httpAnswer("200 OK", "\r\nICY-Response : ack\r\nIcy-Id:  9 \r\nICY-TCHFRQ:5\r\n\r\n"))}});
    // A touch before any answer carries id 0.
    yp1::tchsrv("a", 1, 8000, 4, 30, 1, 2, "Song");
    EXPECT_EQ(sent(0), "GET /tchsrv?alt=30&cm=1&ct=Song&ht=2&id=0&li=4&p=8000 HTTP/1.1");
    addsrv("a", 1);
    // Waiting for this line makes sure the id and interval have been stored before the touch below
    // reads them.
    ASSERT_TRUE(m_log.waitForText("[YP1] /addsrv ack for stream 1. The station should now be listed in the Marlowind "
                                  "Radio Directory (YP). id=9 tchfreq=300"));
    EXPECT_TRUE(yp1::isListed());
    // The returned record comes from the earlier ack, not from an answer to this touch. An empty
    // title is still sent, as a bare ct.
    const yp1::streamRecord record = yp1::tchsrv("a", 1, 8000, 0, 0, 0, 0, "");
    EXPECT_EQ(record.directoryId, 9);
    EXPECT_EQ(record.touchInterval, 300);
    EXPECT_EQ(sent(2), "GET /tchsrv?alt=0&cm=0&ct&ht=0&id=9&li=0&p=8000 HTTP/1.1");
}

TEST_F(yp1Test, anAdditionInFlightMakesTheServerUnlistedUntilItsAck) {
    // The second answer is held back, which keeps the addition of stream 2 in flight while
    // isListed is checked.
    start({{httpStep::send(ack9)}, {httpStep::hold(), httpStep::send(ack9)}});
    addsrv("a", 1);
    ASSERT_TRUE(eventually([] { return yp1::isListed(); }));
    addsrv("b", 2);
    ASSERT_TRUE(m_directory->waitForHolding(1));
    // The state covers the whole server: stream 1 is still listed, yet one pending addition is
    // enough to make this false.
    EXPECT_FALSE(yp1::isListed());
    m_directory->release();
    EXPECT_TRUE(eventually([] { return yp1::isListed(); }));
}

TEST_F(yp1Test, anAckWithoutAnIdIsTriedAgain) {
    // The first answer says ack but brings no id. That counts as id 0 and as an error, so the same
    // request is sent again and the second answer settles it.
    start({{httpStep::send(httpAnswer("200 OK", "icy-response:ack\n"))}, {httpStep::send(ack9)}});
    addsrv("a", 1);
    EXPECT_TRUE(m_log.waitForText("[YP1]  addsrv error for stream 1. Zero server ID retrying"));
    EXPECT_TRUE(m_log.waitForText("[YP1] /addsrv ack for stream 1."));
    EXPECT_EQ(sent(1), sent(0));
}

TEST_F(yp1Test, afterTheStopOnlyRemovalsGoOut) {
    start({{httpStep::send(ack9)}});
    // Requested before the addition, which is then dropped. The removal goes out with id 0, as no
    // ack ever supplied one.
    requestExit();
    addsrv("a", 1);
    yp1::remsrv("a", 1, 8000);
    EXPECT_EQ(sent(0), "GET /remsrv?id=0&p=8000 HTTP/1.1");
    EXPECT_TRUE(eventually([] { return yp1::pendingRequests() == 0; }));
    // Checked once nothing is pending, so a late addition cannot slip in after the count.
    EXPECT_EQ(m_directory->requests().size(), 1u);
}

// Uses no fixture, so no yp1 exists here. The calls must do nothing, and tchsrv returns id 0 with
// the configured report interval.
TEST(yp1WithoutInstance, everyEntryPointAnswersItsDefault) {
    addsrv("a", 1);
    const yp1::streamRecord r = yp1::tchsrv("a", 1, 8000, 0, 0, 0, 0, "");
    EXPECT_EQ(r.directoryId, 0);
    EXPECT_EQ(r.touchInterval, gOptions.ypreportinterval());
    yp1::remsrv("a", 1, 8000);
    EXPECT_FALSE(yp1::isListed());
    EXPECT_EQ(yp1::pendingRequests(), 0);
}
