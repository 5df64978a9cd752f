// The answer to one directory request (webResponse) and the reader that fills it
// from the bytes of the connection (webResponseReader): the status line, header
// lines up to the empty line, then, once the caller has looked at the status, a
// body sized by Content-Length, read until the server closes, or chunked with its
// trailers. The reader is fed whole lines or pieces of any size and never takes a
// byte beyond what it needs next. Every bound is the caller's (limits), checked as
// the bytes arrive. One thread uses a reader at a time; it holds no lock and reads
// no configuration.
#pragma once

#include "base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct webResponse {
    int code = 0; // 0 until the status line has been read
    utf8 reason;
    utf8Map headers;  // names lower-cased; a repeated name keeps its last value
    utf8Map trailers; // the same, for the lines after the last chunk
    std::vector<uint8_t> body;

    void clear() { *this = webResponse(); }
};

// Raised to ask for a new attempt at once, on a new connection: the connection
// broke, or what came on it cannot be the answer.
class webImmediateRetry : public std::runtime_error {
public:
    explicit webImmediateRetry(const std::string& text) : std::runtime_error(text) {}
};
[[noreturn]] void throwImmediateRetry(const utf8& text);
[[noreturn]] void throwImmediateRetry(const std::string& text);

class webResponseReader {
public:
    struct limits {
        size_t lineBytes = 2048;        // one line, its CR LF included
        size_t lineCount = 100;         // header lines, and trailer lines
        size_t bodyBytes = 1024 * 1024; // the body, all chunks together
    };
    // What the reader needs next.
    enum need {
        line,     // a line of the head, a chunk size, a chunk's end or a trailer
        headDone, // the head is read: the caller calls readBody or stops
        bodyData, // body bytes: at most bodyLeft of them
        complete,
    };

    // logPrefix leads every error text.
    explicit webResponseReader(const utf8& logPrefix) : m_logPrefix(logPrefix) {}

    // Forgets the last response and waits for a status line.
    void start(const limits& bounds);
    // Takes bytes from data, at most n, and returns how many it took: it stops at
    // the end of the head and at the end of the response. A line is taken up to
    // its line feed. Raises runtime errors for a malformed head or trailer (the
    // request may be tried again later) and webImmediateRetry for a broken body.
    size_t feed(const uint8_t* data, size_t n);
    size_t feed(const utf8& text) { return feed(text.data(), text.size()); }
    // The server closed the connection: the end of a body of unknown length, an
    // immediate retry anywhere else.
    void closed();
    // After the head: the body follows, sized, chunked ("chunked" in
    // transfer-encoding, as written) or until the close.
    void readBody();

    need next() const { return m_need; }
    // Body bytes still expected now: the rest of the body or of the chunk; -1 when
    // the body lasts until the close.
    long long bodyLeft() const { return m_bodyLeft; }
    const webResponse& response() const { return m_response; }

private:
    enum part { statusLine, headerLines, sizedBody, chunkSize, chunkData, chunkEnd, trailerLines, finished };

    void pvt_line(const utf8& line);
    void pvt_statusLine(const utf8& line);
    void pvt_field(const utf8& line, bool trailer);
    void pvt_chunkSize(const utf8& line);
    void pvt_takeBody(const uint8_t* data, size_t n);
    void pvt_checkRoom(unsigned long long more) const;
    void pvt_set(part p);

    const utf8 m_logPrefix;
    limits m_limits;
    webResponse m_response;
    part m_part = statusLine;
    need m_need = line;
    utf8 m_line; // a line being put together from pieces
    size_t m_fieldLines = 0;
    long long m_bodyLeft = 0;
};
