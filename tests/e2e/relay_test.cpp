// Relayed streams through the real binary: scripted upstream servers answer the
// relay's request with ICY or Peltonic streams, refusals, redirects and broken
// heads; the relay's log lines, its request, the pacing of its attempts and the
// audio and titles an ICY player of the relayed stream gets are checked.
#include "tests/support/icyPeers.h"
#include "tests/support/peltPeers.h"
#include "tests/support/scriptedHttpServer.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::countOf;
using testsupport::httpScript;
using testsupport::httpStep;
using testsupport::icyStreamReader;
using testsupport::locateInPattern;
using testsupport::patternBytes;
using testsupport::peltFragment;
using testsupport::peltFrameText;
using testsupport::readFile;
using testsupport::readPeltFrame;
using testsupport::scriptedHttpServer;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::tcpClient;
using testsupport::waitForFileCount;
using testsupport::waitForFileText;

// Gaps between attempts are measured on the steady clock, so a change of the system time during a
// run cannot stretch or shrink them.
typedef std::chrono::steady_clock steadyClock;

// An upper limit for waits on things that should happen, wide enough for a loaded machine. The
// waits poll for an event, so a passing run does not take this long.
const int generousMs = 10000;

// The tests compare this text with EXPECT_EQ, so header order, the missing space after the colons
// and the space before the line end after the version are all part of the check. Host carries no
// port, although the upstream listens on an arbitrary one. Just the path differs, for instance /x
// after a redirect.
std::string relayRequest(const std::string& path) {
    return "GET " + path +
           " HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:tw_relx2 Peltonic/2.1 Marlowind 2.0.0.28 \r\n"
           "Peltonic transport type:TCP\r\nAccept:*/*\r\nicy-metadata:1\r\n\r\n";
}

std::string upstreamUrl(const scriptedHttpServer& upstream, const std::string& path = "/live") {
    return "http://127.0.0.1:" + std::to_string(upstream.port()) + path;
}

// The lines of a relay test: stream sid relays url; more follows.
std::string relayLines(int sid, const std::string& url, const std::string& more = "") {
    // The lines in more come last, and a key repeated there is expected to win over the value set
    // here. The first test depends on it: it needs eight retries where these defaults give three.
    const std::string n = std::to_string(sid);
    return testsupport::streamingLines("relayreconnecttime=2\nrelayconnectretries=3\nautodumpsourcetime=10\n"
                                       "streamid_" +
                                       n + "=" + n + "\nstreamrelayurl_" + n + "=" + url + "\n" + more);
}

// The tag of log lines written while a connection is being set up. It holds the path, so attempts
// at a redirect target can be told apart from those at the configured address.
std::string connectorPrefix(const scriptedHttpServer& upstream, const std::string& path = "/live") {
    return "[127.0.0.1:" + std::to_string(upstream.port()) + path + "]";
}

// The tag of log lines written once an upstream has answered with a stream. The path is fixed to
// /live, so the helper fits just those relays whose final address is the default one of
// upstreamUrl.
std::string relayPrefix(const scriptedHttpServer& upstream, int sid = 1) {
    return "[RELAY 127.0.0.1:" + std::to_string(upstream.port()) + "/live sid=" + std::to_string(sid) + "]";
}

