// The listener base carries a new listener kind: a listener of a few lines that sends
// ring 1 as it is, behind a plain answer, is admitted or refused, plays the intro,
// the live audio and the backup file, and ends with its closing line and W3C line.
#include "listeners/streamListener.h"

#include "streams/stats.h"
#include "tests/listeners/listenerTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace listenertest;

bool noDebug() { return false; }

class plainListener : public streamListener {
public:
    static runnable* make(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                          const httpRequestInfo& request) {
        return new plainListener(std::move(socket), hostName, address, port, request);
    }

private:
    plainListener(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                  const httpRequestInfo& request)
        : streamListener(plainKind, std::move(socket), hostName, address, port, request) {}

    answer unavailableAnswer() const override { return {"HTTP/1.0 404 Not Found\r\n\r\n", 404}; }
    answer fullAnswer() const override { return {"HTTP/1.0 503 Server Full\r\n\r\n", 503}; }
    utf8 acceptAnswer(const streamInfo& info) override {
        return "HTTP/1.0 200 OK\r\nContent-Type:" + withoutLineBreaks(info.contentType) + "\r\n\r\n";
    }

    static const kind plainKind;
};

const streamListener::kind plainListener::plainKind = {
    "plainListener", " Plain", &noDebug, " Listener time exceeded.", " Kicked", streamData::icyAudio, false,
    " seconds) [Bytes: ",
};

// A listener of no stream, as the RTMP listener is: a greeting through the shared
// send step, then a wait of its own that only a kick or the time limit ends.
class greetingListener : public streamListener {
public:
    greetingListener(ownedSocket socket, int port)
        : streamListener(greetingKind, std::move(socket), "127.0.0.1", "127.0.0.1", port) {
        m_send.point(greeting, sizeof(greeting) - 1);
        m_state = &greetingListener::state_Send;
        m_nextState = stateOf(&greetingListener::state_Wait);
    }

private:
    static constexpr char greeting[] = "hello\n";

    timeSliceResult state_Wait() {
        timeSliceResult r;
        r.wakeOn(m_signal);
        return r;
    }
    answer unavailableAnswer() const override { return {"", 0}; }
    answer fullAnswer() const override { return {"", 0}; }
    utf8 acceptAnswer(const streamInfo&) override { return ""; }

    static const kind greetingKind;
};

const streamListener::kind greetingListener::greetingKind = {
    "greetingListener", " Greeting", &noDebug, " listener time exceeded.", " kicked", streamData::icyAudio, false, "",
};

TEST(streamFreeListener, sendsThroughTheSharedStepAndEndsOnAKickWithoutAClosingLine) {
    testsupport::logCapture log;
    auto runner = std::make_unique<threadedRunner>();
    runner->start();
    testsupport::tcpPair pair(true);
    std::string address;
    int port = 0;
    socketOps::getsockname(pair.peer(), address, port);
    auto* listener = new greetingListener(ownedSocket(pair.releaseServer()), port);
    ASSERT_TRUE(threadedRunner::schedule(listener));
    EXPECT_EQ("hello\n", pair.peerReceive(6));
    listener->kick(); // it waits for nothing else, so it is alive until then
    const std::string prefix = "[DST 127.0.0.1:" + std::to_string(port) + "]";
    EXPECT_TRUE(log.waitForText(prefix + " kicked", 10000));
    EXPECT_EQ("", pair.peerReceive(1)); // closed
    runner.reset();
    for (const std::string& t : log.texts()) EXPECT_EQ(std::string::npos, t.find("client connection")) << t;
}

class plainListenerTest : public listenerTest {
protected:
    std::string extraOptions() override {
        intro = randomBytes(5000, true, 21);
        backup = randomBytes(3000, true, 23);
        return "maxuser=1\nintrofile=" + dir.write("intro.mp3", intro) +
               "\nbackupfile=" + dir.write("backup.mp3", backup) + "\n";
    }
    std::string intro;
    std::string backup;
};

TEST_F(plainListenerTest, aListenerOfAFewLinesServesAPlayerEndToEnd) {
    startStream();
    writer->write(20000);
    player p(true);
    p.connectTo(&plainListener::make, "/stream/1/", false);
    EXPECT_EQ("HTTP/1.0 200 OK\r\nContent-Type:audio/mpeg\r\n\r\n", p.readHeader());
    EXPECT_TRUE(waitFor(p.prefix(1) + " Plain client connection accepted. TestPlayer/1.0"));

    // The intro once, then the live audio from a new listener's start on.
    std::string audio = p.receive(intro.size());
    ASSERT_EQ(intro, audio);
    std::string live = p.receive(4000);
    bool exact = false;
    const size_t at = placeIn(writer->written(), live, exact);
    ASSERT_TRUE(exact);
    live += p.receive(writer->written().size() - at - live.size());
    ASSERT_EQ(writer->written().substr(at), live);
    audio += live;

    // The server is full: the next player is refused with the listener's own answer.
    player refused;
    refused.connectTo(&plainListener::make, "/stream/1/", false);
    EXPECT_EQ("HTTP/1.0 503 Server Full\r\n\r\n", refused.receiveToEnd());
    EXPECT_TRUE(hasLine("E\tmsg:" + refused.prefix(1) +
                        " Plain client connection rejected. Max users reached. TestPlayer/1.0"));

    // The source leaves: the backup file plays, again and again.
    streamData::releaseSource(stream);
    stream = nullptr;
    const std::string loops = p.receive(2 * backup.size());
    EXPECT_EQ(backup + backup, loops);
    audio += loops;

    std::vector<listenerStats> records;
    stats::getClientData(1, records);
    ASSERT_EQ(1u, records.size());
    stats::kickClient(1, records[0].uid);
    EXPECT_TRUE(waitFor(p.prefix(1) + " Kicked"));
    const std::string closing = closingLine(p.prefix(1), " Plain");
    audio += p.receiveToEnd();

    // Audio counted, the answer not: what the player got after the header.
    const std::string bytes = "[Bytes: " + std::to_string(audio.size()) + "] Agent: `TestPlayer/1.0'";
    ASSERT_GE(closing.size(), bytes.size()) << closing;
    EXPECT_EQ(bytes, closing.substr(closing.size() - bytes.size()));
    std::vector<std::string> lines = w3cLines(2);
    ASSERT_EQ(2u, lines.size());
    int served = 0;
    for (const std::string& line : lines) {
        const std::vector<std::string> f = splitFields(line);
        ASSERT_EQ(10u, f.size()) << line;
        EXPECT_EQ("/stream?title=Unknown", f[4]);
        if (f[5] == "200") {
            ++served;
            EXPECT_EQ(std::to_string(audio.size()), f[7]);
        } else {
            EXPECT_EQ("503", f[5]);
            EXPECT_EQ("0", f[7]);
        }
    }
    EXPECT_EQ(1, served);
    EXPECT_EQ(0u, stats::systemClientTotal());
}

TEST_F(plainListenerTest, aStreamWithoutSourceIsRefusedWithTheListenersAnswer) {
    player p;
    p.connectTo(&plainListener::make, "/stream/2/", false);
    EXPECT_EQ("HTTP/1.0 404 Not Found\r\n\r\n", p.receiveToEnd());
    EXPECT_TRUE(hasLine("E\tmsg:" + p.prefix(2) +
                        " Plain client connection rejected. Stream not available. TestPlayer/1.0"));
    EXPECT_FALSE(closingLine(p.prefix(2), " Plain").empty());
}

} // namespace
