/*
 * Drives protocol_pelt2Source over a socket pair: the test plays the sending tool on the peer end
 * while a driver runs the source on the server end. The login frame goes in through the
 * constructor, and later frames come over the socket. startStream takes a source through login and
 * stream creation, which must come before a test kills the stream or feeds it. The stream and the
 * count of wrong passwords live outside the source object.
 */
#include "sources/pelt2Source.h"

#include "streams/streamData.h"
#include "tests/sources/sourceDriver.h"
#include "tests/streams/streamTestSupport.h"
#include "tests/support/logcapture.h"
#include "tests/support/peltFrame.h"
#include "tests/support/tcpPair.h"
#include "tests/support/thrownText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sourcetest::peerSend;
using streamtest::settings;
using testsupport::logCapture;
using testsupport::tcpPair;

std::string frame(uint16_t type, const std::string& payload) {
    const std::vector<uint8_t> f = testsupport::peltFrame(type, std::vector<uint8_t>(payload.begin(), payload.end()));
    return std::string(f.begin(), f.end());
}

// The closing zero byte is built with a count because a plain "\0" literal would append nothing.
std::string textFrame(uint16_t type, const std::string& text) { return frame(type, text + std::string(1, '\0')); }

// A version 2.0 source on the pair's server end whose first frame is its login.
class peltDriver : public sourcetest::runnableDriver {
public:
    // The source gets a bare pointer into login. Callers pass a temporary that is gone before run,
    // so the bytes are good only during construction.
    peltDriver(tcpPair& pair, const std::string& login)
        : runnableDriver(new protocol_pelt2Source(ownedSocket(pair.releaseServer()), "127.0.0.1", "127.0.0.1", 40124,
                                                  reinterpret_cast<const uint8_t*>(login.data()), login.size(),
                                                  true)) {}
};

// Logs in to stream 1 and creates it; then the source waits for data.
void startStream(tcpPair& pair, peltDriver& source) {
    source.run();
    // Reading exactly this answer's length leaves the stream of bytes at the start of the next
    // answer. A failed ASSERT ends only this helper, not the test that called it.
    const std::string allowed = textFrame(0x1001, "ACK:2:Allow");
    ASSERT_EQ(pair.peerReceive(allowed.size()), allowed);
    peerSend(pair, frame(0x1004, ""));
    source.run();
    const std::string ready = textFrame(0x1004, "ACK:Data transfer mode");
    ASSERT_EQ(pair.peerReceive(ready.size()), ready);
}

TEST(Pelt2Source, AFirstFrameLongerThanAnyFrameIsRefusedAndItsSocketClosed) {
    logCapture log;
    tcpPair pair;
    const int fd = pair.server();
    // The frame adds 7 bytes around its payload, so 16378 characters give the 16385 in the
    // message.
    const std::string tooLong = frame(0x1001, std::string(16378, 'a'));
    EXPECT_EQ(testsupport::thrownText([&] {
                  protocol_pelt2Source source(ownedSocket(pair.releaseServer()), "127.0.0.1", "127.0.0.1", 40124,
                                              reinterpret_cast<const uint8_t*>(tooLong.data()), tooLong.size(), true);
              }),
              "protocol_pelt2Source Initial data packet too large (16385)");
    // The number was noted before releaseServer gave the socket away; a constructor that throws
    // must still leave it closed.
    EXPECT_FALSE(testsupport::descriptorIsOpen(fd));
}

TEST(Pelt2Source, AKilledStreamWakesItsSilentSource) {
    settings options{{"password", "hackme"}};
    logCapture log;
    tcpPair pair;
    peltDriver source(pair, textFrame(0x1001, "2:1:u:hackme"));
    startStream(pair, source);
    // The peer sends nothing more in this test, so this signal is what tells the waiting source
    // that its stream is gone.
    pipeDrivenSignalBase* wakeUp = source.lastResult().m_signal;
    ASSERT_NE(wakeUp, nullptr);
    EXPECT_FALSE(wakeUp->isSet());
    streamData::moveStreamToDeadPool(1);
    EXPECT_TRUE(wakeUp->isSet());
    source.run();
    EXPECT_TRUE(source.ended());
    EXPECT_EQ(source.error(), "");
    EXPECT_EQ(streamData::totalStreams(), 0);
}