// When the upstream accepted each of its first n connections, as seen by polling.
std::vector<steadyClock::time_point> connectionTimes(const scriptedHttpServer& upstream, size_t n, int timeoutMs) {
    // The inner loop below adds one time for each connection that is new since the last poll, so
    // two that arrive between polls get nearly the same time. At the deadline the list comes back
    // shorter than n; callers must check its size before they index it.
    std::vector<steadyClock::time_point> times;
    const auto deadline = steadyClock::now() + std::chrono::milliseconds(timeoutMs);
    while (times.size() < n && steadyClock::now() < deadline) {
        while (times.size() < std::min(n, upstream.connectionCount())) times.push_back(steadyClock::now());
        // The poll interval is small against the 20 ms that expectGapsOfAtLeast allows for a
        // connection seen late.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return times;
}

// The cast cuts off fractions of a millisecond, so 999.9 ms counts as 999. The result is negative
// when b is earlier than a.
long long msBetween(steadyClock::time_point a, steadyClock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The gaps between attempts, less what polling may have cost the earlier one.
void expectGapsOfAtLeast(const std::vector<steadyClock::time_point>& times, long long ms) {
    // If the earlier connection was noticed 15 ms late, a true gap of 1000 ms is measured as 985,
    // which still passes the limit of 980. With fewer than two times nothing is checked, so the
    // callers assert the number of times first.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(msBetween(times[i - 1], times[i]), ms - 20) << "attempt " << i;
}

// An ICY block of text: its length byte and the text padded with zeros.
std::string icyBlock(const std::string& text) {
    // A lone zero byte means no change of metadata, which is what a server sends when it has
    // nothing new to say.
    if (text.empty()) return std::string(1, '\0');
    // Rounds up to units of 16 bytes and leaves at least one zero after the text: 15 bytes give 1
    // unit, 16 bytes give 2, and the 41-byte title text used below gives 3. The count must fit the
    // single length byte, so a text may have at most 4079 bytes.
    const size_t units = (text.size() + 16) / 16;
    std::string b(1, static_cast<char>(units));
    b += text;
    b.resize(1 + 16 * units, '\0');
    return b;
}

// What an ICY server sends after its head: audio from the pattern at from on, a
// block after every metaint bytes, the k-th block carrying texts[k] (past the end,
// zero blocks).
std::string icyBody(uint64_t from, size_t audio, unsigned metaint, const std::vector<std::string>& texts) {
    std::string out;
    size_t block = 0;
    // metaint must not be 0, or the loop would not advance. With audio 40 and metaint 16 it writes
    // 16 bytes and a block, 16 bytes and a block, then 8 bytes without a block.
    for (size_t at = 0; at < audio; at += metaint) {
        out += patternBytes(from + at, std::min<size_t>(metaint, audio - at));
        // A block follows a full interval and not a shorter last part, because a client counts
        // metaint audio bytes before it looks for the length byte. The index moves on just while
        // texts are left.
        if (at + metaint <= audio) out += icyBlock(block < texts.size() ? texts[block++] : "");
    }
    return out;
}

// metaint is text and not a number so that a test can send malformed values such as "-5" or "16x".
// An empty one leaves the header out, which announces a stream without metadata blocks.
std::string icyHead(const std::string& metaint) {
    return "ICY 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\nicy-name:Upstream\r\n" +
           (metaint.empty() ? std::string() : "icy-metaint:" + metaint + "\r\n") + "\r\n";
}

// Reads the file anew at each call. When it is streamed into an assertion, it is evaluated just
// when that assertion fails.
std::string logOf(const serverFolder& folder) { return readFile(folder.logFile()); }

TEST(relayConnector, failedAnswersAreLoggedRetriedAtTheDelayAndGivenUp) {
    scriptedHttpServer upstream;
    // The redirect cases contain the upstream's own port, so the server has to exist before its
    // answers can be written; the scripts are handed over afterwards.
    const std::string p = std::to_string(upstream.port());
    // One answer for each attempt, in order. The order matters: the times at index 6 and 7 are
    // read as those around the stalled head, and the last case has its error checked in a
    // different form from the rest.
    const struct {
        std::string answer;
        std::string error; // after the connector's prefix, or whole when it starts with "Parse"
    } cases[] = {
        {"HTTP/1.0 200\r\n\r\n", " Badly formed response line [HTTP/1.0 200]"},
        {"HTTP/1.1 404 Not Found\r\n\r\n", " Source responded with error [HTTP/1.1 404 Not Found]"},
        {"ICY 200 OK\r\nno colon\r\n\r\n", " connection rejected. Bad HTTP header string [no colon]"},
        {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + p + "/a b\r\n\r\n",
         "Parse error in relay url (http://127.0.0.1:" + p + "/a b)"},
        {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + p + "/a\rb\r\n\r\n",
         "Parse error in relay url (http://127.0.0.1:" + p + "/a\\x0Db)"},
        {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:70000/x\r\n\r\n",
         "Parse error in relay url (http://127.0.0.1:70000/x)"},
        // Stalled in the head: the stream's own time-out ends the wait, not stream 1's.
        {"ICY 200 OK\r\n", " Timeout waiting for data ("},
        {"HTTP/1.1 204 No Content\r\n\r\n", " Unsupported HTTP response code [HTTP/1.1 204 No Content]"},
    };
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    std::vector<httpScript> scripts;
    // Stalling after the answer keeps the connection open, so it is the relay that has to end the
    // attempt. A close by the upstream could hide a relay that goes on waiting after a bad head.
    for (const auto& c : cases) scripts.push_back({httpStep::send(c.answer), httpStep::stall()});
    upstream.setScripts(scripts);

    // Stream 2 relays; a delay of 0 counts as one second.
    serverFolder folder(relayLines(2, upstreamUrl(upstream),
                                   "relayreconnecttime=0\nrelayconnectretries=" + std::to_string(n) +
                                       "\nautodumpsourcetime=30\nstreamautodumpsourcetime_2=3\n"));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server) << logOf(folder);
    // Eight attempts have seven gaps of at least one second, and one of them also holds the
    // three-second time-out, so about 10 seconds pass before the last connection. The 30 seconds
    // leave room above that.
    const std::vector<steadyClock::time_point> times = connectionTimes(upstream, n, 30000);
    ASSERT_EQ(n, times.size()) << logOf(folder);
    const std::string prefix = connectorPrefix(upstream);
    // The error of the last attempt is expected with the connector's prefix twice, while the
    // earlier ones carry it once. That is why the loop over the errors further down stops before
    // the last case.
    const std::string last = prefix + prefix + cases[n - 1].error;
    ASSERT_TRUE(waitForFileText(folder.logFile(), last, generousMs)) << logOf(folder);

    expectGapsOfAtLeast(times, 1000);
    // The attempt at index 6 gets half a head and then silence. Its gap is the 3 seconds of
    // streamautodumpsourcetime_2 plus the delay of 1 second. The upper limit of 8 seconds rules
    // out the server-wide value of 30.
    const long long stalled = msBetween(times[6], times[7]);
    EXPECT_GE(stalled, 3000 + 1000 - 20);
    EXPECT_LT(stalled, 8000);
    // Each attempt asks for /live again, also those that follow a redirect that could not be
    // parsed, so a failed redirect leaves the configured address in force.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(relayRequest("/live"), upstream.received(i)) << i;

    const std::string log = logOf(folder);
    EXPECT_EQ(n, countOf(log, "\tI\tmsg:" + prefix + " Connecting as relay.\n")) << log;
    for (size_t i = 0; i + 1 < n; ++i) {
        const std::string& e = cases[i].error;
        // A parse error names the bad address itself and so comes without the connector's prefix.
        // The time-out text in the table stops at its opening bracket, which leaves what follows
        // unchecked.
        EXPECT_EQ(1u, countOf(log, "\tE\tmsg:" + (e.compare(0, 5, "Parse") == 0 ? e : prefix + e))) << e << "\n" << log;
    }
    // The redirect is reported before its address is parsed, so a target with port 70000 gives
    // this warning and then the parse error.
    EXPECT_EQ(1u, countOf(log, "\tW\tmsg:" + prefix + " Received redirect to http://127.0.0.1:70000/x\n"));
    // Given up: no further attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // The sleep is more than twice the delay of one second, so a ninth attempt would have shown up
    // in the count by now.
    EXPECT_EQ(n, upstream.connectionCount());
    testsupport::stopServer(*server);
}

TEST(relayConnector, followsRedirectsUpToTheLimit) {
    scriptedHttpServer second(
        {{httpStep::send(icyHead("")), httpStep::send(patternBytes(0, 1000)), httpStep::close()}});
    // This server redirects to itself, so its port must be known before the scripts can be
    // written.
    scriptedHttpServer first;
    const std::string toSecond = "HTTP/1.1 302 Found\r\nLocation: " + upstreamUrl(second, "/x") + "\r\n\r\n";
    const std::string toFirst = "HTTP/1.1 302 Found\r\nLocation: " + upstreamUrl(first) + "\r\n\r\n";
    // The first connection is sent to the second server, the next one back to this server. Seven
    // connections are expected from these two scripts, so the last script has to serve the later
    // connections too.
    first.setScripts({{httpStep::send(toSecond), httpStep::stall()}, {httpStep::send(toFirst), httpStep::stall()}});

    serverFolder folder(relayLines(1, upstreamUrl(first)));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server) << logOf(folder);
    ASSERT_TRUE(second.waitForRequests(1));
    EXPECT_EQ(relayRequest("/x"), second.received(0));
    // The first redirect, then the stream's own connector again after the relay lost
    // the second server: its sixth redirect is one too many.
    const std::string tooMany = connectorPrefix(first) + " Max redirects exceeded";
    ASSERT_TRUE(waitForFileText(folder.logFile(), tooMany, generousMs)) << logOf(folder);
    // One connection leads to the second server. After that stream is lost, a fresh connector
    // makes the second connection and follows five redirects, which gives connections 3 to 7. The
    // redirect sent on the seventh is the sixth and is refused.
    EXPECT_EQ(7u, first.connectionCount());
    const std::string log = logOf(folder);
    EXPECT_EQ(1u, countOf(log, "\tW\tmsg:" + connectorPrefix(first) + " Received redirect to " +
                                   upstreamUrl(second, "/x") + "\n"))
        << log;
    // Six and not five, because the redirect that exceeds the limit is logged as received before
    // it is refused.
    EXPECT_EQ(6u, countOf(log, " Received redirect to " + upstreamUrl(first) + "\n"));
    // After a redirect the connector logs under the address it was sent to, with the port and path
    // of the second server.
    EXPECT_EQ(1u, countOf(log, connectorPrefix(second, "/x") + " Connecting as relay."));
    testsupport::stopServer(*server);
}

