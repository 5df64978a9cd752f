/*
 * Exercises the HTTP handler from reading a request through the access checks to its own answer or
 * the hand-over to a stream listener. The port's protocol mask, the path and the user agent decide
 * where a request ends. Some tests build the handler directly and step it on the test thread, so
 * that the parsed request can be inspected; the others talk to it over a socket pair while the
 * network thread runs it. Options, ban list and reserved list are shared by the process, so a test
 * sets them before its request and TearDown undoes them.
 */
#include "web/httpStyle.h"

#include "config/config.h"
#include "core/handlerHooks.h"
#include "core/threadedRunner.h"
#include "streams/banList.h"
#include "streams/ripList.h"
#include "tests/support/logcapture.h"
#include "tests/support/tcpPair.h"
#include "tests/support/tempdir.h"
#include "tests/web/webTestSupport.h"
#include "web/fixedAnswers.h"
#include "web/publicPages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

const char forbidden[] = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
// What admin.cgi answers a request without credentials.
const char unauthorized[] = "HTTP/1.0 401 Unauthorized\r\nServer:Marlowind VRAK\r\n"
                            "WWW-authenticate:basic realm=\"Marlowind Server\"\r\nContent-type:text/html\r\n\r\n"
                            "<html><head>Unauthorized<title>Marlowind Administrator</title></head></html>";
// Several tests below use this answer as proof that a request was let through, since it is short
// and fixed.
const char robots[] = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\nContent-Length:24\r\n\r\n"
                      "User-agent:*\r\nDisallow:/";
const char optionsAnswer[] = "HTTP/1.1 200 OK\r\nAllow: GET, POST\r\nContent-Length: 0\r\n\r\n";
// What the ICY listener answers for a stream without a source: proof of a hand-over.
const char icyUnavailable[] = "ICY 401 Service Unavailable\r\n";
// The Peltonic-over-HTTP listener's answer for a stream without a source.
const char peltUnavailable[] = "HTTP/1.1 404 Not Found\r\n\r\n";

const int webOnly = protocolMask::webPages;
const int icyOnly = protocolMask::icyListeners;
const int peltOnly = protocolMask::peltListeners;
const int allHttp = protocolMask::httpAny;

const char prefix[] = "[DST 127.0.0.1:5000]";

using webtest::sendAll;

using testsupport::receiveUntilClosed;

// Sends from the peer and waits until the bytes have reached the server end.
void sendAndWait(int peer, int server, const std::string& bytes) {
    sendAll(peer, bytes);
    // Waits at most two seconds. Without it stepUntilWaiting could look before the bytes arrive
    // and wrongly report that the handler is waiting.
    pollfd p{server, POLLIN, 0};
    ::poll(&p, 1, 2000);
}

// Runs a handler's time slices on the test thread, and those of the handler it hands
// the connection to, until it is done (true) or waits for bytes the peer has not
// sent (false).
bool stepUntilWaiting(protocol_HTTPStyle& h) {
    runnable* current = &h;
    // Owns the handler that took over. The first handler stays with the caller, who can still read
    // its request afterwards.
    std::unique_ptr<runnable> successor;
    // The bound ends the test with false if a handler keeps asking to run again without ever
    // finishing.
    for (int i = 0; i < 100000; ++i) {
        timeSliceResult r = current->timeSlice();
        if (r.m_done && !r.m_successor) return true;
        if (r.m_done) {
            // This assignment also destroys an earlier successor, so current must be set anew
            // right after it.
            successor = std::move(r.m_successor);
            current = successor.get();
            continue;
        }
        if (r.m_runAgain) continue;
        const bool writing = !r.m_writeSet.empty();
        // A handler that is neither done nor asking to run again must name a socket in one of its
        // sets; the write set is looked at first, and only one socket is polled.
        pollfd p{writing ? *r.m_writeSet.begin() : *r.m_readSet.begin(), short(writing ? POLLOUT : POLLIN), 0};
        // Reading gets no waiting time: bytes not there now are bytes the peer has not sent.
        // Writing gets up to a second, and the handler is run again even if that passes.
        if (::poll(&p, 1, writing ? 1000 : 0) <= 0 && !writing) return false;
    }
    return false;
}

