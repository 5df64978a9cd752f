// Protocol detection: which handler gets a connection for which first bytes on
// which listening socket, what it is handed, and the reading rules (segments,
// line limit, time-out, closed and broken connections, the exit flag).
#include "core/microConnection.h"

#include "config/config.h"
#include "core/socketIo.h"
#include "core/threadedRunner.h"
#include "tests/core/handoverRecorder.h"
#include "tests/support/tcpPair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace {

using testsupport::handover;
using testsupport::tcpPair;

// The masks are the last argument of microConnection and settle which handlers a connection may
// reach. The same first bytes can therefore be handed over under one mask and closed under
// another.
const int all = protocolMask::all;
// 25 is 16+8+1 and 39 is 32+4+2+1, so the two masks have just bit 1 in common. A GET line reaches
// protocol_HTTPStyle under both of them.
const int sourceSide = 25;   // pages, legacy and Peltonic sources
const int listenerSide = 39; // pages, ICY and Peltonic listeners, RTMP
const int legacyOnly = protocolMask::icySources;

// Builds a frame by hand: 0x5A, a zero, the type and the payload length with the high byte first,
// the payload and a closing zero. peltFrame(0x1001, "x") gives the eight bytes 5A 00 10 01 00 01
// 78 00.
std::string peltFrame(unsigned type, const std::string& payload) {
    // The brace list keeps the zero bytes; built from a plain C string, the text would stop at the
    // first of them.
    std::string f = {'\x5a', '\x00', static_cast<char>(type >> 8), static_cast<char>(type & 0xff),
                     static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xff)};
    return f + payload + std::string(1, '\0');
}

// True when the other end closed the connection without sending anything.
bool closedWithoutAWord(int fd) {
    // An orderly end of stream makes recv return 0. A received byte, an error and two seconds of
    // silence give other values, so a connection left open fails the check instead of hanging the
    // test.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char byte;
    return recv(fd, &byte, 1, 0) == 0;
}

// Holds a connected socket pair and a recorder that takes the place of the real handlers, so a
// test can look at what detection passed on.
class MicroConnection : public ::testing::Test {
protected:
    // The exit flag and gOptions are global. Left set, they would end detection or change the
    // limits in the tests that follow.
    void TearDown() override {
        resetExitRequest();
        gOptions.reset();
    }

    std::unique_ptr<microConnection> connectionOn(int mask) {
        return std::make_unique<microConnection>(ownedSocket(m_pair.releaseServer()), "peer.example", "127.0.0.1",
                                                 4000, mask);
    }

    tcpPair m_pair;
    testsupport::handoverRecorder m_recorder;
};

