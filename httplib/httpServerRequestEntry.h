// httpServer_RequestEntry: one request as the HTTP server read it, and the response
// that goes back. The connection that reads the request fills it on the runner
// thread; for an application resource it is then queued on the listener, where an
// application thread reads its members and calls respond (or fills m_response and
// calls signalResponse), from which point it belongs to the connection again. It
// is held by refPtrs on both sides and serves exactly one request.
#pragma once

#include "base/sync.h"
#include "base/url.h"
#include "httplib/headerMap.h"
#include "httplib/refCount.h"

#include <cstddef>
#include <cstdint>
#include <string>

class httpServer_RequestEntry : public refCountBaseMT {
public:
    httpServer_RequestEntry() {}
    ~httpServer_RequestEntry() override; // closes the response pipe

    // The "HTTP/1.1 200 OK" response with the type, the length and the bytes (NULs
    // included), then signalResponse. Application thread.
    void respond(const char* data, size_t size, const std::string& contentType);
    // Hands the finished m_response to the connection and wakes its runner.
    void signalResponse();

    // Names are stored lower-case, so callers ask with lower-case names.
    bool hasHeader(const std::string& name) const;
    // The value, or one shared empty string.
    const std::string& getHeader(const std::string& name) const;

    // Runner thread, before the entry is queued: the pipe whose read end wakes the
    // runner when the response is ready. Made only for entries that wait for an
    // application, so that a connection costs its socket alone. False (errno set)
    // when it cannot be made.
    bool openResponsePipe();
    int responseWakeUp() const { return m_responsePipe[0]; }
    // Runner thread: 1 when the response is ready (the signal is consumed and the
    // wake-up byte read back), 0 when not yet, -1 when the wait failed.
    int takeResponseSignal();

    std::string m_response; // complete: status line, headers, body
    size_t m_bytesSent = 0;
    int m_userData = 0; // from the resource that answers
    bool m_queued = false;
    std::string m_uri;     // the request target as received
    std::string m_method;  // as received
    std::string m_version; // as received, "HTTP/1.0" say
    std::string m_path;    // the target's path, without the query
    queryList m_query;     // decoded, in order
    httpHeaderMap m_headers; // lower-cased trimmed names, trimmed values; the last one counts; trailers too
    std::string m_body;
    uint64_t m_contentLength = 0; // the Content-Length, or the size of the chunk being read
    std::string m_peerAddress;
    int m_peerPort = 0;

private:
    event m_responseReady{false}; // auto-reset
    int m_responsePipe[2] = {-1, -1};
};
