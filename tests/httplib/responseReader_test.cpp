/*
 * Checks the client's response reader: which body and headers it stores, what ends a response and
 * which text it fails with. readResponse takes one response from start through append and read to
 * the optional close, then copies the entry and the reader's two end flags into an outcome. The
 * limits test drives the reader directly, because it needs limits of its own.
 */
#include "httplib/httpClientResponse.h"

#include "tests/support/thrownText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct outcome {
    std::string failure; // empty when the response was read whole
    std::string body;
    httpHeaderMap headers;
    bool endedByClose = false;
    bool bytesBeyondEnd = false;
};

// Feeds the bytes in pieces of pieceSize, parsing after each, then (when closing)
// tells the reader no more will come.
outcome readResponse(const std::string& bytes, size_t pieceSize, bool closing, bool headRequest = false) {
    httpClient_RequestResponseEntry entry;
    httpClient_ResponseReader reader;
    reader.start(entry, headRequest, httpClient_ResponseReader::limits());
    outcome o;
    o.failure = testsupport::thrownText([&] {
        // Feeding stops once the response is complete, so surplus reaches the reader only in the
        // piece that also holds the end. With helloXYZ in pieces of 1 the XYZ is never appended.
        for (size_t at = 0; at < bytes.size() && reader.current() != httpClient_ResponseReader::complete;
             at += pieceSize) {
            reader.append(bytes.data() + at, std::min(pieceSize, bytes.size() - at));
            // A part that completes hands over to the next, which parses on the next call.
            for (;;) {
                const httpClient_ResponseReader::part before = reader.current();
                if (reader.read(false) == before) break;
            }
        }
        while (closing && reader.current() != httpClient_ResponseReader::complete) reader.read(true);
        if (reader.current() != httpClient_ResponseReader::complete) throw std::runtime_error("incomplete");
    });
    if (o.failure == "<nothing thrown>") o.failure.clear();
    o.body = entry.m_body;
    o.headers = entry.m_headers;
    o.endedByClose = reader.endedByClose();
    o.bytesBeyondEnd = reader.bytesBeyondEnd();
    return o;
}

// A response with neither a length nor chunks ends only with the close, so that row needs closing.
// The chunk size 1000001 is hexadecimal, 16777217, and the default limits refuse it at its size
// line. Twenty nines do not fit 64 bits and count as badly formed, not as too large.
TEST(ResponseReader, ThePieceSizeChangesNothing) {
    struct Case {
        const char* name;
        std::string bytes;
        bool closing;
        std::string failure, body;
    } cases[] = {
        {"identity", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "", "hello"},
        {"cut at the length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloXYZ", false, "", "hello"},
        {"to the close", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nto the close", true, "", "to the close"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\n02\r\nde\r\n0\r\nT: 1\r\n\r\n",
         false, "", "abcde"},
        {"short of the length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", true, "Premature end of stream", "abcd"},
        {"chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, "Premature end of stream", ""},
        {"no trailer end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", true, "Premature end of stream", ""},
        {"no head end", "HTTP/1.1 200 OK\r\nA: b\r\n", true, "Premature end of stream", ""},
        {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", false, "Badly formed server response", ""},
        {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", false, "Badly formed server response", ""},
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false,
         "Badly formed server response", ""},
        {"huge chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n", false, "Response too large", ""},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t(1), size_t(7), c.bytes.size()}) {
            const outcome o = readResponse(c.bytes, piece, c.closing);
            EXPECT_EQ(o.failure, c.failure) << c.name << ", pieces of " << piece;
            // A failing row is judged by its text alone; the body counts only when the response
            // was read whole.
            if (c.failure.empty()) {
                EXPECT_EQ(o.body, c.body) << c.name << ", pieces of " << piece;
            }
        }
    }
}

// Pieces of 100 bring each response in at once, so the c behind a length of 2 does reach the
// reader and is reported. Without a length the body ab can end only by the close.
TEST(ResponseReader, WhatEndsTheConnectionsUse) {
    const outcome cut = readResponse("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabc", 100, false);
    EXPECT_TRUE(cut.bytesBeyondEnd);
    EXPECT_FALSE(cut.endedByClose);
    const outcome exact = readResponse("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab", 100, false);
    EXPECT_FALSE(exact.bytesBeyondEnd);
    const outcome closed = readResponse("HTTP/1.1 200 OK\r\n\r\nab", 100, true);
    EXPECT_TRUE(closed.endedByClose);
}

TEST(ResponseReader, HeadAnd304EndAtTheEmptyLine) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    const outcome afterHead = readResponse(head, 100, false, true);
    EXPECT_EQ(afterHead.failure, "");
    // The name is looked up as the server spelled it: this reader keeps the case of header names.
    EXPECT_EQ(afterHead.headers.at("Content-Length"), "10");
    EXPECT_EQ(readResponse("HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", 100, false).failure, "");
    EXPECT_EQ(readResponse(head, 100, false).failure, "incomplete") << "a GET waits for the body";
}

// Behind "X: " 18 digits make a line of 21 bytes, one over the limit; 17 make 20 and pass. The 64
// bytes cover the head too: 19 of head and 60 of body are 79, although the body alone would fit.
TEST(ResponseReader, TheLimitsHoldWhereverTheBytesArrive) {
    httpClient_ResponseReader::limits small;
    small.responseBytes = 64;
    small.lineBytes = 20;
    small.lineCount = 2;
    struct Case {
        const char* name;
        std::string bytes;
        std::string failure;
    } cases[] = {
        {"long line", "HTTP/1.1 200 OK\r\nX: 123456789012345678\r\n\r\n", "Response too large"},
        {"long line, unfinished", "HTTP/1.1 200 OK\r\nX: 1234567890123456789", "Response too large"},
        {"line at the limit", "HTTP/1.1 200 OK\r\nX: 12345678901234567\r\n\r\n", ""},
        {"three header lines", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", "Response too large"},
        {"header and trailer lines", "HTTP/1.1 200 OK\r\nA: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nB: 2\r\n\r\n",
         "Response too large"},
        {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", "Response too large"},
        {"bytes over the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(60, 'x'), "Response too large"},
    };
    for (const Case& c : cases) {
        httpClient_RequestResponseEntry entry;
        httpClient_ResponseReader reader;
        reader.start(entry, false, small);
        // The room is one byte more than the limit, so a reader filled with all it offers can hold
        // the byte that shows the response to be too large.
        EXPECT_EQ(reader.room(1000), 65u);
        const std::string failure = testsupport::thrownText([&] {
            for (char b : c.bytes) {
                reader.append(&b, 1);
                // Two reads, since a byte that ends one part leaves the next part to a second
                // call.
                reader.read(false);
                reader.read(false);
            }
        });
        // An empty expected text means that nothing was thrown, not that the response is complete:
        // the row at the limit would still wait for the close.
        EXPECT_EQ(failure == "<nothing thrown>" ? "" : failure, c.failure) << c.name;
    }
}

} // namespace