// Runs one connection per row through a single time slice and compares the handler, the bytes and
// the flag with the row. The rows pair similar bytes with different masks, because the outcome
// depends on both.
TEST_F(MicroConnection, FirstBytesDecideTheHandlerThePortAdmits) {
    // The payload is full of line feeds. Reading up to the first one would pass on a fragment,
    // whereas the cases expect the whole frame, header and closing zero included.
    const std::string frameWithLineFeeds = peltFrame(0x1009, "ab\ncd\nef\n\n\n"); // length 10 is 0x0A too
    const struct {
        const char* what;
        // A std::string rather than a C string, since the frames contain zero bytes.
        std::string bytes;
        int mask;
        const char* handler; // null: closed without a hand-over
        // Text lines are handed over without their line ending and outer blanks: "  secret \r\n"
        // becomes "secret". Frames are handed over unchanged.
        std::string handed;
        // Set for the 0x1001 frame and the POST line, clear in the other rows.
        bool flag;
    } cases[] = {
        {"rtmp byte", "\x03", all, "protocol_RTMPClient", "\x03", false},
        {"rtmp byte on the listener side", "\x03", listenerSide, "protocol_RTMPClient", "\x03", false},
        {"request line on the source side", "GET /admin.cgi HTTP/1.0\r\n", sourceSide, "protocol_HTTPStyle",
         "GET /admin.cgi HTTP/1.0", false},
        {"2.1 login frame holding line feeds", frameWithLineFeeds, sourceSide, "protocol_pelt2Source",
         frameWithLineFeeds, false},
        {"2.0 frame", peltFrame(0x1001, "x"), all, "protocol_pelt2Source", peltFrame(0x1001, "x"), true},
        {"frame on the listener side", peltFrame(0x1009, "x"), listenerSide, nullptr, "", false},
        {"frame on the legacy port", frameWithLineFeeds, legacyOnly, nullptr, "", false},
        {"request line", "GET /stream/1/ HTTP/1.0\r\n", listenerSide, "protocol_HTTPStyle",
         "GET /stream/1/ HTTP/1.0", false},
        {"post line", "POST /admin.cgi HTTP/1.1\r\n", all, "protocol_HTTPStyle", "POST /admin.cgi HTTP/1.1", true},
        {"request line on the legacy port", "GET / HTTP/1.0\r\n", legacyOnly, nullptr, "", false},
        {"options probe", "OPTIONS * HTTP/1.1\r\n", listenerSide, "protocol_HTTPStyle", "OPTIONS * HTTP/1.1", false},
        {"options on the legacy port is a password", "OPTIONS * HTTP/1.1\r\n", legacyOnly,
         "protocol_marlowindSource", "OPTIONS * HTTP/1.1", false},
        {"password line", "  secret \r\n", legacyOnly, "protocol_marlowindSource", "secret", false},
        {"password line on the main port", "secret\n", all, "protocol_marlowindSource", "secret", false},
        {"password line on the listener side", "secret\r\n", listenerSide, nullptr, "", false},
        {"lower-case get is a password", "get / HTTP/1.0\r\n", legacyOnly, "protocol_marlowindSource",
         "get / HTTP/1.0", false},
        {"Z without the frame's zero is text", "Zebra\r\n", all, "protocol_marlowindSource", "Zebra", false},
        {"rtmp byte where RTMP is not admitted starts a line", "\x03pw\r\n", legacyOnly,
         "protocol_marlowindSource", "\x03pw", false},
    };
    // A fresh pair per row keeps a closed or handed-over socket from affecting the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tcpPair pair;
        pair.peerSend(c.bytes);
        // The recorder collects over all rows, so a hand-over shows as growth against this count.
        const size_t before = m_recorder.taken().size();
        auto mc = std::make_unique<microConnection>(ownedSocket(pair.releaseServer()), "peer.example", "127.0.0.1",
                                                    4000, c.mask);
        // The bytes were sent beforehand, so one slice has to come to a decision.
        const timeSliceResult r = mc->timeSlice();
        EXPECT_TRUE(r.m_done);
        // As the network thread does with an ended runnable.
        mc.reset();
        const std::vector<handover> taken = m_recorder.taken();
        if (!c.handler) {
            // A refusal leaves no trace but the closed socket: nothing recorded, no successor, and
            // no reply sent to the peer.
            EXPECT_EQ(before, taken.size());
            EXPECT_EQ(nullptr, r.m_successor);
            EXPECT_TRUE(closedWithoutAWord(pair.peer()));
            continue;
        }
        // The handler is handed to the network thread to schedule.
        EXPECT_NE(nullptr, r.m_successor);
        // Fatal on purpose, because back() on an empty list would be undefined.
        ASSERT_EQ(before + 1, taken.size());
        const handover& h = taken.back();
        EXPECT_EQ(c.handler, h.handler);
        EXPECT_EQ("peer.example", h.host);
        EXPECT_EQ("127.0.0.1", h.address);
        EXPECT_EQ(4000, h.port);
        EXPECT_EQ(c.handed, h.bytes);
        EXPECT_EQ(c.flag, h.flag);
        // The mask is compared for this handler alone; the other rows make no statement about it.
        if (h.handler == "protocol_HTTPStyle") {
            EXPECT_EQ(c.mask, h.mask);
        }
        // mc is already destroyed here, so a valid socket shows that ownership moved to the
        // handler and was not closed along with the detector.
        ASSERT_TRUE(h.socket && h.socket->valid());
    }
}

// Detection may not read past the first line feed. Anything taken too early would be lost to the
// handler, which reads on from the same socket.
TEST_F(MicroConnection, TheHandlerGetsEveryByteAfterTheFirstLine) {
    m_pair.peerSend("GET / HTTP/1.0\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(connectionOn(all)->timeSlice().m_done);
    const std::vector<handover> taken = m_recorder.taken();
    ASSERT_EQ(1u, taken.size());
    // Zero-filled, so the received bytes form a terminated string for the comparison below.
    char rest[64] = {0};
    // "Host: a" is 7 bytes and the two line endings add 4, which makes 11.
    ASSERT_EQ(11, recv(taken[0].socket->get(), rest, sizeof(rest), 0));
    EXPECT_STREQ("Host: a\r\n\r\n", rest);
}

// A partial line has to survive between time slices, so the same object is called again after each
// segment.
TEST_F(MicroConnection, ALineSplitOverManySegmentsIsOneLine) {
    // Read before connectionOn() takes the descriptor out of the pair.
    const int fd = m_pair.server();
    std::unique_ptr<microConnection> mc = connectionOn(all);
    // Waits until the segment is readable on the server side. Without the poll a slice could run
    // before the bytes arrive and prove nothing.
    auto sendSegment = [&](const std::string& piece) {
        ASSERT_EQ(static_cast<ssize_t>(piece.size()), send(m_pair.peer(), piece.data(), piece.size(), 0));
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 2000));
    };
    // The last piece ends in a carriage return, which must not complete the line; that takes the
    // line feed sent afterwards.
    for (const char* piece : {"G", "ET /a", "b HTTP/1", ".0\r"}) {
        sendSegment(piece);
        const timeSliceResult r = mc->timeSlice();
        ASSERT_FALSE(r.m_done) << piece;
        EXPECT_EQ(1u, r.m_readSet.size());
    }
    EXPECT_TRUE(m_recorder.taken().empty());
    sendSegment("\n");
    EXPECT_TRUE(mc->timeSlice().m_done);
    ASSERT_EQ(1u, m_recorder.taken().size());
    EXPECT_EQ("GET /ab HTTP/1.0", m_recorder.taken()[0].bytes);
}

