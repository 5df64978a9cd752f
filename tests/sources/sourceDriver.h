// Test helpers for the source handlers: a driver that runs one handler's time
// slices as its network thread would, and the peer end's sends and close check on
// a tcpPair whose server end the handler has taken over. One test thread uses each.
#pragma once

#include "core/runnable.h"
#include "tests/support/tcpPair.h"

#include <algorithm>
#include <exception>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace sourcetest {

// Runs the handler's slices: again at once when it asks, otherwise once its socket
// is ready or its time-out has passed. The handler is deleted when a slice reports
// done or throws, as the thread would.
class runnableDriver {
public:
    explicit runnableDriver(runnable* handler) : m_source(handler) {}
    ~runnableDriver() { delete m_source; }
    runnableDriver(const runnableDriver&) = delete;
    runnableDriver& operator=(const runnableDriver&) = delete;

    // Slices until the handler ends, or waits and nothing happens for quietMs.
    void run(int quietMs = 100) {
        while (m_source) {
            if (!slice()) return;
            const timeSliceResult& last = m_lastResult;
            std::vector<pollfd> fds;
            for (int fd : last.m_readSet) fds.push_back(pollfd{fd, POLLIN, 0});
            for (int fd : last.m_writeSet) fds.push_back(pollfd{fd, POLLOUT, 0});
            const bool timed = last.m_timeoutSeconds > 0;
            const int waitMs = timed ? std::min(quietMs, last.m_timeoutSeconds * 1000) : quietMs;
            const int ready = ::poll(fds.data(), fds.size(), waitMs);
            if (ready == 0 && !(timed && last.m_timeoutSeconds * 1000 <= quietMs)) return;
        }
    }

    // One time slice as the thread runs it: the handler's calls up to the first
    // result that does not ask to run again. False once the handler has ended.
    bool slice() {
        while (m_source) {
            timeSliceResult r;
            try {
                r = m_source->timeSlice();
            } catch (const std::exception& e) {
                m_error = e.what();
                finish();
                return false;
            }
            if (r.m_done) {
                finish();
                return false;
            }
            m_lastResult = std::move(r);
            if (!m_lastResult.m_runAgain) return true;
        }
        return false;
    }

    bool ended() const { return m_source == nullptr; }
    const std::string& error() const { return m_error; }
    const timeSliceResult& lastResult() const { return m_lastResult; }

private:
    void finish() {
        delete m_source;
        m_source = nullptr;
    }

    runnable* m_source;
    std::string m_error;
    timeSliceResult m_lastResult;
};

// Sends from the peer end. (tcpPair::peerSend waits on the server end, which the
// handler has taken over.)
inline void peerSend(testsupport::tcpPair& pair, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(pair.peer(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("peer send failed");
        done += static_cast<size_t>(n);
    }
}

// True when the peer sees the server end closed (after what it has read so far).
inline bool peerSeesClose(testsupport::tcpPair& pair) {
    pollfd p{pair.peer(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    char c;
    return ::recv(pair.peer(), &c, 1, 0) <= 0;
}

} // namespace sourcetest
