// The fan-out harness: one writer pushes a counting pattern into a stream in random
// chunks while many readers on several reader threads follow the listeners' reading
// rule (ringBuffer: lapped before the send, overtaken after it) with their own
// wake-up signals, and check everything they would have sent: ICY readers that
// each byte is the pattern byte of its position and that the title in force is the
// one recorded last before it; Peltonic readers that ring 3 parses as whole frames
// from their first byte, with audio payloads continuing the pattern. Used by the
// stream tests (short runs) and by bench/ (long runs). Single-use: one run at a time.
#pragma once

#include "streams/peltMessage.h"
#include "streams/streamData.h"
#include "bench/support/readerThread.h"
#include "bench/support/streamSetup.h"
#include "config/config.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace streamtest {

// The pattern: little-endian 32-bit words counting up, so every byte of any stretch
// shorter than 16 GiB says where it belongs.
inline uint8_t patternByte(uint64_t offset) { return uint8_t((offset / 4) >> (8 * (offset % 4))); }

inline void fillPattern(uint8_t* out, uint64_t offset, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = patternByte(offset + i);
}

// A listener's send: the kernel reads the ring while the writer may be overwriting
// it, and overtaken() decides afterwards whether the copy counts. ThreadSanitizer
// reports that race for send() as it would for memcpy, so under it the copy is made
// outside its sight; the check after it is what the test is about.
#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize("thread"))) inline void copyLikeSend(uint8_t* out, const uint8_t* ring, size_t n) {
    const volatile uint8_t* in = ring;
    for (size_t i = 0; i < n; ++i) out[i] = in[i];
}
#else
inline void copyLikeSend(uint8_t* out, const uint8_t* ring, size_t n) { memcpy(out, ring, n); }
#endif

// Where each audio frame of ring 3 starts and which pattern offset its payload
// carries, published by the writer before the frame is written.
class frameOracle {
public:
    explicit frameOracle(size_t capacity) : m_entries(capacity) {}
    void add(uint64_t position, uint64_t offset) {
        size_t n = m_count.load(std::memory_order_relaxed);
        m_entries.at(n) = {position, offset};
        m_count.store(n + 1, std::memory_order_release);
    }
    bool find(uint64_t position, uint64_t& offset) const {
        size_t n = m_count.load(std::memory_order_acquire);
        auto end = m_entries.begin() + n;
        auto it = std::lower_bound(m_entries.begin(), end, position,
                                   [](const std::pair<uint64_t, uint64_t>& e, uint64_t p) { return e.first < p; });
        if (it == end || it->first != position) return false;
        offset = it->second;
        return true;
    }

private:
    std::vector<std::pair<uint64_t, uint64_t>> m_entries;
    std::atomic<size_t> m_count{0};
};

struct harnessOptions {
    int readers = 200;
    int threads = 8;
    int slowEvery = 4;           // every n-th reader is slow
    uint64_t totalBytes = 32u << 20;
    double bytesPerSecond = 16e6; // the writer's pace
    uint64_t startPosition = 0;  // of every ring
    uint64_t titleInterval = 48 * 1024;
    uint64_t burstBytes = 64 * 1024;  // written back to back, then the writer sleeps
    unsigned seed = 1;
};

struct readerReport {
    bool icy = true;
    bool slow = false;
    bool finished = false;
    uint64_t bytes = 0;     // verified bytes that went out
    uint64_t resyncs = 0;   // lapped before a send
    uint64_t overtakes = 0; // overtaken during a send
    uint64_t titleChecks = 0;
    uint64_t crossings = 0;      // sends that went past a multiple of 2^32
    uint64_t titlesAcross = 0;   // titles found on the other side of one
    std::vector<std::string> failures;
};

// One reader of ring 1 (ICY) or ring 3 (Peltonic), as a listener reads.
class harnessReader : public runnable {
public:
    harnessReader(streamData* stream, bool icy, bool slow, uint64_t base, uint64_t titleGap,
                  const frameOracle* oracle)
        : m_stream(stream), m_base(base), m_titleGap(titleGap), m_oracle(oracle), m_scratch(262144) {
        m_report.icy = icy;
        m_report.slow = slow;
        m_position = start();
    }
    ~harnessReader() override {
        if (m_report.icy)
            m_stream->removeIcyWaiter(m_signal);
        else
            m_stream->remove3902Waiter(m_signal);
    }

