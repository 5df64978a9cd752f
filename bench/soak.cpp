// Soak tool: a legacy source that flaps while players listen, against a running
// server. Each flap, a source logs in, sends one second of audio at once, lets some
// players leave and as many new ones join (while it is attached, so they are
// admitted), and drops; the next flap starts once the server's log says it let the
// source go. Every --report flaps it prints the server's descriptors and resident
// memory with the players' state.
//
//   bench_soak --port P --log FILE --watch PID [options]
//     --password W     the source password (soak-source)
//     --flaps N        flaps (1000)
//     --listeners L    players kept connected (500)
//     --churn C        players that leave and join at each flap, chosen at random (5)
//     --report R       flaps between two report lines (100)
//     --bitrate K      kbit/s announced; one second of audio is K * 125 bytes (128)
//
// Report line: flap= descriptors= rss_kb= players= refused= dropped= bytes=, where
// dropped counts players the server closed (none should be) and refused the joins
// it did not admit. Exit status 0 when no player was dropped and every flap went.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

struct options {
    int port = 0;
    std::string log;
    long watch = 0;
    std::string password = "soak-source";
    long flaps = 1000;
    long listeners = 500;
    long churn = 5;
    long report = 100;
    long bitrate = 128;
};

[[noreturn]] void fail(const std::string& why) {
    fprintf(stderr, "bench_soak: %s\n", why.c_str());
    exit(2);
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(std::string("socket: ") + strerror(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) fail(std::string("connect: ") + strerror(errno));
    return fd;
}

void sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) fail(std::string("send: ") + strerror(errno));
        done += static_cast<size_t>(n);
    }
}

// Bytes up to and including end, or what came before a close or 10 s of silence.
std::string receiveUntil(int fd, const std::string& end) {
    std::string out;
    while (out.size() < 8192 && (out.size() < end.size() || out.compare(out.size() - end.size(), end.size(), end))) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        char c;
        if (::recv(fd, &c, 1, 0) <= 0) break;
        out += c;
    }
    return out;
}

// The players: one epoll loop that reads and drops their audio, and notes a close.
class players {
public:
    players() : m_epoll(::epoll_create1(EPOLL_CLOEXEC)) {
        m_thread = std::thread([this] { run(); });
    }
    ~players() {
        m_stop = true;
        m_thread.join();
        for (auto& p : m_open) ::close(p.first);
        ::close(m_epoll);
    }
    // A new player of the stream; false when the server did not admit it.
    bool join(int port) {
        const int fd = connectTo(port);
        sendAll(fd, "GET /stream/1/ HTTP/1.0\r\nUser-Agent: soak-player/1.0\r\n\r\n");
        const std::string head = receiveUntil(fd, "\r\n\r\n");
        if (head.compare(0, 12, "ICY 200 OK\r\n") != 0) {
            ::close(fd);
            return false;
        }
        std::lock_guard<std::mutex> l(m_lock);
        m_open[fd] = true;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &e);
        return true;
    }
    // A player chosen at random leaves.
    void leave(std::mt19937& random) {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_open.empty()) return;
        auto it = m_open.begin();
        std::advance(it, static_cast<long>(random() % m_open.size()));
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->first, nullptr);
        ::close(it->first);
        m_open.erase(it);
    }
    size_t count() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_open.size();
    }
    long dropped() const { return m_dropped.load(); }
    unsigned long long bytes() const { return m_bytes.load(); }

private:
    void run() {
        epoll_event events[256];
        std::vector<char> buffer(65536);
        while (!m_stop) {
            const int n = ::epoll_wait(m_epoll, events, 256, 50);
            std::lock_guard<std::mutex> l(m_lock);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (!m_open.count(fd)) continue;
                const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got > 0) {
                    m_bytes += static_cast<unsigned long long>(got);
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ++m_dropped;
                    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    m_open.erase(fd);
                }
            }
        }
    }

    int m_epoll;
    std::mutex m_lock;
    std::unordered_map<int, bool> m_open;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_dropped{0};
    std::atomic<unsigned long long> m_bytes{0};
    std::thread m_thread;
};

