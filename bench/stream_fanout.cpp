// One writer at 128 kbps and many listeners reading ring 1 by the listeners' rule
// (listenerWait: woken at 16 KiB or after a second), on the server's network
// threads. Prints the writer's cost per write (the ring copies, framing into rings 2
// and 3, waking the readers that are due, the directory check) and the readers' cost
// per reader per write (their time slices: take the ring record, copy as a send
// would, check for being overtaken, register again).
//   bench_stream_fanout [seconds [readers [threads [write size]]]]
#include "core/threadedRunner.h"
#include "bench/support/streamSetup.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace {

typedef std::chrono::steady_clock steadyClock;

std::atomic<uint64_t> readerSlices{0};
std::atomic<uint64_t> readerLapped{0};
std::atomic<int> readersEnded{0};

class fanoutReader : public runnable {
public:
    // Holds a reference of its own, as a listener does.
    explicit fanoutReader(streamData* stream)
        : m_stream(streamData::accessStream(stream->ID())), m_position(stream->startReadPtrIcy()) {}
    ~fanoutReader() override {
        m_stream->removeIcyWaiter(m_signal);
        streamData::releaseStream(m_stream);
        ++readersEnded;
    }

    timeSliceResult timeSlice() override {
        ++readerSlices;
        return step();
    }

    utf8 name() const override { return "fanoutReader"; }

private:
    timeSliceResult step() {
        timeSliceResult result;
        m_signal.clear();
        if (m_stream->isDead()) {
            result.m_done = true;
            return result;
        }
        ringBuffer ring = m_stream->icyRing();
        ringPieces pieces;
        if (!ring.readable(m_position, sizeof(scratch), pieces)) {
            ++readerLapped;
            m_position = m_stream->startReadPtrIcy();
            result.m_runAgain = true;
            return result;
        }
        if (pieces.total() == 0) {
            readerWait wait = listenerWait(m_position);
            m_stream->addIcyWaiter(m_signal, wait);
            if (!streamData::isSourceConnected(m_stream)) {
                result.m_done = true;
                return result;
            }
            result.wakeOn(m_signal);
            result.timeout(0, wait.timeoutMs * 1000);
            return result;
        }
        // What the kernel's send would copy.
        memcpy(scratch, pieces.first, pieces.firstLength);
        if (pieces.second) memcpy(scratch + pieces.firstLength, pieces.second, pieces.secondLength);
        if (ring.overtaken(m_position)) {
            ++readerLapped;
            m_position = m_stream->startReadPtrIcy();
        } else {
            m_position += pieces.total();
        }
        result.m_runAgain = true;
        return result;
    }

    static thread_local uint8_t scratch[262144];
    pipeDrivenSignal<QEV_namespace::mutex> m_signal;
    streamData* m_stream;
    uint64_t m_position;
};

thread_local uint8_t fanoutReader::scratch[262144];

double cpuSeconds(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 10;
    const int readerCount = argc > 2 ? atoi(argv[2]) : 10000;
    const int threadCount = argc > 3 ? atoi(argv[3]) : 8;
    const size_t writeSize = argc > 4 ? strtoul(argv[4], nullptr, 10) : 1024;
    const double bytesPerSecond = 128000 / 8.0;

    streamData* stream = streamtest::createFed(1, streamtest::icyLike("audio/mpeg", 128));
    std::vector<std::unique_ptr<threadedRunner>> runners;
    for (int t = 0; t < threadCount; ++t) {
        runners.push_back(std::make_unique<threadedRunner>());
        runners.back()->start();
    }
    for (int r = 0; r < readerCount; ++r) threadedRunner::schedule(new fanoutReader(stream));

    std::vector<uint8_t> audio(writeSize);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = uint8_t(i);
    // A second of audio first, so that listeners have a backlog to start on.
    for (double sent = 0; sent < bytesPerSecond; sent += writeSize) stream->writeIcyData(audio.data(), audio.size());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    readerSlices = 0;

    uint64_t writes = 0, writerNanoseconds = 0;
    double writerCpu = 0, writerThreadCpu = 0;
    const double processStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), writerStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const auto started = steadyClock::now();
    while (steadyClock::now() - started < std::chrono::duration<double>(seconds)) {
        auto before = steadyClock::now();
        double cpuBefore = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        stream->writeIcyData(audio.data(), audio.size());
        writerCpu += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuBefore;
        writerNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(steadyClock::now() - before).count();
        ++writes;
        std::this_thread::sleep_until(started + std::chrono::duration<double>(writes * writeSize / bytesPerSecond));
    }
    writerThreadCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - writerStart;
    // Let the last wake-ups and time-outs run before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const double readerCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart - writerThreadCpu;
    uint64_t slices = readerSlices.load();

    // Losing the source ends every reader; the network threads delete them.
    streamData::releaseSource(stream);
    for (int i = 0; i < 1000 && readersEnded.load() < readerCount; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runners.clear();

    printf("%d readers on %d network threads, %zu-byte writes at 128 kbps for %.0f s: %llu writes\n", readerCount,
           threadCount, writeSize, seconds, (unsigned long long)writes);
    printf("writer: %.1f us CPU per write, %.1f us wall (ring copies, framing, waking the readers that are due)\n",
           writerCpu * 1e6 / writes, writerNanoseconds / 1000.0 / writes);
    printf("readers: %.1f ns CPU per reader per write (%llu time slices, %.2f per reader per write, %llu lapped)\n",
           readerCpu * 1e9 / writes / readerCount, (unsigned long long)slices, double(slices) / writes / readerCount,
           (unsigned long long)readerLapped.load());
    return 0;
}
