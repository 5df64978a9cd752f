/*
 * Checks the two steps that turn a request line into what the handlers work from, without a socket
 * or a running server. parseRequestLine splits the line into method, decoded path, protocol and
 * query values; makeDispatchContext then derives the stream ids, stream path, host and agent from
 * that result. The context tests run both steps in this order through one helper. Their settings
 * go into the global gOptions, which is reset after each test so that none carry over.
 */
#include "web/requestLine.h"

#include "config/config.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

namespace {

struct parsed {
    std::string method;
    utf8 url;
    std::string protocolAndVersion, protocol, version;
    utf8Map query;
};

} // namespace

TEST(parseRequestLine, splitsWellFormedLines) {
    // In the first row two spaces separate like one, the empty piece in && is dropped, and the
    // later x=2 replaces x=1. A broken escape such as %zz stays as sent, + is not turned into a
    // space, and the version is whatever follows the first slash, hence "1.1/x".
    struct row {
        const char* line;
        parsed expected;
    } rows[] = {
        {"GET  /a%20b?x=1&&y=%3D&x=2 HTTP/1.0", {"GET", "/a b", "HTTP/1.0", "HTTP", "1.0", {{"x", "2"}, {"y", "="}}}},
        {"GET /%zz+ ICY/1", {"GET", "/%zz+", "ICY/1", "ICY", "1", {}}},
        {"POST /admin.cgi HTTP/1.1", {"POST", "/admin.cgi", "HTTP/1.1", "HTTP", "1.1", {}}},
        {"OPTIONS * HTTP/1.1", {"OPTIONS", "*", "HTTP/1.1", "HTTP", "1.1", {}}},
        // Decoding follows the split, so encoded separators stay inside a value.
        {"GET /x?a%26b=c%3Dd&flag&e= HTTP/1.1",
         {"GET", "/x", "HTTP/1.1", "HTTP", "1.1", {{"a&b", "c=d"}, {"flag", ""}, {"e", ""}}}},
        {"   GET / HTTP/1.1/x", {"GET", "/", "HTTP/1.1/x", "HTTP", "1.1/x", {}}},
    };
    for (const row& r : rows) {
        httpRequestInfo request;
        ASSERT_TRUE(parseRequestLine(r.line, request)) << r.line;
        EXPECT_EQ(r.expected.method, request.m_method) << r.line;
        EXPECT_EQ(r.expected.url, request.m_url) << r.line;
        EXPECT_EQ(r.expected.protocolAndVersion, request.m_protocolAndVersion) << r.line;
        EXPECT_EQ(r.expected.protocol, request.m_protocol) << r.line;
        EXPECT_EQ(r.expected.version, request.m_version) << r.line;
        EXPECT_EQ(r.expected.query, request.m_queryParameters) << r.line;
    }
}

TEST(parseRequestLine, refusesLinesWithoutThreeTokensAndAProtocolSlash) {
    // Tabs do not separate tokens: "GET /\tHTTP/1.1" counts as two. "GET / HTTP" has its three but
    // lacks the slash.
    for (const char* line : {"GET / HTTP/1.1 x", "GET /", "GET / HTTP", "GET\t/\tHTTP/1.1", "GET /\tHTTP/1.1", ""}) {
        httpRequestInfo request;
        EXPECT_FALSE(parseRequestLine(line, request)) << line;
    }
}

class dispatchContextTest : public ::testing::Test {
protected:
    void TearDown() override { gOptions.reset(); }
    // A failed ASSERT here leaves this helper, not the calling test, which then runs on without
    // its settings.
    void useConfig(const std::string& text) { ASSERT_TRUE(gOptions.load(utf8(m_dir.write("test.conf", text)))); }

    static dispatchContext contextFor(const char* line, utf8Map headers = {}) {
        httpRequestInfo request;
        EXPECT_TRUE(parseRequestLine(line, request));
        request.m_httpHeaders = headers;
        return makeDispatchContext(request);
    }

private:
    testsupport::tempDir m_dir;
};

