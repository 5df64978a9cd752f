#include "directory/webClient.h"

#include "config/config.h"
#include "core/threadedRunner.h"
#include "tests/support/eventually.h"
#include "tests/support/logcapture.h"
#include "tests/support/scriptedHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testsupport::eventually;
using testsupport::httpAnswer;
using testsupport::httpScript;
using testsupport::httpStep;
using testsupport::scriptedHttpServer;

namespace {

// A client that records what reaches its hooks.
class recordingClient : public webClient {
public:
    // The prefix ends in a space and some messages add another, so the expected texts below show
    // one space in "[T] Connecting" but two in "[T]  Request".
    recordingClient() : webClient("[T] ") {}
    utf8 name() const override { return "recordingClient"; }

    // Returns a copy made under the lock, so a test can poll and compare it while the hooks may
    // still be appending.
    std::vector<std::string> bodies() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_bodies;
    }
    std::vector<int> failures() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_failures;
    }

protected:
    // Lets the base handle the answer first, outside the lock, then records key and body as one
    // string: key 1 with the body "first" becomes "1:first". An entry therefore appears only once
    // the base handling has returned.
    void gotResponse(const request& r, const response& answer) override {
        webClient::gotResponse(r, answer);
        std::lock_guard<std::mutex> lock(m_lock);
        m_bodies.push_back(std::to_string(r.key) + ":" + std::string(answer.body.begin(), answer.body.end()));
    }
    // Records the key alone and, unlike gotResponse, does not call the base.
    void gotFailure(const request& r) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_failures.push_back(r.key);
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_bodies;
    std::vector<int> m_failures;
};

// Fills in the address and key only. Method, keepAlive, owner and report keep their defaults, so a
// test that needs them sets them before queueing.
webClient::request getOf(int port, const std::string& path, int key) {
    webClient::request r;
    r.host = "127.0.0.1";
    r.port = port;
    r.path = path;
    r.key = key;
    return r;
}

class webClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_runner = std::make_unique<threadedRunner>();
        m_runner->start();
        // The runner takes this object over. The plain pointer is kept for queueing and polling
        // and must not be used once TearDown has destroyed the runner.
        m_client = new recordingClient;
        ASSERT_TRUE(threadedRunner::schedule(m_client));
    }
    void TearDown() override {
        // The runner goes first, so the client has stopped working before the options it may read
        // return to their defaults.
        m_runner.reset();
        gOptions.reset();
    }

    // Declared before the runner, so capturing starts before the client can log and ends after the
    // other members are gone.
    testsupport::logCapture m_log;
    std::unique_ptr<threadedRunner> m_runner;
    recordingClient* m_client = nullptr; // the runner's
};

} // namespace

TEST(webClientText, requestFormsForGetAndPost) {
    webClient::request r;
    r.host = "dir.example";
    r.port = 8080;
    r.path = "/addsrv";
    // The Host line leaves out port 8080, the agent is followed by a space, and a GET without a
    // body still states a length of 0.
    EXPECT_EQ(
        webClient::toRequest(r, "Agent/1"),
        "GET /addsrv HTTP/1.1\r\nHost:dir.example\r\nUser-Agent:Agent/1 \r\nAccept:*/*\r\nContent-Length:0\r\n\r\n");

    // The query comes out in key order (br, g, t), not in the order set here. The empty g is
    // written as a bare name without "=", and ü is escaped as its two UTF-8 bytes, %C3%BC.
    r.query["t"] = "A & B/ü";
    r.query["br"] = "128";
    r.query["g"] = "";
    r.keepAlive = true;
    EXPECT_EQ(webClient::toRequest(r, "Agent/1"),
              "GET /addsrv?br=128&g&t=A%20%26%20B%2F%C3%BC HTTP/1.1\r\nHost:dir.example\r\nUser-Agent:Agent/1 \r\n"
              "Connection:Keep-Alive\r\nAccept:*/*\r\nContent-Length:0\r\n\r\n");

    webClient::request form;
    form.method = webClient::post;
    form.host = "h";
    // An empty path is sent as "/". For a post the query moves out of the request line into the
    // body, where "a=1&b" gives the length 5.
    form.path = "";
    form.query["b"] = "";
    form.query["a"] = "1";
    EXPECT_EQ(webClient::toRequest(form, "UA"),
              "POST / HTTP/1.1\r\nHost:h\r\nUser-Agent:UA \r\nAccept:*/*\r\n"
              "Content-Type:application/x-www-form-urlencoded\r\nContent-Length:5\r\n\r\na=1&b");

    // The copy still holds the form's query, but a body of its own takes precedence: a and b
    // appear nowhere in the expected text, and the content type is the one set here.
    webClient::request document = form;
    document.path = "/yp2";
    const std::string xml = "<yp/>";
    document.body.assign(xml.begin(), xml.end());
    document.contentType = "text/xml; charset=utf-8";
    EXPECT_EQ(webClient::toRequest(document, "UA"),
              "POST /yp2 HTTP/1.1\r\nHost:h\r\nUser-Agent:UA \r\nAccept:*/*\r\n"
              "Content-Type:text/xml; charset=utf-8\r\nContent-Length:5\r\n\r\n<yp/>");
}

