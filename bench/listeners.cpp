// Listener load tool: opens many ICY player connections to one server, reads and
// drops the audio (checking the title blocks when asked for them), and reports what
// each player received over a measuring window. Each worker process runs one epoll
// loop over its share of the connections; the first process only coordinates, so
// that every worker opens the window at the same moment and the results add up.
//
//   bench_listeners [options]
//     --host A          server address (127.0.0.1)
//     --port P          server port (8000)
//     --path U          request path (/stream/1/)
//     --count N         listeners to open (1000)
//     --rate R          connections opened per second, over all workers (1000)
//     --metadata        ask for title blocks (Icy-MetaData: 1) and check them
//     --warmup S        seconds between the last connection and the window (10)
//     --window S        seconds of measuring (30)
//     --bitrate K       the stream's kbit/s (default: the icy-br the server sends)
//     --per-process M   listeners one worker holds (its descriptor limit less 100)
//     --watch PID       also report that process's CPU seconds and resident memory
//                       over the same window
//
// It prints one line:
//   opened= live= failed= closed= median= p10= expected= lagging= malformed=
// [server_cpu_s= server_rss_kb=]. Bytes are audio bytes per listener over the window;
// p10 is the most that the lowest tenth of them received; lagging counts listeners
// live when the window opened that received less than 90% of the expected bytes.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct options {
    std::string host = "127.0.0.1";
    int port = 8000;
    std::string path = "/stream/1/";
    long count = 1000;
    double rate = 1000;
    bool metadata = false;
    double warmup = 10;
    double window = 30;
    long bitrate = 0;
    long perProcess = 0;
    long watch = 0;
};

// What one worker sends back to the coordinator: its counts, then the window bytes
// of every listener that was live when the window opened.
struct workerCounts {
    long opened = 0;
    long failed = 0;
    long closed = 0;
    long live = 0;
    long malformed = 0;
    long bitrate = 0;
    long measured = 0;
};

// Connections that have not answered by then count as failed.
const double answerTimeoutSeconds = 20;
// Source addresses tried after the default one runs out of ports: 127.0.0.2 on.
const int maxSourceAddresses = 250;
const size_t maxHeaderBytes = 16384;
const size_t readSize = 65536;

int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

[[noreturn]] void die(const char* what) {
    perror(what);
    exit(2);
}

void writeAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("write");
        p += n;
        length -= static_cast<size_t>(n);
    }
}

