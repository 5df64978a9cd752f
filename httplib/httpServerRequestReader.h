// httpServer_RequestReader: reads HTTP/1.x requests, one after another, from the
// bytes of one connection as they arrive: the request line, the header lines, then
// a body of exactly Content-Length bytes or a chunked one with its trailers. It
// works on a buffer alone, with no socket, so a connection or a fuzz target can
// drive it. Bytes behind a request stay for the next, so pipelined requests are
// read in order. Every buffer is bounded: a line, the count of header and trailer
// lines and the body each have a limit. One thread at a time; no lock.
#pragma once

#include "httplib/httpServerRequestEntry.h"

#include <cstddef>
#include <cstdint>
#include <string>

class httpServer_RequestReader {
public:
    enum part { requestLine, headerLines, identityBody, chunkedBody, chunkSize, chunkData, trailerLines, complete };

    struct limits {
        size_t lineBytes = 8192;            // a request, header, trailer or chunk-size line
        size_t lineCount = 100;             // header and trailer lines together
        uint64_t bodyBytes = 16 * 1024 * 1024; // the body, de-chunked
    };

    // Starts the next request into entry: the bytes of the last request go, those
    // behind it stay.
    void start(httpServer_RequestEntry& entry, const limits& bounds);
    void append(const char* data, size_t n);

    // Parses what has arrived for the current part; ended: no byte will follow (the
    // peer closed). Returns the part now current: a part that is done moves on, and
    // the next one is parsed by the next call. A failure raises a runtime error; the
    // reader is then spent.
    part read(bool ended);
    part current() const { return m_part; }

    // Nothing of a new request has arrived: the last one is done (or none began)
    // and no byte waits behind it.
    bool betweenRequests() const;

private:
    size_t pvt_lineEnd(bool ended);
    void pvt_requestLine(bool ended);
    void pvt_fieldLines(bool ended, bool trailers);
    void pvt_headEnded();
    void pvt_identityBody(bool ended);
    void pvt_chunkSize(bool ended);
    void pvt_chunkData(bool ended);

    httpServer_RequestEntry* m_entry = nullptr;
    limits m_limits;
    std::string m_buffer;
    size_t m_parsePos = 0;
    part m_part = complete;
    size_t m_fieldLines = 0;
};