// Counts a text in a growing log file, reading only what is new each time.
class logCounter {
public:
    logCounter(const std::string& path, const std::string& text) : m_path(path), m_text(text) {}
    long count() {
        std::ifstream in(m_path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(m_offset));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Only whole lines: the rest is read again next time.
        const size_t end = chunk.rfind('\n');
        if (end == std::string::npos) return m_count;
        for (size_t at = chunk.find(m_text); at != std::string::npos && at < end; at = chunk.find(m_text, at + 1))
            ++m_count;
        m_offset += end + 1;
        return m_count;
    }

private:
    std::string m_path, m_text;
    size_t m_offset = 0;
    long m_count = 0;
};

int descriptorsOf(long pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

long residentKiB(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    return -1;
}

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) fail("missing value for " + a);
        const std::string v = argv[++i];
        if (a == "--port") o.port = std::stoi(v);
        else if (a == "--log") o.log = v;
        else if (a == "--watch") o.watch = std::stol(v);
        else if (a == "--password") o.password = v;
        else if (a == "--flaps") o.flaps = std::stol(v);
        else if (a == "--listeners") o.listeners = std::stol(v);
        else if (a == "--churn") o.churn = std::stol(v);
        else if (a == "--report") o.report = std::stol(v);
        else if (a == "--bitrate") o.bitrate = std::stol(v);
        else fail("unknown option " + a);
    }
    if (o.port <= 0 || o.log.empty() || o.watch <= 0) fail("--port, --log and --watch are required");
    return o;
}

} // namespace

int main(int argc, char** argv) {
    const options o = parse(argc, argv);
    const std::string headers = "icy-name:Soak\r\nicy-genre:Test\r\nicy-pub:0\r\nicy-br:" + std::to_string(o.bitrate) +
                                "\r\ncontent-type:audio/mpeg\r\n\r\n";
    const std::string second(static_cast<size_t>(o.bitrate * 125), '\x55');
    std::mt19937 random(12345);
    logCounter released(o.log, " Remote socket closed while waiting for stream data");
    players listening;
    long refused = 0;

    const int before = descriptorsOf(o.watch);
    const long residentBefore = residentKiB(o.watch);
    printf("before: descriptors=%d rss_kb=%ld\n", before, residentBefore);
    fflush(stdout);
    for (long flap = 1; flap <= o.flaps; ++flap) {
        const int source = connectTo(o.port + 1);
        sendAll(source, o.password + "\r\n");
        if (receiveUntil(source, "\r\n\r\n") != "OK2\r\nicy-caps:11\r\n\r\n") fail("the source was refused");
        sendAll(source, headers + second);
        // Joins while the source is attached; the first flap brings everyone.
        const long target = static_cast<long>(listening.count());
        long leaving = flap == 1 ? 0 : std::min<long>(o.churn, target);
        for (long i = 0; i < leaving; ++i) listening.leave(random);
        while (static_cast<long>(listening.count()) < (flap == 1 ? o.listeners : target))
            if (!listening.join(o.port)) ++refused;
        ::close(source);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The source's line is logged before its stream is released; its socket is
        // closed after, so the descriptors tell when the next source would be taken.
        while (released.count() < flap || descriptorsOf(o.watch) > before + static_cast<int>(listening.count())) {
            if (std::chrono::steady_clock::now() > deadline) fail("the server did not let flap " + std::to_string(flap) + " go");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (flap % o.report == 0 || flap == o.flaps) {
            printf("flap=%ld descriptors=%d rss_kb=%ld players=%zu refused=%ld dropped=%ld bytes=%llu\n", flap,
                   descriptorsOf(o.watch), residentKiB(o.watch), listening.count(), refused, listening.dropped(),
                   listening.bytes());
            fflush(stdout);
        }
    }
    // What the players cost is what is left beyond the first count.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    printf("after: descriptors=%d (before + %zu players: %d) rss_kb=%ld (grew %ld)\n", descriptorsOf(o.watch),
           listening.count(), before + static_cast<int>(listening.count()), residentKiB(o.watch),
           residentKiB(o.watch) - residentBefore);
    return listening.dropped() == 0 ? 0 : 1;
}
