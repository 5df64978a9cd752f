/*
 * Checks the reading and sending helpers against real socket pairs, then the text helpers and the
 * ownership of descriptors. readHeaderLine, recvDataBuffer and sendDataBuffer follow one pattern:
 * 0 means complete, another value says how long to wait before calling again, and failures are
 * raised as exceptions that begin with the given prefix. Progress is kept in the caller's
 * variables (line, remaining amount, time of last activity), so a test calls again with the same
 * ones to go on. Time-outs come from the global configuration, which the fixture puts back after
 * each test.
 */
#include "core/socketIo.h"

#include "config/config.h"
#include "core/ownedSocket.h"
#include "tests/support/tcpPair.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

const utf8 prefix("[SRC 127.0.0.1:5000]");

// Returns the text of the exception, or an empty string when none came. A comparison with an
// expected text thus fails by itself if nothing was raised.
std::string errorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Every test starts and ends with the built-in configuration.
class socketIo : public ::testing::Test {
protected:
    void TearDown() override { gOptions.reset(); }
    // Loads configuration lines into the global configuration.
    void useConfig(const std::string& text) { gOptions.load(utf8(m_dir.write("test.conf", text))); }

private:
    testsupport::tempDir m_dir;
};

// The three numbers of a time-out text, which must otherwise read exactly as expected.
void expectTimeoutText(const std::string& text, const std::string& what, time_t before, time_t lastActivity) {
    // Reads the three numbers, checks them against the clock, then builds the text again from them
    // and compares it whole. With now 1030 and last 1000 the part after the head is "1030 1000[30]
    // )".
    const std::string head = prefix.toStdString() + what;
    ASSERT_EQ(0u, text.find(head)) << text;
    long long now = 0, last = 0, diff = 0;
    // Room for the seven characters that %7s allows plus the closing zero. The fourth conversion
    // just shows that something follows the last number.
    char tail[8] = {0};
    ASSERT_EQ(4, sscanf(text.c_str() + head.size(), "%lld %lld[%lld%7s", &now, &last, &diff, tail)) << text;
    // The time in the text was taken during the call, so it lies between the moment before it and
    // now.
    EXPECT_GE(now, static_cast<long long>(before));
    EXPECT_LE(now, static_cast<long long>(::time(nullptr)));
    EXPECT_EQ(static_cast<long long>(lastActivity), last);
    EXPECT_EQ(now - last, diff);
    EXPECT_EQ(head + std::to_string(now) + " " + std::to_string(last) + "[" + std::to_string(diff) + "] )", text);
}

} // namespace

TEST(logPrefixes, bracketTheHostPortAndStream) {
    EXPECT_EQ(utf8("10.0.0.5:4000"), hostPortString("10.0.0.5", 4000));
    EXPECT_EQ(utf8("[SRC 10.0.0.5:4000]"), srcLogPrefix("10.0.0.5", 4000));
    EXPECT_EQ(utf8("[SRC 10.0.0.5:4000 sid=2]"), srcLogPrefixSid("10.0.0.5", 4000, 2));
    EXPECT_EQ(utf8("[DST player.example:80]"), dstLogPrefix("player.example", 80));
    // The highest 32-bit number has to print as it is and not as -1, so the stream number must be
    // treated as unsigned.
    EXPECT_EQ(utf8("[DST player.example:80 sid=4294967295]"), dstLogPrefixSid("player.example", 80, 4294967295u));
}

TEST(socketErrorString, namesTheErrorAndItsNumber) {
    EXPECT_EQ("err=" + std::string(strerror(ECONNRESET)) + "(104)", socketErrorString(ECONNRESET));
    // 99999 is no known error number; the text then comes from socketOps::errMsg, and the number
    // is still added.
    EXPECT_EQ("err=" + socketOps::errMsg(99999) + "(99999)", socketErrorString(99999));
}