// Nothing is sent, so the first read blocks and the slice must report the socket to watch and how
// long to wait.
TEST_F(MicroConnection, ABlockedReadWaitsForTheRestOfTheTimeOut) {
    const struct {
        const char* seconds;
        int lowest;
        // The clock may tick over between construction and the slice, hence 29 or 30 for a limit
        // of 30. A limit of 0 switches the time-out off.
        int highest;
    } cases[] = {{"30", 29, 30}, {"0", waitWithoutTimeout, waitWithoutTimeout}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        gOptions.setOption("autodumpsourcetime", c.seconds);
        tcpPair pair;
        // The plain number is kept for comparing with the read set; the ownedSocket below does the
        // closing.
        const int fd = pair.releaseServer();
        microConnection mc(ownedSocket(fd), "h", "127.0.0.1", 4000, all);
        const timeSliceResult r = mc.timeSlice();
        EXPECT_FALSE(r.m_done);
        EXPECT_EQ(std::set<int>{fd}, r.m_readSet);
        EXPECT_GE(r.m_timeoutSeconds, c.lowest);
        EXPECT_LE(r.m_timeoutSeconds, c.highest);
    }
}

// Slices are repeated until the one-second limit raises. The five-second deadline ends the loop if
// it never does.
TEST_F(MicroConnection, AnIdleConnectionTimesOut) {
    gOptions.setOption("autodumpsourcetime", "1");
    std::unique_ptr<microConnection> mc = connectionOn(all);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string error;
    while (error.empty() && std::chrono::steady_clock::now() < deadline) {
        try {
            mc->timeSlice();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    }
    // The text contains the current times, so just its fixed beginning and end are compared.
    EXPECT_EQ(0u, error.find("[SRC 127.0.0.1:4000] Timeout waiting for data (")) << error;
    EXPECT_EQ("] )", error.substr(error.size() - 3));
}

// With a limit of 16, 15 letters and a line feed fit exactly, while 17 letters do not. The frame
// is 6+20+1 = 27 bytes, and its line feeds do not restart the count.
TEST_F(MicroConnection, TheLineLimitCountsEveryByteOfTheHeader) {
    gOptions.setOption("maxheaderlinesize", "16");
    const struct {
        const char* what;
        std::string bytes;
        bool tooLarge;
    } cases[] = {
        {"a line of exactly the limit", std::string(15, 'a') + "\n", false},
        {"one byte more without a line feed", std::string(17, 'a'), true},
        {"a frame longer than the limit", peltFrame(0x1009, std::string(20, '\n')), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tcpPair pair;
        pair.peerSend(c.bytes);
        microConnection mc(ownedSocket(pair.releaseServer()), "h", "127.0.0.1", 4000, all);
        if (c.tooLarge) {
            try {
                mc.timeSlice();
                // Reached when no exception came; without it a missing error would pass unnoticed.
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ("[SRC 127.0.0.1:4000] protocol header line is too large", e.what());
            }
        } else {
            EXPECT_TRUE(mc.timeSlice().m_done);
        }
    }
}

// An orderly close and a reset must be told apart in the error text. "par" has no line feed, so
// detection is still waiting for more when the connection ends.
TEST_F(MicroConnection, AClosedOrBrokenConnectionRaisesWithItsPrefix) {
    const struct {
        bool reset;
        const char* text;
    } cases[] = {
        {false, "[SRC 127.0.0.1:4000] Remote socket closed while waiting for data"},
        {true, "[SRC 127.0.0.1:4000] Socket error while waiting for data. err=Connection reset by peer(104)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        tcpPair pair;
        pair.peerSend("par");
        pair.closePeer(c.reset);
        // Gives the close or reset time to arrive, so that the slices meet it rather than a read
        // that merely blocks.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        microConnection mc(ownedSocket(pair.releaseServer()), "h", "127.0.0.1", 4000, all);
        try {
            // The bytes before the end are taken first.
            for (int i = 0; i < 3; ++i) mc.timeSlice();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(c.text, e.what());
        }
    }
}

// A complete and admitted request line is already waiting, so the flag alone accounts for the
// missing hand-over.
TEST_F(MicroConnection, TheExitFlagEndsDetectionWithoutAHandOver) {
    m_pair.peerSend("GET / HTTP/1.0\r\n");
    requestExit();
    EXPECT_TRUE(connectionOn(all)->timeSlice().m_done);
    EXPECT_TRUE(m_recorder.taken().empty());
    EXPECT_TRUE(closedWithoutAWord(m_pair.peer()));
}

} // namespace