bool readAll(int fd, void* data, size_t length) {
    char* p = static_cast<char*>(data);
    while (length > 0) {
        ssize_t n = read(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// CPU seconds (user + system) of a process, from /proc/<pid>/stat.
double processCpuSeconds(long pid) {
    char name[64];
    snprintf(name, sizeof(name), "/proc/%ld/stat", pid);
    FILE* f = fopen(name, "r");
    if (!f) return -1;
    char text[4096];
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    text[n] = 0;
    // The command name may hold blanks and brackets: fields count from the last ')'.
    const char* p = strrchr(text, ')');
    if (!p) return -1;
    unsigned long long utime = 0, stime = 0;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long residentKilobytes(long pid) {
    char name[64];
    snprintf(name, sizeof(name), "/proc/%ld/status", pid);
    FILE* f = fopen(name, "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof(line), f))
        if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
    fclose(f);
    return kb;
}

// One player connection and what it has read.
struct listener {
    enum phase : uint8_t { connecting, answering, streaming, ended };

    int fd = -1;
    phase state = connecting;
    bool failed = false;
    bool closedByServer = false;
    bool measured = false; // live when the window opened
    int64_t startedNs = 0;
    std::string header; // the answer until its blank line; freed then
    uint64_t audioBytes = 0;
    uint64_t windowStartBytes = 0;
    uint64_t windowBytes = 0;
    // With title blocks: audio bytes left before the next length byte, then the
    // bytes of the block being read.
    uint32_t metaInterval = 0;
    uint32_t audioLeft = 0;
    uint32_t blockLeft = 0;
    bool inBlock = false;
    std::string block; // the text of the block being read
};

// The epoll loop of one worker process.
class worker {
public:
    worker(const options& o, long count, double rate, int readyFd, int controlFd, int resultFd)
        : m_options(o), m_count(count), m_rate(rate), m_readyFd(readyFd), m_controlFd(controlFd),
          m_resultFd(resultFd), m_buffer(readSize) {}

    void run();

private:
    void openOne();
    bool connectFrom(listener& l);
    void onEvent(size_t index, uint32_t events);
    void onWritable(listener& l);
    void onReadable(listener& l);
    bool parseHeader(listener& l);
    void consumeAudio(listener& l, const uint8_t* data, size_t length);
    void checkBlock(listener& l);
    void end(listener& l, bool failed);
    void openWindow();
    void closeWindow();
    void report();
    void checkAnswerTimeouts(int64_t now);

    const options& m_options;
    const long m_count;
    const double m_rate;
    const int m_readyFd, m_controlFd, m_resultFd;
    int m_epoll = -1;
    sockaddr_in m_server{};
    int m_sourceIndex = 0; // 0: the kernel's choice; k: 127.0.0.(k+1) and up
    std::vector<listener> m_listeners;
    std::vector<uint8_t> m_buffer;
    std::string m_request;
    long m_pending = 0; // not yet streaming nor ended
    long m_bitrate = 0;
    long m_malformed = 0;
    int64_t m_windowStart = 0, m_windowEnd = 0;
    bool m_windowOpen = false;
    int64_t m_lastTimeoutCheck = 0;
};

void worker::run() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) die("epoll_create1");
    m_server.sin_family = AF_INET;
    m_server.sin_port = htons(static_cast<uint16_t>(m_options.port));
    if (inet_pton(AF_INET, m_options.host.c_str(), &m_server.sin_addr) != 1) {
        fprintf(stderr, "bad host %s\n", m_options.host.c_str());
        exit(2);
    }
    m_request = "GET " + m_options.path + " HTTP/1.0\r\nHost: " + m_options.host + "\r\nUser-Agent: BenchListener/1.0\r\n";
    if (m_options.metadata) m_request += "Icy-MetaData: 1\r\n";
    m_request += "\r\n";
    m_listeners.reserve(static_cast<size_t>(m_count));

    epoll_event control{};
    control.events = EPOLLIN;
    control.data.u64 = UINT64_MAX;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_controlFd, &control);

    const int64_t rampStart = nowNs();
    bool readySent = false;
    std::vector<epoll_event> events(1024);
    for (;;) {
        const int64_t now = nowNs();
        const bool ramping = static_cast<long>(m_listeners.size()) < m_count;
        if (ramping) {
            long due = static_cast<long>(static_cast<double>(now - rampStart) * 1e-9 * m_rate) + 1;
            due = std::min(due, m_count);
            while (static_cast<long>(m_listeners.size()) < due) openOne();
        }
        checkAnswerTimeouts(now);
        if (!readySent && static_cast<long>(m_listeners.size()) == m_count && m_pending == 0) {
            const char ready = 'r';
            writeAll(m_readyFd, &ready, 1);
            readySent = true;
        }
        if (m_windowStart && !m_windowOpen && now >= m_windowStart) openWindow();
        if (m_windowOpen && now >= m_windowEnd) {
            closeWindow();
            report();
            return;
        }

        int timeoutMs = ramping ? 1 : 100;
        if (m_windowStart) {
            const int64_t next = m_windowOpen ? m_windowEnd : m_windowStart;
            timeoutMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(timeoutMs, (next - now) / 1000000 + 1)));
        }
        int n = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), timeoutMs);
        if (n < 0 && errno != EINTR) die("epoll_wait");
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == UINT64_MAX) {
                int64_t times[2];
                if (!readAll(m_controlFd, times, sizeof(times))) exit(2); // the coordinator went away
                m_windowStart = times[0];
                m_windowEnd = times[1];
                epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_controlFd, nullptr);
                continue;
            }
            onEvent(static_cast<size_t>(events[i].data.u64), events[i].events);
        }
    }
}

void worker::openOne() {
    m_listeners.emplace_back();
    listener& l = m_listeners.back();
    l.startedNs = nowNs();
    ++m_pending;
    if (!connectFrom(l)) return end(l, true);
    epoll_event e{};
    e.events = EPOLLOUT;
    e.data.u64 = m_listeners.size() - 1;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, l.fd, &e) != 0) end(l, true);
}