    pipeDrivenSignal<QEV_namespace::mutex>& signal() { return m_signal; }
    const readerReport& report() const { return m_report; }
    uint64_t position() const { return m_position.load(); }
    bool waiting() const { return m_waiting.load(); }
    // When it first saw data again, or ended, after it last registered.
    std::chrono::steady_clock::time_point lastEvent() const {
        std::lock_guard<std::mutex> g(m_eventLock);
        return m_lastEvent;
    }

    timeSliceResult timeSlice() override {
        timeSliceResult result;
        m_signal.clear();
        if (m_stream->isDead()) return finish();
        ringBuffer ring = m_report.icy ? m_stream->icyRing() : m_stream->ring3902();
        ringPieces pieces;
        uint64_t at = m_position.load();
        if (!ring.readable(at, m_report.slow ? 2048 : m_scratch.size(), pieces)) {
            ++m_report.resyncs;
            resync();
            result.m_runAgain = true;
            return result;
        }
        if (pieces.total() == 0) {
            readerWait wait = listenerWait(at);
            if (m_report.icy)
                m_stream->addIcyWaiter(m_signal, wait);
            else
                m_stream->add3902Waiter(m_signal, wait);
            // Checked after registering, so that losing the source is never missed.
            if (m_stream->isDead() || !streamData::isSourceConnected(m_stream)) return finish();
            m_waiting.store(true);
            result.timeout(0, wait.timeoutMs * 1000);
            return result;
        }
        size_t n = pieces.total();
        send(pieces);
        if (ring.overtaken(at)) {
            ++m_report.overtakes;
            resync();
            result.m_runAgain = true;
            return result;
        }
        if (m_waiting.exchange(false)) note();
        if (m_report.icy) {
            checkIcy(ring, at, n);
            if (n > 1) checkTitle(ring, at + n - 1);
            // The writer records a title just before the write that crosses 2^32.
            const uint64_t crossing = (at + n) >> 32 << 32;
            if (crossing > at && crossing < at + n) checkTitle(ring, crossing);
        } else if (!checkFrames(at, n)) {
            result.m_runAgain = true;
            return result;
        }
        m_report.bytes += n;
        if (at >> 32 != (at + n) >> 32) ++m_report.crossings;
        m_position.store(at + n);
        if (m_report.slow)
            result.timeout(0, 4000);
        else
            result.m_runAgain = true;
        return result;
    }

    utf8 name() const override { return "harnessReader"; }

private:
    // A slow reader's send is slow too: a thread that is descheduled in the middle
    // of it, while the writer goes on.
    void send(const ringPieces& pieces) {
        size_t firstHalf = m_report.slow ? pieces.firstLength / 2 : pieces.firstLength;
        copyLikeSend(m_scratch.data(), pieces.first, firstHalf);
        if (m_report.slow) std::this_thread::sleep_for(std::chrono::microseconds(50));
        copyLikeSend(m_scratch.data() + firstHalf, pieces.first + firstHalf, pieces.firstLength - firstHalf);
        if (pieces.second) copyLikeSend(m_scratch.data() + pieces.firstLength, pieces.second, pieces.secondLength);
    }

    uint64_t start() const { return m_report.icy ? m_stream->startReadPtrIcy() : m_stream->startReadPtr3902(); }

    void resync() {
        m_position.store(start());
        m_parse.clear();
        m_offsetKnown = false;
    }

    timeSliceResult finish() {
        m_report.finished = true;
        note();
        timeSliceResult result;
        result.m_done = true;
        return result;
    }

    void note() {
        std::lock_guard<std::mutex> g(m_eventLock);
        m_lastEvent = std::chrono::steady_clock::now();
    }

    void fail(const std::string& what) {
        if (m_report.failures.size() < 5) m_report.failures.push_back(what);
    }

