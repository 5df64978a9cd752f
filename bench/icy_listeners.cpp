// Cost of ICY listeners on the fan-out path: one stream written at 128 kbit/s like a
// source does (a piece every 100 ms), N in-process ICY
// listeners with metadata on loopback, and one player thread that reads and drops
// everything. Prints the CPU time per listener-second, for the whole process and
// without the player thread, the audio each player got, and the memory per listener.
//
//   bench_icy_listeners [listeners=1000] [seconds=10] [runners=4]
#include "config/config.h"
#include "core/threadedRunner.h"
#include "listeners/protocol_marlowind1Client.h"
#include "sources/streamDescriptions.h"
#include "streams/streamData.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// 16000 bytes a second; at ten ticks a second the writer sends pieces of 1600 bytes.
const int bytesPerSecond = 128000 / 8;
const int ticksPerSecond = 10;

// User plus system time of all threads together, so the writer, the runners and the player are all
// in it.
double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Measures the calling thread only, so the player thread has to call it itself and publish the
// result for main.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Takes the figure from the VmRSS line, which the kernel gives in kB; 0 when the file can't be
// opened.
long residentKilobytes() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (fgets(line, sizeof(line), f))
        if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
    fclose(f);
    return kb;
}

void fail(const char* what) {
    perror(what);
    exit(1);
}

// Reads every player connection and throws the bytes away.
class playerThread {
public:
    // Borrows the descriptors: main closes them after this object is gone. The thread starts only
    // once every descriptor is registered.
    explicit playerThread(const std::vector<int>& fds) : m_epoll(epoll_create1(0)) {
        for (int fd : fds) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = fd;
            epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &e);
        }
        m_thread = std::thread([this] { run(); });
    }
    // The join comes before the close, so the loop never waits on a closed epoll descriptor. It
    // can take up to one 100 ms wait until the flag is seen.
    ~playerThread() {
        m_stop = true;
        m_thread.join();
        close(m_epoll);
    }
    long long bytes() const { return m_bytes.load(); }
    double cpu() const { return m_cpu.load(); }