// A target needs "://", but the scheme itself is not checked. Without a port it gets 80, and a
// colon after the first slash belongs to the path, as in "/a:b/c".
TEST(webClientText, redirectTargets) {
    struct row {
        const char* location;
        const char* host;
        int port;
        const char* path;
    } rows[] = {
        {"http://other.example:8080/x", "other.example", 8080, "/x"},
        {"http://other.example", "other.example", 80, ""},
        {"anything://h:81", "h", 81, ""},
        {"http://h/a:b/c", "h", 80, "/a:b/c"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.location);
        // Port 1 and "/old" are there to be overwritten: a value left over from the first request
        // would show, even where the new path is empty. The query is the one part that has to
        // survive.
        webClient::request q = getOf(1, "/old", 0);
        q.query["keep"] = "1";
        webClient::parseUrl(r.location, q, "[T] ");
        EXPECT_EQ(q.host, utf8(r.host));
        EXPECT_EQ(q.port, r.port);
        EXPECT_EQ(q.path, utf8(r.path));
        EXPECT_EQ(q.query.size(), 1u);
    }
    // A location without a host cannot be followed, and a port has to be a number within range: 0,
    // 99999 and x are refused alike.
    for (const char* bad : {"/relative/only", "http://h:0/", "http://h:99999/", "http://h:x/"}) {
        webClient::request q;
        EXPECT_THROW(webClient::parseUrl(bad, q, "[T] "), std::runtime_error) << bad;
    }
    try {
        webClient::request q;
        webClient::parseUrl("nowhere", q, "[T] ");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[T]  Parse error in url (nowhere)");
    }
}

TEST_F(webClientTest, sendsInOrderAndHandsOverEachAnswer) {
    // Three ways to end a body: httpAnswer's complete answer, chunks ("sec" and "ond" join to
    // "second", with an extension and trailers skipped), and an answer without a length, which is
    // complete only when the server closes. Dropping that close step would leave the third request
    // waiting.
    scriptedHttpServer server({{httpStep::send(httpAnswer("200 OK", "first"))},
                               {httpStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                               "3\r\nsec\r\n3;ext\r\nond\r\n0\r\nA: 1\r\nB: 2\r\n\r\n")},
                               {httpStep::send("HTTP/1.0 200 OK\r\n\r\nthird"), httpStep::close()}});
    m_client->queueRequest(getOf(server.port(), "/a", 1));
    m_client->queueRequest(getOf(server.port(), "/b", 2));
    m_client->queueRequest(getOf(server.port(), "/c", 3));
    ASSERT_TRUE(eventually([&] { return m_client->bodies().size() == 3; }));
    EXPECT_EQ(m_client->bodies(), (std::vector<std::string>{"1:first", "2:second", "3:third"}));
    // Polled rather than read once, as the hook may record the third body before its request has
    // left the queue.
    EXPECT_TRUE(eventually([&] { return m_client->queueSize() == 0; }));
    // Without keep-alive each request has a connection of its own.
    EXPECT_EQ(server.connectionCount(), 3u);
    EXPECT_TRUE(m_log.waitForText("[T] Connecting to 127.0.0.1"));
}

TEST_F(webClientTest, keepsTheConnectionUnlessTheServerSaysCloseExactly) {
    // The comparison with "close" is case sensitive. Requests 1 and 2 share the first connection
    // because "Close" does not end it; the lower-case "close" then forces request 3 onto a second
    // one.
    scriptedHttpServer server({{httpStep::send(httpAnswer("200 OK", "1", "Connection: Close\r\n"))},
                               {httpStep::send(httpAnswer("200 OK", "2", "Connection: close\r\n"))},
                               {httpStep::send(httpAnswer("200 OK", "3"))}});
    for (int key = 1; key <= 3; ++key) {
        webClient::request r = getOf(server.port(), "/k", key);
        r.keepAlive = true;
        m_client->queueRequest(r);
    }
    ASSERT_TRUE(eventually([&] { return m_client->bodies().size() == 3; }));
    ASSERT_EQ(server.requests().size(), 3u);
    EXPECT_NE(server.requests()[0].find("Connection:Keep-Alive\r\n"), std::string::npos);
    // "Close" keeps it, "close" ends it.
    EXPECT_EQ(server.connectionCount(), 2u);
    // Both requests arrived on connection 0, one directly after the other with nothing in between.
    EXPECT_EQ(server.received(0), server.requests()[0] + server.requests()[1]);
}