// Starts a runner for each test and remembers the addresses it bans or reserves, so that they can
// be taken off the shared lists again. The helpers wrap the web test support with defaults for
// this handler.
class httpStyleTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_runner = std::make_unique<threadedRunner>();
        m_runner->start();
    }
    void TearDown() override {
        // The runner is taken down before the lists and options are changed back.
        m_runner.reset();
        for (const auto& b : m_bans) banList::remove(b.first, 255, b.second, false);
        for (const auto& r : m_rips) ripList::remove(r.first, r.second, false);
        gOptions.reset();
    }
    // The built-in configuration with these lines on top.
    void useConfig(const std::string& text) {
        // Without the reset, a setting from one row of a table would carry over into the next.
        gOptions.reset();
        // A failed ASSERT leaves only this helper, not the calling test, though the test is still
        // marked as failed.
        ASSERT_TRUE(gOptions.load(utf8(m_dir.write("test.conf", text))));
    }
    void ban(const char* address, int listId) {
        banList::add(address, 255, "test", listId);
        // Address and list are kept together because removal needs both: the same address can
        // stand on several lists.
        m_bans.push_back({address, listId});
    }
    void reserve(const char* address, int listId) {
        ripList::add(address, listId);
        m_rips.push_back({address, listId});
    }

    // The line is the request line, handed to the handler at its creation; only what follows it
    // travels over the socket. The caller keeps the pair and plays the client on its peer end.
    std::unique_ptr<testsupport::tcpPair> start(const std::string& line, int mask,
                                                const std::string& address = "127.0.0.1") {
        return webtest::startHandler(line, mask, address);
    }
    std::string exchange(const std::string& line, const std::string& rest, int mask,
                         const std::string& address = "127.0.0.1") {
        return webtest::exchange(line, rest, mask, address);
    }
    // The error line the network thread logs when the handler fails.
    void expectError(const std::string& text) {
        // The handler logs from another thread, so this waits for the text first and then looks
        // for the complete line, with its level and connection prefix.
        ASSERT_TRUE(m_log.waitForText(text)) << text;
        const std::vector<std::string> lines = m_log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "E\tmsg:" + std::string(prefix) + text), lines.end())
            << text;
    }
    // Looks once and does not wait. Call it after a waitForText that shows the line has had time
    // to arrive.
    bool logged(const std::string& line) {
        const std::vector<std::string> lines = m_log.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    testsupport::logCapture m_log;
    testsupport::tempDir m_dir;
    std::unique_ptr<threadedRunner> m_runner;
    std::vector<std::pair<utf8, int>> m_bans, m_rips;
};

} // namespace

// Reading the request.

