/*
 * Feeds raw HTTP requests to the server's request reader and checks what lands in the entry, or
 * the text it fails with. All tests but the last go through readAll, which starts one reader on a
 * fresh entry per request, appends the bytes piece by piece, reads until nothing moves and returns
 * one record per request. The tables run at several piece sizes, because the result must not
 * depend on where the bytes were cut. The last test drives the reader by hand to close it with the
 * bytes still unread.
 */
#include "httplib/httpServerRequestReader.h"

#include "tests/support/thrownText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

typedef httpServer_RequestReader reader_t;

struct readRequest {
    std::string failure; // empty when the request was read whole
    std::string method, uri, version, path, body;
    queryList query;
    httpHeaderMap headers;
};

// Feeds the bytes in pieces of pieceSize, parsing after each, and reads as many
// requests as they hold; closing: after the last byte the peer closes.
std::vector<readRequest> readAll(const std::string& bytes, size_t pieceSize, bool closing,
                                 const reader_t::limits& bounds = reader_t::limits()) {
    std::vector<readRequest> out;
    // One reader serves the whole input: bytes that arrived behind the end of a request stay in
    // it, and the next start goes on with them. A new reader per request would lose what a large
    // piece had already delivered.
    reader_t reader;
    size_t at = 0;
    for (;;) {
        // The reader fills this entry during the later reads, so it must live until they are done;
        // a new one each round keeps one request's fields out of the next.
        httpServer_RequestEntry entry;
        reader.start(entry, bounds);
        readRequest r;
        r.failure = testsupport::thrownText([&] {
            for (;;) {
                // One read may finish a part without looking at the bytes behind it, so it is
                // repeated until the part stays the same. Only then are more bytes needed.
                for (reader_t::part before = reader.current(); reader.read(false) != before; before = reader.current()) {
                }
                if (reader.current() == reader_t::complete || at == bytes.size()) break;
                const size_t n = std::min(pieceSize, bytes.size() - at);
                reader.append(bytes.data() + at, n);
                at += n;
            }
            // Reached with the request complete or the input used up. An input that ended exactly
            // between two requests is no failure, even when the peer closes, so this returns
            // before read(true) is called.
            if (reader.current() == reader_t::complete || reader.betweenRequests()) return;
            while (closing && reader.current() != reader_t::complete) reader.read(true);
            if (reader.current() != reader_t::complete) throw std::runtime_error("incomplete");
        });
        if (r.failure == "<nothing thrown>") {
            // The end of the input: no request has begun, so no record is added. The second half
            // is needed because betweenRequests is also true right after a complete request with
            // no bytes behind it, and that request must be kept.
            if (reader.betweenRequests() && reader.current() != reader_t::complete) break;
            r.failure.clear();
        }
        r.method = entry.m_method;
        r.uri = entry.m_uri;
        r.version = entry.m_version;
        r.path = entry.m_path;
        r.query = entry.m_query;
        r.headers = entry.m_headers;
        r.body = entry.m_body;
        out.push_back(r);
        // After a failure there is no known place where a next request would begin, so a refused
        // input gives exactly one record when it is the first request.
        if (!r.failure.empty()) break;
    }
    return out;
}

// Pieces of 1 cut inside each line end and number, 3 and 7 put the cuts at shifting places, and
// 100000 is longer than any input here, so everything arrives at once.
const size_t pieceSizes[] = {1, 3, 7, 100000};