// Connects from the current source address, moving on to the next one when this one
// has no port left for the server.
bool worker::connectFrom(listener& l) {
    for (;;) {
        l.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (l.fd < 0) {
            perror("socket");
            return false;
        }
        if (m_sourceIndex > 0) {
            // The port is then chosen at connect, per server address and port, so
            // each source address offers the whole port range.
            int one = 1;
            setsockopt(l.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
            sockaddr_in source{};
            source.sin_family = AF_INET;
            source.sin_addr.s_addr = htonl(0x7f000001u + static_cast<uint32_t>(m_sourceIndex));
            if (bind(l.fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0) {
                perror("bind");
                return false;
            }
        }
        if (connect(l.fd, reinterpret_cast<sockaddr*>(&m_server), sizeof(m_server)) == 0 || errno == EINPROGRESS)
            return true;
        const int err = errno;
        close(l.fd);
        l.fd = -1;
        if (err != EADDRNOTAVAIL || m_sourceIndex >= maxSourceAddresses) {
            errno = err;
            perror("connect");
            return false;
        }
        ++m_sourceIndex;
    }
}

void worker::onEvent(size_t index, uint32_t events) {
    listener& l = m_listeners[index];
    if (l.state == listener::ended) return;
    if (l.state == listener::connecting) {
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) onWritable(l);
        return;
    }
    onReadable(l);
}

void worker::onWritable(listener& l) {
    int err = 0;
    socklen_t length = sizeof(err);
    if (getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0 || err != 0) return end(l, true);
    // The request is small: a fresh socket takes it whole.
    if (send(l.fd, m_request.data(), m_request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m_request.size()))
        return end(l, true);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = static_cast<uint64_t>(&l - m_listeners.data());
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, l.fd, &e);
    l.state = listener::answering;
}

void worker::onReadable(listener& l) {
    // One read per event: the loop stays fair to every connection.
    ssize_t got = recv(l.fd, m_buffer.data(), m_buffer.size(), MSG_DONTWAIT);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        if (l.state == listener::streaming) l.closedByServer = true;
        return end(l, l.state != listener::streaming);
    }
    if (got == 0) {
        if (l.state == listener::streaming) l.closedByServer = true;
        return end(l, l.state != listener::streaming);
    }
    const uint8_t* data = m_buffer.data();
    size_t length = static_cast<size_t>(got);
    if (l.state == listener::answering) {
        size_t before = l.header.size();
        l.header.append(reinterpret_cast<const char*>(data), length);
        size_t blank = l.header.find("\r\n\r\n");
        if (blank == std::string::npos) {
            if (l.header.size() > maxHeaderBytes) end(l, true);
            return;
        }
        size_t used = blank + 4 - before;
        if (!parseHeader(l)) return end(l, true);
        std::string().swap(l.header);
        l.state = listener::streaming;
        --m_pending;
        data += used;
        length -= used;
    }
    consumeAudio(l, data, length);
}

bool worker::parseHeader(listener& l) {
    const std::string& h = l.header;
    if (h.compare(0, 10, "ICY 200 OK") != 0 && h.compare(0, 15, "HTTP/1.0 200 OK") != 0 &&
        h.compare(0, 15, "HTTP/1.1 200 OK") != 0)
        return false;
    auto value = [&h](const char* name) -> long {
        size_t at = h.find(name);
        return at == std::string::npos ? -1 : atol(h.c_str() + at + strlen(name));
    };
    if (m_bitrate == 0) {
        long br = value("\r\nicy-br:");
        if (br > 0) m_bitrate = br;
    }
    if (m_options.metadata) {
        long interval = value("\r\nicy-metaint:");
        if (interval <= 0) return false;
        l.metaInterval = static_cast<uint32_t>(interval);
        l.audioLeft = l.metaInterval;
    }
    return true;
}

void worker::consumeAudio(listener& l, const uint8_t* data, size_t length) {
    if (!m_options.metadata) {
        l.audioBytes += length;
        return;
    }
    while (length > 0) {
        if (!l.inBlock) {
            if (l.audioLeft > 0) {
                size_t n = std::min<size_t>(length, l.audioLeft);
                l.audioBytes += n;
                l.audioLeft -= static_cast<uint32_t>(n);
                data += n;
                length -= n;
                continue;
            }
            // The length byte.
            l.blockLeft = static_cast<uint32_t>(*data) * 16;
            ++data;
            --length;
            l.inBlock = true;
            l.block.clear();
        }
        size_t n = std::min<size_t>(length, l.blockLeft);
        l.block.append(reinterpret_cast<const char*>(data), n);
        l.blockLeft -= static_cast<uint32_t>(n);
        data += n;
        length -= n;
        if (l.blockLeft == 0) checkBlock(l);
    }
}