TEST(relayConnector, anUpstreamThatClosesAtOnceIsNotHammered) {
    // The head is a valid one, so the connection counts as a relay that was set up and then lost.
    // This takes another path than the refused answers of the first test, and the delay must hold
    // here too.
    scriptedHttpServer upstream({{httpStep::send(icyHead("")), httpStep::close()}});
    serverFolder folder(relayLines(1, upstreamUrl(upstream)));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server) << logOf(folder);
    const std::vector<steadyClock::time_point> times = connectionTimes(upstream, 3, generousMs);
    ASSERT_EQ(3u, times.size());
    expectGapsOfAtLeast(times, 2000);
    // Every relay that loses its connection starts a fresh connector.
    const std::string log = logOf(folder);
    // At least two, because the third connection has just been seen and its loss may or may not be
    // in the log yet.
    EXPECT_GE(countOf(log, relayPrefix(upstream) + " Remote socket closed while waiting for stream data\n"), 2u);
    testsupport::stopServer(*server);
}

// One run of the test below: the interval of the good answers, and the malformed value that the
// first connection gets instead. An interval of 16 puts a block after nearly every few bytes, one
// of 8192 makes blocks rare.
struct icyCase {
    unsigned metaint;
    const char* badMetaint;
};

TEST(icyRelay, feedsThePlayersOfTheStreamAndComesBack) {
    for (const icyCase& c : {icyCase{16, "-5"}, icyCase{8192, "16x"}}) {
        SCOPED_TRACE(c.metaint);
        const std::string metaint = std::to_string(c.metaint);
        // About 200000 bytes of audio, cut to a multiple of metaint so that the first body ends
        // right after a block: 200000 for 16, and 24 * 8192 = 196608 for 8192.
        const size_t firstPart = 24 * c.metaint > 200000 ? 24 * c.metaint : 200000 / c.metaint * c.metaint;
        // A title, then a block without change, then a text without StreamTitle. The last is
        // expected to be logged as bad and to leave the title alone.
        const std::vector<std::string> texts = {"StreamTitle='Artist - Song';StreamUrl='';", "",
                                                "StreamUrl='http://example.org/';"};
        const std::string body1 = icyBody(0, firstPart, c.metaint, texts);
        // The second body starts at the pattern position where the first one stopped. A player
        // that stays connected across the break must therefore get one unbroken stretch of the
        // pattern.
        const std::string body2 = icyBody(firstPart, firstPart, c.metaint, {});
        scriptedHttpServer upstream({
            {httpStep::send(icyHead(c.badMetaint)), httpStep::stall()},
            {httpStep::send(icyHead(metaint) + body1.substr(0, body1.size() / 4)),
             httpStep::send(body1.substr(body1.size() / 4), 4096, 10), httpStep::pause(300), httpStep::close()},
            {httpStep::send(icyHead(metaint)), httpStep::send(body2, 4096, 10), httpStep::stall()},
        });
        serverFolder folder(relayLines(1, upstreamUrl(upstream)));
        std::unique_ptr<serverProcess> server = folder.start();
        ASSERT_TRUE(server) << logOf(folder);
        const std::string rp = relayPrefix(upstream);
        ASSERT_TRUE(waitForFileText(folder.logFile(), rp + " Relay connected using Marlowind 1 protocol", generousMs))
            << logOf(folder);
        EXPECT_EQ(1u, countOf(logOf(folder), "\tE\tmsg:" + rp + " Bad icy-metaint header [" + c.badMetaint + "]\n"));

        tcpClient player(folder.port());
        ASSERT_TRUE(player.send(testsupport::playerRequest("/stream/1/")));
        icyStreamReader reader;
        ASSERT_TRUE(testsupport::readAudio(player, reader, 20000)) << logOf(folder);
        EXPECT_NE(std::string::npos, reader.head().find("icy-name:Upstream")) << reader.head();
        // A player may join at any point of the stream, so its start is looked up in the pattern.
        // The comparison that follows then proves that nothing was lost and that the upstream's
        // metadata blocks were taken out: a single block byte left in the audio would break the
        // match.
        const long long at = locateInPattern(reader.audio());
        ASSERT_GE(at, 0);
        EXPECT_EQ(patternBytes(static_cast<uint64_t>(at), reader.audio().size()), reader.audio());
        // Its first block already carries the title in force.
        ASSERT_TRUE(testsupport::readAudio(player, reader, 8192 + 10)) << logOf(folder);
        ASSERT_FALSE(reader.blockTexts().empty());
        // The upstream's text also had an empty StreamUrl; just the title part reaches the player.
        EXPECT_EQ("StreamTitle='Artist - Song';", reader.blockTexts()[0]);
        EXPECT_TRUE(reader.fault().empty()) << reader.fault();

        // Away: the upstream closed; back within the retries, and the player goes on.
        ASSERT_TRUE(
            waitForFileText(folder.logFile(), rp + " Remote socket closed while waiting for stream data", generousMs));
        const auto lost = steadyClock::now();
        ASSERT_TRUE(upstream.waitForConnections(3));
        // The time is taken when the log line is noticed, which can be a little after the loss
        // itself. The 300 ms make up for that.
        EXPECT_GE(msBetween(lost, steadyClock::now()), 2000 - 300);
        // Everything until the upstream falls silent again: one stretch of its audio.
        testsupport::readAudio(player, reader, 4 * firstPart, 1500);
        const std::string audio = reader.takeAudio();
        const long long from = locateInPattern(audio);
        ASSERT_GE(from, 0);
        // Compared inside EXPECT_TRUE so that a failure does not print hundreds of kilobytes of
        // audio.
        EXPECT_TRUE(patternBytes(static_cast<uint64_t>(from), audio.size()) == audio) << "not one stretch";
        // The two bodies together end at 2 * firstPart. Reaching within 8192 bytes of that, 391808
        // for an interval of 16, is possible just with audio from after the return.
        EXPECT_GE(static_cast<uint64_t>(from) + audio.size(), 2 * firstPart - 8192) << "no audio after the return";

        const std::string log = logOf(folder);
        EXPECT_EQ(1u, countOf(log, "\tE\tmsg:" + rp + " Bad metadata string [StreamUrl='http://example.org/';]\n"))
            << log;
        EXPECT_EQ(1u, countOf(log, " Bad metadata string ["));
        // One disconnect but two connects: the third connection is still open, because its script
        // stalls after the audio.
        EXPECT_EQ(1u, countOf(log, "\tI\tmsg:" + rp + " Relay disconnected\n"));
        EXPECT_EQ(2u, countOf(log, rp + " Relay connected using Marlowind 1 protocol"));
        testsupport::stopServer(*server);
    }
}

