// httplib_probe serve on loopback, spoken to with curl and raw sockets: the exact
// answers, the application echo, keep-alive, refused requests, address lists, the
// stop, the idle time and many connections.
#include "tests/support/icyPeers.h"
#include "tests/support/loopback.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using testsupport::serverProcess;
using testsupport::tcpClient;

// Runs the probe's serve command as a child process and checks its answers byte for byte over real
// loopback connections. A serveProbe starts the child and learns its port from the first output
// line; the tests then talk to that port through tcpClient, exchange or curl, and stop the child
// by signal where its ending matters. Expected answers are built by okText, ok and echo, whose
// exact sizes also tell a test how much to read from a connection that stays open. Tests check for
// a port above 0 before connecting, because a failed start leaves it at 0.
typedef std::chrono::steady_clock clock_type;

double secondsSince(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The probe serving on a port of its choice; prefix runs it through another
// program (prlimit) first.
class serveProbe {
public:
    // Returns once the child has printed its first full line, has ended, or 10 seconds have
    // passed. It reports no failure itself: port() stays 0, and the caller can still read the exit
    // status and standard error through process().
    explicit serveProbe(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {})
        : m_process(command(args, prefix), "/", "/dev/null",
                    prefix.empty() ? HTTPLIB_PROBE_BINARY : testsupport::findOnPath("prlimit")) {
        const auto deadline = clock_type::now() + std::chrono::seconds(10);
        std::string out;
        // Waiting for the newline matters, since output can arrive in parts and a number cut short
        // would be taken for a valid port.
        while ((out = m_process.stdoutText()).find('\n') == std::string::npos && m_process.running() &&
               clock_type::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Any other first line leaves the port at 0. stoi stops at the newline, so "port 4321\n"
        // gives 4321.
        if (out.compare(0, 5, "port ") == 0) m_port = std::stoi(out.substr(5));
    }

    int port() const { return m_port; }
    serverProcess& process() { return m_process; }

private:
    // Static because it runs while m_process is being constructed, before the object is complete.
    // Without a prefix the result is "serve" and the args. With {"--nofile=64:64"} it is that
    // option, the probe's binary, "serve" and the args, as the program started is then prlimit.
    static std::vector<std::string> command(const std::vector<std::string>& args,
                                            const std::vector<std::string>& prefix) {
        std::vector<std::string> all = prefix;
        if (!prefix.empty()) all.push_back(HTTPLIB_PROBE_BINARY);
        all.push_back("serve");
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    serverProcess m_process;
    int m_port = 0;
};

// The probe writes no space after the header colons, and the comparisons are exact, so this must
// match it to the byte. ok("k") comes to 63 bytes.
std::string okText(const std::string& type, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type:" + type + "\r\nContent-Length:" + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string ok(const std::string& body) { return okText("text/plain", body); }

// 90 bytes long, which is the Content-Length written out in the expected answers below.
const std::string notFoundPage =
    "<HTML><HEAD><title>Not Found</title></HEAD><BODY>Resource Not Found (Kobrin)</BODY></HTML>";

// One request, and everything until the server closes.
std::string exchange(int port, const std::string& request, const std::string& from = "") {
    // Use it with requests after which the server closes, such as plain HTTP/1.0 ones, otherwise
    // the read has to wait out its 5 seconds. The 8 MiB cap leaves room for the 1,000,000 byte
    // file. The marker text keeps a failed connection apart from "", which means connected but
    // closed without an answer.
    tcpClient client(port, from);
    if (!client.connected() || !client.send(request)) return "<no connection>";
    return client.receive(8 << 20, 5000);
}

// What curl prints on standard output for its arguments.
std::string curl(const std::vector<std::string>& args) {
    serverProcess run(args, "/", "/dev/null", testsupport::findOnPath("curl"));
    EXPECT_TRUE(run.waitExit(20000));
    EXPECT_EQ(run.exitStatus(), 0) << run.stderrText();
    return run.stdoutText();
}

std::string urlOf(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// Pins details that are easy to change by accident: an unknown path gets the not-found page with
// status 200, while a configured file that does not exist gets a 404 with an HTTP/1.0 status line.
// The query plays no part in finding a resource, but letter case does.
TEST(HttplibServe, AnswersEachResourceExactly) {
    // Declared before the probe so that it is destroyed after it, and the served file exists as
    // long as the server runs.
    testsupport::tempDir folder;
    const std::string big = testsupport::patternBytes(0, 1000000);
    serveProbe probe({"--content", "/hello", "text/plain", "hello", "--file", "/missing", "text/plain",
                      folder.file("none"), "--file", "/big", "application/octet-stream", folder.write("big", big)});
    ASSERT_GT(probe.port(), 0) << probe.process().stderrText();
    struct Case {
        const char* request;
        std::string answer;
    } cases[] = {
        {"GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:5\r\n\r\nhello"},
        {"GET /unknown HTTP/1.0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length:90\r\n\r\n" + notFoundPage},
        {"GET /missing HTTP/1.0\r\n\r\n",
         "HTTP/1.0 404 Resource Not Found\r\nContent-Type:text/html\r\nContent-Length:90\r\n\r\n" + notFoundPage},
        {"GET /hello?q=1 HTTP/1.0\r\n\r\n", ok("hello")},
        {"GET /Hello HTTP/1.0\r\n\r\n", okText("text/html", notFoundPage)},
        {"GET /big HTTP/1.0\r\n\r\n", okText("application/octet-stream", big)},
    };
    // EXPECT_TRUE on the comparison, rather than EXPECT_EQ, keeps a mismatch from printing a
    // megabyte of file content.
    for (const Case& c : cases) EXPECT_TRUE(exchange(probe.port(), c.request) == c.answer) << c.request;
    EXPECT_EQ(curl({"-s", urlOf(probe.port(), "/hello")}), "hello");
}

// Items must be listed in the order the probe prints them: query parts, then headers, then
// trailers. Header names come back in lower case with no space after the colon, while values keep
// their case.
std::string echo(const std::string& method, const std::string& path, const std::vector<std::string>& items,
                 const std::string& body) {
    std::string text = "method " + method + "\npath " + path + "\n";
    for (const std::string& item : items) text += item + "\n";
    return ok(text + "peer 127.0.0.1\nbody\n" + body);
}

TEST(HttplibServe, AnApplicationThreadAnswersWhatTheRequestSaid) {
    serveProbe probe({"--app", "/a"});
    ASSERT_GT(probe.port(), 0);
    // One connection carries all three requests, so a byte left over from one request or answer
    // would spoil the next comparison.
    tcpClient client(probe.port());
    ASSERT_TRUE(client.send("GET /a?x=1&y=2 HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string expected = echo("GET", "/a", {"query x=1", "query y=2", "header host:h"}, "");
    EXPECT_EQ(client.receive(expected.size()), expected);

    // Announces 5 bytes but sends 2. The silence that follows shows that the application is not
    // answered for until the body is whole.
    ASSERT_TRUE(client.send("POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe"));
    EXPECT_EQ(client.receiveSome(300), "") << "answered before the body is complete";
    ASSERT_TRUE(client.send("llo"));
    expected = echo("POST", "/a", {"header content-length:5"}, "hello");
    EXPECT_EQ(client.receive(expected.size()), expected);

    // The chunk size 1a is 26, the length of the alphabet. The extension is dropped, and the
    // trailer is reported like a header, after the real one.
    ASSERT_TRUE(client.send("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=value\r\n"
                            "abcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: T\r\n\r\n"));
    expected = echo("POST", "/a", {"header transfer-encoding:chunked", "header x-trailer:T"},
                    "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(client.receive(expected.size()), expected);
}

// HTTP/1.0 closes unless keep-alive is asked for, HTTP/1.1 keeps unless close is asked for. The
// values are matched in any letter case, and an unrelated one such as Upgrade leaves the default
// in force.
TEST(HttplibServe, KeepsTheConnectionByTheRequestsRules) {
    serveProbe probe({"--content", "/k", "text/plain", "k", "--content", "/l", "text/plain", "l"});
    ASSERT_GT(probe.port(), 0);
    struct Case {
        const char* head;
        bool kept;
    } cases[] = {
        {"GET /k HTTP/1.0\r\n", false},
        {"GET /k HTTP/1.0\r\nConnection: keep-alive\r\n", true},
        {"GET /k HTTP/1.0\r\nConnection: Keep-Alive\r\n", true},
        {"GET /k HTTP/1.0\r\nConnection: close\r\n", false},
        {"GET /k HTTP/1.1\r\n", true},
        {"GET /k HTTP/1.1\r\nConnection: Close\r\n", false},
        {"GET /k HTTP/1.1\r\nConnection: Upgrade\r\n", true},
    };
    for (const Case& c : cases) {
        tcpClient client(probe.port());
        // Each head ends with its last header line, so this adds the blank line that completes the
        // request.
        ASSERT_TRUE(client.send(std::string(c.head) + "\r\n"));
        EXPECT_EQ(client.receive(ok("k").size()), ok("k")) << c.head;
        if (c.kept) {
            // Asks for the other resource, so the answer cannot be mistaken for a repeat of the
            // first.
            ASSERT_TRUE(client.send("GET /l HTTP/1.1\r\n\r\n"));
            EXPECT_EQ(client.receive(ok("l").size()), ok("l")) << c.head << ": a second request on the connection";
        } else {
            EXPECT_TRUE(client.closedByServer(3000)) << c.head;
        }
    }

    tcpClient pipelined(probe.port());
    // The body "xy" runs straight into the next GET, so the server must take exactly 2 bytes for
    // it. The three answers total 189 bytes, well under the 1000 asked for, so the read lasts
    // until the close.
    ASSERT_TRUE(pipelined.send("GET /k HTTP/1.1\r\n\r\nPOST /l HTTP/1.1\r\nContent-Length: 2\r\n\r\nxyGET /k HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(pipelined.receive(1000), ok("k") + ok("l") + ok("k")) << "in order, then closed after the HTTP/1.0 one";

    // curl prints the number of new connections after each transfer: 1 for the first, then 0 for
    // each reuse. Every URL needs its own -o, or its body would mix with these numbers.
    EXPECT_EQ(curl({"-s", "-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects} ",
                    urlOf(probe.port(), "/k"), urlOf(probe.port(), "/l"), urlOf(probe.port(), "/k")}),
              "1 0 0 ")
        << "curl reuses its one connection";
}

TEST(HttplibServe, ClosesABadRequestWithoutAByteAndServesTheOthers) {
    serveProbe probe({"--content", "/k", "text/plain", "k", "--limit", "100"});
    ASSERT_GT(probe.port(), 0);
    const std::string chunked = "POST /k HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string manyHeaders = "GET /k HTTP/1.1\r\n";
    // 101 headers, one more than the 100 accepted further down.
    for (int i = 0; i < 101; ++i) manyHeaders += "H" + std::to_string(i) + ": v\r\n";
    const char* const bad[] = {
        "GET http://h:1 HTTP/1.1\r\n\r\n",
        "GET http:// HTTP/1.1\r\n\r\n",
        "GET ?x HTTP/1.1\r\n\r\n",
        "GET  HTTP/1.1\r\n\r\n",
        "GET /k\r\n\r\n",
        "GET /k HTTP/1.1\r\nNo colon\r\n\r\n",
        "POST /k HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
        "POST /k HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        "POST /k HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
        "POST /k HTTP/1.1\r\nContent-Length: 101\r\n\r\n",
    };
    std::vector<std::string> cases(std::begin(bad), std::end(bad));
    cases.push_back(chunked + "-2\r\nab\r\n0\r\n\r\n");
    cases.push_back(chunked + "zz\r\nab\r\n0\r\n\r\n");
    // 65 is hexadecimal for 101, one over the limit of 100. No data follows, so the size line
    // alone must be enough for the refusal.
    cases.push_back(chunked + "65\r\n");
    // Neither chunk is too large alone: 0x40 is 64 and 0x30 is 48. Together they make 112, so the
    // limit has to apply to the running total.
    cases.push_back(chunked + "40\r\n" + std::string(64, 'a') + "\r\n30\r\n");
    cases.push_back("GET /" + std::string(8200, 'x') + " HTTP/1.1\r\n\r\n");
    cases.push_back("GET /k HTTP/1.1\r\nX: " + std::string(8200, 'v') + "\r\n\r\n");
    cases.push_back(manyHeaders + "\r\n");

    // Opened once and used after every bad request, to show that closing one peer leaves other
    // connections working.
    tcpClient steady(probe.port());
    for (const std::string& request : cases) {
        tcpClient client(probe.port());
        ASSERT_TRUE(client.send(request)) << request.substr(0, 60);
        EXPECT_TRUE(client.closedByServer(3000)) << request.substr(0, 60);
        ASSERT_TRUE(steady.send("GET /k HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(steady.receive(ok("k").size()), ok("k")) << "after " << request.substr(0, 60);
    }

    // At the bounds, and a chunked request whose sender half-closed.
    std::string hundredHeaders = "GET /k HTTP/1.0\r\n";
    for (int i = 0; i < 100; ++i) hundredHeaders += "H" + std::to_string(i) + ": v\r\n";
    // "GET " takes 4 bytes, "/k?" 3 and " HTTP/1.0" 9, which leaves 8176 for the filler. The line
    // end is not counted in the 8192.
    const std::string longTarget = "/k?" + std::string(8192 - 4 - 3 - 9, 'q'); // a request line of 8192 bytes
    EXPECT_EQ(exchange(probe.port(), hundredHeaders + "\r\n"), ok("k"));
    EXPECT_EQ(exchange(probe.port(), "GET " + longTarget + " HTTP/1.0\r\n\r\n"), ok("k"));
    EXPECT_EQ(exchange(probe.port(), "POST /k HTTP/1.0\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b')),
              ok("k"));
    tcpClient halfClosed(probe.port());
    ASSERT_TRUE(halfClosed.send(chunked + "3\r\nabc\r\n0\r\n\r\n"));
    // Closes only the sending side. The server may see the end of input together with a complete
    // request, and must still send the answer.
    shutdown(halfClosed.fd(), SHUT_WR);
    EXPECT_EQ(halfClosed.receive(1000), ok("k"));
}

// The white list only makes exceptions to the black list: an address on both is served, and a
// white list alone shuts nobody out. A refused peer does get connected, then is closed without a
// byte, hence "" and not the marker from exchange.
TEST(HttplibServe, AddressListsLetInOrCloseEachPeer) {
    struct Case {
        std::vector<std::string> lists;
        bool first, second; // 127.0.0.1 and 127.0.0.2 answered
    } cases[] = {
        {{}, true, true},
        {{"--black", "127.0.0.*"}, false, false},
        {{"--black", "127.0.0.*", "--white", "127.0.0.1"}, true, false},
        {{"--black", "127.0.0.2"}, true, false},
        {{"--white", "127.0.0.2"}, true, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--content", "/k", "text/plain", "k"};
        args.insert(args.end(), c.lists.begin(), c.lists.end());
        serveProbe probe(args);
        ASSERT_GT(probe.port(), 0);
        EXPECT_EQ(exchange(probe.port(), "GET /k HTTP/1.0\r\n\r\n", "127.0.0.1"), c.first ? ok("k") : "")
            << testing::PrintToString(c.lists);
        EXPECT_EQ(exchange(probe.port(), "GET /k HTTP/1.0\r\n\r\n", "127.0.0.2"), c.second ? ok("k") : "")
            << testing::PrintToString(c.lists);
    }
    for (const char* list : {"--black", "--white"}) {
        // Three numbers instead of four. The probe ends before it prints a port, so the
        // constructor returns as soon as the process has stopped.
        serveProbe probe({list, "127.0.0"});
        ASSERT_TRUE(probe.process().waitExit(10000));
        EXPECT_EQ(probe.process().exitStatus(), 1);
        EXPECT_EQ(probe.process().stderrText(), "Bad address format in white or black list.\n");
        EXPECT_EQ(probe.process().stdoutText(), "");
    }
}

// Compares two stops: one with a request still unanswered, which lasts about the grace time of
// 1000 ms, and one with an open but idle connection, which must not wait. Both signals lead to
// exit status 0.
TEST(HttplibServe, AStopWaitsForAPendingRequestOnlyForTheGraceTime) {
    serveProbe probe({"--stall", "/s", "--grace", "1000"});
    ASSERT_GT(probe.port(), 0);
    tcpClient client(probe.port());
    ASSERT_TRUE(client.send("GET /s HTTP/1.1\r\n\r\n"));
    // The silence also gives the server 300 ms to read the request, so that it is pending when the
    // signal arrives.
    EXPECT_EQ(client.receiveSome(300), "");
    const auto stopped = clock_type::now();
    ASSERT_TRUE(probe.process().signal(SIGTERM));
    ASSERT_TRUE(probe.process().waitExit(5000));
    const double took = secondsSince(stopped);
    EXPECT_EQ(probe.process().exitStatus(), 0);
    EXPECT_GE(took, 0.9) << "the pending request holds the stop for the grace time";
    EXPECT_LT(took, 2.0);
    EXPECT_TRUE(client.closedByServer(1000));
    // After the exit nothing may be listening on the port any more.
    EXPECT_FALSE(tcpClient(probe.port()).connected());

    serveProbe idle({"--content", "/k", "text/plain", "k"});
    ASSERT_GT(idle.port(), 0);
    tcpClient between(idle.port());
    ASSERT_TRUE(between.send("GET /k HTTP/1.1\r\n\r\n"));
    // Reading the full answer first puts the connection between requests; otherwise the signal
    // could meet one still being answered.
    EXPECT_EQ(between.receive(ok("k").size()), ok("k"));
    const auto interrupted = clock_type::now();
    ASSERT_TRUE(idle.process().signal(SIGINT));
    ASSERT_TRUE(idle.process().waitExit(5000));
    EXPECT_EQ(idle.process().exitStatus(), 0);
    EXPECT_LT(secondsSince(interrupted), 0.9) << "a connection between requests does not hold the stop";
}

// With an idle time of 2 seconds, three states must end alike: nothing sent, a request cut off in
// its headers, and a finished exchange on a kept connection.
TEST(HttplibServe, AnIdleConnectionIsClosedAfterTheIdleTime) {
    serveProbe probe({"--content", "/k", "text/plain", "k", "--idle", "2"});
    ASSERT_GT(probe.port(), 0);
    struct Case {
        const char* name;
        std::string sent;
    } cases[] = {{"silent", ""}, {"half a request", "GET /k HTTP/1.1\r\nHo"}, {"after an answer", "GET /k HTTP/1.1\r\n\r\n"}};
    // Same order as the cases, so the index names the case and clients[2] is the one owed an
    // answer.
    std::vector<std::unique_ptr<tcpClient> > clients;
    for (const Case& c : cases) {
        clients.emplace_back(new tcpClient(probe.port()));
        ASSERT_TRUE(clients.back()->connected());
        if (!c.sent.empty()) {
            ASSERT_TRUE(clients.back()->send(c.sent));
        }
    }
    // One start for all clients. They are checked in turn but idle side by side, so each should
    // show about 2 seconds, not 2, 4 and 6. It is taken after the sends, when the server's timing
    // may already have begun, hence 1.8 as the lower bound.
    const auto start = clock_type::now();
    EXPECT_EQ(clients[2]->receive(ok("k").size()), ok("k"));
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_TRUE(clients[i]->closedByServer(5000)) << cases[i].name;
        const double took = secondsSince(start);
        EXPECT_GE(took, 1.8) << cases[i].name;
        EXPECT_LT(took, 4.0) << cases[i].name;
    }
}

// 1100 is above 1024, the usual number of descriptors select() can watch, so the server must
// handle more than that at once.
TEST(HttplibServe, ElevenHundredConnectionsAreAllAnswered) {
    const int count = 1100;
    // Comes before the probe is started, because a child process inherits its parent's descriptor
    // limit and both ends hold 1100 sockets.
    ASSERT_TRUE(testsupport::raiseDescriptorLimit(count + 100));
    serveProbe probe({"--content", "/k", "text/plain", "k"});
    ASSERT_GT(probe.port(), 0);
    std::vector<std::unique_ptr<tcpClient> > clients;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back(new tcpClient(probe.port()));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    // Sending begins only when every connection is open, so all of them are held at the same time.
    for (auto& c : clients) ASSERT_TRUE(c->send("GET /k HTTP/1.1\r\n\r\n"));
    int answered = 0;
    for (auto& c : clients) answered += c->receive(ok("k").size()) == ok("k");
    EXPECT_EQ(answered, count);
    // Closes every connection before the stop, so the exit is not measured against open peers.
    clients.clear();
    ASSERT_TRUE(probe.process().signal(SIGTERM));
    ASSERT_TRUE(probe.process().waitExit(10000));
    EXPECT_EQ(probe.process().exitStatus(), 0) << probe.process().stderrText();
}

// Peers beyond what the descriptors allow wait in the backlog, costing nothing,
// and are served as others leave.
TEST(HttplibServe, UnderADescriptorLimitConnectionsWaitAndAreServedLater) {
    // 64 is both the soft and the hard limit, so the probe cannot raise it. With 100 peers, at
    // least 36 have to wait.
    serveProbe probe({"--content", "/k", "text/plain", "k"}, {"--nofile=64:64"});
    ASSERT_GT(probe.port(), 0) << probe.process().stderrText();
    // One request served first: the sanitizer build's type check needs a descriptor
    // the first time it meets a type, and would find none once the flood is in.
    {
        tcpClient warm(probe.port());
        ASSERT_TRUE(warm.send("GET /k HTTP/1.1\r\n\r\n"));
        ASSERT_EQ(warm.receive(ok("k").size()), ok("k"));
    }
    const int count = 100;
    std::vector<std::unique_ptr<tcpClient> > clients;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back(new tcpClient(probe.port()));
        // Succeeds even for peers the probe has not accepted: the kernel completes the connection
        // in the backlog and buffers the request.
        ASSERT_TRUE(clients.back()->connected()) << i;
        ASSERT_TRUE(clients.back()->send("GET /k HTTP/1.1\r\n\r\n"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<bool> answered(count, false);
    int first = 0;
    // Each assignment stores whether that client was answered and adds 0 or 1 to the count.
    // Answered clients stay open and keep their HTTP/1.1 connections, so they go on holding the
    // probe's descriptors.
    for (int i = 0; i < count; ++i) first += answered[i] = clients[i]->receive(ok("k").size(), 50) == ok("k");
    EXPECT_GT(first, 0);
    EXPECT_LT(first, count) << "more connections than descriptors";

    // Measured while peers wait in the backlog and no descriptor is free. A loop that retried
    // accept without pausing would use close to the full 1.5 seconds; 0.15 allows a tenth of that.
    const double cpuBefore = testsupport::cpuSecondsOf(probe.process().pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LT(testsupport::cpuSecondsOf(probe.process().pid()) - cpuBefore, 0.15) << "the waiting peers cost CPU";

    // Frees the descriptors for the waiting peers. Those are not closed as they are served, so the
    // number freed here has to be enough for all of them.
    for (int i = 0; i < count; ++i)
        if (answered[i]) clients[i]->close();
    int later = 0;
    for (int i = 0; i < count; ++i)
        if (!answered[i]) later += clients[i]->receive(ok("k").size(), 5000) == ok("k");
    // Each peer was answered in one round or the other, so waiting lost no connection and no
    // request sent early.
    EXPECT_EQ(first + later, count) << probe.process().stderrText();
}

} // namespace