// A block holds nothing, or one text of key='value'; pairs padded with zero bytes.
void worker::checkBlock(listener& l) {
    const std::string& text = l.block;
    l.audioLeft = l.metaInterval;
    l.inBlock = false;
    if (text.empty()) return;
    size_t end = text.find('\0');
    const std::string body = text.substr(0, end);
    bool ok = !body.empty() && body.compare(0, 13, "StreamTitle='") == 0 && body.size() >= 15 &&
              body.compare(body.size() - 2, 2, "';") == 0;
    if (end != std::string::npos) {
        // Padding: less than one unit of it, all zeros.
        ok = ok && text.size() - end <= 16 && text.find_first_not_of('\0', end) == std::string::npos;
    }
    if (!ok) ++m_malformed;
}

void worker::end(listener& l, bool failed) {
    if (l.state == listener::ended) return;
    if (l.state != listener::streaming) --m_pending;
    if (l.fd >= 0) close(l.fd); // closing also leaves the epoll set
    l.fd = -1;
    l.failed = failed;
    if (l.measured) l.windowBytes = l.audioBytes - l.windowStartBytes;
    l.state = listener::ended;
    std::string().swap(l.header);
    std::string().swap(l.block);
}

void worker::checkAnswerTimeouts(int64_t now) {
    // Only while some are still unanswered, and at most once a second.
    if (m_pending == 0 || now - m_lastTimeoutCheck < 1000000000) return;
    m_lastTimeoutCheck = now;
    for (listener& l : m_listeners)
        if ((l.state == listener::connecting || l.state == listener::answering) &&
            now - l.startedNs > static_cast<int64_t>(answerTimeoutSeconds * 1e9))
            end(l, true);
}

void worker::openWindow() {
    m_windowOpen = true;
    for (listener& l : m_listeners) {
        if (l.state != listener::streaming) continue;
        l.measured = true;
        l.windowStartBytes = l.audioBytes;
    }
}

void worker::closeWindow() {
    for (listener& l : m_listeners)
        if (l.measured && l.state == listener::streaming) l.windowBytes = l.audioBytes - l.windowStartBytes;
}

void worker::report() {
    workerCounts c;
    std::vector<uint64_t> bytes;
    for (const listener& l : m_listeners) {
        if (l.failed) ++c.failed;
        else ++c.opened;
        if (l.closedByServer) ++c.closed;
        if (l.state == listener::streaming) ++c.live;
        if (l.measured) bytes.push_back(l.windowBytes);
    }
    c.malformed = m_malformed;
    c.bitrate = m_bitrate;
    c.measured = static_cast<long>(bytes.size());
    writeAll(m_resultFd, &c, sizeof(c));
    if (!bytes.empty()) writeAll(m_resultFd, bytes.data(), bytes.size() * sizeof(uint64_t));
}

void usage() {
    fprintf(stderr, "usage: bench_listeners [--host A] [--port P] [--path U] [--count N] [--rate R] [--metadata]\n"
                    "       [--warmup S] [--window S] [--bitrate K] [--per-process M] [--watch PID]\n");
    exit(2);
}

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--host") o.host = next();
        else if (a == "--port") o.port = atoi(next());
        else if (a == "--path") o.path = next();
        else if (a == "--count") o.count = atol(next());
        else if (a == "--rate") o.rate = atof(next());
        else if (a == "--metadata") o.metadata = true;
        else if (a == "--warmup") o.warmup = atof(next());
        else if (a == "--window") o.window = atof(next());
        else if (a == "--bitrate") o.bitrate = atol(next());
        else if (a == "--per-process") o.perProcess = atol(next());
        else if (a == "--watch") o.watch = atol(next());
        else usage();
    }
    if (o.count < 0 || o.rate <= 0 || o.window <= 0 || o.warmup < 0 || o.port <= 0 || o.port > 65535) usage();
    return o;
}

struct child {
    pid_t pid;
    int controlFd; // coordinator writes the window times
    int resultFd;  // coordinator reads the results
};

} // namespace

