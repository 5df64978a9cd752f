// The fan-out harness of the stream tests, run long: one writer, many readers on
// several reader threads, everything they would send checked.
//   bench_stream_harness [megabytes [readers [threads [start position]]]]
#include "bench/support/fanoutHarness.h"

#include <cstdio>
#include <cstdlib>

// Turns the arguments into harness options, runs the writer and all readers to the end in one
// call, then sums the per-reader reports. Laps and overtakes are only printed, since readers
// resync after them; a failed check or an unfinished reader makes the exit status 1.
int main(int argc, char** argv) {
    streamtest::harnessOptions o;
    o.totalBytes = (argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024) << 20;
    if (argc > 2) o.readers = atoi(argv[2]);
    if (argc > 3) o.threads = atoi(argv[3]);
    // Base 0 also takes hex: 0xFFF00000 makes the positions cross 2^32 after 1 MiB.
    if (argc > 4) o.startPosition = strtoull(argv[4], nullptr, 0);
    // Four times the default pace; the default 1 GiB takes about 17 s.
    o.bytesPerSecond = 64e6;

    auto started = std::chrono::steady_clock::now();
    streamtest::harnessResult r = streamtest::runHarness(o);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    uint64_t bytes = 0, resyncs = 0, overtakes = 0, titles = 0, failures = 0, unfinished = 0;
    for (const streamtest::readerReport& rr : r.readers) {
        bytes += rr.bytes;
        resyncs += rr.resyncs;
        overtakes += rr.overtakes;
        titles += rr.titleChecks;
        // A reader keeps at most five failure texts, so this total is a lower bound.
        failures += rr.failures.size();
        unfinished += !rr.finished;
        for (const std::string& f : rr.failures) printf("failure: %s\n", f.c_str());
    }
    printf("written %llu bytes in %llu writes, %.1f s\n", (unsigned long long)r.bytesWritten,
           (unsigned long long)r.writes, seconds);
    printf("readers %d on %d threads: %llu bytes checked, %llu lapped, %llu overtaken, %llu titles checked\n",
           o.readers, o.threads, (unsigned long long)bytes, (unsigned long long)resyncs,
           (unsigned long long)overtakes, (unsigned long long)titles);
    printf("failures %llu, readers not ended by the source loss %llu\n", (unsigned long long)failures,
           (unsigned long long)unfinished);
    return failures || unfinished ? 1 : 0;
}
