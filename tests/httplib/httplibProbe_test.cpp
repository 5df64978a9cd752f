// httplib_probe fetch against the scripted loopback server: what the client sends,
// how it reads each kind of answer, when it keeps the connection, how it fails.
#include "tests/support/loopback.h"
#include "tests/support/scriptedHttpServer.h"
#include "tests/support/serverProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using testsupport::httpAnswer;
using testsupport::httpScript;
using testsupport::httpStep;
using testsupport::scriptedHttpServer;

// Runs the probe's fetch command as a separate process and checks what can be seen from outside
// it: exit status, standard output, standard error, elapsed time, and what the server recorded.
// Most tests script a server, pass its URL to runProbe, then compare the returned probeRun with a
// table row. The body is expected on standard output; the status line, headers, trace and errors
// on standard error. A server must be listening before its URL is built and must outlive the run,
// as its port and its records are read from the live object.
struct probeRun {
    int status = -1;
    std::string out, err;
    double seconds = 0;
};

// Takes args by value because "fetch" is put in front of the caller's options. The wait is an
// EXPECT, not an ASSERT, since gtest's ASSERT macros only work in functions that return void;
// after a failed wait the results are still collected.
probeRun runProbe(std::vector<std::string> args) {
    args.insert(args.begin(), "fetch");
    const auto start = std::chrono::steady_clock::now();
    testsupport::serverProcess probe(args, "/", "/dev/null", HTTPLIB_PROBE_BINARY);
    probeRun r;
    EXPECT_TRUE(probe.waitExit(20000));
    // Wall time around the whole process, so it includes starting and ending the probe. Upper
    // bounds on it need slack for that.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = probe.exitStatus();
    r.out = probe.stdoutText();
    r.err = probe.stderrText();
    return r;
}