TEST_F(dispatchContextTest, streamIdFromSid) {
    // raw is the number sent, or 0 when it is missing or unreadable; id turns that 0 into 1.
    // noStream holds for raw values of 0 or less, so -2 keeps its id yet names no stream.
    struct row {
        const char* line;
        int raw, id;
        bool noStream;
        const char* path;
    } rows[] = {
        {"GET /index.html HTTP/1.1", 0, 1, true, "/stream/1/"},
        {"GET /index.html?sid=0 HTTP/1.1", 0, 1, true, "/stream/1/"},
        {"GET /index.html?sid=-2 HTTP/1.1", -2, -2, true, "/stream/-2/"},
        {"GET /index.html?sid=x HTTP/1.1", 0, 1, true, "/stream/1/"},
        {"GET /index.html?sid=3 HTTP/1.1", 3, 3, false, "/stream/3/"},
        // A number too large for a stream id is no number: never a real stream's id.
        {"GET /index.html?sid=99999999999 HTTP/1.1", 0, 1, true, "/stream/1/"},
        {"GET /index.html?sid=2147483647 HTTP/1.1", 2147483647, 2147483647, false, "/stream/2147483647/"},
    };
    for (const row& r : rows) {
        const dispatchContext c = contextFor(r.line);
        EXPECT_EQ(r.raw, c.rawStreamId) << r.line;
        EXPECT_EQ(r.id, c.streamId) << r.line;
        EXPECT_EQ(r.noStream, c.noStream) << r.line;
        EXPECT_EQ(utf8(r.path), c.streamPath) << r.line;
    }
}

TEST_F(dispatchContextTest, configuredPathGetsItsLeadingSlash) {
    // Stream 4 is configured without a path, so it gets the built one, as an unconfigured stream
    // does.
    useConfig("streamid_2=2\nstreampath_2=live\nstreamid_3=3\nstreampath_3=/radio\nstreamid_4=4\n");
    EXPECT_EQ(utf8("/live"), contextFor("GET /stats?sid=2 HTTP/1.1").streamPath);
    EXPECT_EQ(utf8("/radio"), contextFor("GET /stats?sid=3 HTTP/1.1").streamPath);
    EXPECT_EQ(utf8("/stream/4/"), contextFor("GET /stats?sid=4 HTTP/1.1").streamPath);
}

TEST_F(dispatchContextTest, hostWithoutPortAndAgentLowerCased) {
    const dispatchContext c =
        contextFor("GET / HTTP/1.1", {{"host", "example:8000"}, {"user-agent", "Mozilla/5.0 TriPod"}});
    EXPECT_EQ(utf8("example"), c.hostName);
    EXPECT_EQ(utf8("mozilla/5.0 tripod"), c.userAgent);
    EXPECT_EQ(utf8(""), contextFor("GET / HTTP/1.1").hostName);
}

TEST_F(dispatchContextTest, accessChecksUseTheStreamTheRequestReaches) {
    useConfig("streamid_4=4\nstreampath_4=/live\n");
    // A stream named by the path wins over sid for access: /stream/2/?sid=1 checks stream 2, and
    // /live/x matches stream 4's configured path as a prefix. /stream/x names no number and gives
    // 0, while other paths fall back to the page's stream.
    struct row {
        const char* line;
        int pageStream, accessStream;
    } rows[] = {
        {"GET /stream/2/?sid=1 HTTP/1.1", 1, 2},
        {"GET /index.html?sid=3 HTTP/1.1", 3, 3},
        {"GET /live/x?sid=1 HTTP/1.1", 1, 4},
        {"GET /stream/x HTTP/1.1", 1, 0},
        {"GET / HTTP/1.1", 1, 1},
    };
    for (const row& r : rows) {
        const dispatchContext c = contextFor(r.line);
        EXPECT_EQ(r.pageStream, c.streamId) << r.line;
        EXPECT_EQ(r.accessStream, c.accessStreamId) << r.line;
    }
}
