/*
 * Drives the HTTP client in this process against scripted servers on the loopback interface and
 * compares split URLs, request bytes, error texts and callback order exactly. Tests on the fixture
 * own a runner; it creates connections, a connection creates and queues requests, and a request
 * can also be fetched synchronously over its connection. A scripted server answers from a fixed
 * list of steps, so the requests and connections it counts also show what the client never sent.
 * Callbacks report from the runner's thread through a locked log and an event, and the test reads
 * that log only after the event is set.
 */
#include "httplib/httpClientRequest.h"
#include "httplib/httpClientRunner.h"

#include "tests/support/loopback.h"
#include "tests/support/scriptedHttpServer.h"
#include "tests/support/serverProcess.h"
#include "tests/support/thrownText.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::httpAnswer;
using testsupport::httpStep;
using testsupport::scriptedHttpServer;
using testsupport::thrownText;

// The one-argument queueRequest puts its own signature before the reason, so this prefix tells its
// refusals from those of the longer overloads.
const std::string queueAloneSignature =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>)";

std::string urlOf(const scriptedHttpServer& server, const std::string& path = "/x") {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// A missing path becomes "/", a missing port 80, and the query stays part of the path. A port that
// is no number gives 0, not the default.
TEST(HttpClientFetchUrl, SplitsTheUrlLikeThis) {
    struct Case {
        std::string url, host;
        int port;
        std::string path;
    } cases[] = {
        {"http://example.org/", "example.org", 80, "/"},
        {"http://example.org", "example.org", 80, "/"},
        {"http://example.org:8080", "example.org", 8080, "/"},
        {"http://example.org:x/a", "example.org", 0, "/a"},
        {"http://example.org/p/q?a=1&b", "example.org", 80, "/p/q?a=1&b"},
    };
    // The port starts at -1, a value no case expects, so a split that leaves it unset fails the
    // comparison.
    for (const Case& c : cases) {
        std::string host, path;
        int port = -1;
        httpClient_splitUrl(c.url, host, port, path);
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
    struct Refusal {
        std::string url, text;
    } refusals[] = {
        {"https://example.org/", "Not an http url"},
        {" http://example.org/", "Not an http url"},
        {"http:/example.org/", "Not an http url"},
        {"http://:8080/", "Address is blank"},
        {"http:///x", "Address is blank"},
    };
    for (const Refusal& r : refusals) {
        int code = 0;
        std::string body;
        EXPECT_EQ(thrownText([&] { httpClient_fetchUrl(r.url, code, body); }), r.text) << r.url;
    }
}

TEST(HttpClientEndpoint, OnlyWhatInetPtonTakesIsUsedWithoutResolving) {
    EXPECT_TRUE(httpClient_isDottedAddress("127.0.0.1"));
    // "1234" and "1.2.3" are short forms that the older inet_aton accepts and inet_pton does not,
    // and "9lives" only begins with a digit. None of these may pass for an address.
    for (const char* host : {"9lives.example.org", "1234", "1.2.3", "localhost", ""})
        EXPECT_FALSE(httpClient_isDottedAddress(host)) << host;
    EXPECT_EQ(httpClient_Endpoint("127.0.0.1", 80).address, "127.0.0.1");
    // The name stays in host while address holds what it resolved to. This needs a machine that
    // resolves localhost to the IPv4 loopback address.
    const httpClient_Endpoint local("localhost", 8080);
    EXPECT_EQ(local.address, "127.0.0.1");
    EXPECT_EQ(local.host, "localhost");
    EXPECT_EQ(local.port, 8080);
}

// The caller's length of 99 and its transfer encoding are dropped, the first although it is
// written in lower case. The one length line is worked out from m_body, "abc" giving 3 and an
// empty body 0. A second framing header would let the two ends disagree on where the body stops.
// The blank in the path goes out as %20.
TEST(HttpClientRequest, SendsOneLengthLineAndNoFramingOfTheCaller) {
    httpClient_Request r("h", 8000, "PUT", "/a b");
    r.m_headers["content-length"] = "99";
    r.m_headers["Transfer-Encoding"] = "chunked";
    r.m_headers["X-Mine"] = "1";
    r.m_body = "abc";
    EXPECT_EQ(r.requestText(), "PUT /a%20b HTTP/1.1\r\nAccept: */*\r\nHost: h\r\nX-Mine: 1\r\nContent-Length:3\r\n\r\nabc");
    EXPECT_EQ(httpClient_Request("h", "/").requestText(), "GET / HTTP/1.1\r\nAccept: */*\r\nHost: h\r\nContent-Length:0\r\n\r\n");
    EXPECT_EQ(httpClient_Request("h", "/").port(), 80);
}

// GoogleTest builds a new fixture for each test, so no connection carries over from one to the
// next. The runner outlives the locals of a test body, so whatever its thread may still use there,
// such as a log given to callbacks, must be finished with before the body returns.
class HttpClientOnRunner : public ::testing::Test {
protected:
    httpClient_Runner::connectionRef connectTo(int port) {
        return m_runner.createConnection(httpClient_Endpoint("127.0.0.1", port));
    }
    httpClient_Runner m_runner{httpClient_Runner::selectTiming()};
};

// One connection was never added and the other is removed twice. Both name the same endpoint, so
// the same text fits both. No request is queued, so nothing has to listen on port 8080.
TEST_F(HttpClientOnRunner, RemovingAConnectionItDoesNotHoldNamesIt) {
    httpClient_Runner::connectionRef never(new httpClient_ConnectionSlicer(httpClient_Endpoint("127.0.0.1", 8080)));
    const std::string text = "void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<httpClient_Connection, "
                             "trigger> >) Connection for 127.0.0.1:8080 does not exist";
    EXPECT_EQ(thrownText<std::logic_error>([&] { m_runner.removeConnection(never); }), text);
    httpClient_Runner::connectionRef once = connectTo(8080);
    m_runner.removeConnection(once);
    EXPECT_EQ(thrownText<std::logic_error>([&] { m_runner.removeConnection(once); }), text);
}

TEST_F(HttpClientOnRunner, QueueRequestRefusesAnotherHostOrPortAndLineBreaks) {
    scriptedHttpServer server({{httpStep::send(httpAnswer("200 OK", "fine"))}});
    httpClient_Runner::connectionRef c = connectTo(server.port());
    // Each overload names itself in its errors. The two texts differ only in the bool callback,
    // which shows that the shorter overload reports its own signature and not that of the longer
    // one.
    const std::string full =
        "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, void "
        "(*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
        "(*)(refPtr<httpClient_Request>, const std::string&, void*), void (*)(refPtr<httpClient_Request>, const "
        "std::string&, void*), bool (*)(refPtr<httpClient_Request>, void*), void*)";
    const std::string withoutKeepGoing =
        "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, void "
        "(*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
        "(*)(refPtr<httpClient_Request>, const std::string&, void*), void (*)(refPtr<httpClient_Request>, const "
        "std::string&, void*), void*)";
    // The host differs from the connection's only by a trailing blank: the two are compared as
    // they stand, without trimming.
    refPtr<httpClient_Request> otherCase(new httpClient_Request("127.0.0.1 ", server.port(), "/"));
    EXPECT_EQ(thrownText([&] { c->queueRequest(otherCase); }),
              queueAloneSignature + " - IP host in request does not match connection object");
    refPtr<httpClient_Request> otherPort(new httpClient_Request("127.0.0.1", server.port() + 1, "/"));
    EXPECT_EQ(thrownText([&] { c->queueRequest(otherPort, nullptr, nullptr, nullptr, nullptr, nullptr); }),
              full + " - IP port in request does not match connection object");
    EXPECT_EQ(thrownText([&] { c->queueRequest(otherPort, nullptr, nullptr, nullptr, nullptr); }),
              withoutKeepGoing + " - IP port in request does not match connection object");

    // Each case puts a line break or a NUL into another part of the request: method, header name,
    // header value. Written out unchanged, a line break would end its line early and turn the rest
    // into a header of its own. The NUL case gives its length, 2, because a plain literal would
    // stop before the NUL.
    struct Case {
        const char* name;
        std::string method, header, value;
    } breaks[] = {
        {"method", "GET / HTTP/1.1\r\nX-Injected: 1\r\n", "X", "1"},
        {"header name", "GET", "X-A\nX-Injected", "1"},
        {"header value", "GET", "X", "1\r\nX-Injected: 1"},
        {"NUL in a value", "GET", "X", std::string("1\0", 2)},
    };
    for (const Case& b : breaks) {
        refPtr<httpClient_Request> r = c->createRequest(b.method, "/x");
        r->m_headers[b.header] = b.value;
        EXPECT_EQ(thrownText([&] { c->queueRequest(r); }), queueAloneSignature + " - Bad character in request")
            << b.name;
    }
    // A good request on the same connection still works after all the refusals. Had a refused one
    // been queued, the server would have counted more than one request or seen another one first.
    std::string body;
    c->createRequest("GET", "/fine")->fetch(body, *c);
    EXPECT_EQ(body, "fine");
    ASSERT_EQ(server.requests().size(), 1u) << "nothing refused was queued";
    EXPECT_EQ(server.requests()[0].substr(0, 15), "GET /fine HTTP/");
}

TEST_F(HttpClientOnRunner, TheLimitsHaveSettersAndDefaultsThatTakeNormalAnswers) {
    // Six lines before the blank one, and a body of 20 bytes. The status line alone has 34
    // characters, so a line limit of 20 is passed at once. A line count limit of 4 is passed
    // within the headers, and a response limit of 19 is one byte short of the body.
    const std::string answer = "HTTP/1.1 500 Internal Server Error\r\nA: 1\r\nB: 2\r\nC: 3\r\nX-Long: " +
                               std::string(30, 'x') + "\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'y');
    struct Case {
        const char* name;
        uint64_t responseLimit;
        size_t lineLimit, lineCountLimit;
        std::string failure;
    } cases[] = {
        {"defaults", 16 * 1024 * 1024, 8192, 100, "<nothing thrown>"},
        {"response limit", 19, 8192, 100, "Response too large"},
        {"line limit", 16 * 1024 * 1024, 20, 100, "Response too large"},
        {"line count limit", 16 * 1024 * 1024, 8192, 4, "Response too large"},
    };
    // Each case has its own server, as a server holds a single answer, and its own connection, so
    // limits set in one case do not reach the next. The defaults are read before the setters
    // replace them.
    for (const Case& c : cases) {
        scriptedHttpServer server({{httpStep::send(answer)}});
        httpClient_Runner::connectionRef connection = connectTo(server.port());
        EXPECT_EQ(connection->lineLimit(), 8192u);
        EXPECT_EQ(connection->lineCountLimit(), 100u);
        connection->setLineLimit(c.lineLimit);
        connection->setLineCountLimit(c.lineCountLimit);
        refPtr<httpClient_Request> r = connection->createRequest("GET", "/");
        EXPECT_EQ(r->responseLimit(), 16u * 1024 * 1024);
        r->setResponseLimit(c.responseLimit);
        int code = 0;
        std::string body;
        EXPECT_EQ(thrownText([&] { r->fetch(code, body, *connection); }), c.failure) << c.name;
        if (c.failure == "<nothing thrown>") {
            EXPECT_EQ(code, 500) << "a 500 is a response, not an error";
            EXPECT_EQ(body, std::string(20, 'y'));
        }
        // The runner lives on across the cases, so the connection is taken off it before this
        // round's server goes.
        m_runner.removeConnection(connection);
    }
}

// What the callbacks of one request saw, on the runner's thread.
struct callbackLog {
    // Guards entries and keepGoingCalls, which the runner's thread writes and the test reads.
    QEV_namespace::mutex lock;
    std::vector<std::string> entries;
    int keepGoingCalls = 0;
    event finished{true};

    void add(const std::string& e) {
        scopedLock l(lock);
        entries.push_back(e);
    }
    // The callbacks get the log back as a bare pointer, so the user data given to queueRequest
    // must be a callbackLog that is still alive.
    static callbackLog& of(void* userData) { return *static_cast<callbackLog*>(userData); }
    // The entry is added before the event is set, so a test that wakes up finds the final entry
    // already in the log. onError keeps the same order.
    static void onResponse(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry> e, void* u) {
        of(u).add("response: " + std::to_string(e->m_statusCode) + " " + e->m_body);
        of(u).finished.set();
    }
    static void onError(refPtr<httpClient_Request>, const std::string& text, void* u) {
        of(u).add("error: " + text);
        of(u).finished.set();
    }
    static void onStatus(refPtr<httpClient_Request>, const std::string& text, void* u) { of(u).add(text); }
    // No to the first question only.
    static bool keepGoingAfterOneNo(refPtr<httpClient_Request>, void* u) {
        scopedLock l(of(u).lock);
        // The count is compared before it goes up: the first call sees 0 and answers no, the
        // second sees 1 and answers yes.
        return of(u).keepGoingCalls++ > 0;
    }
};

// The first attempt is refused before it connects and leaves only "User abort". The second is
// asked again, gets a yes and runs through all its stages to the response.
TEST_F(HttpClientOnRunner, AKeepGoingNoFailsTheAttemptAndTheNextAttemptRunsAfresh) {
    scriptedHttpServer server({{httpStep::send(httpAnswer("200 OK", "again"))}});
    httpClient_Runner::connectionRef c = connectTo(server.port());
    callbackLog log;
    refPtr<httpClient_Request> r = c->createRequest("GET", "/");
    // One attempt for the no and one for the yes.
    r->m_maxAttempts = 2;
    c->queueRequest(r, callbackLog::onResponse, callbackLog::onError, callbackLog::onStatus,
                    callbackLog::keepGoingAfterOneNo, &log);
    ASSERT_TRUE(log.finished.timedWait(10000));
    scopedLock l(log.lock);
    // "User abort" has no "error: " before it, so it came through the status callback: a failed
    // attempt with another one left is not reported as the request's error.
    const std::vector<std::string> expected{"User abort",
                                            "Connecting",
                                            "Sending request",
                                            "Reading response status",
                                            "Reading response headers",
                                            "Reading response body (identity encoding)",
                                            "response: 200 again"};
    EXPECT_EQ(log.entries, expected);
    EXPECT_EQ(server.connectionCount(), 1u) << "the aborted attempt never connected";
}

TEST(HttpClientFetchUrl, WorksAbove1024DescriptorsAndLeavesNoThread) {
    ASSERT_TRUE(testsupport::raiseDescriptorLimit(1400));
    scriptedHttpServer server({{httpStep::send(httpAnswer("200 OK", "high"))}});
    std::vector<int> held;
    // An fd_set has room for descriptors below 1024 only. With 1100 held open, the sockets of the
    // fetch get higher numbers, which a client waiting with select could not handle. The raised
    // limit of 1400 leaves room for them.
    while (held.size() < 1100) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    // Counted once the server is up, so any threads it runs are in both counts and only one left
    // behind by the fetch would show.
    const int threadsBefore = testsupport::threadsOf(getpid());
    int code = 0;
    std::string body;
    httpClient_fetchUrl(urlOf(server), code, body);
    EXPECT_EQ(testsupport::threadsOf(getpid()), threadsBefore) << "the private runner's thread has gone";
    for (int fd : held) close(fd);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(body, "high");
}

} // namespace