// "marlowind" is found in any case of letters, but the tester is left out by an exact comparison.
// The same words in capitals or with a blank at the end therefore count as a relay.
TEST(isRelayUserAgent, marlowindAgentsExceptTheDirectoryTester) {
    const struct {
        const char* agent;
        bool relay;
    } cases[] = {
        {"tw_relx2 Peltonic/2.1 Marlowind 2.0.0.28", true},
        {"MARLOWIND/1.9", true},
        {"marlowind directory tester", false},
        {"MARLOWIND DIRECTORY TESTER", true},
        {"marlowind directory tester ", true},
        {"SomePlayer/5", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.relay, isRelayUserAgent(c.agent)) << c.agent;
}

TEST(cStringLength, countsBytesBeforeTheNul) {
    // A null pointer counts as empty instead of being read.
    EXPECT_EQ(0, cStringLength(nullptr));
    EXPECT_EQ(0, cStringLength(""));
    // "OK2" and its line ending are 5 bytes, "icy-caps:11" and its own are 13, together 18.
    EXPECT_EQ(18, cStringLength("OK2\r\nicy-caps:11\r\n"));
}

// Sends a request byte by byte and calls again after each one, as happens when a slow peer splits
// its line.
TEST_F(socketIo, headerLineSplitOverManySegmentsIsCompleteOnlyAtItsLineFeed) {
    testsupport::tcpPair pair;
    const std::string request = "GET /stream/1/ HTTP/1.1\r\n";
    utf8 line;
    time_t last = ::time(nullptr);
    // Stops before the last byte, so even the carriage return is seen to leave the line
    // incomplete.
    for (size_t i = 0; i + 1 < request.size(); ++i) {
        pair.peerSend(request.substr(i, 1));
        const int result = readHeaderLine(pair.server(), line, last, prefix);
        EXPECT_GT(result, 0) << "after byte " << i;
        // 30 seconds is the time-out of the built-in configuration, and the peer has just been
        // active.
        EXPECT_LE(result, 30);
        EXPECT_EQ(utf8(request.substr(0, i + 1)), line);
    }
    // The next line arrives in the same segment as the end of this one and stays unread.
    pair.peerSend("\nIcy-MetaData:1\r\n");
    EXPECT_EQ(0, readHeaderLine(pair.server(), line, last, prefix));
    EXPECT_EQ(utf8(request), line);
    // The function appends to what it is given, so the caller has to clear the line before it
    // reads the next.
    line.clear();
    EXPECT_EQ(0, readHeaderLine(pair.server(), line, last, prefix));
    EXPECT_EQ(utf8("Icy-MetaData:1\r\n"), line);
}

// With a limit of 0 a blocked read reports waitWithoutTimeout. That value must differ from 0, or
// the caller would take an unfinished line for a complete one.
TEST_F(socketIo, blockedReadWithoutTimeoutIsNeverComplete) {
    useConfig("autodumpsourcetime=0\n");
    testsupport::tcpPair pair;
    utf8 line;
    time_t last = 1000; // long idle: without a time-out nothing is raised
    EXPECT_EQ(waitWithoutTimeout, readHeaderLine(pair.server(), line, last, prefix));
    pair.peerSend("ICY");
    EXPECT_EQ(waitWithoutTimeout, readHeaderLine(pair.server(), line, last, prefix));
    EXPECT_EQ(utf8("ICY"), line);
    // Received bytes move the time of last activity from 1000 to now; the one second allows for a
    // tick in between.
    EXPECT_GE(last, ::time(nullptr) - 1);

    unsigned char buffer[8] = {0};
    int remaining = 8;
    pair.peerSend("abc");
    EXPECT_EQ(waitWithoutTimeout, recvDataBuffer(pair.server(), buffer, 0, remaining, last, prefix));
    // Three of eight bytes came, so five are still wanted.
    EXPECT_EQ(5, remaining);
}

TEST_F(socketIo, blockedReadReturnsTheSecondsLeft) {
    testsupport::tcpPair pair;
    utf8 line;
    // Ten of the 30 seconds are used up, which leaves 20, or 19 if the clock ticks during the
    // call.
    time_t last = ::time(nullptr) - 10;
    const int left = readHeaderLine(pair.server(), line, last, prefix);
    EXPECT_GE(left, 19);
    EXPECT_LE(left, 20);

    // The setting for stream one replaces the 30 seconds for this read, although no stream number
    // is passed.
    useConfig("streamautodumpsourcetime_1=7\n");
    last = ::time(nullptr);
    unsigned char buffer[4];
    int remaining = 4;
    const int fresh = recvDataBuffer(pair.server(), buffer, 0, remaining, last, prefix);
    EXPECT_GE(fresh, 6);
    EXPECT_LE(fresh, 7);
}

// Covers the three helpers in turn. The first case is idle for exactly the limit of 30 seconds,
// which already counts as timed out.
TEST_F(socketIo, idleConnectionTimesOutWithBothTimes) {
    testsupport::tcpPair pair;
    utf8 line;
    const time_t before = ::time(nullptr);
    time_t last = before - 30;
    expectTimeoutText(errorText([&] { readHeaderLine(pair.server(), line, last, prefix); }),
                      " Timeout waiting for data (", before, before - 30);

    unsigned char buffer[4];
    int remaining = 4;
    last = 1000;
    expectTimeoutText(errorText([&] { recvDataBuffer(pair.server(), buffer, 0, remaining, last, prefix); }),
                      " Timeout waiting for data (", before, 1000);

    const uint8_t data[1] = {1};
    const uint8_t* at = data;
    size_t toSend = 1;
    last = 1000;
    expectTimeoutText(errorText([&] { sendDataBuffer(pair.server(), at, toSend, last, prefix); }),
                      " Timeout waiting to send data (", before, 1000);
    // The time-out is checked before anything is sent: the socket could have taken the byte, yet
    // it is still waiting.
    EXPECT_EQ(1u, toSend);
}

TEST_F(socketIo, receiveTimeoutIsThatOfStreamOneAndSendTimeoutTheGlobalOne) {
    useConfig("autodumpsourcetime=100\nstreamautodumpsourcetime_1=5\n");
    testsupport::tcpPair pair;
    // Six seconds idle lies between the two limits of 5 and 100, so the result shows which of them
    // was applied.
    const time_t sixAgo = ::time(nullptr) - 6;
    time_t last = sixAgo;
    utf8 line;
    EXPECT_NE("", errorText([&] { readHeaderLine(pair.server(), line, last, prefix); }));
    const uint8_t data[3] = {1, 2, 3};
    const uint8_t* at = data;
    size_t toSend = 3;
    last = sixAgo;
    EXPECT_EQ(0, sendDataBuffer(pair.server(), at, toSend, last, prefix));
    EXPECT_EQ(std::string("\x01\x02\x03"), pair.peerReceive(3));
}

// The caller moves the offset on itself while the function lowers the remaining amount: 10, then 6
// after four bytes, then 0.
TEST_F(socketIo, receiveFillsTheBufferPieceByPiece) {
    testsupport::tcpPair pair;
    unsigned char buffer[16];
    // The dots mark untouched places, so a write before offset 2 or after the tenth byte would
    // show.
    memset(buffer, '.', sizeof(buffer));
    size_t offset = 2;
    int remaining = 10;
    time_t last = ::time(nullptr);
    pair.peerSend("abcd");
    EXPECT_GT(recvDataBuffer(pair.server(), buffer, offset, remaining, last, prefix), 0);
    EXPECT_EQ(6, remaining);
    offset += 4;
    // Eight bytes arrive but six are wanted; "KL" has to stay in the socket for the next reader.
    pair.peerSend("efghijKL");
    EXPECT_EQ(0, recvDataBuffer(pair.server(), buffer, offset, remaining, last, prefix));
    EXPECT_EQ(0, remaining);
    EXPECT_EQ(std::string("..abcdefghij...."), std::string(reinterpret_cast<char*>(buffer), sizeof(buffer)));
    // Nothing beyond the amount asked for was taken.
    utf8 line;
    pair.peerSend("\n");
    EXPECT_EQ(0, readHeaderLine(pair.server(), line, last, prefix));
    EXPECT_EQ(utf8("KL\n"), line);
}

// A send that the socket cannot take in full has to go on from the exact byte where it stopped,
// with and without a time-out.
TEST_F(socketIo, sendThatBlocksGoesOnWhereItStopped) {
    for (const char* limit : {"30", "0"}) {
        SCOPED_TRACE(limit);
        useConfig(std::string("autodumpsourcetime=") + limit + "\n");
        testsupport::tcpPair pair;
        // 32 MiB is more than the socket buffers hold while the peer is not reading, so the first
        // send is bound to block.
        std::vector<uint8_t> data(32 << 20);
        // The second term shifts the pattern, so it does not simply repeat every 256 bytes: byte 0
        // is 0 and byte 256 is 1. Skipped or repeated blocks thus show up in the comparison.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
        const uint8_t* at = data.data();
        size_t remaining = data.size();
        time_t last = ::time(nullptr);
        const int blocked = sendDataBuffer(pair.server(), at, remaining, last, prefix);
        if (std::string(limit) == "0")
            EXPECT_EQ(waitWithoutTimeout, blocked);
        else
            EXPECT_GT(blocked, 0);
        ASSERT_GT(remaining, 0u);
        // Pointer and remaining amount have to move together, or the next call would send the
        // wrong bytes.
        EXPECT_EQ(data.data() + (data.size() - remaining), at);

        std::string received;
        while (remaining > 0) {
            const size_t sent = data.size() - remaining;
            // Asks for no more than has been sent and not yet received. Waiting for further bytes
            // would hang, since this same thread has to send them.
            received += pair.peerReceive(std::min<size_t>(1 << 20, sent - received.size()));
            const int result = sendDataBuffer(pair.server(), at, remaining, last, prefix);
            if (remaining > 0)
                EXPECT_NE(0, result);
            else
                EXPECT_EQ(0, result);
        }
        received += pair.peerReceive(data.size() - received.size());
        // Compared inside EXPECT_TRUE, so a difference does not print two texts of 32 MiB.
        EXPECT_TRUE(received == std::string(data.begin(), data.end()));
    }
}

// An orderly close is an error for both readers, even when no byte of the line or buffer has
// arrived.
TEST_F(socketIo, closedPeerTexts) {
    testsupport::tcpPair pair;
    pair.closePeer();
    utf8 line;
    time_t last = ::time(nullptr);
    EXPECT_EQ(prefix.toStdString() + " Remote socket closed while waiting for data",
              errorText([&] { readHeaderLine(pair.server(), line, last, prefix); }));
    unsigned char buffer[4];
    int remaining = 4;
    EXPECT_EQ(prefix.toStdString() + " Remote socket closed while waiting for data",
              errorText([&] { recvDataBuffer(pair.server(), buffer, 0, remaining, last, prefix); }));
}

// A reset peer gives a different text from a closed one, with the name and number of the system
// error.
TEST_F(socketIo, socketErrorTexts) {
    testsupport::tcpPair pair;
    pair.closePeer(true);
    utf8 line;
    time_t last = ::time(nullptr);
    EXPECT_EQ(prefix.toStdString() + " Socket error while waiting for data. " + socketErrorString(ECONNRESET),
              errorText([&] { readHeaderLine(pair.server(), line, last, prefix); }));

    // A send after the reset fails with an error, not with SIGPIPE ending the process.
    const uint8_t data[4] = {1, 2, 3, 4};
    const uint8_t* at = data;
    size_t remaining = 4;
    const std::string text = errorText([&] { sendDataBuffer(pair.server(), at, remaining, last, prefix); });
    const std::string head = prefix.toStdString() + " Socket error while waiting to send data. ";
    // The read may already have taken the pending reset, after which the send reports a broken
    // pipe instead; both are accepted.
    EXPECT_TRUE(text == head + socketErrorString(EPIPE) || text == head + socketErrorString(ECONNRESET)) << text;
}

TEST_F(socketIo, headerLineLongerThanTheLimitIsRefused) {
    useConfig("maxheaderlinesize=16\n");
    testsupport::tcpPair pair;
    time_t last = ::time(nullptr);
    utf8 fits;
    // 14 characters and the two bytes of the line ending make 16, so the ending counts towards the
    // limit.
    pair.peerSend("0123456789abcd\r\n"); // exactly 16 bytes
    EXPECT_EQ(0, readHeaderLine(pair.server(), fits, last, prefix));

    utf8 line;
    // The count runs over the whole line and not per call: 10 bytes are accepted first, and the
    // next segment takes the total beyond 16.
    pair.peerSend("0123456789");
    EXPECT_GT(readHeaderLine(pair.server(), line, last, prefix), 0);
    pair.peerSend("abcdefg\n");
    EXPECT_EQ(prefix.toStdString() + " protocol header line is too large",
              errorText([&] { readHeaderLine(pair.server(), line, last, prefix); }));
    // 10+7 = 17: reading stops with the first byte over the limit, and the line feed after it is
    // not taken.
    EXPECT_EQ(17u, line.size());
}

namespace {

// A handler whose constructor fails after it took the connection.
struct failingHandler {
    // The member is built before the body throws, so unwinding destroys it and closes the
    // descriptor.
    failingHandler(ownedSocket socket, bool fail) : m_socket(std::move(socket)) {
        if (fail) throw std::runtime_error("constructor failed");
    }
    ownedSocket m_socket;
};

} // namespace

// The dangerous moment of a hand-over is a constructor that fails halfway. The descriptor must
// then be closed, and the giver must no longer hold it, as a second close could hit a number
// already in use again.
TEST(ownedSocket, closesWhatItOwnsEvenWhenTheNewOwnerFailsToBuild) {
    testsupport::tcpPair pair;
    const int fd = pair.releaseServer();
    ownedSocket giver(fd);
    EXPECT_THROW(failingHandler(std::move(giver), true), std::runtime_error);
    EXPECT_FALSE(giver.valid());
    EXPECT_FALSE(testsupport::descriptorIsOpen(fd));
}

// Follows one descriptor through its owners: the giver is empty after the move, the handler holds
// it, and the end of the block closes it.
TEST(ownedSocket, handOverLeavesOneOwner) {
    testsupport::tcpPair pair;
    const int fd = pair.releaseServer();
    {
        ownedSocket giver(fd);
        failingHandler handler(std::move(giver), false);
        EXPECT_EQ(socketOps::invalidSocket, giver.get());
        EXPECT_EQ(fd, handler.m_socket.get());
        EXPECT_TRUE(testsupport::descriptorIsOpen(fd));
    }
    // Checked before the next pair is opened, since new sockets may get the same number.
    EXPECT_FALSE(testsupport::descriptorIsOpen(fd));

    testsupport::tcpPair other;
    const int kept = other.releaseServer();
    {
        ownedSocket owner(kept);
        // release() gives the number back without closing it, so the end of the block leaves it
        // open and the caller has to see to it.
        EXPECT_EQ(kept, owner.release());
    }
    EXPECT_TRUE(testsupport::descriptorIsOpen(kept));
    ownedSocket later;
    // reset(kept) takes the descriptor over, and the empty reset() closes it before the object
    // itself ends.
    later.reset(kept);
    later.reset();
    EXPECT_FALSE(testsupport::descriptorIsOpen(kept));
}
