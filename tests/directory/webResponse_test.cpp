/*
 * Feeds raw response bytes to a webResponseReader and checks the parsed head, body, trailers,
 * error text and number of bytes consumed. readAll stands in for the connection: it asks the
 * reader what it needs, hands over bytes in pieces of a chosen size, requests the body after the
 * head, and signals a close when the bytes run out. The table tests repeat each answer with
 * different piece sizes, since a result must not depend on where the network splits the data. The
 * last test works without readAll to look at the stop between head and body.
 */
#include "directory/webResponse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const utf8 prefix = "[T] ";

// What one run of readAll produced. The response is copied after an error too, so it may then be
// partly filled.
struct outcome {
    std::string error; // empty when the response was read
    // True when the error was a webImmediateRetry, false for any other runtime_error.
    bool immediate = false;
    webResponse response;
    size_t taken = 0; // bytes the reader took
};

// Feeds bytes in pieces of piece bytes as a connection would deliver them, reads
// the body whatever the status, and ends with a close when the reader still waits.
outcome readAll(const std::string& bytes, size_t piece, webResponseReader::limits bounds = {}) {
    outcome out;
    webResponseReader reader(prefix);
    reader.start(bounds);
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    try {
        size_t at = 0;
        // The state is asked again on each pass, because a body of length 0 may be complete right
        // after readBody without another byte being fed.
        while (reader.next() != webResponseReader::complete) {
            if (reader.next() == webResponseReader::headDone) {
                reader.readBody();
                continue;
            }
            if (at == bytes.size()) {
                // A close has to settle the matter: it completes a body that runs until the close
                // and throws for one cut short. If it did neither, this loop would not end.
                reader.closed();
                continue;
            }
            // The piece size must be above 0, or no bytes would move and the loop would not end.
            const size_t n = std::min(piece, bytes.size() - at);
            const size_t took = reader.feed(data + at, n);
            EXPECT_LE(took, n);
            // The reader may take less than it was offered, for example when the head ends inside
            // a piece. Advancing by what it took offers the rest again as body bytes.
            at += took;
        }
        // Set only when the response is complete; after an error taken stays 0.
        out.taken = at;
    } catch (const webImmediateRetry& e) {
        out.error = e.what();
        out.immediate = true;
    } catch (const std::runtime_error& e) {
        out.error = e.what();
    }
    out.response = reader.response();
    return out;
}

std::string bodyOf(const webResponse& r) { return std::string(r.body.begin(), r.body.end()); }

} // namespace

// In the sized row the head is 38 bytes and the body 5, so 43 are taken and "EXTRA" is left alone.
// In the chunked row the size 1a is hexadecimal for 26, the length of the alphabet, and 3 more
// bytes make 29. The size "zz" has no hexadecimal digits and counts as 0, which ends the body.
TEST(webResponseReader, readsEveryBodyFormWhateverThePieces) {
    struct row {
        const char* name;
        std::string bytes;
        std::string body;
        size_t taken; // 0: all of it
    } rows[] = {
        {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "hello", 43},
        {"length in any case", "HTTP/1.1 200 OK\r\nCONTENT-length:3\r\n\r\nabc", "abc", 0},
        {"empty sized", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", 0},
        {"until the close", "HTTP/1.0 200 OK\nServer: x\n\nline one\nline two", "line one\nline two", 0},
        {"chunked with extension and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\n123\r\n"
         "0\r\nX-One: 1\r\nx-two : two\r\n\r\n",
         "abcdefghijklmnopqrstuvwxyz123", 0},
        {"letters as size end the body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", "", 0},
    };
    for (const row& r : rows) {
        // One byte at a time splits every line end, 7 cuts at uneven places, and the full length
        // delivers all in one call.
        for (size_t piece : {size_t(1), size_t(7), r.bytes.size()}) {
            SCOPED_TRACE(std::string(r.name) + " piece " + std::to_string(piece));
            const outcome o = readAll(r.bytes, piece);
            ASSERT_EQ(o.error, "");
            EXPECT_EQ(o.response.code, 200);
            EXPECT_EQ(bodyOf(o.response), r.body);
            EXPECT_EQ(o.taken, r.taken ? r.taken : r.bytes.size());
        }
    }
    // Row 4 is the chunked one. Its trailers land in a map of their own, with names in lower case
    // and the space before the colon removed.
    const outcome chunked = readAll(rows[4].bytes, 3);
    EXPECT_EQ(chunked.response.trailers, (utf8Map{{"x-one", "1"}, {"x-two", "two"}}));
    EXPECT_EQ(chunked.response.reason, utf8("OK"));
}

TEST(webResponseReader, headerNamesLowerCasedAndALaterLineWins) {
    // The reason is everything after the code, spaces included. Both X-A lines share one
    // lower-case name, so the second value replaces the first. A 404 is no error to the reader.
    const outcome o = readAll("HTTP/1.1 404 Not Found Here\r\nX-A: 1\r\nx-a: 2\r\nLocation : http://h/\r\n\r\n", 5);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.response.code, 404);
    EXPECT_EQ(o.response.reason, utf8("Not Found Here"));
    EXPECT_EQ(o.response.headers, (utf8Map{{"x-a", "2"}, {"location", "http://h/"}}));
}

