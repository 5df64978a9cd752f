/*
 * Plays scripts of steps on loopback connections from one thread that sleeps in poll. Each pass
 * reads what arrived, accepts new clients, then runs every connection's script until a step has to
 * wait. The state of a connection belongs to the loop thread alone, while scripts, counters and
 * records are shared under m_lock, and m_changed wakes the tests that wait on them. The destructor
 * and release change the shared state first and then write to a pipe, which gets the loop out of
 * its sleep.
 */
#include "tests/support/scriptedHttpServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

typedef std::chrono::steady_clock clock;

// EINTR counts too: the caller goes back to poll, which reports a socket that is still ready once
// more.
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The Content-Length of a request head (through its empty line), 0 without one.
size_t contentLength(const std::string& head) {
    // The leading line break ties the match to the start of a header line, so "X-Content-Length:"
    // does not match. The name has to be lower case, as only the head's characters are lowered.
    const std::string name = "\r\ncontent-length:";
    for (size_t i = 0; i + name.size() <= head.size(); ++i) {
        size_t j = 0;
        while (j < name.size() && lowerAscii(head[i + j]) == name[j]) ++j;
        if (j < name.size()) continue;
        size_t p = i + name.size(), length = 0;
        while (p < head.size() && head[p] == ' ') ++p;
        for (; p < head.size() && head[p] >= '0' && head[p] <= '9'; ++p) length = length * 10 + (head[p] - '0');
        return length;
    }
    return 0;
}

} // namespace

// The fields of a step are shared between kinds: count is the piece size here and the byte total
// in waitForBytes, and ms is the gap between pieces here and the whole wait in pause.
httpStep httpStep::send(const std::string& bytes, size_t pieceSize, int pauseMs) {
    httpStep s(sending);
    s.bytes = bytes;
    s.count = pieceSize;
    s.ms = pauseMs;
    return s;
}

httpStep httpStep::pause(int ms) {
    httpStep s(pausing);
    s.ms = ms;
    return s;
}

httpStep httpStep::waitForBytes(size_t n) {
    httpStep s(awaitingBytes);
    s.count = n;
    return s;
}

httpStep httpStep::waitForRequest() { return httpStep(awaitingRequest); }
httpStep httpStep::hold() { return httpStep(holding); }
httpStep httpStep::close() { return httpStep(closing); }
httpStep httpStep::reset() { return httpStep(resetting); }
httpStep httpStep::stall() { return httpStep(stalling); }

std::string httpAnswer(const std::string& status, const std::string& body, const std::string& headerLines) {
    return "HTTP/1.1 " + status + "\r\n" + headerLines + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The loop thread's own view of one connection.
struct scriptedHttpServer::connection {
    int fd = -1;
    size_t index = 0;
    size_t receivedBytes = 0;
    size_t parsed = 0;        // where the next request starts in the record
    size_t requestsSeen = 0;  // complete requests
    // Never above requestsSeen; the difference is the number of requests still waiting for a
    // script or a waitForRequest.
    size_t requestsTaken = 0; // by picks and waits
    bool hasScript = false;
    httpScript script; // a copy: setScripts may replace the list meanwhile
    size_t step = 0;
    size_t sent = 0; // of the current send step
    bool timerSet = false;
    clock::time_point resumeAt;
    // Set only while a send is blocked. Asking for POLLOUT at other times would wake poll at once,
    // as an idle socket is nearly always writable.
    bool wantsWrite = false;
    // Whether this connection is counted in m_holding, so that repeated passes over the same hold
    // step count it once.
    bool holding = false;
};

scriptedHttpServer::scriptedHttpServer(std::vector<httpScript> scripts, selection by)
    : m_selection(by), m_scripts(std::move(scripts)) {
    // The read end must not block, or draining the pipe would hang once it is empty; the write end
    // must not, or release could hang on a full pipe.
    if (::pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("scriptedHttpServer: pipe failed");
    // pvt_accept calls accept until it fails, which on a blocking listener would stop the loop.
    fcntl(m_listener.fd(), F_SETFL, fcntl(m_listener.fd(), F_GETFL, 0) | O_NONBLOCK);
    m_thread = std::thread([this] { pvt_loop(); });
}

// The flag is set before the write, so the woken loop is sure to see it. The pipe is closed after
// the join, as the thread polls it until then.
scriptedHttpServer::~scriptedHttpServer() {
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_stop = true;
    }
    const char b = 's';
    (void)!::write(m_wake[1], &b, 1);
    m_thread.join();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

// Scripts already running go on from their own copies. The records are kept, so connection indexes
// go on counting while the picks restart at 0.
void scriptedHttpServer::setScripts(std::vector<httpScript> scripts) {
    std::lock_guard<std::mutex> l(m_lock);
    m_scripts = std::move(scripts);
    m_requestPicks = 0;
    m_connectionPicks = 0;
}

// Releases add up and are kept until hold steps use them, so a test may call this before the step
// is reached.
void scriptedHttpServer::release(size_t n) {
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_releases += n;
    }
    const char b = 'r';
    (void)!::write(m_wake[1], &b, 1);
}

size_t scriptedHttpServer::connectionCount() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_received.size();
}