// The chunk size 1a is hexadecimal for 26, the alphabet, and with the 3 bytes of 123 the body has
// 29; the extension is dropped and the trailer joins the headers. In n%20m=a%26b the query is
// split before it is decoded, so the %26 becomes an & inside the value and starts no new pair.
TEST(RequestReader, ReadsEachFormOfRequestAlikeInAnyPieces) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string method, version, path, body;
        queryList query;
        httpHeaderMap headers;
    } cases[] = {
        {"path and query", "GET /a?x=1&y=2 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "HTTP/1.1", "/a", "",
         {{"x", "1"}, {"y", "2"}}, {{"host", "h"}}},
        {"absolute target", "GET http://h:1/p/q HTTP/1.0\r\n\r\n", "GET", "HTTP/1.0", "/p/q", "", {}, {}},
        {"empty query", "GET /a? HTTP/1.1\r\n\r\n", "GET", "HTTP/1.1", "/a", "", {}, {}},
        {"root with query", "GET /?x HTTP/1.1\r\n\r\n", "GET", "HTTP/1.1", "/", "", {{"x", ""}}, {}},
        {"decoded query", "GET /s?n%20m=a%26b HTTP/1.1\r\n\r\n", "GET", "HTTP/1.1", "/s", "", {{"n m", "a&b"}}, {}},
        {"version is the rest of the line", "get /x HTTP/1.1 extra\r\n\r\n", "get", "HTTP/1.1 extra", "/x", "", {}, {}},
        {"names lower-cased and trimmed, the last of a name counts",
         "GET / HTTP/1.1\r\nX-A :  one \r\nx-a: two\r\nContent-LENGTH: 0\r\n\r\n", "GET", "HTTP/1.1", "/", "", {},
         {{"x-a", "two"}, {"content-length", "0"}}},
        {"body by length", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST", "HTTP/1.1", "/p", "hello", {},
         {{"content-length", "5"}}},
        {"chunked with an extension and a trailer",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n"
         "3\r\n123\r\n0\r\nX-Trailer: t\r\n\r\n",
         "POST", "HTTP/1.1", "/c", "abcdefghijklmnopqrstuvwxyz123", {},
         {{"transfer-encoding", "Chunked"}, {"x-trailer", "t"}}},
        {"identity coding and a length", "PUT /i HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nab",
         "PUT", "HTTP/1.1", "/i", "ab", {}, {{"transfer-encoding", "identity"}, {"content-length", "2"}}},
        {"chunked wins over a length",
         "POST /c HTTP/1.1\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", "POST",
         "HTTP/1.1", "/c", "ab", {}, {{"content-length", "99"}, {"transfer-encoding", "chunked"}}},
        {"a body with NUL bytes", "POST /n HTTP/1.1\r\nContent-Length: 3\r\n\r\n" + std::string("a\0b", 3), "POST",
         "HTTP/1.1", "/n", std::string("a\0b", 3), {}, {{"content-length", "3"}}},
    };
    for (const Case& c : cases) {
        for (size_t piece : pieceSizes) {
            // The peer stays open, so each request must end by its own length, last chunk or empty
            // line.
            const std::vector<readRequest> got = readAll(c.bytes, piece, false);
            ASSERT_EQ(got.size(), 1u) << c.name << " in pieces of " << piece;
            const readRequest& r = got[0];
            EXPECT_EQ(r.failure, "") << c.name << " in pieces of " << piece;
            EXPECT_EQ(r.method, c.method) << c.name;
            EXPECT_EQ(r.version, c.version) << c.name;
            EXPECT_EQ(r.path, c.path) << c.name;
            EXPECT_EQ(r.query, c.query) << c.name;
            EXPECT_EQ(r.headers, c.headers) << c.name;
            EXPECT_EQ(r.body, c.body) << c.name;
        }
    }
}