    void checkIcy(const ringBuffer& ring, uint64_t at, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (m_scratch[i] != patternByte(at + i - m_base)) {
                fail("icy byte at " + std::to_string(at + i) + " is " + std::to_string(m_scratch[i]));
                return;
            }
        checkTitle(ring, at);
    }

    // The writer records a title naming its own position every titleInterval. Titles
    // are kept for one ring back: a reader lapped since its send may find none, as a
    // listener would, and is then no case to check.
    void checkTitle(const ringBuffer& ring, uint64_t at) {
        std::string t = m_stream->icyMetadataAt(at).streamTitle.toStdString();
        const std::string prefix = "StreamTitle='";
        bool found = t.compare(0, prefix.size(), prefix) == 0;
        uint64_t recordedAt = found ? std::stoull(t.substr(prefix.size())) : 0;
        if (found && recordedAt <= at && at - recordedAt <= m_titleGap) {
            ++m_report.titleChecks;
            if (recordedAt >> 32 != at >> 32) ++m_report.titlesAcross;
            return;
        }
        if (ring.overtaken(at)) return;
        fail(found ? "title of " + std::to_string(recordedAt) + " in force at " + std::to_string(at)
                   : "no title at " + std::to_string(at));
    }

    // False when the reader had to start again.
    bool checkFrames(uint64_t at, size_t n) {
        if (m_parse.empty()) m_parsePosition = at;
        m_parse.insert(m_parse.end(), m_scratch.begin(), m_scratch.begin() + n);
        size_t used = 0;
        while (m_parse.size() - used >= 6) {
            const uint8_t* f = m_parse.data() + used;
            size_t length = (size_t(f[4]) << 8) | f[5];
            if (f[0] != 0x5A || f[1] != 0x00 || length > 16377) {
                fail("no frame at " + std::to_string(m_parsePosition));
                resync();
                return false;
            }
            if (m_parse.size() - used < length + 7) break;
            unsigned type = (unsigned(f[2]) << 8) | f[3];
            if (f[6 + length] != 0x00) fail("frame at " + std::to_string(m_parsePosition) + " not closed");
            if (type == 0x7000) {
                if (!m_offsetKnown) {
                    if (!m_oracle->find(m_parsePosition, m_offset)) {
                        fail("audio frame at " + std::to_string(m_parsePosition) + " was never written");
                        resync();
                        return false;
                    }
                    m_offsetKnown = true;
                }
                for (size_t i = 0; i < length; ++i)
                    if (f[6 + i] != patternByte(m_offset + i)) {
                        fail("frame payload at " + std::to_string(m_parsePosition));
                        break;
                    }
                m_offset += length;
            } else if (type == 0x3902) {
                static const uint8_t onePart[] = {0, 1, 0, 1, 0, 1, 't', 'i', 't', 'l', 'e', ' '};
                if (length < sizeof(onePart) || memcmp(f + 6, onePart, sizeof(onePart)) != 0)
                    fail("metadata frame at " + std::to_string(m_parsePosition));
            } else {
                fail("frame of class " + std::to_string(type) + " at " + std::to_string(m_parsePosition));
            }
            used += length + 7;
            m_parsePosition += length + 7;
        }
        m_parse.erase(m_parse.begin(), m_parse.begin() + used);
        return true;
    }

    pipeDrivenSignal<QEV_namespace::mutex> m_signal;
    streamData* m_stream;
    const uint64_t m_base;
    const uint64_t m_titleGap;
    const frameOracle* m_oracle;
    std::atomic<uint64_t> m_position{0};
    std::atomic<bool> m_waiting{false};
    mutable std::mutex m_eventLock;
    std::chrono::steady_clock::time_point m_lastEvent;
    std::vector<uint8_t> m_scratch;
    std::vector<uint8_t> m_parse; // ring 3 bytes not yet parsed into whole frames
    uint64_t m_parsePosition = 0;
    bool m_offsetKnown = false;
    uint64_t m_offset = 0; // pattern offset of the next audio payload
    readerReport m_report;
};

struct harnessResult {
    uint64_t bytesWritten = 0;
    uint64_t writes = 0;
    bool allFinished = false;
    std::vector<readerReport> readers;
};