TEST(relayShutdown, endsWaitingConnectorsAndStreamingRelays) {
    scriptedHttpServer live(
        {{httpStep::send(icyHead("")), httpStep::send(patternBytes(0, 400000), 4000, 10), httpStep::stall()}});
    scriptedHttpServer refusing({{httpStep::send("HTTP/1.1 404 Not Found\r\n\r\n"), httpStep::stall()}});
    serverFolder folder(relayLines(
        1, upstreamUrl(live), "relayreconnecttime=30\nstreamid_2=2\nstreamrelayurl_2=" + upstreamUrl(refusing) + "\n"));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server) << logOf(folder);
    // Both states must be reached before the signal: stream 1 is streaming, and the connector of
    // stream 2 has been refused and is waiting out its 30 seconds.
    ASSERT_TRUE(waitForFileText(folder.logFile(), relayPrefix(live) + " Relay connected", generousMs));
    ASSERT_TRUE(
        waitForFileText(folder.logFile(), connectorPrefix(refusing) + " Source responded with error", generousMs));
    ASSERT_TRUE(server->signal(SIGTERM));
    // The limit of 10 seconds is shorter than the reconnect delay of 30, so the server passes just
    // when it breaks the wait off instead of sitting it out.
    ASSERT_TRUE(server->waitExit(generousMs));
    EXPECT_EQ(0, server->exitStatus());
    const std::string log = logOf(folder);
    const size_t exiting = log.find("[MAIN] Exiting loop");
    ASSERT_NE(std::string::npos, exiting) << log;
    // The search starts at the exit message, since both streams logged this text when they first
    // connected.
    EXPECT_EQ(std::string::npos, log.find("Connecting as relay.", exiting)) << log;
    EXPECT_EQ(1u, refusing.connectionCount());
    EXPECT_EQ(1u, live.connectionCount());
}

