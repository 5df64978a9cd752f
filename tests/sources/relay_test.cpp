// The relay chain of one stream on real network threads: a scripted upstream serves
// ICY audio, the relays feed the stream store, and a stream that is already fed
// keeps its one chain.
#include "sources/relay.h"

#include "config/config.h"
#include "core/handlerHooks.h"
#include "core/threadedRunner.h"
#include "streams/streamData.h"
#include "tests/support/icyPeers.h"
#include "tests/support/logcapture.h"
#include "tests/support/scriptedHttpServer.h"
#include "tests/support/serverFolder.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using testsupport::httpStep;
using testsupport::scriptedHttpServer;

// Each test gets its own upstream, runner and options for stream 1. The options and the handler
// hooks are global, so TearDown must put them back for the next test.
class relayChain : public ::testing::Test {
protected:
    void SetUp() override {
        // The upstream is a member and has its port before SetUp runs, so the configuration can
        // name it.
        ASSERT_TRUE(gOptions.load(m_dir.write("relay.conf", "relayreconnecttime=1\nrelayconnectretries=3\n"
                                                            "streamid_1=1\nstreamrelayurl_1=http://127.0.0.1:" +
                                                                std::to_string(m_upstream.port()) + "/live\n")));
        // Set before the runner starts, so that no network thread runs while the hook is being
        // changed.
        handlers().relay = [](const streamConfig& c) -> runnable* { return new protocol_relay(c); };
        m_runner.start();
    }
    void TearDown() override {
        streamData::killAllStreams();
        // Waits up to 200 * 10 ms = 2 s for the streams to go while the runner still works. Hooks
        // and options are reset only after the join, when its threads no longer use them.
        for (int i = 0; i < 200 && streamData::totalStreams() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_runner.stop(1);
        m_runner.join();
        handlers() = stubHandlers();
        gOptions.reset();
    }

    streamConfig relayedStream() const { return gOptions.getStreamConfigs().at(1); }

    testsupport::tempDir m_dir;
    testsupport::logCapture m_log;
    // The script is played afresh for each connection, so a second relay gets the same good answer
    // as the first and its refusal must come from the stream store.
    scriptedHttpServer m_upstream{{{httpStep::send("ICY 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\n\r\n"),
                                    httpStep::send(testsupport::patternBytes(0, 200000), 2000, 10), httpStep::stall()}},
                                  scriptedHttpServer::perConnection};
    // Declared last, so it is destroyed first, while the upstream and the log capture still exist.
    threadedRunner m_runner;
};

const char refused[] = " Could not create stream, a source is probably already connected.";

TEST_F(relayChain, aSecondRelayOfAFedStreamStartsNoSecondChain) {
    scheduleRelay(relayedStream());
    ASSERT_TRUE(m_log.waitForText(" Relay connected using Marlowind 1 protocol"));
    scheduleRelay(relayedStream());
    ASSERT_TRUE(m_log.waitForText(refused));
    ASSERT_TRUE(m_upstream.waitForConnections(2));
    // More than two reconnect delays of 1 s. A second chain that went on trying would show up as a
    // third connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(2u, m_upstream.connectionCount());
    EXPECT_TRUE(streamData::isSourceConnectedById(1));
}

TEST_F(relayChain, aStreamHeldByALocalSourceIsTriedOncePerDelay) {
    streamSource local;
    local.host = "127.0.0.9";
    // Stream 1 now has a source that is no relay, so the relay reaches the upstream but cannot
    // create the stream.
    streamData* held = streamData::createStream(1, streamDescription(), local);
    ASSERT_NE(nullptr, held);
    scheduleRelay(relayedStream());
    ASSERT_TRUE(m_upstream.waitForConnections(1));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_upstream.waitForConnections(2));
    // A little less than the 1 s delay, because the clock starts when this thread notices the
    // first connection, which may be later than the connection itself.
    EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(980));
    EXPECT_TRUE(m_log.waitForText(refused));
    // Once the source has gone, the relay takes the stream over.
    streamData::releaseSource(held);
    // The relay may be in the middle of its delay when the source goes, so the wait covers several
    // more attempts.
    EXPECT_TRUE(m_log.waitForText(" Relay connected using Marlowind 1 protocol", 10000));
}

TEST_F(relayChain, aConnectorWhoseRelayUrlWasChangedEndsBeforeItsNextAttempt) {
    scriptedHttpServer refusing({{httpStep::send("HTTP/1.1 404 Not Found\r\n\r\n"), httpStep::stall()}});
    const std::string lines = "relayreconnecttime=1\nrelayconnectretries=3\nstreamid_1=1\nstreamrelayurl_1=";
    gOptions.reset();
    ASSERT_TRUE(gOptions.load(
        m_dir.write("refusing.conf", lines + "http://127.0.0.1:" + std::to_string(refusing.port()) + "/live\n")));
    // The connector is started with the old URL; the reload below changes the options but not the
    // copy it was given.
    scheduleRelay(relayedStream());
    ASSERT_TRUE(m_log.waitForText(" Source responded with error [HTTP/1.1 404 Not Found]"));
    // A reload gives the stream another relay URL while the connector waits.
    gOptions.reset();
    ASSERT_TRUE(gOptions.load(m_dir.write("moved.conf", lines + "http://127.0.0.1:1/elsewhere\n")));
    // The next attempt would be due after 1 s, so 2.5 s leave time for it to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(1u, refusing.connectionCount());
    size_t attempts = 0;
    for (const std::string& text : m_log.texts()) attempts += text.find(" Connecting as relay.") != std::string::npos;
    // The log is counted besides the connections, because an attempt at the new URL would not
    // reach the refusing server.
    EXPECT_EQ(1u, attempts);
}

TEST_F(relayChain, aRefusedConnectIsRetriedUpToTheLimit) {
    const int closed = testsupport::freePortPair(); // nothing listens there
    const std::string prefix = "[127.0.0.1:" + std::to_string(closed) + "/live]";
    // The limit counts attempts, not repeats after the first, and at least one is made: 0 and 1
    // both give one attempt, 2 gives two.
    const struct {
        int retries;
        size_t attempts;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retries);
        // The counts below cover the whole log, so lines of the previous case must go first.
        m_log.clear();
        gOptions.reset();
        ASSERT_TRUE(gOptions.load(m_dir.write(
            "closed.conf", "relayreconnecttime=1\nrelayconnectretries=" + std::to_string(c.retries) +
                               "\nstreamid_1=1\nstreamrelayurl_1=http://127.0.0.1:" + std::to_string(closed) +
                               "/live\n")));
        scheduleRelay(relayedStream());
        // The network thread logs the last failure with the prefix once more.
        ASSERT_TRUE(m_log.waitForText(prefix + prefix + " Connection refused"));
        size_t attempts = 0, errors = 0;
        for (const std::string& line : m_log.lines()) {
            // Whole lines are compared, since the last failure with its doubled prefix also
            // contains the single one.
            attempts += line == "I\tmsg:" + prefix + " Connecting as relay.";
            errors += line == "E\tmsg:" + prefix + " Connection refused";
        }
        EXPECT_EQ(c.attempts, attempts);
        // The last failure does not match the single prefix, so two attempts leave one such error
        // and one attempt leaves none.
        EXPECT_EQ(c.attempts - 1, errors);
    }
}

} // namespace
