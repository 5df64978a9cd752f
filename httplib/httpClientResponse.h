// What an HTTP client request yields (httpClient_RequestResponseEntry: a progress
// report, an error or a response), and the reader that builds a response from its
// bytes as they arrive (httpClient_ResponseReader). The reader works on a buffer
// alone, with no socket, so one connection attempt or a fuzz target can drive it; it
// is used by one thread at a time and takes no lock.
#pragma once

#include "httplib/headerMap.h"
#include "httplib/refCount.h"

#include <cstddef>
#include <cstdint>
#include <string>

class httpClient_RequestResponseEntry : public refCountBaseMT {
public:
    enum kind { statusKind = 0, errorKind = 1, responseKind = 2 };

    int m_kind = statusKind;
    std::string m_text; // status or error text; the reason phrase of a response
    std::string m_version;
    int m_statusCode = 0;
    httpHeaderMap m_headers; // the chunked trailers merged in
    std::string m_body;      // de-chunked
};

// Reads one response: the status line, the header lines, an identity body (cut at
// Content-Length, or up to the peer's close) or a chunked one with its trailers.
// Every failure raises a runtime error whose text is the one the attempt fails with;
// the reader is then spent until the next start.
class httpClient_ResponseReader {
public:
    enum part { statusLine, headerLines, identityBody, chunkedBody, trailerLines, complete };

    struct limits {
        uint64_t responseBytes = 16 * 1024 * 1024; // everything received for one response
        size_t lineBytes = 8192;                    // one status, header, trailer or chunk-size line
        size_t lineCount = 100;                     // header and trailer lines together
    };

    // Starts reading into response, whose headers and body are emptied. After a HEAD
    // request the response ends with its header lines, as 204 and 304 responses do.
    void start(httpClient_RequestResponseEntry& response, bool headRequest, const limits& bounds);

    // How many bytes may be appended before the response can only be too large:
    // at least 1, at most most.
    size_t room(size_t most) const;
    void append(const char* data, size_t n);
    bool hasUnparsed() const { return m_parsePos < m_buffer.size(); }

    // Parses what has arrived for the current part; ended: no byte will follow (the
    // peer closed). Returns the part now current: a part that is done moves on, and
    // the next one is parsed by the next call.
    part read(bool ended);
    part current() const { return m_part; }

    // After complete: the body ended with the peer's close, or bytes arrived beyond
    // the end of the response. Either way the connection cannot carry another one.
    bool endedByClose() const { return m_endedByClose; }
    bool bytesBeyondEnd() const { return m_part == complete && hasUnparsed(); }

private:
    size_t pvt_lineEnd(bool ended);
    void pvt_statusLine(bool ended);
    void pvt_fieldLines(bool ended, bool trailers);
    void pvt_headEnded();
    void pvt_identityBody(bool ended);
    void pvt_chunkedBody(bool ended);

    httpClient_RequestResponseEntry* m_response = nullptr;
    bool m_headRequest = false;
    limits m_limits;
    std::string m_buffer; // every byte of this response; never trimmed while it is read
    size_t m_parsePos = 0;
    part m_part = complete;
    size_t m_fieldLines = 0;
    bool m_lengthKnown = false; // a Content-Length, or the current chunk's size line, was read
    uint64_t m_length = 0;
    bool m_endedByClose = false;
};