private:
    void run() {
        std::vector<epoll_event> events(1024);
        std::vector<char> buffer(65536);
        while (!m_stop) {
            int n = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 100);
            for (int i = 0; i < n; ++i) {
                // One read per event is enough: epoll is level-triggered here, so bytes left over
                // report the descriptor again. The sockets themselves are blocking, hence
                // MSG_DONTWAIT.
                ssize_t got = recv(events[i].data.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got > 0) m_bytes += got;
            }
            // Published every round, even an idle one, so the value main reads is about 100 ms old
            // at most.
            m_cpu = threadCpuSeconds();
        }
    }

    int m_epoll;
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_bytes{0};
    std::atomic<double> m_cpu{0};
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? atoi(argv[1]) : 1000;
    const int seconds = argc > 2 ? atoi(argv[2]) : 10;
    const int runnerCount = argc > 3 ? atoi(argv[3]) : 4;

    // Each listener takes two descriptors in this process, the player's end and the accepted end:
    // 1000 listeners need 2000 besides the rest.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    gOptions.setOption("maxuser", "1000000");
    gOptions.setOption("yp2", "0");

    std::vector<std::unique_ptr<threadedRunner>> runners;
    for (int i = 0; i < runnerCount; ++i) {
        runners.push_back(std::make_unique<threadedRunner>());
        runners.back()->start();
    }

    utf8Map headers;
    headers["content-type"] = "audio/mpeg";
    headers["icy-br"] = "128";
    headers["icy-name"] = "Bench";
    streamSource source;
    source.host = "127.0.0.1";
    source.port = 5000;
    source.streamUrl = uri("", "8000", "/");
    // The id 1 is the one in the request path /stream/1/ below.
    streamData* stream = streamData::createStream(1, describeIcyStream(headers), source);
    if (!stream) fail("createStream");

    std::atomic<bool> writing{true};
    std::thread writer([&] {
        std::vector<uint8_t> piece(bytesPerSecond / ticksPerSecond);
        unsigned seed = 1;
        auto next = std::chrono::steady_clock::now();
        for (long tick = 0; writing; ++tick) {
            // Unsigned arithmetic wraps, and the cast keeps the low byte: seed 1 becomes
            // 1103527590, whose low byte is 166. The fixed seed gives the same audio bytes on
            // every run.
            for (auto& b : piece) b = static_cast<uint8_t>(seed = seed * 1103515245 + 12345);
            stream->writeIcyData(piece.data(), piece.size());
            // Counted from the previous deadline, not from the present time, so a late wake-up is
            // caught up and the average rate holds.
            next += std::chrono::milliseconds(1000 / ticksPerSecond);
            std::this_thread::sleep_until(next);
        }
    });
    // A backlog for the listeners to start from.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    int server = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one; getsockname below puts it into the address
    // that the players connect to.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(server, SOMAXCONN) != 0)
        fail("listen");
    socklen_t length = sizeof(address);
    getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);

    // Taken with the runners and the stream's backlog already in place, so the later difference
    // leaves them out.
    const long rssBefore = residentKilobytes();
    std::vector<int> players;
    httpRequestInfo request;
    request.m_method = "GET";
    request.m_url = "/stream/1/";
    request.m_httpHeaders["user-agent"] = "BenchPlayer/1.0";
    request.m_httpHeaders["icy-metadata"] = "1";
    for (int i = 0; i < count; ++i) {
        int client = socket(AF_INET, SOCK_STREAM, 0);
        // Connecting and accepting on one thread works because the kernel completes the handshake
        // from the listen queue. One connection at a time keeps the queue short.
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) fail("connect");
        int accepted = accept(server, nullptr, nullptr);
        if (accepted < 0) fail("accept");
        // Only the accepted end becomes non-blocking, with its other flags kept.
        fcntl(accepted, F_SETFL, fcntl(accepted, F_GETFL) | O_NONBLOCK);
        players.push_back(client);
        auto* listener =
            new protocol_marlowind1Client(ownedSocket(accepted), "127.0.0.1", "127.0.0.1", 40000 + i, request);
        if (!threadedRunner::schedule(listener)) fail("schedule");
    }

    {
        // The inner block ends the player thread before the descriptors it reads are closed.
        playerThread reader(players);
        // Past the start-up backlogs, then measure.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long rssAfter = residentKilobytes();
        const double cpu0 = processCpuSeconds(), player0 = reader.cpu();
        const long long bytes0 = reader.bytes();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu1 = processCpuSeconds(), player1 = reader.cpu();
        const long long bytes1 = reader.bytes();
        // The measured time, since a sleep may overrun the seconds asked for.
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        // With 1000 listeners over 10 s this is 10000; 0.5 s of CPU time then prints as 50 us per
        // listener-second and 5% of one core.
        const double listenerSeconds = count * wall;
        printf("listeners %d, runners %d, %.1f s at 128 kbit/s\n", count, runnerCount, wall);
        printf("process CPU:           %.2f us per listener-second (%.1f%% of one core)\n",
               (cpu1 - cpu0) * 1e6 / listenerSeconds, (cpu1 - cpu0) * 100 / wall);
        // What remains still includes the writer thread's time.
        printf("without player thread: %.2f us per listener-second\n",
               ((cpu1 - cpu0) - (player1 - player0)) * 1e6 / listenerSeconds);
        // Counts whatever recv returned, title blocks included, so it can exceed the audio rate
        // printed beside it.
        printf("received:              %.0f bytes per player-second (audio %d)\n", (bytes1 - bytes0) / listenerSeconds,
               bytesPerSecond);
        printf("memory:                %.1f KiB resident per listener\n",
               static_cast<double>(rssAfter - rssBefore) / count);
    }

    runners.clear(); // deletes the listeners
    writing = false;
    // The writer uses the stream pointer until it has ended, so the stream may be released only
    // after this join.
    writer.join();
    streamData::releaseSource(stream);
    for (int fd : players) close(fd);
    close(server);
    return 0;
}