// A Peltonic upstream as another server's Peltonic-over-HTTP listener answers.
std::string peltHead(const std::string& maxMsg) {
    // An empty maxMsg leaves Peltonic-Max-Msg out, which the relay is expected to refuse. The
    // class type 7000 goes with the 0x7000 frames that peltAudio makes.
    return "HTTP/1.1 200 OK\r\nServer:Peltonic/2.1 Marlowind 2.0\r\nContent-Type:misc/peltonic\r\nicy-pub:1\r\n"
           "Peltonic-SID:1\r\nPeltonic-Bitrate:128000\r\nPeltonic-Title:Upstream\r\nPeltonic-Genre:Test\r\n"
           "Peltonic-URL:http://example.org/\r\n" +
           (maxMsg.empty() ? std::string() : "Peltonic-Max-Msg:" + maxMsg + "\r\n") +
           "Peltonic-Class-Type:7000\r\n\r\n";
}

// Audio frames of the pattern from from on, payloads of size bytes.
std::string peltAudio(uint64_t from, size_t bytes, size_t size) {
    std::string out;
    // The last frame is shorter when bytes is no multiple of size, and size must not be 0.
    for (size_t at = 0; at < bytes; at += size)
        out += peltFrameText(0x7000, patternBytes(from + at, std::min(size, bytes - at)));
    return out;
}