TEST_F(httpStyleTest, readsARequestOneByteAtATime) {
    auto pair = start("OPTIONS * HTTP/1.1", icyOnly);
    const std::string rest = "Host: 127.0.0.1:8000\r\nUser-Agent: libshout/2.4.6\r\nConnection: Upgrade\r\n"
                             "Upgrade: TLS/1.0, HTTP/1.1\r\n\r\n";
    // One byte at a time lets a read end anywhere, even between the CR and LF of a line end, so
    // the handler must keep its partial line between time slices.
    for (char c : rest) {
        sendAll(pair->peer(), std::string(1, c));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(optionsAnswer, receiveUntilClosed(pair->peer()));
}

TEST_F(httpStyleTest, recordHoldsTrimmedHeadersUnderLowerCasedNames) {
    testsupport::tcpPair pair;
    // The handler takes over the socket, and the number is kept only to poll it.
    const int server = pair.releaseServer();
    protocol_HTTPStyle h(ownedSocket(server), "127.0.0.1", "127.0.0.1", 5000, "GET /robots.txt?x=1 HTTP/1.1",
                         webOnly, false);
    const std::string rest =
        "Host:   example:8000  \r\nUser-Agent: Player/1.0\r\nX-Empty:\r\nHOST: example:8001\r\n\r\n";
    bool done = stepUntilWaiting(h);
    for (char c : rest) {
        // The request must not count as complete before its last byte, the line feed of the empty
        // line.
        ASSERT_FALSE(done);
        sendAndWait(pair.peer(), server, std::string(1, c));
        done = stepUntilWaiting(h);
    }
    ASSERT_TRUE(done);
    // Names are compared in lower case, so "HOST" replaces "Host" and the later value stays. The
    // cut is at the first colon, which keeps the port in "example:8001", and a header with an
    // empty value is still recorded.
    const utf8Map expected = {{"host", "example:8001"}, {"user-agent", "Player/1.0"}, {"x-empty", ""}};
    EXPECT_EQ(expected, h.request().m_httpHeaders);
    EXPECT_EQ("GET", h.request().m_method);
    // The query is no part of the URL: "?x=1" has been cut off.
    EXPECT_EQ(utf8("/robots.txt"), h.request().m_url);
    EXPECT_EQ(utf8(""), h.request().m_postData);
    EXPECT_EQ(robots, pair.peerReceive(strlen(robots)));
}

TEST_F(httpStyleTest, postBodyIsOneLineOrWhatContentLengthSays) {
    // In the first row the body ends with its first line, so "next=x" is not taken in. That row
    // also shows a header line without a colon accepted in a POST: it is stored whole under its
    // lower-cased text, where a GET is refused for it. In the second row the body is complete at 7
    // bytes, with no line end to wait for.
    struct row {
        const char* rest;
        const char* body;
        utf8Map headers;
    } rows[] = {
        // Without Content-Length: the first line after the headers, line end kept.
        {"Flag Line\r\nA: 1\r\n\r\na=1&b=2\r\nnext=x\r\n", "a=1&b=2\r\n", {{"a", "1"}, {"flag line", "Flag Line"}}},
        // A browser form carries no line end.
        {"Content-Length: 7\r\n\r\na=1&b=2", "a=1&b=2", {{"content-length", "7"}}},
        {"Content-Length: 0\r\n\r\n", "", {{"content-length", "0"}}},
        // Blanks before the line end end the headers without a body.
        {"A: 1\r\n  \r\nbody\r\n", "", {{"a", "1"}}},
    };
    for (const row& r : rows) {
        testsupport::tcpPair pair;
        const int server = pair.releaseServer();
        protocol_HTTPStyle h(ownedSocket(server), "127.0.0.1", "127.0.0.1", 5000, "POST /admin.cgi HTTP/1.1",
                             webOnly, true);
        sendAndWait(pair.peer(), server, r.rest);
        EXPECT_TRUE(stepUntilWaiting(h)) << r.rest;
        EXPECT_EQ(utf8(r.body), h.request().m_postData) << r.rest;
        EXPECT_EQ(r.headers, h.request().m_httpHeaders) << r.rest;
        // The request carries no credentials, so reaching admin.cgi shows as the 401 answer.
        EXPECT_EQ(unauthorized, pair.peerReceive(strlen(unauthorized))) << r.rest;
    }
}

TEST_F(httpStyleTest, postBodyInTwoPiecesCompletesWithTheLastByte) {
    testsupport::tcpPair pair;
    const int server = pair.releaseServer();
    protocol_HTTPStyle h(ownedSocket(server), "127.0.0.1", "127.0.0.1", 5000, "POST /admin.cgi HTTP/1.1", webOnly,
                         true);
    sendAndWait(pair.peer(), server, "Content-Length: 5\r\n\r\nab");
    // Two of the five announced bytes are there, so the handler must wait rather than pass on a
    // short body.
    EXPECT_FALSE(stepUntilWaiting(h));
    sendAndWait(pair.peer(), server, "cde");
    EXPECT_TRUE(stepUntilWaiting(h));
    EXPECT_EQ(utf8("abcde"), h.request().m_postData);
}

TEST_F(httpStyleTest, limitsEndTheConnectionWithTheirErrorAndNoAnswer) {
    // The size limit holds for a header line, for a body line and for an announced length: 65
    // against a limit of 64 is refused before any body byte is sent. In the quoted request,
    // everything after "pass=" is masked, the rest of the line included. The authorization value
    // is masked even where the colon is left out.
    struct row {
        const char* config;
        const char* line;
        std::string rest;
        const char* error;
    } rows[] = {
        {"maxheaderlinesize=64\n", "GET / HTTP/1.1", "X-Long: " + std::string(100, 'a') + "\r\n\r\n",
         " protocol header line is too large"},
        {"maxheaderlinesize=64\n", "POST /admin.cgi HTTP/1.1", "A: 1\r\n\r\n" + std::string(100, 'b') + "\r\n",
         " protocol header line is too large"},
        {"maxheaderlinesize=64\n", "POST /admin.cgi HTTP/1.1", "Content-Length: 65\r\n\r\n",
         " protocol header line is too large"},
        {"maxheaderlinecount=4\n", "GET / HTTP/1.1", "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n",
         " Max HTTP header lines exceeded"},
        {"", "GET / HTTP/1.1", "Host: h\r\nNoColonHere\r\n\r\n",
         " connection rejected. Bad HTTP header string [NoColonHere]"},
        {"", "GET / HTTP/1.1", ": value\r\n\r\n", " connection rejected. Bad HTTP header string [: value]"},
        {"", "POST / HTTP/1.1", ": value\r\n\r\n", " connection rejected. Bad HTTP header string [: value]"},
        {"", "GET / HTTP/1.1", "Authorization Basic YWRtaW46c2VjcmV0\r\n\r\n",
         " connection rejected. Bad HTTP header string [Authorization *****]"},
        {"", "GET /admin.cgi?mode=viewxml&pass=secret HTTP/1.1 extra", "\r\n",
         " Badly formed HTTP request [GET /admin.cgi?mode=viewxml&pass=*****]"},
        // The log shows a peer's control bytes escaped.
        {"", "GET\t/\tHTTP/1.1", "\r\n", " Badly formed HTTP request [GET\\x09/\\x09HTTP/1.1]"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.error);
        useConfig(r.config);
        EXPECT_EQ("", exchange(r.line, r.rest, allHttp));
        expectError(r.error);
        // Rows share error texts, so an old line left in the log could satisfy the next row's
        // check.
        m_log.clear();
    }
    for (const std::string& line : m_log.lines()) {
        EXPECT_EQ(std::string::npos, line.find("secret")) << line;
        EXPECT_EQ(std::string::npos, line.find("YWRtaW46c2VjcmV0")) << line;
    }
}

// Every header line counts, a repeated name too: one line sent again and again must
// reach the limit like as many names.
TEST_F(httpStyleTest, headerCountIsOfEveryLine) {
    useConfig("maxheaderlinecount=4\n");
    // With the limit at 4, three header lines pass although two of them share a name; the fourth
    // line below is refused.
    EXPECT_EQ(robots, exchange("GET /robots.txt HTTP/1.1", "A: 1\r\na: 2\r\nB: 3\r\n\r\n", webOnly));
    // The second text has no empty line at its end, so the refusal has to come while the headers
    // are still being read.
    for (const char* headers : {"A: 1\r\na: 2\r\nB: 3\r\nC: 4\r\n\r\n", "X:a\r\nX:a\r\nX:a\r\nX:a\r\nX:a\r\n"}) {
        m_log.clear();
        EXPECT_EQ("", exchange("GET /robots.txt HTTP/1.1", headers, webOnly));
        expectError(" Max HTTP header lines exceeded");
    }
}

TEST_F(httpStyleTest, silentClientTimesOut) {
    // The limit is in seconds. Both clients are started before either is waited for, so their
    // waits overlap.
    useConfig("autodumpsourcetime=1\n");
    auto get = start("GET / HTTP/1.1", allHttp);
    auto post = start("POST /admin.cgi HTTP/1.1", allHttp);
    // The headers are complete here, so this client tests the wait for a body and the other one
    // the wait for headers.
    sendAll(post->peer(), "A: 1\r\n\r\n"); // then no body
    EXPECT_EQ("", receiveUntilClosed(get->peer()));
    EXPECT_EQ("", receiveUntilClosed(post->peer()));
    // Only the fixed beginning is compared, as the text in the brackets is not part of this test.
    const std::string head = std::string("E\tmsg:") + prefix + " Timeout waiting for data (";
    int timeouts = 0;
    for (const std::string& line : m_log.lines()) timeouts += line.compare(0, head.size(), head) == 0;
    EXPECT_EQ(2, timeouts);
}

TEST_F(httpStyleTest, debugDumpMasksSecrets) {
    useConfig("httpstyledebug=1\n");
    EXPECT_EQ(unauthorized, exchange("GET /admin.cgi?pass=secret&sid=1 HTTP/1.1",
                                 "Authorization: Basic YWRtaW46c2VjcmV0\r\nHost: example:8000\r\n"
                                 "Referer: http://example/admin.cgi?sid=1&pass=secret\r\n\r\n",
                                 webOnly));
    // The lookups below do not wait, so this line must be one that is logged after the others they
    // ask for.
    ASSERT_TRUE(m_log.waitForText(" Version [1.1]"));
    const std::string p = std::string("D\tmsg:") + prefix;
    EXPECT_TRUE(logged(p + " http header [authorization:*****]"));
    EXPECT_TRUE(logged(p + " http header [host:example:8000]"));
    // Only the password inside the referer is masked; the rest of the address stays readable.
    EXPECT_TRUE(logged(p + " http header [referer:http://example/admin.cgi?sid=1&pass=*****]"));
    EXPECT_TRUE(logged(p + " Request [GET]"));
    EXPECT_TRUE(logged(p + " Url     [/admin.cgi]"));
    EXPECT_TRUE(logged(p + " Protocol[HTTP]"));
    EXPECT_TRUE(logged(p + " Version [1.1]"));
    // Goes through the whole log, not just the dump, for the password in clear and for the encoded
    // credentials.
    for (const std::string& line : m_log.lines()) {
        EXPECT_EQ(std::string::npos, line.find("secret")) << line;
        EXPECT_EQ(std::string::npos, line.find("YWRtaW46c2VjcmV0")) << line;
    }
}

// Dispatch.

TEST_F(httpStyleTest, optionsProbeGetsTheFixedAnswer) {
    // The probe is answered before the mask matters, so a port that only serves listeners gives
    // the same text.
    for (int mask : {webOnly, icyOnly, peltOnly, allHttp})
        EXPECT_EQ(optionsAnswer,
                  exchange("OPTIONS * HTTP/1.1", "Connection: Upgrade\r\nUpgrade: TLS/1.0, HTTP/1.1\r\n\r\n", mask));
}

TEST_F(httpStyleTest, webRowsAnswerOnlyOnAWebPort) {
    // The policy file is set up because the /crossdomain.xml row expects a successful answer with
    // content.
    useConfig("flashpolicyfile=" + m_dir.write("policy.xml", "<cross-domain-policy/>") + "\n");
    struct row {
        const char* path;
        const char* answerHead;
    } rows[] = {
        {"/robots.txt", "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\n"},
        {"/favicon.ico", "HTTP/1.1 200 OK\r\nContent-Type:image/x-icon\r\n"},
        {"/index.css", "HTTP/1.1 200 OK\r\nContent-Type:text/css\r\n"},
        {"/index.html", "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\n"},
        {"/crossdomain.xml", "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n"},
        {"/played.html", "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\n"},
        {"/played", "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\n"},
        {"/home.html", "HTTP/1.1 302 Found\r\n"},
        {"/home", "HTTP/1.1 302 Found\r\n"},
        {"/currentsong", "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\n"},
        {"/nextsong", "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\n"},
        {"/nextsongs", "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n"},
        {"/stats", "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n"},
        {"/admin.cgi", unauthorized},
        {"/listen.pls", "HTTP/1.1 200 OK\r\nContent-Type:audio/x-twpls\r\n"},
        {"/listen", "HTTP/1.1 200 OK\r\nContent-Type:audio/x-twpls\r\n"},
        {"/listen.m3u", "HTTP/1.1 200 OK\r\nContent-Type:audio/x-mpegurl\r\n"},
        {"/listen.asx", "HTTP/1.1 200 OK\r\nContent-Type:video/x-ms-asf\r\n"},
    };
    for (const row& r : rows) {
        const std::string line = std::string("GET ") + r.path + "?sid=1 HTTP/1.1";
        // A position of 0 means that the answer begins with this text; an answer without it gives
        // npos and fails.
        EXPECT_EQ(0u, exchange(line, "\r\n", webOnly).find(r.answerHead)) << r.path;
        // The same path on a listener port is taken as a request for a stream and ends in the
        // listener's refusal, as no source is connected.
        EXPECT_EQ(0u, exchange(line, "\r\n", icyOnly).find(icyUnavailable)) << r.path;
    }
}

TEST_F(httpStyleTest, dispatchTable) {
    // The expected redirects come from the function itself; its exact text is checked in a test of
    // its own below.
    const std::string toIndex = protocol_HTTPStyle::redirectResponse("/index.html").toStdString();
    const std::string toSid3 = protocol_HTTPStyle::redirectResponse("/index.html?sid=3").toStdString();
    // At "/" a browser is sent to the index page, while a player goes to the listener. "/stream/3"
    // redirects to the page of stream 3, except for a metadata puller, and a trailing slash, a
    // zero or a letter in place of the number prevents the redirect. On a port with both
    // listeners, "peltonic" in any case or "tw_relx2" in the agent selects the Peltonic one. A
    // port without a fitting handler closes with no answer.
    struct row {
        int mask;
        const char* path;
        const char* agent;
        std::string answer;     // icyUnavailable: the head of the listener's answer
        const char* rejectedBy = nullptr; // the listener whose refusal line is logged
    } rows[] = {
        {icyOnly, "/", "Mozilla/5.0 (X11)", toIndex},
        {webOnly, "/", "MOZILLA", toIndex},
        {icyOnly, "/", "Lavf/59.27.100", icyUnavailable},
        {icyOnly, "/stream/3", "Lavf/59.27.100", toSid3},
        {allHttp, "/stream/3", "", toSid3},
        {icyOnly, "/stream/3/", "Lavf/59.27.100", icyUnavailable},
        {icyOnly, "/stream/x", "Lavf/59.27.100", icyUnavailable},
        {icyOnly, "/stream/0", "Lavf/59.27.100", icyUnavailable},
        {icyOnly, "/stream/3", "marlowind metadata puller", icyUnavailable},
        {icyOnly, "/stream/3", "Peltonic Metadata Puller", icyUnavailable},
        {webOnly, "/nothing", "Lavf/59.27.100", ""},
        {icyOnly, "/index.html", "Lavf/59.27.100", icyUnavailable},
        {peltOnly, "/stream/1/", "tw_relx2 Peltonic/2.1", peltUnavailable, " Marlowind 2"},
        {peltOnly, "/stream/1/", "Lavf/59.27.100", ""},
        {icyOnly | peltOnly, "/stream/1/", "Player PELTONIC/2.1", peltUnavailable, " Marlowind 2"},
        {icyOnly | peltOnly, "/stream/1/", "tw_relx2", peltUnavailable, " Marlowind 2"},
        {icyOnly, "/stream/1/", "Player PELTONIC/2.1", icyUnavailable, " Marlowind 1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.path) + " / " + r.agent + " / mask " + std::to_string(r.mask));
        const std::string answer =
            exchange(std::string("GET ") + r.path + " HTTP/1.1", std::string("User-Agent: ") + r.agent + "\r\n\r\n",
                     r.mask);
        // Only the head of the ICY answer is known here. The other rows need the full comparison,
        // above all the empty ones, since every string begins with the empty string.
        if (r.answer == icyUnavailable)
            EXPECT_EQ(0u, answer.find(icyUnavailable)) << answer;
        else
            EXPECT_EQ(r.answer, answer);
        if (r.rejectedBy) {
            EXPECT_TRUE(m_log.waitForText(std::string("[DST 127.0.0.1:5000 sid=1]") + r.rejectedBy +
                                          " client connection rejected. Stream not available. " + r.agent));
        }
    }
}

TEST(redirectResponse, cleansTheLocationForHeaderAndPage) {
    EXPECT_EQ(utf8("HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:/index.html?sid=3\r\n\r\n"
                   "<html><head><title>Redirect</title></head><body>Click <a href=\"/index.html?sid=3\">HERE</a> for "
                   "redirect.</body></html>"),
              protocol_HTTPStyle::redirectResponse("/index.html?sid=3"));
    // Removing CR and LF joins the two parts into one Location line, so no extra header comes into
    // being. The header keeps the quote and angle brackets, while the link in the page has them
    // escaped.
    const utf8 hostile = protocol_HTTPStyle::redirectResponse("http://x/\r\nSet-Cookie: a=1\"><script>&");
    EXPECT_EQ(utf8("HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:http://x/Set-Cookie: "
                   "a=1\"><script>&\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a "
                   "href=\"http://x/Set-Cookie: a=1&quot;&gt;&lt;script&gt;&amp;\">HERE</a> for "
                   "redirect.</body></html>"),
              hostile);
    const utf8 longOne = protocol_HTTPStyle::redirectResponse(utf8(std::string(3000, 'a')));
    EXPECT_NE(utf8::npos, longOne.find(utf8("\">HERE</a> for redirect.</body></html>")));
    // The address appears twice, in the header and in the link, so 3000 characters must give more
    // than 6000; a fixed-size buffer would cut it short.
    EXPECT_GT(longOne.size(), 6000u);
}

// Access checks.

TEST_F(httpStyleTest, userAgentRefusals) {
    useConfig("allowrelay=0\n");
    // The words are found in any case and anywhere in the agent. The last row shows that
    // "marlowind" alone does not make a client a relay.
    struct row {
        const char* agent;
        const char* logLine; // null: admitted
    } rows[] = {
        {"Player TriPod edition", " Stream savers not allowed"},
        {"StreamCOPY/2", " Stream savers not allowed"},
        {"Marlowind Relay", " Relay not allowed"},
        {"marlowind directory tester", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.agent);
        const std::string answer =
            exchange("GET /robots.txt HTTP/1.1", std::string("User-Agent: ") + r.agent + "\r\n\r\n", webOnly);
        if (!r.logLine) {
            EXPECT_EQ(robots, answer);
            continue;
        }
        EXPECT_EQ(forbidden, answer);
        ASSERT_TRUE(m_log.waitForText(r.logLine));
        EXPECT_TRUE(logged(std::string("I\tmsg:") + prefix + r.logLine));
        // Two rows expect the same log text, so the first one's line must not be left for the
        // second.
        m_log.clear();
    }
}

TEST_F(httpStyleTest, relayPermissionOfTheStreamTheRequestReaches) {
    // Only stream 2 forbids relays. The same agent gets through to stream 1, so the decision
    // follows the stream in the path.
    useConfig("streamid_2=2\nstreamallowrelay_2=0\n");
    EXPECT_EQ(forbidden, exchange("GET /stream/2/ HTTP/1.1", "User-Agent: Marlowind Relay\r\n\r\n", icyOnly));
    EXPECT_EQ(0u, exchange("GET /stream/1/ HTTP/1.1", "User-Agent: Marlowind Relay\r\n\r\n", icyOnly)
                      .find(icyUnavailable));
}

TEST_F(httpStyleTest, bannedAddressIsRefused) {
    ban("127.0.0.2", 0);
    EXPECT_EQ(forbidden, exchange("GET /index.html HTTP/1.1", "\r\n", webOnly, "127.0.0.2"));
    ASSERT_TRUE(m_log.waitForText("IP in ban list"));
    EXPECT_TRUE(logged("I\tmsg:[127.0.0.2] IP in ban list. Disconnecting"));
    // The check further down expects no such line at all, so the one just found has to go.
    m_log.clear();

    // Silent on a port without pages, and for the style sheet.
    EXPECT_EQ(forbidden, exchange("GET / HTTP/1.1", "\r\n", icyOnly, "127.0.0.2"));
    EXPECT_EQ(forbidden, exchange("GET /index.css HTTP/1.1", "\r\n", allHttp, "127.0.0.2"));
    // The admin pages keep their style sheet.
    EXPECT_EQ(styleSheetAnswer().toStdString(),
              exchange("GET /index.css HTTP/1.1", "Referer: http://h/admin.cgi?sid=1&mode=bans\r\n\r\n", webOnly,
                       "127.0.0.2"));
    // The exception for the admin pages needs a port that serves pages: with an admin referer, a
    // listener port still refuses.
    EXPECT_EQ(forbidden, exchange("GET /index.css HTTP/1.1", "Referer: http://h/admin.cgi?sid=1\r\n\r\n", icyOnly,
                                  "127.0.0.2"));
    // Waits 200 milliseconds for a line that must not come, so a late one would still be noticed.
    EXPECT_FALSE(m_log.waitForText("IP in ban list", 200));

    EXPECT_EQ(summaryPage().toStdString(), exchange("GET /index.html HTTP/1.1", "\r\n", webOnly, "127.0.0.3"));
}

TEST_F(httpStyleTest, sidDoesNotGetAroundABan) {
    useConfig("streamid_2=2\nstreamid_4=4\nstreampath_4=/live\n");
    // Each address stands on one list only: the server-wide one, that of stream 2 or that of
    // stream 4. A refusal therefore tells which list was consulted.
    ban("127.0.0.2", 0);
    ban("127.0.0.3", 2);
    ban("127.0.0.4", 4);
    // A stream named by the path wins over sid, so "/stream/2/?sid=1" is checked against the list
    // of stream 2; sid counts where the path names none. A configured path covers what lies below
    // it, as in "/live/more", but not a longer word such as "/lively".
    struct row {
        const char* line;
        const char* address;
        bool refused;
    } rows[] = {
        {"GET /index.html?sid=5 HTTP/1.1", "127.0.0.2", true}, // the server-wide list always counts
        {"GET /stream/2/ HTTP/1.1", "127.0.0.3", true},
        {"GET /stream/2/?sid=1 HTTP/1.1", "127.0.0.3", true},
        {"GET /index.html?sid=2 HTTP/1.1", "127.0.0.3", true},
        {"GET /stream/1/ HTTP/1.1", "127.0.0.3", false},
        {"GET /live HTTP/1.1", "127.0.0.4", true},
        {"GET /live/more?sid=1 HTTP/1.1", "127.0.0.4", true},
        {"GET /lively HTTP/1.1", "127.0.0.4", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.line) + " from " + r.address);
        // On a listener port an admitted request shows as the ICY refusal for a stream without a
        // source, which is easy to tell from the 403.
        const std::string answer = exchange(r.line, "\r\n", icyOnly, r.address);
        if (r.refused)
            EXPECT_EQ(forbidden, answer);
        else
            EXPECT_EQ(0u, answer.find(icyUnavailable)) << answer;
    }
}

TEST_F(httpStyleTest, reservedOnly) {
    // The whole server admits reserved addresses only, and stream 2 is opened again by its own
    // setting.
    useConfig("riponly=1\nstreamid_2=2\nstreamriponly_2=0\n");
    reserve("127.0.0.2", 0);
    // The same address is put on both lists to show which of them wins.
    ban("127.0.0.2", 0);
    // A reserved address passes, banned or not.
    EXPECT_EQ(robots, exchange("GET /robots.txt HTTP/1.1", "\r\n", webOnly, "127.0.0.2"));
    EXPECT_EQ(forbidden, exchange("GET /robots.txt HTTP/1.1", "\r\n", webOnly, "127.0.0.3"));
    ASSERT_TRUE(m_log.waitForText("IP not in rip list"));
    EXPECT_TRUE(logged("I\tmsg:[127.0.0.3] IP not in rip list. Disconnecting"));
    // A stream's own setting wins over the server-wide one.
    EXPECT_EQ(0u, exchange("GET /stream/2/ HTTP/1.1", "\r\n", icyOnly, "127.0.0.3").find(icyUnavailable));
}

TEST_F(httpStyleTest, streamsOwnReservedList) {
    // Here the restriction is set for stream 2 alone, the reverse of the test above.
    useConfig("streamid_2=2\nstreamriponly_2=1\n");
    // The reservation is made on the list of stream 2, not on the server-wide one.
    reserve("127.0.0.2", 2);
    EXPECT_EQ(0u, exchange("GET /stream/2/ HTTP/1.1", "\r\n", icyOnly, "127.0.0.2").find(icyUnavailable));
    EXPECT_EQ(forbidden, exchange("GET /stream/2/ HTTP/1.1", "\r\n", icyOnly, "127.0.0.3"));
    // The address just refused for stream 2 gets through to stream 1, which has no such
    // restriction.
    EXPECT_EQ(0u, exchange("GET /stream/1/ HTTP/1.1", "\r\n", icyOnly, "127.0.0.3").find(icyUnavailable));
}