int main(int argc, char** argv) {
    options o = parse(argc, argv);

    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) die("setrlimit");
    // Room for the process's own descriptors besides the connections.
    const long holds = std::max<long>(1, static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1L << 30)) - 100);
    const long perProcess = o.perProcess > 0 ? std::min(o.perProcess, holds) : holds;
    const long workers = std::max<long>(1, (o.count + perProcess - 1) / perProcess);

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) die("pipe");
    std::vector<child> children;
    long assigned = 0;
    for (long w = 0; w < workers; ++w) {
        const long share = o.count / workers + (w < o.count % workers ? 1 : 0);
        int control[2], result[2];
        if (pipe2(control, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0) die("pipe");
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
            close(ready[0]);
            close(control[1]);
            close(result[0]);
            for (const child& c : children) {
                close(c.controlFd);
                close(c.resultFd);
            }
            worker(o, share, o.rate * static_cast<double>(share) / static_cast<double>(std::max(1L, o.count)),
                   ready[1], control[0], result[1])
                .run();
            _exit(0);
        }
        close(control[0]);
        close(result[1]);
        children.push_back({pid, control[1], result[0]});
        assigned += share;
    }
    close(ready[1]);

    // Every worker has finished its ramp: open the window for all at once.
    for (long w = 0; w < workers; ++w) {
        char c;
        if (!readAll(ready[0], &c, 1)) {
            fprintf(stderr, "a worker ended early\n");
            return 2;
        }
    }
    const int64_t windowStart = nowNs() + static_cast<int64_t>(o.warmup * 1e9);
    const int64_t windowEnd = windowStart + static_cast<int64_t>(o.window * 1e9);
    const int64_t times[2] = {windowStart, windowEnd};
    for (const child& c : children) writeAll(c.controlFd, times, sizeof(times));

    double cpu0 = 0, cpu1 = 0;
    long rss = 0;
    if (o.watch) {
        auto sleepUntil = [](int64_t t) {
            timespec ts{static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
        };
        sleepUntil(windowStart);
        cpu0 = processCpuSeconds(o.watch);
        sleepUntil(windowEnd);
        cpu1 = processCpuSeconds(o.watch);
        rss = residentKilobytes(o.watch);
    }

    workerCounts total;
    std::vector<uint64_t> bytes;
    for (const child& c : children) {
        workerCounts part;
        if (!readAll(c.resultFd, &part, sizeof(part))) {
            fprintf(stderr, "a worker gave no result\n");
            return 2;
        }
        std::vector<uint64_t> some(static_cast<size_t>(part.measured));
        if (!some.empty() && !readAll(c.resultFd, some.data(), some.size() * sizeof(uint64_t))) {
            fprintf(stderr, "a worker gave a short result\n");
            return 2;
        }
        bytes.insert(bytes.end(), some.begin(), some.end());
        total.opened += part.opened;
        total.failed += part.failed;
        total.closed += part.closed;
        total.live += part.live;
        total.malformed += part.malformed;
        if (!total.bitrate) total.bitrate = part.bitrate;
        close(c.resultFd);
        close(c.controlFd);
        waitpid(c.pid, nullptr, 0);
    }

    const long bitrate = o.bitrate > 0 ? o.bitrate : total.bitrate;
    const uint64_t expected = static_cast<uint64_t>(static_cast<double>(bitrate) * 1000 / 8 * o.window);
    std::sort(bytes.begin(), bytes.end());
    uint64_t median = bytes.empty() ? 0 : bytes[bytes.size() / 2];
    uint64_t p10 = bytes.empty() ? 0 : bytes[bytes.size() / 10];
    long lagging = 0;
    for (uint64_t b : bytes)
        if (static_cast<double>(b) < 0.9 * static_cast<double>(expected)) ++lagging;

    printf("opened=%ld live=%ld failed=%ld closed=%ld median=%llu p10=%llu expected=%llu lagging=%ld malformed=%ld",
           total.opened, total.live, total.failed, total.closed, static_cast<unsigned long long>(median),
           static_cast<unsigned long long>(p10), static_cast<unsigned long long>(expected), lagging, total.malformed);
    if (o.watch) printf(" server_cpu_s=%.3f server_rss_kb=%ld", cpu1 - cpu0, rss);
    printf("\n");
    return 0;
}