// Logins share the legacy source's guard: after five wrong passwords from one
// address the next refusal waits two seconds on the runner's time-out, and a right
// one is let in at once (and clears the count).
TEST(Pelt2Source, AnAddressThatKeepsGuessingIsAnsweredSlowly) {
    settings options{{"password", "hackme"}};
    logCapture log;
    const std::string deny = textFrame(0x1001, "NAK:2:Deny");
    const auto login = [](tcpPair& pair, const std::string& text) {
        return new protocol_pelt2Source(ownedSocket(pair.releaseServer()), "127.0.0.9", "127.0.0.1", 40124,
                                        reinterpret_cast<const uint8_t*>(text.data()), text.size(), true);
    };
    const std::string wrong = textFrame(0x1001, "2:1:u:guess");
    for (int i = 0; i < 5; ++i) {
        tcpPair pair;
        sourcetest::runnableDriver source(login(pair, wrong));
        source.run();
        EXPECT_TRUE(source.ended());
        EXPECT_EQ(pair.peerReceive(deny.size()), deny) << i;
    }
    {
        tcpPair pair;
        sourcetest::runnableDriver source(login(pair, wrong));
        ASSERT_TRUE(source.slice());
        // With both descriptor sets empty, the time-out is what brings the source back to send its
        // refusal.
        EXPECT_EQ(source.lastResult().m_timeoutSeconds, 2);
        EXPECT_TRUE(source.lastResult().m_readSet.empty());
        EXPECT_TRUE(source.lastResult().m_writeSet.empty());
        source.run(2500);
        EXPECT_EQ(pair.peerReceive(deny.size()), deny);
    }
    tcpPair pair;
    sourcetest::runnableDriver source(login(pair, textFrame(0x1001, "2:1:u:hackme")));
    source.run();
    const std::string allowed = textFrame(0x1001, "ACK:2:Allow");
    EXPECT_EQ(pair.peerReceive(allowed.size()), allowed);
    // Each matching line adds 1: five refusals at once and the delayed sixth make 6, and the right
    // login adds none.
    size_t refusals = 0;
    for (const std::string& text : log.texts()) refusals += text.find(" Bad password.") != std::string::npos;
    EXPECT_EQ(refusals, 6u);
}

// A tool that pushes faster than real time: each slice takes a few messages and
// then leaves the thread to the other connections.
TEST(Pelt2Source, ASliceTakesABurstOfMessagesNotAll) {
    settings options{{"password", "hackme"}};
    logCapture log;
    tcpPair pair;
    peltDriver source(pair, textFrame(0x1001, "2:1:u:hackme"));
    startStream(pair, source);
    std::string burst;
    for (int i = 0; i < 40; ++i) burst += frame(0x7000, std::string(100, char(i)));
    peerSend(pair, burst);
    streamData* stream = streamData::accessStream(1);
    ASSERT_NE(stream, nullptr);
    // Positions are compared with this start. One slice takes 16 of the 40 messages, so the ring
    // moves by 1600 payload bytes, and the run after it brings the total to 4000.
    const uint64_t start = stream->icyRing().writePosition;
    ASSERT_TRUE(source.slice());
    EXPECT_EQ(stream->icyRing().writePosition - start, 16u * 100);
    EXPECT_EQ(source.lastResult().m_readSet.size(), 1u);
    source.run();
    EXPECT_EQ(stream->icyRing().writePosition - start, 40u * 100);
    // Gives back what accessStream handed out above.
    streamData::releaseStream(stream);
}

} // namespace
