// Wake-up cost of the network threads: 10,000 runnables on 8 runners, each woken
// only by its own signal, which a few setter threads set 10 times a second. Prints
// the process CPU time per wake-up served and the wake-ups served against the sets.
//
//   bench_runner_wakeups [seconds=10] [runnables=10000] [runners=8] [setters=4] [batch=0]
//
// With batch 1 each setter wraps the sets of one tick in a signalBatch, as a stream
// writer waking its waiters does.
#include "core/threadedRunner.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

struct alignas(64) counter {
    std::atomic<long long> slices{0};
};

// Does nothing but count its slices and wait on its signal again.
class sleeper : public runnable {
public:
    explicit sleeper(counter& c) : m_counter(c) {}
    timeSliceResult timeSlice() override {
        // Only this runnable's runner writes it: no read-modify-write needed.
        m_counter.slices.store(m_counter.slices.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        timeSliceResult r;
        r.wakeOn(m_signal);
        return r;
    }
    utf8 name() const override { return "sleeper"; }
    pipeDrivenSignal<QEV_namespace::mutex> m_signal;

private:
    counter& m_counter;
};

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long long totalSlices(const std::vector<counter>& counters) {
    long long n = 0;
    for (const counter& c : counters) n += c.slices.load(std::memory_order_relaxed);
    return n;
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    const int count = argc > 2 ? atoi(argv[2]) : 10000;
    const int runnerCount = argc > 3 ? atoi(argv[3]) : 8;
    const int setterCount = argc > 4 ? atoi(argv[4]) : 4;
    const bool batched = argc > 5 && atoi(argv[5]) != 0;
    const int ratePerSecond = 10;
    const int ticksPerSecond = 100; // each setter spreads its sets over 10 ms ticks

    std::vector<std::unique_ptr<threadedRunner>> runners;
    for (int i = 0; i < runnerCount; ++i) {
        runners.push_back(std::make_unique<threadedRunner>());
        runners.back()->start();
    }
    std::vector<counter> counters(count);
    std::vector<sleeper*> sleepers;
    for (int i = 0; i < count; ++i) {
        sleepers.push_back(new sleeper(counters[i]));
        threadedRunner::schedule(sleepers.back());
    }
    while (totalSlices(counters) < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::atomic<bool> running{true};
    std::atomic<long long> sets{0};
    double cpuBefore = processCpuSeconds();
    long long slicesBefore = totalSlices(counters);
    auto started = std::chrono::steady_clock::now();

    std::vector<std::thread> setters;
    for (int s = 0; s < setterCount; ++s) {
        setters.emplace_back([&, s] {
            int first = count * s / setterCount, last = count * (s + 1) / setterCount;
            int mine = last - first;
            auto tick = std::chrono::steady_clock::now();
            long long done = 0;
            for (long long t = 0; running.load(); ++t) {
                // Every signal once per 1/ratePerSecond s: a share of them per tick.
                long long due = (t + 1) * mine * ratePerSecond / ticksPerSecond;
                {
                    std::unique_ptr<signalBatch> batch(batched ? new signalBatch : nullptr);
                    for (; done < due; ++done) sleepers[first + done % mine]->m_signal.set();
                }
                tick += std::chrono::microseconds(1000000 / ticksPerSecond);
                std::this_thread::sleep_until(tick);
            }
            sets.fetch_add(done);
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    running = false;
    for (auto& t : setters) t.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let the last wakes land
    long long served = totalSlices(counters) - slicesBefore;
    double cpu = processCpuSeconds() - cpuBefore;

    runners.clear(); // deletes the sleepers on their threads

    double expected = static_cast<double>(count) * ratePerSecond * elapsed;
    printf("runnables %d, runners %d, setters %d%s, %.2f s\n", count, runnerCount, setterCount,
           batched ? " (batched)" : "", elapsed);
    printf("signal sets %lld (expected %.0f), wake-ups served %lld (%.2f%% of the sets)\n", sets.load(), expected,
           served, sets.load() ? 100.0 * served / sets.load() : 0.0);
    printf("process CPU %.3f s, %.2f us per wake-up served\n", cpu, served ? cpu * 1e6 / served : 0.0);
    return 0;
}