TEST(webResponseReader, refusesMalformedAndOversizedAnswers) {
    // Small limits keep the rows short: 64 bytes a line, 3 header or trailer lines, 100 body
    // bytes.
    webResponseReader::limits small;
    small.lineBytes = 64;
    small.lineCount = 3;
    small.bodyBytes = 100;
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    // The immediate column separates two groups. Malformed status, header and trailer lines, too
    // many lines and a negative length are plain errors; cut-off or oversized bodies, bad chunks
    // and an overlong line ask for a retry at once. Sizes are checked before the data arrives:
    // chunks of hexadecimal 60 (96) and 5 would make 101, one above the limit, so the second size
    // line is refused. A chunk size of nine digits is refused even though its value is 1.
    struct row {
        std::string bytes;
        std::string error;
        bool immediate;
    } rows[] = {
        {"HTTP/1.1 200\r\n\r\n", "[T]  Badly formed HTTP response [HTTP/1.1 200]", false},
        {"HTTP/1.1 abc OK\r\n\r\n", "[T]  Badly formed HTTP response [HTTP/1.1 abc OK]", false},
        {"\r\n", "[T]  Badly formed HTTP response []", false},
        {ok + "no colon\r\n\r\n", "[T]  Badly formed HTTP header line [no colon]", false},
        {ok + ": empty name\r\n\r\n", "[T]  Bad HTTP header string [: empty name]", false},
        // More lines than the count, even when they all name one header.
        {ok + "a: 1\r\na: 2\r\na: 3\r\na: 4\r\na: 5\r\n\r\n",
         "[T]  Badly formed HTTP response. Max header lines exceeded", false},
        {ok + "Content-Length: -1\r\n\r\n", "[T]  Bad content length -1", false},
        {ok + "Content-Length: 101\r\n\r\n", "[T]  Response body too large", true},
        {ok + "Content-Length: 10\r\n\r\n0123", "[T]  Remote socket closed while waiting for stream data", true},
        {ok + "\r\n" + std::string(101, 'x'), "[T]  Response body too large", true},
        {chunked + "60\r\n" + std::string(96, 'x') + "\r\n5\r\n", "[T]  Response body too large", true},
        {chunked + "ffffffff\r\n", "[T]  Bad content length in body chunk ffffffff", true},
        {chunked + "000000001\r\n", "[T]  Bad content length in body chunk 000000001", true},
        {chunked + "2\r\nabX\r\n", "[T]  chunk terminator was not empty.", true},
        {chunked + "2\r\nab", "[T]  Remote socket closed while waiting for stream data", true},
        {chunked + "0\r\nno colon\r\n\r\n", "[T]  Badly formed HTTP trailer line [no colon]", false},
        {chunked + "0\r\nx-empty:\r\n\r\n", "[T]  Bad HTTP trailer string [x-empty:]", false},
        {chunked + "0\r\na: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\ne: 5\r\n\r\n",
         "[T]  Badly formed HTTP response. Max trailer lines exceeded", false},
        {ok + std::string(70, 'x') + "\r\n", "[T]  protocol header line is too large", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.bytes.substr(0, 80));
        // The same error must come out whether the answer arrives byte by byte or in one piece.
        for (size_t piece : {size_t(1), r.bytes.size()}) {
            const outcome o = readAll(r.bytes, piece, small);
            EXPECT_EQ(o.error, r.error);
            EXPECT_EQ(o.immediate, r.immediate);
        }
    }
}

TEST(webResponseReader, theHeadEndsTheFeedSoTheCallerDecides) {
    webResponseReader reader(prefix);
    reader.start({});
    const utf8 bytes = "HTTP/1.1 302 Found\r\nLocation: http://b:81/x\r\n\r\nbody of the redirect";
    // The first "body" in the text is where the body begins, so head is the length of the head
    // with its blank line: 20 + 25 + 2 = 47 bytes.
    const size_t head = bytes.find(utf8("body"));
    // feed stops at the end of the head although 20 more bytes were offered, so a caller can
    // follow the redirect without reading its body.
    EXPECT_EQ(reader.feed(bytes), head);
    EXPECT_EQ(reader.next(), webResponseReader::headDone);
    EXPECT_EQ(reader.response().code, 302);
    // A new start forgets the old response.
    reader.start({});
    EXPECT_EQ(reader.response().code, 0);
    EXPECT_TRUE(reader.response().headers.empty());
}