size_t scriptedHttpServer::closedCount() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_closed;
}

size_t scriptedHttpServer::holdingCount() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_holding;
}

std::string scriptedHttpServer::received(size_t connection) const {
    std::lock_guard<std::mutex> l(m_lock);
    return connection < m_received.size() ? m_received[connection] : std::string();
}

std::vector<std::string> scriptedHttpServer::requests() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_requests;
}

// done runs with m_lock held, so it has to read the members directly: calling closedCount or
// another locking member from it would deadlock. On a timeout the result is what done says at that
// moment.
bool scriptedHttpServer::pvt_waitFor(const std::function<bool()>& done, int timeoutMs) const {
    std::unique_lock<std::mutex> l(m_lock);
    return m_changed.wait_for(l, std::chrono::milliseconds(timeoutMs), done);
}

bool scriptedHttpServer::waitForConnections(size_t n, int timeoutMs) const {
    return pvt_waitFor([&] { return m_received.size() >= n; }, timeoutMs);
}

bool scriptedHttpServer::waitForClosed(size_t n, int timeoutMs) const {
    return pvt_waitFor([&] { return m_closed >= n; }, timeoutMs);
}

bool scriptedHttpServer::waitForHolding(size_t n, int timeoutMs) const {
    return pvt_waitFor([&] { return m_holding >= n; }, timeoutMs);
}

bool scriptedHttpServer::waitForRequests(size_t n, int timeoutMs) const {
    return pvt_waitFor([&] { return m_requests.size() >= n; }, timeoutMs);
}

// Wait for the listener, the wake-up pipe, the connections and the earliest pause;
// take what came in; let every connection go as far along its script as it can.
void scriptedHttpServer::pvt_loop() {
    std::vector<connection> open;
    for (;;) {
        // The listener is entry 0, the pipe entry 1, and open[i] entry i + 2; the receive loop
        // below relies on this.
        std::vector<pollfd> fds{{m_listener.fd(), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        int timeoutMs = -1;
        const clock::time_point now = clock::now();
        for (const connection& c : open) {
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.wantsWrite ? POLLOUT : 0)), 0});
            if (!c.timerSet) continue;
            // The cast drops fractions, so 1 is added: with 4.6 ms left poll sleeps 5 ms, where 4
            // would wake it before the pause is over.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.resumeAt - now).count() + 1;
            const int ms = left > 0 ? static_cast<int>(left) : 0;
            if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) break;
        // The bytes only wake the loop and their values are not looked at; what to do is in m_stop
        // and m_releases.
        if (fds[1].revents) {
            char drain[64];
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
        }
        {
            std::lock_guard<std::mutex> l(m_lock);
            if (m_stop) break;
        }
        // Runs before pvt_accept, which appends connections that have no entry in fds. Ended ones
        // keep their place until the erase below, so the indexes still match.
        for (size_t i = 0; i < open.size(); ++i)
            if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) pvt_receive(open[i]);
        if (fds[0].revents) pvt_accept(open);
        // Every connection is tried, not just those with events, since a release or an elapsed
        // pause shows on no socket. The earliest accepted gets a release first.
        for (connection& c : open) pvt_advance(c);
        open.erase(std::remove_if(open.begin(), open.end(), [](const connection& c) { return c.fd < 0; }),
                   open.end());
    }
    for (connection& c : open) pvt_end(c, false);
}

void scriptedHttpServer::pvt_accept(std::vector<connection>& open) {
    for (;;) {
        const int fd = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        const int one = 1;
        // Without this the kernel could hold back a small piece and join it to the next one, and
        // pieces are meant to be separate segments.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        connection c;
        c.fd = fd;
        {
            std::lock_guard<std::mutex> l(m_lock);
            // m_received only grows, so the index stays valid after the connection has ended.
            c.index = m_received.size();
            m_received.emplace_back();
            if (m_selection == perConnection) c.hasScript = pvt_pick(m_connectionPicks, c.script);
        }
        m_changed.notify_all();
        open.push_back(c);
        pvt_receive(open.back());
    }
}

// Records what has arrived and splits off the requests it completes; a client that
// closed (or reset) ends the connection.
void scriptedHttpServer::pvt_receive(connection& c) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n < 0 && wouldBlock()) return;
        if (n <= 0) {
            pvt_end(c, false);
            return;
        }
        c.receivedBytes += static_cast<size_t>(n);
        {
            std::lock_guard<std::mutex> l(m_lock);
            std::string& all = m_received[c.index];
            all.append(buffer, static_cast<size_t>(n));
            // One read can complete several requests, or none. A head of 60 bytes with
            // Content-Length: 5 ends at 65, and parsed stays at its start until all 65 bytes are
            // there.
            for (;;) {
                const size_t headEnd = all.find("\r\n\r\n", c.parsed);
                if (headEnd == std::string::npos) break;
                const size_t bodyStart = headEnd + 4;
                const size_t end = bodyStart + contentLength(all.substr(c.parsed, bodyStart - c.parsed));
                if (all.size() < end) break;
                m_requests.push_back(all.substr(c.parsed, end - c.parsed));
                c.parsed = end;
                ++c.requestsSeen;
            }
        }
        m_changed.notify_all();
    }
}