// The default path matches the "GET /x" and "POST /x" request lines that the first test compares
// byte for byte.
std::string urlOf(const scriptedHttpServer& server, const std::string& path = "/x") {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// Only text ended by a newline counts as a line: "a\nb" gives just "a", and empty text gives no
// lines at all. An unterminated last message would therefore be missing from the result.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

const std::string emptyOk = httpAnswer("200 OK", "");

// The whole request is compared, so header order, the missing space after "Content-Length:" and
// the Host without its port are all pinned. A GET without a body still sends a length of 0.
TEST(HttplibProbe, SendsExactlyTheRequestLineTheTwoHeadersAndOneLength) {
    struct Case {
        std::vector<std::string> args;
        std::string request;
    } cases[] = {
        {{}, "GET /x HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1\r\nContent-Length:0\r\n\r\n"},
        {{"--method", "POST", "--body", "abc"},
         "POST /x HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1\r\nContent-Length:3\r\n\r\nabc"},
    };
    for (const Case& c : cases) {
        scriptedHttpServer server({{httpStep::send(emptyOk)}});
        std::vector<std::string> args = c.args;
        args.push_back(urlOf(server));
        const probeRun r = runProbe(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Comparing the full list also proves that exactly one request arrived.
        EXPECT_EQ(server.requests(), std::vector<std::string>{c.request});
    }
}

TEST(HttplibProbe, ReadsEachKindOfAnswer) {
    // The size 1a is hexadecimal for 26, the alphabet, and the text after the semicolon is
    // ignored. With the 3 bytes of the next chunk the body is 29 bytes. X-Part comes twice, and
    // the expected output shows the trailer's value in the place of the header's.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Part: head\r\n\r\n"
                                "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\n123\r\n0\r\nX-Part: trailer\r\n\r\n";
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A row with status 0 covers any well-formed answer, 404 and 500 included; status 1 means the
    // answer could not be read. Failing rows expect an empty out even when some body bytes
    // arrived, as with 4 bytes of a promised 10.
    struct Case {
        const char* name;
        httpScript answer;
        std::vector<std::string> args;
        int status;
        std::string out;
        // A prefix is enough for successful rows, which may leave out later headers.
        std::string errStart; // the probe's standard error starts with this
    } cases[] = {
        {"identity body in pieces", {httpStep::send(httpAnswer("200 OK", "0123456789"), 7, 20)}, {}, 0, "0123456789",
         "HTTP/1.1 200 OK\nContent-Length: 10\n"},
        {"Content-Length 5 with 8 bytes", {httpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcdefgh")},
         {}, 0, "abcde", "HTTP/1.1 200 OK\n"},
        {"Content-Length 10, 4 bytes and a close",
         {httpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"), httpStep::close()}, {}, 1, "",
         "error: Premature end of stream\n"},
        {"no length, read to the close", {httpStep::send("HTTP/1.1 200 OK\r\n\r\nall of it"), httpStep::close()}, {},
         0, "all of it", "HTTP/1.1 200 OK\n"},
        {"chunked with an extension and a trailer", {httpStep::send(chunked)}, {}, 0,
         "abcdefghijklmnopqrstuvwxyz123",
         "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\nX-Part: trailer\n"},
        {"chunk size -2", {httpStep::send(chunkedHead + "-2\r\nab\r\n0\r\n\r\n")}, {}, 1, "",
         "error: Badly formed server response\n"},
        {"chunk size zz", {httpStep::send(chunkedHead + "zz\r\nab\r\n0\r\n\r\n")}, {}, 1, "",
         "error: Badly formed server response\n"},
        {"empty chunk size", {httpStep::send(chunkedHead + "\r\nab\r\n0\r\n\r\n")}, {}, 1, "",
         "error: Badly formed server response\n"},
        {"gzip", {httpStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx")}, {}, 1, "",
         "error: Unsupported transfer encoding (gzip)\n"},
        {"empty reason", {httpStep::send("HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok")}, {}, 0, "ok",
         "HTTP/1.1 200 \nContent-Length: 2\n"},
        {"no reason and no space", {httpStep::send("HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok")}, {}, 1, "",
         "error: Badly formed server response\n"},
        {"204 without a length, connection kept open", {httpStep::send("HTTP/1.1 204 No Content\r\n\r\n")}, {}, 0,
         "", "HTTP/1.1 204 No Content\n"},
        {"a header line over 8192 bytes",
         {httpStep::send("HTTP/1.1 200 OK\r\nX-Long: " + std::string(8200, 'a') + "\r\nContent-Length: 0\r\n\r\n")},
         {}, 1, "", "error: Response too large\n"},
        {"a length over --limit", {httpStep::send(httpAnswer("200 OK", std::string(200, 'b')))}, {"--limit", "100"},
         1, "", "error: Response too large\n"},
        {"a body to the close over --limit",
         {httpStep::send("HTTP/1.1 200 OK\r\n\r\n" + std::string(200, 'b')), httpStep::close()}, {"--limit", "100"},
         1, "", "error: Response too large\n"},
        {"404", {httpStep::send(httpAnswer("404 Not Found", "gone"))}, {}, 0, "gone", "HTTP/1.1 404 Not Found\n"},
        {"500", {httpStep::send(httpAnswer("500 Internal Server Error", "bad"))}, {}, 0, "bad",
         "HTTP/1.1 500 Internal Server Error\n"},
    };
    for (const Case& c : cases) {
        // A new server for each row, so a connection that one answer left closed or with unread
        // bytes cannot affect the next.
        scriptedHttpServer server({c.answer});
        std::vector<std::string> args = c.args;
        args.push_back(urlOf(server));
        const probeRun r = runProbe(args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        // substr from position 0 accepts a length beyond the end, so a short error text shows up
        // as a mismatch instead of throwing.
        EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << c.name;
        if (c.status == 1) {
            EXPECT_EQ(r.err, c.errStart) << c.name << ": the failure is all it says";
        }
    }
}

// Each probe fetches the same URL twice, and the number of connections the server counted tells
// whether the first was reused: 1 for kept, 2 for reopened. The option is matched by case here:
// "close" ends the connection while "Close" leaves it in use.
TEST(HttplibProbe, KeepsTheConnectionUnlessTheAnswerEndsIt) {
    struct Case {
        const char* name;
        httpScript answer;
        size_t connections;
    } cases[] = {
        {"a length", {httpStep::send(httpAnswer("200 OK", "ab"))}, 1},
        {"Connection: close", {httpStep::send(httpAnswer("200 OK", "ab", "Connection: close\r\n"))}, 2},
        {"a body read to the close", {httpStep::send("HTTP/1.1 200 OK\r\n\r\nab"), httpStep::close()}, 2},
        {"Connection: Close", {httpStep::send(httpAnswer("200 OK", "ab", "Connection: Close\r\n"))}, 1},
    };
    for (const Case& c : cases) {
        scriptedHttpServer server({c.answer});
        const probeRun r = runProbe({"--repeat", "2", urlOf(server)});
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        // Both bodies are joined without a separator, so "ab" fetched twice reads "abab".
        EXPECT_EQ(r.out, "abab") << c.name;
        EXPECT_EQ(server.requests().size(), 2u) << c.name;
        EXPECT_EQ(server.connectionCount(), c.connections) << c.name;
    }
}

TEST(HttplibProbe, RetriesARefusedConnectAndReportsEachAttempt) {
    // Stays in scope for the whole run, as the URL uses its port number.
    testsupport::loopbackSocket closedPort(false);
    const probeRun r =
        runProbe({"--attempts", "3", "--trace", "http://127.0.0.1:" + std::to_string(closedPort.port()) + "/"});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = linesOf(r.err);
    // Three attempts give six lines. The first two refusals are only reported as status, because
    // another attempt follows; the third is final and becomes the error.
    const std::vector<std::string> expected{"status: Connecting", "status: Connection refused",
                                            "status: Connecting", "status: Connection refused",
                                            "status: Connecting", "error: Connection refused"};
    EXPECT_EQ(lines, expected);
}

TEST(HttplibProbe, AServerThatNeverAnswersEndsInTimeout) {
    scriptedHttpServer silent; // accepts, records, never answers
    const probeRun r = runProbe({"--timeout", "500", "--trace", urlOf(silent)});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = linesOf(r.err);
    // front() and back() are undefined on an empty vector, so the test has to stop here if nothing
    // was printed.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "error: Timeout");
    EXPECT_EQ(lines.front(), "status: Connecting");
    // The lower bound is the 500 ms timeout itself; the upper one is wide, to allow for process
    // start on a slow machine.
    EXPECT_GE(r.seconds, 0.5);
    EXPECT_LT(r.seconds, 5.0);
    // The request did reach the server, so the timeout was spent waiting for an answer, and it was
    // not sent a second time.
    EXPECT_EQ(silent.requests().size(), 1u);
}

// Two failures are kept apart: a command line that cannot be used exits with 2, while a
// well-formed command whose URL is not http exits with 1 and a message. The rows cover no URL, a
// zero count, a non-number, an unknown option, a surplus argument and an option without its value.
TEST(HttplibProbe, RefusesBadOptionsAndBadUrls) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string> >{
             {}, {"--attempts", "0", "http://h/"}, {"--timeout", "x", "http://h/"}, {"--bogus", "http://h/"},
             {"http://h/", "extra"}, {"--limit"}}) {
        // The first row has no arguments, so args[0] may only be read after the empty check.
        EXPECT_EQ(runProbe(args).status, 2) << (args.empty() ? "" : args[0]);
    }
    const probeRun r = runProbe({"ftp://h/"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: Not an http url\n");
}

} // namespace
