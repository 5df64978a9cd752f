/*
 * Runs the legacy source protocol over a socket pair, with the test playing the remote tool. The
 * source gets its password line when it is built, answers it, reads icy header lines up to an
 * empty one, then creates stream 1 and copies audio into its ring. The tests step it through the
 * driver and look at the peer's bytes, the log, the source's error text and the shared stream
 * store. Options must be set before the source is built, and each stream reference a test takes
 * must be released, since later tests count the streams in the same store.
 */
#include "sources/marlowindSource.h"

#include "streams/streamData.h"
#include "tests/sources/sourceDriver.h"
#include "tests/streams/streamTestSupport.h"
#include "tests/support/logcapture.h"
#include "tests/support/tcpPair.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using sourcetest::peerSeesClose;
using sourcetest::peerSend;
using streamtest::settings;
using testsupport::logCapture;
using testsupport::tcpPair;

const char sourceAddress[] = "127.0.0.1";
// Handed to the source in place of the pair's real port, so that the log prefix below is the same
// in each run.
const int sourcePort = 40123;
const std::string prefix = "[SRC 127.0.0.1:40123 sid=1]";
const std::string okReply = "OK2\r\nicy-caps:11\r\n\r\n";
const std::string refusal = "invalid password\r\n";

// The legacy source on the pair's server end, given its first line.
class sourceDriver : public sourcetest::runnableDriver {
public:
    // The source takes over the server socket and the pair keeps the peer end. The password line
    // goes in as an argument, so a test never sends it over the socket.
    sourceDriver(tcpPair& pair, const std::string& passwordLine)
        : runnableDriver(new protocol_marlowindSource(ownedSocket(pair.releaseServer()), sourceAddress,
                                                      sourceAddress, sourcePort, passwordLine)) {}
};

// Logs in, sends the header block and runs until the source waits for audio.
void logIn(tcpPair& pair, sourceDriver& source, const std::string& headers) {
    // The first run answers the password; the headers follow only after that reply, as a real tool
    // would send them. A failed assertion leaves just this helper, not the calling test, so
    // callers check the state of the source themselves.
    source.run();
    ASSERT_EQ(pair.peerReceive(okReply.size()), okReply);
    peerSend(pair, headers);
    source.run();
}

// Positions count all bytes ever written, not offsets into the buffer. A range that crosses the
// end of the buffer comes back in two pieces, and one already overwritten gives a marker text that
// no expected audio equals.
std::string ringContents(streamData* s, uint64_t from, uint64_t to) {
    ringBuffer ring = s->icyRing();
    ringPieces pieces;
    if (!ring.readable(from, static_cast<size_t>(to - from), pieces)) return "<lapped>";
    std::string out(reinterpret_cast<const char*>(pieces.first), pieces.firstLength);
    if (pieces.second) out.append(reinterpret_cast<const char*>(pieces.second), pieces.secondLength);
    return out;
}

// The two flags are demanded by the call and dropped here; tests that need the connection state
// ask the store directly.
streamInfo infoOfStream1() {
    bool connected = false, listed = false;
    streamInfo info;
    streamData::getStreamInfo(1, connected, listed, info);
    return info;
}

