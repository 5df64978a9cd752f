#include "httplib/httpServerRequestEntry.h"

#include "httplib/httpServerResource.h"

#include <fcntl.h>
#include <unistd.h>

httpServer_RequestEntry::~httpServer_RequestEntry() {
    for (int fd : m_responsePipe)
        if (fd != -1) ::close(fd);
}

void httpServer_RequestEntry::respond(const char* data, size_t size, const std::string& contentType) {
    m_response = httpServer_okResponse(contentType, data, size);
    signalResponse();
}

// The event carries the hand-over (its mutex orders m_response before the
// connection's read); the pipe byte only wakes the runner's wait.
void httpServer_RequestEntry::signalResponse() {
    m_responseReady.set();
    if (m_responsePipe[1] != -1) {
        const char wake = 19;
        [[maybe_unused]] const ssize_t n = ::write(m_responsePipe[1], &wake, 1);
    }
}

bool httpServer_RequestEntry::hasHeader(const std::string& name) const { return m_headers.count(name) != 0; }

const std::string& httpServer_RequestEntry::getHeader(const std::string& name) const {
    static const std::string none;
    const httpHeaderMap::const_iterator i = m_headers.find(name);
    return i == m_headers.end() ? none : i->second;
}

// Non-blocking both ways: the connection may see the event before the byte has
// been written, and must not wait for it.
bool httpServer_RequestEntry::openResponsePipe() {
    if (m_responsePipe[0] != -1) return true;
    return ::pipe2(m_responsePipe, O_NONBLOCK | O_CLOEXEC) == 0;
}

int httpServer_RequestEntry::takeResponseSignal() {
    const int signalled = waitForSingleObject(m_responseReady, 0);
    if (signalled == 1 && m_responsePipe[0] != -1) {
        char wake;
        [[maybe_unused]] const ssize_t n = ::read(m_responsePipe[0], &wake, 1);
    }
    return signalled;
}