// The writer's side: one stream, written on the calling thread.
inline harnessResult runHarness(const harnessOptions& o) {
    const int id = 1;
    // Small rings make laps cheap; the settings go back to their defaults at the end.
    gOptions.setOption("fixedbuffersize", "131072");
    streamData* stream = createFed(id);
    streamDataTestPeer::startAt(*stream, o.startPosition);
    const uint64_t base = o.startPosition;

    std::mt19937 random(o.seed);
    std::uniform_int_distribution<size_t> chunkSize(1, 32768);
    std::vector<size_t> chunks;
    for (uint64_t total = 0; total < o.totalBytes;) {
        chunks.push_back(std::min<uint64_t>(chunkSize(random), o.totalBytes - total));
        total += chunks.back();
    }
    frameOracle oracle(chunks.size() * 3);
    const uint64_t titleGap = o.titleInterval + 32768;

    std::vector<std::unique_ptr<readerThread>> threads;
    for (int t = 0; t < o.threads; ++t) threads.push_back(std::make_unique<readerThread>());
    std::vector<std::unique_ptr<harnessReader>> readers;
    std::vector<streamData*> references;
    for (int r = 0; r < o.readers; ++r) {
        bool connected = false;
        references.push_back(streamData::accessStreamForListener(id, connected));
        readers.push_back(std::make_unique<harnessReader>(stream, r % 2 == 0, o.slowEvery && r % o.slowEvery == 1,
                                                          base, titleGap, &oracle));
        threads[r % o.threads]->add(readers.back().get(), readers.back()->signal());
    }
    for (auto& t : threads) t->start();

    harnessResult result;
    std::vector<uint8_t> pattern(32768);
    uint64_t offset = 0, nextTitle = 0, nextPause = 0;
    int titles = 0;
    const auto started = std::chrono::steady_clock::now();
    for (size_t chunk : chunks) {
        size_t pending = 0;
        // One write goes strictly across each multiple of 2^32, with a title recorded
        // just before it, so that some title is looked up from the other side.
        const uint64_t w = base + offset;
        if ((w + chunk) % (uint64_t(1) << 32) == 0) chunk += chunk < 32768 ? 1 : -1;
        const bool crossing = (w >> 32) != ((w + chunk - 1) >> 32);
        if (offset >= nextTitle || crossing) {
            streamDataTestPeer::recordTitle(*stream, std::to_string(stream->icyRing().writePosition));
            std::string text = "title " + std::to_string(++titles);
            byteVector frames;
            formMultiPartMessage(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0x3902, 16377, frames, 1);
            streamDataTestPeer::recordPackets(*stream, streamDataTestPeer::list3902, frames);
            streamDataTestPeer::setPending(*stream, streamDataTestPeer::list3902, frames);
            pending = frames.size();
            if (offset >= nextTitle) nextTitle += o.titleInterval;
        }
        // Where the frames of this chunk will lie in ring 3, known before they do.
        uint64_t at = stream->ring3902().writePosition + pending;
        for (size_t done = 0; done < chunk;) {
            size_t length = std::min<size_t>(chunk - done, 16377);
            oracle.add(at, offset + done);
            at += length + 7;
            done += length;
        }
        fillPattern(pattern.data(), offset, chunk);
        stream->writeIcyData(pattern.data(), chunk);
        offset += chunk;
        ++result.writes;
        if (offset >= nextPause) {
            std::this_thread::sleep_until(started + std::chrono::duration<double>(offset / o.bytesPerSecond));
            nextPause = offset + o.burstBytes;
        }
    }
    result.bytesWritten = offset;

    streamData::releaseSource(stream);
    result.allFinished = true;
    for (auto& t : threads) result.allFinished = t->waitAllDone(std::chrono::seconds(60)) && result.allFinished;
    for (auto& t : threads) t->stop();
    for (auto& r : readers) result.readers.push_back(r->report());
    readers.clear();
    for (streamData* s : references) streamData::releaseStream(s);
    gOptions.reset();
    return result;
}

} // namespace streamtest