bool anyLineContains(logCapture& log, const std::string& text) {
    for (const std::string& line : log.lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

TEST(MarlowindSource, RightPasswordGetsOk2AndHeadersCreateStream1) {
    settings options{{"password", "hackme"}, {"portbase", "8123"}};
    logCapture log;
    tcpPair pair;
    sourceDriver source(pair, "hackme");
    // Keys are matched without regard to case or the blanks around them, and values lose their
    // outer blanks but keep the inner ones. The empty icy-irc and icy-qor are accepted and
    // replaced by N/A and 0.
    logIn(pair, source,
          "icy-name:Test Radio\r\n  Icy-Genre  :   Jazz and More \r\nicy-irc:\r\nicy-qor:\r\nicy-br:128\r\n"
          "content-type:audio/aacp\r\n\r\n");
    ASSERT_FALSE(source.ended()) << source.error();

    ASSERT_TRUE(streamData::isSourceConnectedById(1));
    streamInfo info = infoOfStream1();
    EXPECT_EQ(info.name, "Test Radio");
    EXPECT_EQ(info.genre, "Jazz and More");
    EXPECT_EQ(info.irc, "N/A");
    EXPECT_EQ(info.qor, "0");
    EXPECT_EQ(info.bitrate, 128);
    EXPECT_EQ(info.contentType, "audio/aacp");
    EXPECT_EQ(info.sourceHost, sourceAddress);
    EXPECT_EQ(info.sourcePort, sourcePort);
    // Stream 1 is not configured: the stream sits at "/" on the server's port.
    EXPECT_EQ(info.streamUrl.path, "/");
    EXPECT_EQ(info.streamUrl.authority.port, "8123");
    EXPECT_EQ(log.lines().front(), "I\tmsg:" + prefix + " Marlowind 1 source connection.");
    // The password must not reach the log, not even on a successful login.
    EXPECT_FALSE(anyLineContains(log, "hackme"));
}

// With no password configured nobody gets in, not even with an empty line. A password of the
// stream's own replaces the general one, so the general one is then refused.
TEST(MarlowindSource, WrongPasswordGetsExactlyTheRefusalAndClose) {
    struct refusalCase {
        const char* what;
        const char* options; // configuration lines
        const char* line;    // the source's first line, stripped
    };
    const refusalCase cases[] = {
        {"wrong password", "password=hackme\n", "hackm3"},
        {"case counts", "password=hackme\n", "HACKME"},
        {"the stream's own password wins", "password=hackme\nstreampassword_1=other\n", "hackme"},
        {"no password configured, empty line", "", ""},
        {"no password configured, any line", "", "anything"},
    };
    for (const refusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        settings options;
        options.load(c.options);
        logCapture log;
        tcpPair pair;
        sourceDriver source(pair, c.line);
        source.run();
        EXPECT_TRUE(source.ended());
        // A refused login is a normal end: the source logs it itself and leaves no error text.
        EXPECT_EQ(source.error(), "");
        // Asks for one byte more than the refusal, so anything sent after it would show.
        EXPECT_EQ(pair.peerReceive(refusal.size() + 1), refusal);
        EXPECT_EQ(streamData::totalStreams(), 0);
        const std::vector<std::string> lines = log.lines();
        // Exactly two lines: the connection notice and the denial.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "E\tmsg:" + prefix + " connection denied. Bad password.");
        EXPECT_FALSE(anyLineContains(log, "hackme"));
    }
}

TEST(MarlowindSource, ConfiguredStream1PasswordLogsIn) {
    settings options;
    options.load("password=hackme\nstreamid_1=1\nstreampassword_1=other\n");
    tcpPair pair;
    sourceDriver source(pair, "other");
    source.run();
    EXPECT_EQ(pair.peerReceive(okReply.size()), okReply);
}

// The two connections of a tool built on the common streaming library: a probe
// whose password is "!POKE", then the real login with LF line ends, empty AIM and
// ICQ contacts, no content type and an unknown bit rate.
TEST(MarlowindSource, LibraryBasedToolProbesThenStreamsByteExact) {
    // The smallest ring, so that the audio below runs round it a few times.
    settings options{{"password", "hackme"}, {"marlowindsourcedebug", "1"}, {"fixedbuffersize", "65536"}};
    logCapture log;
    {
        // The inner scope destroys the probe's source and sockets before the real login begins.
        tcpPair probe;
        sourceDriver poke(probe, "!POKE");
        // These headers are already waiting when the source refuses. TCP may reset a connection
        // closed with unread input and so lose the reply; the peer must still get it in full.
        peerSend(probe, "icy-name:libshout server poke request\n\n");
        poke.run();
        EXPECT_TRUE(poke.ended());
        EXPECT_EQ(poke.error(), "");
        EXPECT_EQ(probe.peerReceive(refusal.size()), refusal);
        EXPECT_TRUE(peerSeesClose(probe));
        EXPECT_EQ(streamData::totalStreams(), 0);
        EXPECT_TRUE(log.waitForText(prefix + " connection denied. Bad password."));
    }

    tcpPair pair;
    sourceDriver source(pair, "hackme");
    source.run();
    ASSERT_EQ(pair.peerReceive(okReply.size()), okReply);
    // The first audio bytes travel in the same segment as the empty line.
    std::string audio;
    // The shifted term keeps the pattern from repeating every 256 bytes, so a lost or doubled
    // block of that size would show.
    for (unsigned i = 0; audio.size() < 600000; ++i) audio += static_cast<char>((i * 7919u) ^ (i >> 8));
    const size_t firstPiece = 1000;
    // Bytes behind the empty line belong to the audio. The source has to pass on what it read
    // beyond the headers, or the first 1000 bytes would be missing.
    peerSend(pair, "icy-name:Tool\nicy-pub:0\nicy-url:http://example.org/\nicy-genre:Rock\nicy-irc:\nicy-aim:\n"
                  "icy-icq:\nicy-br:0\n\n" + audio.substr(0, firstPiece));
    source.run();
    ASSERT_FALSE(source.ended()) << source.error();

    bool connected = false;
    // Takes a reference, given back at the end of the test.
    streamData* stream = streamData::accessStreamForListener(1, connected);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(connected);
    // The default for a tool that sends no content type.
    EXPECT_EQ(stream->contentType(), "audio/mpeg");
    EXPECT_EQ(stream->bitrate(), 0);
    // The debug option writes each header to the log as stored, so this shows the values put in
    // for empty contacts: N/A for AIM and IRC, 0 for ICQ.
    for (const char* header : {"icy-aim:N/A", "icy-icq:0", "icy-irc:N/A", "icy-br:0", "icy-name:Tool"})
        EXPECT_TRUE(anyLineContains(log, "D\tmsg:" + prefix + " icy header [" + header + "]")) << header;

    // More than the ring holds, in pieces that do not line up with anything, each
    // read back before the next so that the reader never falls behind.
    uint64_t position = stream->startReadPtrIcy();
    // So little has been written yet that a new listener starts at the very first byte.
    EXPECT_EQ(position, 0u);
    std::string received = ringContents(stream, position, stream->icyRing().writePosition);
    position += received.size();
    // Each piece is at most 7919 bytes, far below the 65536 of the ring, so reading up to the
    // write position after each one never finds data overwritten.
    for (size_t at = firstPiece; at <= audio.size(); at += 7919) {
        if (at < audio.size()) peerSend(pair, audio.substr(at, 7919));
        source.run(20);
        const uint64_t written = stream->icyRing().writePosition;
        received += ringContents(stream, position, written);
        position = written;
    }
    // The comparison proves the wrap only if the audio is longer than the ring; 600000 bytes go
    // round it about nine times.
    ASSERT_GT(audio.size(), stream->icyRing().size);
    EXPECT_EQ(received.size(), audio.size());
    // Compared as a truth value, so that a failure does not print both texts of 600000 bytes.
    EXPECT_TRUE(received == audio);
    streamData::releaseStream(stream);
}

// An empty value is refused unless the key is one of the contact fields, and that exception knows
// only the lower-case spelling: icy-irc: passes in the first test, while ICY-IRC: fails here. A
// line also needs a colon with a key before it.
TEST(MarlowindSource, BlankOrMalformedHeaderLinesAreRejected) {
    struct headerCase {
        const char* line;
        const char* shownAs; // the stripped line in the error text
    };
    const headerCase cases[] = {
        {"icy-genre:\r\n", "icy-genre:"},
        {"icy-genre:   \r\n", "icy-genre:"},
        {"ICY-IRC:\r\n", "ICY-IRC:"},
        {"Icy-Aim:\n", "Icy-Aim:"},
        {"icy-url:\r\n", "icy-url:"},
        {"  no colon here \r\n", "no colon here"},
        {":value\r\n", ":value"},
        {"  : value\r\n", ": value"},
    };
    for (const headerCase& c : cases) {
        SCOPED_TRACE(c.line);
        settings options{{"password", "hackme"}};
        tcpPair pair;
        sourceDriver source(pair, "hackme");
        // No empty line follows: the bad line ends the source at once, before the header block is
        // complete and before a stream exists.
        logIn(pair, source, std::string("icy-name:x\r\n") + c.line);
        EXPECT_TRUE(source.ended());
        EXPECT_EQ(source.error(), prefix + " connection rejected. Bad icy header string [" + c.shownAs + "]");
        EXPECT_EQ(streamData::totalStreams(), 0);
    }
}

TEST(MarlowindSource, HeaderMapIsBoundedByDistinctKeys) {
    // The limit is reached by the third distinct key, so only two fit under a setting of 3.
    settings options{{"password", "hackme"}, {"maxheaderlinecount", "3"}};
    {
        tcpPair pair;
        sourceDriver source(pair, "hackme");
        std::string headers = "icy-name:a\r\n";
        // The same key 50 times takes one place, and its last value stands.
        for (int i = 0; i < 50; ++i) headers += "icy-genre:g" + std::to_string(i) + "\r\n";
        logIn(pair, source, headers + "\r\n");
        ASSERT_FALSE(source.ended()) << source.error();
        EXPECT_EQ(infoOfStream1().genre, "g49");
    }
    {
        tcpPair pair;
        sourceDriver source(pair, "hackme");
        // Three different keys are refused, although the setting is 3.
        logIn(pair, source, "icy-name:a\r\nicy-genre:b\r\nicy-url:c\r\n\r\n");
        EXPECT_EQ(source.error(), prefix + " Max icy header lines exceeded");
    }
}

// Only the first %s is replaced, so "%s and %s" with A gives "A and %s". A format without %s
// replaces the value, an empty format leaves it as sent, and a missing header counts as an empty
// value.
TEST(MarlowindSource, TitleAndUrlFormats) {
    struct formatCase {
        const char* format;
        const char* sent;
        const char* stored;
    };
    const formatCase cases[] = {
        {"Radio: %s!", "My Show", "Radio: My Show!"},
        {"Fixed name", "My Show", "Fixed name"},
        {"%s and %s", "A", "A and %s"},
        {"", "My Show", "My Show"},
        {"Radio: %s", nullptr, "Radio: "},
    };
    for (const formatCase& c : cases) {
        SCOPED_TRACE(c.format);
        settings options{{"password", "hackme"}, {"titleformat", c.format}, {"urlformat", c.format}};
        tcpPair pair;
        sourceDriver source(pair, "hackme");
        // Keeps one valid header in the block for the case that sends neither name nor URL.
        std::string headers = "icy-br:1\r\n";
        if (c.sent) headers += std::string("icy-name:") + c.sent + "\r\nicy-url:" + c.sent + "\r\n";
        logIn(pair, source, headers + "\r\n");
        ASSERT_FALSE(source.ended()) << source.error();
        streamInfo info = infoOfStream1();
        EXPECT_EQ(info.name, c.stored);
        EXPECT_EQ(info.url, c.stored);
    }
}

TEST(MarlowindSource, Stream1ConfigurationGivesPathAndIsRequiredWhenAsked) {
    {
        settings options;
        options.load("password=hackme\nstreamid_1=1\nstreampath_1=/live\nstreammaxuser_1=5\n");
        tcpPair pair;
        sourceDriver source(pair, "hackme");
        logIn(pair, source, "icy-name:x\r\n\r\n");
        ASSERT_FALSE(source.ended()) << source.error();
        EXPECT_EQ(infoOfStream1().streamUrl.path, "/live");
        EXPECT_EQ(infoOfStream1().maxUsers, 5);
    }
    {
        // Stream 1 has no configuration here. The password is still accepted; the refusal comes
        // only when the header block ends and the stream is to be created.
        settings options{{"password", "hackme"}, {"requirestreamconfigs", "1"}};
        tcpPair pair;
        sourceDriver source(pair, "hackme");
        logIn(pair, source, "icy-name:x\r\n\r\n");
        EXPECT_EQ(source.error(), prefix + " Source rejected. Stream 1 must be defined in config file");
        EXPECT_EQ(streamData::totalStreams(), 0);
    }
}

TEST(MarlowindSource, SecondSourceIsRefusedAndFirstStreamsOn) {
    settings options{{"password", "hackme"}};
    tcpPair first;
    sourceDriver one(first, "hackme");
    logIn(first, one, "icy-name:first\r\n\r\n");
    ASSERT_FALSE(one.ended()) << one.error();

    tcpPair second;
    sourceDriver two(second, "hackme");
    // The second source logs in normally and gets its OK2. The clash shows up only when it tries
    // to create the stream.
    logIn(second, two, "icy-name:second\r\n\r\n");
    EXPECT_EQ(two.error(), prefix + " Could not create stream, a source is probably already connected.");

    peerSend(first, "abc");
    one.run();
    EXPECT_FALSE(one.ended());
    EXPECT_EQ(infoOfStream1().name, "first");
    streamData* stream = streamData::accessStream(1);
    ASSERT_NE(stream, nullptr);
    // Reading from position 0 shows that the ring holds the first source's audio and nothing else.
    EXPECT_EQ(ringContents(stream, 0, stream->icyRing().writePosition), "abc");
    streamData::releaseStream(stream);
}

TEST(MarlowindSource, SourceLeavingReleasesTheStream) {
    struct leaveCase {
        const char* what;
        bool reset;
        // Only the start of the text: after a reset an error number follows, which the comparison
        // below cuts off.
        const char* expectedError;
    };
    const leaveCase cases[] = {
        {"orderly close", false, " Remote socket closed while waiting for stream data"},
        {"reset", true, " Socket error while waiting for stream data. err="},
    };
    for (const leaveCase& c : cases) {
        SCOPED_TRACE(c.what);
        settings options{{"password", "hackme"}};
        tcpPair pair;
        sourceDriver source(pair, "hackme");
        logIn(pair, source, "icy-name:x\r\n\r\n");
        bool connected = false;
        // Stands for a connected listener: its reference is what keeps the stream after the source
        // has gone.
        streamData* listener = streamData::accessStreamForListener(1, connected);
        ASSERT_NE(listener, nullptr);

        pair.closePeer(c.reset);
        source.run();
        EXPECT_TRUE(source.ended());
        EXPECT_EQ(source.error().substr(0, prefix.size() + strlen(c.expectedError)), prefix + c.expectedError);
        // The listener's reference keeps the stream, live and without a source.
        EXPECT_FALSE(listener->isDead());
        EXPECT_FALSE(streamData::isSourceConnectedById(1));
        EXPECT_EQ(streamData::totalStreams(), 1);
        streamData::releaseStream(listener);
        // The source gave up its reference when it ended, so this last release removes the stream.
        EXPECT_EQ(streamData::totalStreams(), 0);
    }
}

// The counterpart to the test above: with autodumpusers the leaving source takes the stream down
// although a listener still holds it. The dead stream can no longer be found by its number, but
// its memory stays valid until the listener releases it.
TEST(MarlowindSource, SourceLeavingWithAutodumpUsersKillsTheStream) {
    settings options{{"password", "hackme"}, {"autodumpusers", "1"}};
    tcpPair pair;
    sourceDriver source(pair, "hackme");
    logIn(pair, source, "icy-name:x\r\n\r\n");
    streamData* listener = streamData::accessStream(1);
    ASSERT_NE(listener, nullptr);
    pair.closePeer();
    source.run();
    ASSERT_TRUE(source.ended());
    EXPECT_TRUE(listener->isDead());
    EXPECT_EQ(streamData::accessStream(1), nullptr);
    streamData::releaseStream(listener);
    EXPECT_EQ(streamData::totalStreams(), 0);
}

TEST(MarlowindSource, KilledStreamEndsTheSourceQuietly) {
    settings options{{"password", "hackme"}};
    logCapture log;
    tcpPair pair;
    sourceDriver source(pair, "hackme");
    logIn(pair, source, "icy-name:x\r\n\r\n");
    peerSend(pair, "some audio");
    source.run();
    // A silent source is woken by the kill itself, not by its next data.
    pipeDrivenSignalBase* wakeUp = source.lastResult().m_signal;
    ASSERT_NE(wakeUp, nullptr);
    EXPECT_FALSE(wakeUp->isSet());
    streamData::moveStreamToDeadPool(1);
    EXPECT_TRUE(wakeUp->isSet());
    // The source's own reference keeps the killed stream counted until its next slice, which sees
    // the kill and lets go.
    EXPECT_EQ(streamData::totalStreams(), 1);
    source.run();
    EXPECT_TRUE(source.ended());
    EXPECT_EQ(source.error(), "");
    EXPECT_EQ(streamData::totalStreams(), 0);
    // A kill is no fault of the source, so nothing may be logged at the error level.
    for (const std::string& line : log.lines()) EXPECT_NE(line.substr(0, 2), "E\t") << line;
}

// A tool that comes back: what its listeners see depends on whether the stream
// store takes the new headers for the same format.
TEST(MarlowindSource, ReconnectingToolKeepsItsListenersWhileTheFormatHolds) {
    // The format is the content type and the bit rate. A missing type reads as audio/mpeg, and mp3
    // counts as the same; a change in either gives the tool a new stream and ends the old one for
    // its listeners.
    struct reconnectCase {
        const char* firstHeaders;
        const char* secondHeaders;
        bool sameStream;
    };
    const reconnectCase cases[] = {
        {"icy-br:0\r\n", "icy-br:0\r\n", true},
        {"icy-br:0\r\n", "", true}, // no icy-br reads as 0
        {"content-type:audio/mpeg\r\nicy-br:128\r\n", "icy-br:128\r\n", true},
        {"content-type:mp3\r\nicy-br:128\r\n", "icy-br:128\r\n", true},
        {"content-type:audio/aacp\r\nicy-br:64\r\n", "icy-br:64\r\n", false},
        {"icy-br:128\r\n", "icy-br:64\r\n", false},
    };
    for (const reconnectCase& c : cases) {
        SCOPED_TRACE(std::string(c.firstHeaders) + " then " + c.secondHeaders);
        settings options{{"password", "hackme"}};
        streamData* listener = nullptr;
        {
            tcpPair pair;
            sourceDriver source(pair, "hackme");
            // The five bytes of "first" take positions 0 to 4 of the ring.
            logIn(pair, source, std::string("icy-name:x\r\n") + c.firstHeaders + "\r\nfirst");
            bool connected = false;
            // Held across both connections, so the stream outlives the first source and can be
            // compared with what the second one gets.
            listener = streamData::accessStreamForListener(1, connected);
            ASSERT_NE(listener, nullptr);
            pair.closePeer();
            source.run();
            ASSERT_TRUE(source.ended());
        }
        tcpPair pair;
        sourceDriver source(pair, "hackme");
        logIn(pair, source, std::string("icy-name:y\r\n") + c.secondHeaders + "\r\nsecond");
        ASSERT_FALSE(source.ended()) << source.error();
        // When the format differs, the listener's stream is dead and the number leads to another
        // stream.
        EXPECT_EQ(listener->isDead(), !c.sameStream);
        streamData* now = streamData::accessStream(1);
        EXPECT_EQ(now == listener, c.sameStream);
        // The ring is carried on, not started again, so the new audio begins at position 5.
        if (c.sameStream) {
            // The listener reads on from where it was.
            EXPECT_EQ(ringContents(listener, 5, listener->icyRing().writePosition), "second");
            // The other headers are taken over from the new connection, even on the kept stream.
            EXPECT_EQ(listener->name(), "y");
        }
        // Both calls took a reference, so both are released, also when the two pointers are the
        // same.
        streamData::releaseStream(now);
        streamData::releaseStream(listener);
    }
}

// The three numbers of a time-out text: now, last activity and their difference.
// False when the text is not lead + the numbers + "] )".
bool timeoutNumbers(const std::string& text, const std::string& lead, long long n[3]) {
    if (text.compare(0, lead.size(), lead) != 0) return false;
    int end = 0;
    return sscanf(text.c_str() + lead.size(), "%lld %lld[%lld] )%n", &n[0], &n[1], &n[2], &end) == 3 &&
           lead.size() + static_cast<size_t>(end) == text.size();
}

// Limits of 2 s: time-outs count whole seconds, so a limit of 1 may pass within
// milliseconds when a second ticks over.
TEST(MarlowindSource, SilentSourceTimesOut) {
    {
        // The stream's own setting bounds the silence during the audio.
        settings options;
        // Sets the general limit far above the stream's own, so a time-out within this test can
        // only come from the stream's setting.
        options.load("password=hackme\nautodumpsourcetime=30\nstreamautodumpsourcetime_1=2\n");
        tcpPair pair;
        sourceDriver source(pair, "hackme");
        logIn(pair, source, "icy-name:x\r\n\r\n");
        // The slice that took the empty line already waits with the limit: no
        // audio may ever come to run the source again.
        EXPECT_GE(source.lastResult().m_timeoutSeconds, 1);
        // What is left of the 2 seconds: 1 if a second has ticked over since the last activity.
        EXPECT_LE(source.lastResult().m_timeoutSeconds, 2);
        source.run(4500);
        ASSERT_TRUE(source.ended());
        long long n[3];
        ASSERT_TRUE(timeoutNumbers(source.error(), prefix + " Timeout waiting for stream data (", n))
            << source.error();
        // The three numbers must agree with each other; their actual values depend on the clock.
        EXPECT_EQ(n[0] - n[1], n[2]);
        EXPECT_GE(n[2], 2);
        EXPECT_EQ(streamData::totalStreams(), 0);
    }
    {
        // Silence in the middle of the header block.
        settings options{{"password", "hackme"}, {"autodumpsourcetime", "2"}};
        tcpPair pair;
        sourceDriver source(pair, "hackme");
        // The last header has no line end, so the source is still waiting for the rest of it, and
        // its text says "data" instead of "stream data".
        logIn(pair, source, "icy-name:x\r\nicy-gen");
        source.run(4500);
        ASSERT_TRUE(source.ended());
        long long n[3];
        EXPECT_TRUE(timeoutNumbers(source.error(), prefix + " Timeout waiting for data (", n)) << source.error();
    }
    {
        // 0: no time-out at all.
        settings options{{"password", "hackme"}, {"autodumpsourcetime", "0"}};
        tcpPair pair;
        sourceDriver source(pair, "hackme");
        logIn(pair, source, "icy-name:x\r\n\r\n");
        ASSERT_FALSE(source.ended()) << source.error();
        // A value of 0 or less asks for no time limit. The one socket in the read set shows that
        // the source still waits for audio.
        EXPECT_LE(source.lastResult().m_timeoutSeconds, 0);
        EXPECT_EQ(source.lastResult().m_readSet.size(), 1u);
    }
}

} // namespace