TEST_F(webClientTest, aReportWaitingInTheQueueIsReplacedByTheNextOne) {
    scriptedHttpServer server({{httpStep::hold(), httpStep::send(httpAnswer("200 OK", "held"))},
                               {httpStep::send(httpAnswer("200 OK", "report"))}});
    m_client->queueRequest(getOf(server.port(), "/first", 1));
    // Waits until the first request is in flight, so that the reports below pile up behind it
    // instead of being sent one by one.
    ASSERT_TRUE(server.waitForHolding(1));
    for (int n = 1; n <= 3; ++n) {
        webClient::request r = getOf(server.port(), "/tchsrv", 7);
        r.owner = "stream-a";
        r.report = true;
        r.query["n"] = std::to_string(n);
        m_client->queueRequest(r);
    }
    // Same path and also a report, but with another key and no owner, so it does not replace the
    // stream's waiting report.
    webClient::request other = getOf(server.port(), "/tchsrv", 8);
    other.report = true;
    m_client->queueRequest(other);
    // The held request still counts: it, the one surviving stream-a report and the other report
    // make 3, although five requests were queued.
    EXPECT_EQ(m_client->queueSize(), 3);
    server.release();
    ASSERT_TRUE(eventually([&] { return m_client->bodies().size() == 3; }));
    const std::vector<std::string> sent = server.requests();
    ASSERT_EQ(sent.size(), 3u);
    // The newest report, n=3, goes out in the place the first one had, ahead of the report queued
    // after it.
    EXPECT_EQ(sent[1].rfind("GET /tchsrv?n=3 HTTP/1.1\r\n", 0), 0u) << sent[1];
    EXPECT_EQ(sent[2].rfind("GET /tchsrv HTTP/1.1\r\n", 0), 0u) << sent[2];
}

TEST_F(webClientTest, aBrokenAnswerIsRetriedAtOnceUntilTheAttemptsAreUsedUp) {
    // The option counts attempts in total, not repeats after the first: 3 gives exactly the three
    // requests checked below. It is set before queueing so that it applies from the first attempt.
    gOptions.setOption("ypmaxretries", "3");
    // Promises 100 bytes, delivers 10 and closes. The single script serves each attempt, so every
    // retry breaks in the same way.
    scriptedHttpServer server(
        {{httpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"), httpStep::close()}});
    scriptedHttpServer next({{httpStep::send(httpAnswer("200 OK", "served"))}});
    m_client->queueRequest(getOf(server.port(), "/broken", 1));
    m_client->queueRequest(getOf(next.port(), "/next", 2));
    ASSERT_TRUE(eventually([&] { return m_client->bodies().size() == 1; }));
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.connectionCount(), 3u);
    // A request whose attempts are used up is reported once through gotFailure and then makes way,
    // so the request behind it is still served.
    EXPECT_EQ(m_client->failures(), std::vector<int>{1});
    EXPECT_EQ(m_client->bodies(), std::vector<std::string>{"2:served"});
    EXPECT_TRUE(m_log.waitForText(" Remote socket closed while waiting for stream data retrying"));
    EXPECT_TRUE(m_log.waitForText("[T]  Request [http://127.0.0.1:" + std::to_string(server.port()) +
                                  "/broken] failed. Retries exceeded."));
}

TEST_F(webClientTest, aRedirectTakesTheSameQueryElsewhere) {
    // The target is created first because its port goes into the other server's Location line.
    scriptedHttpServer second({{httpStep::send(httpAnswer("200 OK", "there"))}});
    scriptedHttpServer first({{httpStep::send("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" +
                                              std::to_string(second.port()) + "/moved\r\n\r\nignored")}});
    webClient::request r = getOf(first.port(), "/orig", 1);
    r.query["q"] = "v";
    m_client->queueRequest(r);
    ASSERT_TRUE(eventually([&] { return m_client->bodies().size() == 1; }));
    ASSERT_EQ(second.requests().size(), 1u);
    // Path and Host come from the Location, while q=v is carried over from the first request.
    // Searching with rfind from position 0 makes this a test for the beginning of the text.
    EXPECT_EQ(second.requests()[0].rfind("GET /moved?q=v HTTP/1.1\r\nHost:127.0.0.1\r\n", 0), 0u);
    // The first server's connection was given up.
    EXPECT_TRUE(first.waitForClosed(1));
    EXPECT_TRUE(m_log.waitForText("[T]  Received redirect to http://127.0.0.1:"));
}

TEST_F(webClientTest, failuresThatANewConnectionCannotMendWaitAMinute) {
    scriptedHttpServer notFound({{httpStep::send(httpAnswer("404 Not Found", ""))}});
    m_client->queueRequest(getOf(notFound.port(), "/gone", 1));
    // The prefix appears twice because the error text already carries it when it is logged with
    // the prefix again.
    EXPECT_TRUE(m_log.waitForText("[T]  [T]  Request [http://127.0.0.1:" + std::to_string(notFound.port()) +
                                  "/gone] returned error 404 Not Found Restarting in one minute"));
    // Nothing else goes out during the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The 200 ms wait would expose an immediate retry; it does not cover the whole minute.
    EXPECT_EQ(notFound.requests().size(), 1u);
    // The connection is given up during the pause rather than held open for the next attempt.
    EXPECT_TRUE(notFound.waitForClosed(1));
}