// The script to run: the counter's entry, or the last one past the end; false when
// there is none.
bool scriptedHttpServer::pvt_pick(size_t& counter, httpScript& script) {
    // Called with m_lock held. With three scripts the picks are 0, 1, 2, 2 and so on; an empty
    // list leaves the counter alone.
    if (m_scripts.empty()) return false;
    script = m_scripts[std::min(counter++, m_scripts.size() - 1)];
    return true;
}

// Returns when a step has to wait, and is called again on the next pass with the same step.
// Progress within a step is therefore kept in the connection: sent, timerSet, resumeAt and
// holding.
void scriptedHttpServer::pvt_advance(connection& c) {
    while (c.fd >= 0) {
        if (!c.hasScript) {
            if (m_selection == perConnection || c.requestsSeen == c.requestsTaken) return;
            // The request counts as taken even when the list turns out to be empty, so a later
            // setScripts does not answer it.
            ++c.requestsTaken;
            std::lock_guard<std::mutex> l(m_lock);
            c.hasScript = pvt_pick(m_requestPicks, c.script);
            c.step = 0;
            if (!c.hasScript) return;
            continue;
        }
        if (c.step >= c.script.size()) {
            if (m_selection == perConnection) return;
            c.hasScript = false;
            continue;
        }
        const httpStep& s = c.script[c.step];
        const clock::time_point now = clock::now();
        // A timer stands either for a pause step, which is over once it elapses, or for the gap
        // between two pieces, after which the same send step goes on.
        if (c.timerSet) {
            if (now < c.resumeAt) return;
            c.timerSet = false;
            if (s.what == httpStep::pausing) {
                ++c.step;
                continue;
            }
        }
        switch (s.what) {
        case httpStep::sending: {
            // Ends at the next multiple of count: 10 bytes in pieces of 4 stop at 4, 8 and 10.
            // After a partial write up to 6 the end is still 8, so the piece is finished without a
            // pause.
            const size_t pieceEnd = s.count ? std::min(s.bytes.size(), (c.sent / s.count + 1) * s.count) : s.bytes.size();
            while (c.sent < pieceEnd) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error; the default
                // SIGPIPE would end the test process.
                const ssize_t n = ::send(c.fd, s.bytes.data() + c.sent, pieceEnd - c.sent, MSG_NOSIGNAL);
                if (n < 0 && wouldBlock()) {
                    c.wantsWrite = true;
                    return;
                }
                if (n < 0) {
                    pvt_end(c, false);
                    return;
                }
                c.sent += static_cast<size_t>(n);
            }
            c.wantsWrite = false;
            if (c.sent < s.bytes.size()) {
                c.timerSet = true;
                c.resumeAt = now + std::chrono::milliseconds(s.ms);
                return;
            }
            c.sent = 0;
            ++c.step;
            break;
        }
        case httpStep::pausing:
            // The step is not advanced here: the timer check at the top of the loop returns until
            // the time has come and then moves on.
            c.timerSet = true;
            c.resumeAt = now + std::chrono::milliseconds(s.ms);
            break;
        case httpStep::awaitingBytes:
            // Counts from the accept, not from the start of this step.
            if (c.receivedBytes < s.count) return;
            ++c.step;
            break;
        case httpStep::awaitingRequest:
            // With perRequest the request that started the script is already taken, so this waits
            // for a later one.
            if (c.requestsSeen == c.requestsTaken) return;
            ++c.requestsTaken;
            ++c.step;
            break;
        case httpStep::holding: {
            std::lock_guard<std::mutex> l(m_lock);
            // A release that came early lets the step pass without ever showing in m_holding.
            if (m_releases == 0) {
                if (!c.holding) {
                    c.holding = true;
                    ++m_holding;
                    m_changed.notify_all();
                }
                return;
            }
            --m_releases;
            if (c.holding) {
                c.holding = false;
                --m_holding;
            }
            ++c.step;
            break;
        }
        case httpStep::closing:
            // Closing a socket with unread bytes makes TCP send a reset, so what has arrived is
            // read first. If that read already ended the connection, pvt_end does nothing.
            pvt_receive(c);
            pvt_end(c, false);
            return;
        case httpStep::resetting: pvt_end(c, true); return;
        case httpStep::stalling: return;
        }
    }
}

// May be called twice: fd is -1 after the first call, which also stops pvt_advance and marks the
// connection for removal, and m_closed counts it once.
void scriptedHttpServer::pvt_end(connection& c, bool reset) {
    if (c.fd < 0) return;
    if (reset) {
        linger l;
        // Lingering for zero seconds makes close drop unsent data and send a reset.
        l.l_onoff = 1;
        l.l_linger = 0;
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    ::close(c.fd);
    c.fd = -1;
    {
        std::lock_guard<std::mutex> l(m_lock);
        ++m_closed;
        // A connection that ends inside a hold step must leave the count, or waitForHolding would
        // go on seeing it.
        if (c.holding) --m_holding;
        c.holding = false;
    }
    m_changed.notify_all();
}

} // namespace testsupport