TEST(peltRelay, feedsTheStreamWithAudioAndReassembledTitles) {
    const std::string doc = "<metadata><song><artist>Artist</artist><name>Song</name></song></metadata>";
    // The document is cut into 20 bytes, 20 bytes and the rest. The parts are sent in the order 2,
    // 1, 3, so the relay has to join them by their index and not by arrival.
    const std::string a = doc.substr(0, 20), b = doc.substr(20, 20), c = doc.substr(40);
    const std::string start = peltAudio(0, 40000, 4000) + peltFragment(0x3901, 7, 3, 2, b) +
                              peltFragment(0x3901, 7, 3, 1, a) + peltFragment(0x3901, 7, 3, 3, c) +
                              peltFrameText(0x1050, std::string("intro:10", 9)) + "junk" + peltFrameText(0x2345, "x") +
                              peltAudio(40000, 40000, 4000);
    const std::string more = peltAudio(80000, 400000, 4000);
    // One byte more than the 4096 announced in the head, which makes the relay drop this
    // connection and connect again.
    std::string oversized = peltFrameText(0x7000, std::string(4097, 'x'));
    scriptedHttpServer upstream({
        {httpStep::send(peltHead("")), httpStep::stall()},
        {httpStep::send(peltHead("4096") + start), httpStep::send(more, 8000, 10), httpStep::send(oversized),
         httpStep::stall()},
        {httpStep::send(peltHead("4096") + peltAudio(0, 4000, 4000)), httpStep::close()},
    });
    serverFolder folder(relayLines(1, upstreamUrl(upstream)));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server) << logOf(folder);
    const std::string rp = relayPrefix(upstream);
    ASSERT_TRUE(waitForFileText(folder.logFile(), rp + " Relay connected using Marlowind 2 protocol", generousMs))
        << logOf(folder);
    EXPECT_NE(std::string::npos, logOf(folder).find("\tE\tmsg:" + rp + " Missing Peltonic-Max-Msg header\n"));

    tcpClient player(folder.port());
    ASSERT_TRUE(player.send(testsupport::playerRequest("/stream/1/")));
    icyStreamReader reader;
    ASSERT_TRUE(testsupport::readAudio(player, reader, 60000)) << logOf(folder);
    const long long at = locateInPattern(reader.audio());
    ASSERT_GE(at, 0);
    EXPECT_EQ(patternBytes(static_cast<uint64_t>(at), reader.audio().size()), reader.audio());
    ASSERT_FALSE(reader.blockTexts().empty());
    // The title is built from the artist and name elements of the reassembled document, joined by
    // a dash.
    EXPECT_EQ("StreamTitle='Artist - Song';", reader.blockTexts()[0]);

    // The unsupported class was refused with a frame of its own class.
    ASSERT_TRUE(upstream.waitForConnections(2));
    // The length of 28 takes in the zero byte that ends the 27 characters.
    const std::string nak = peltFrameText(0x1050, std::string("NAK:Unsupported packet type", 28));
    const auto deadline = steadyClock::now() + std::chrono::seconds(5);
    while (upstream.received(1).find(nak) == std::string::npos && steadyClock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Exact equality shows that one refusal was sent and nothing else. The frame of class 0x2345
    // is logged as unknown too, but gets no answer.
    EXPECT_EQ(relayRequest("/live") + nak, upstream.received(1));

    ASSERT_TRUE(waitForFileText(folder.logFile(), rp + " pelt packet is too large [got: ", generousMs));
    // Closed again and again: each relay gives the stream back once.
    ASSERT_TRUE(upstream.waitForConnections(4, 15000)) << logOf(folder);
    const std::string log = logOf(folder);
    EXPECT_EQ(1u, countOf(log, "\tI\tmsg:" + rp + " Got complete metadata message type=3901 id=7 span=3 content=\\x0A" +
                                   doc + "\n"))
        << log;
    // The log gives classes in decimal: 4176 is 0x1050, and 9029 below is 0x2345. The second was
    // sent after four stray bytes, so its line also shows that the relay found the next frame
    // behind them.
    EXPECT_EQ(1u, countOf(log, "\tE\tmsg:" + rp + " Unknown or out of sequence packet 4176\n"));
    EXPECT_EQ(1u, countOf(log, "\tE\tmsg:" + rp + " Unknown or out of sequence packet 9029\n"));
    EXPECT_NE(std::string::npos, log.find("\tI\tmsg:" + rp +
                                          " Stream configuration type=Marlowind 2\\x0AmimeType=audio/mpeg\\x0A"
                                          "maxPayloadSize=4096\\x0AavgBitrate=128000\\x0AmaxBitrate=128000\\x0A"))
        << log;
    EXPECT_GE(countOf(log, "\tI\tmsg:" + rp + " Marlowind 2 relay disconnected\n"), 2u);
    player.close();
    testsupport::stopServer(*server);
}