// The number rows hold forms a lenient conversion would take: a sign, 0x, a second number after a
// space. 18446744073709551616 is 2 to the power 64, one more than 64 unsigned bits hold, and must
// not wrap to 0. Where Host stands alone the colon belongs to the next line, so the search for it
// has to stop at the line end.
TEST(RequestReader, RefusesWhatItCannotReadWithTheFailureText) {
    const std::string chunked = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        // False where the bytes alone must bring the failure; true where they are merely cut short
        // and only the close turns waiting into an error.
        bool closing;
        std::string failure;
    } cases[] = {
        {"one space", "GET /x\r\n\r\n", false, "Badly formed http request"},
        {"no space", "GET\r\n\r\n", false, "Badly formed http request"},
        {"empty target", "GET  HTTP/1.1\r\n\r\n", false, "Badly formed http request. Request URI empty"},
        {"no path", "GET http://h:1 HTTP/1.1\r\n\r\n", false, "Badly formed http request. There is no path."},
        {"no host", "GET http:// HTTP/1.1\r\n\r\n", false,
         "Badly formed http request. URI has no host after protocol specifier"},
        {"query alone", "GET ?x HTTP/1.1\r\n\r\n", false,
         "Badly formed http request. Absolute URI missing protocol specifier."},
        {"header without a colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", false, "Badly formed http request"},
        {"a colon only on the next line", "GET / HTTP/1.1\r\nHost\r\nX: y\r\n\r\n", false, "Badly formed http request"},
        {"gzip", "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", false, "Unsupported transfer encoding (gzip)"},
        {"length -1", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, "Badly formed http request"},
        {"length abc", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", false, "Badly formed http request"},
        {"length +5", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", false, "Badly formed http request"},
        {"length 5 5", "POST / HTTP/1.1\r\nContent-Length: 5 5\r\n\r\nhello", false, "Badly formed http request"},
        {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", false, "Badly formed http request"},
        {"length past 64 bits", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", false,
         "Badly formed http request"},
        {"chunk size -2", chunked + "-2\r\nab\r\n0\r\n\r\n", false, "Badly formed http request"},
        {"chunk size zz", chunked + "zz\r\nab\r\n0\r\n\r\n", false, "Badly formed http request"},
        {"empty chunk size", chunked + ";x\r\nab\r\n0\r\n\r\n", false, "Badly formed http request"},
        {"chunk size 0x2", chunked + "0x2\r\nab\r\n0\r\n\r\n", false, "Badly formed http request"},
        {"bare LF ends no line", "GET / HTTP/1.1\n\n", true, "Premature end of stream"},
        {"closed in the headers", "GET / HTTP/1.1\r\nHost: h\r\n", true, "Premature end of stream"},
        {"closed in the body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", true, "Premature socket close"},
        {"closed in a chunk", chunked + "5\r\nabc", true, "Premature end of stream"},
        {"closed before the trailers end", chunked + "1\r\na\r\n0\r\n", true, "Premature end of stream"},
    };
    for (const Case& c : cases) {
        for (size_t piece : pieceSizes) {
            const std::vector<readRequest> got = readAll(c.bytes, piece, c.closing);
            ASSERT_EQ(got.size(), 1u) << c.name;
            EXPECT_EQ(got[0].failure, c.failure) << c.name << " in pieces of " << piece;
        }
    }
}

// Lines: 4 + 51 + 9 is 64 and passes, one more p is refused. Header lines: the request line and
// the empty line do not count, but Transfer-Encoding does, so T3 is the fourth. Body: chunk sizes
// are summed, so 6 + 4 passes while 6 + 5 and a single b (11) do not, and a size is refused before
// any of its bytes have come.
TEST(RequestReader, BoundsLinesHeaderCountAndBody) {
    reader_t::limits small;
    small.lineBytes = 64;
    small.lineCount = 3;
    small.bodyBytes = 10;
    const std::string path51 = "/" + std::string(50, 'p'); // "GET " + path + " HTTP/1.1": 64 bytes
    auto headers = [](int n) {
        std::string h;
        for (int i = 0; i < n; ++i) h += "H" + std::to_string(i) + ": v\r\n";
        return h;
    };
    const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::string failure;
    } cases[] = {
        {"a line at the limit", "GET " + path51 + " HTTP/1.1\r\n\r\n", ""},
        {"a line over it", "GET " + path51 + "p HTTP/1.1\r\n\r\n", "Request line too long"},
        {"an endless line", "GET /" + std::string(200, 'x'), "Request line too long"},
        {"a header line over it", "GET / HTTP/1.1\r\nX: " + std::string(62, 'v') + "\r\n\r\n", "Request line too long"},
        {"headers at the limit", "GET / HTTP/1.1\r\n" + headers(3) + "\r\n", ""},
        {"a header over it", "GET / HTTP/1.1\r\n" + headers(4) + "\r\n", "Too many header lines"},
        {"trailers count with the headers", chunked + "0\r\nT1: a\r\nT2: b\r\nT3: c\r\n\r\n", "Too many header lines"},
        {"a body at the limit", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", ""},
        {"a length over it", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", "Request body too large"},
        {"a chunk over it", chunked + "b\r\n", "Request body too large"},
        {"chunks over it together", chunked + "6\r\n012345\r\n5\r\n", "Request body too large"},
        {"chunks at the limit", chunked + "6\r\n012345\r\n4\r\n6789\r\n0\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        // Byte by byte the limit must strike while a line is still growing, as in the endless line
        // that never gets its end; in one piece it must also strike on a line that is already
        // whole.
        for (size_t piece : {size_t(1), size_t(100000)}) {
            const std::vector<readRequest> got = readAll(c.bytes, piece, false, small);
            ASSERT_EQ(got.size(), 1u) << c.name;
            EXPECT_EQ(got[0].failure, c.failure) << c.name << " in pieces of " << piece;
        }
    }
}

// No separator stands between abc and GET, so only the length of 3 tells where the first request
// ends. A reader that took one byte too many or too few would spoil the next request line.
TEST(RequestReader, BytesBehindARequestAreTheNextRequest) {
    const std::string bytes = "POST /1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /2 HTTP/1.1\r\n\r\n"
                              "POST /3 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\nGET /4 HTTP/1.0\r\n\r\n";
    for (size_t piece : pieceSizes) {
        // Closing is true to show that a close after the last request adds neither a failure nor a
        // fifth record.
        const std::vector<readRequest> got = readAll(bytes, piece, true);
        ASSERT_EQ(got.size(), 4u) << piece;
        const char* const paths[] = {"/1", "/2", "/3", "/4"};
        const char* const bodies[] = {"abc", "", "xy", ""};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(got[i].failure, "") << i;
            EXPECT_EQ(got[i].path, paths[i]) << i;
            EXPECT_EQ(got[i].body, bodies[i]) << i;
            EXPECT_TRUE(got[i].headers.count("content-length") == (i == 0)) << i << ": headers are the request's own";
        }
    }
}

// A chunk that has arrived whole is taken although the peer has closed since.
TEST(RequestReader, AChunkedRequestThatArrivedBeforeTheCloseIsRead) {
    httpServer_RequestEntry entry;
    reader_t reader;
    reader.start(entry, reader_t::limits());
    const std::string bytes = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    reader.append(bytes.data(), bytes.size());
    // One read need not bring the request to its end, so it is called again. The bound lets at
    // most 19 calls run: a reader that gets stuck fails the checks below and does not hang the
    // test.
    int reads = 0;
    while (reader.current() != reader_t::complete && ++reads < 20) reader.read(true);
    EXPECT_EQ(reader.current(), reader_t::complete);
    EXPECT_EQ(entry.m_body, "abc");
    EXPECT_TRUE(reader.betweenRequests());
}

} // namespace