TEST(peltRelay, speaksProtocol20WithAServerThatNamesNo21) {
    std::string head = peltHead("4096");
    // 26 is the length of the text replaced. The rest of the head stays as it was, including its
    // Content-Type, so the server name alone makes the difference.
    head.replace(head.find("Peltonic/2.1 Marlowind 2.0"), 26, "Peltonic/2.0");
    scriptedHttpServer upstream(
        {{httpStep::send(head + peltAudio(0, 20000, 4000)), httpStep::pause(200), httpStep::close()}});
    // With a delay of 30 seconds no second connection can add log lines before the counts are
    // taken.
    serverFolder folder(relayLines(1, upstreamUrl(upstream), "relayreconnecttime=30\n"));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server) << logOf(folder);
    const std::string rp = relayPrefix(upstream);
    ASSERT_TRUE(waitForFileText(folder.logFile(), rp + " Peltonic relay disconnected", generousMs)) << logOf(folder);
    const std::string log = logOf(folder);
    // A 2.0 server names no content type; the relay keeps none.
    EXPECT_NE(std::string::npos,
              log.find("\tI\tmsg:" + rp + " Stream configuration type=Peltonic\\x0AmimeType=\\x0AmaxPayloadSize=4096"))
        << log;
    EXPECT_EQ(1u, countOf(log, "\tI\tmsg:" + rp + " Relay connected using Peltonic protocol\n"));
    testsupport::stopServer(*server);
}

} // namespace
