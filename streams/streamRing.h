// One of a stream's three rings: its storage, the write position, where packets
// start (so that a new reader starts on a boundary) and the readers waiting for
// data. The stream owns it. Writers (the stream's source; at most one at a time,
// serialised by the ring's write lock) copy and then publish the new position with a
// release store; readers on any thread take a ringBuffer record and read the bytes
// without a lock, following the guard-band rule of ringBuffer.
#pragma once

#include "base/sync.h"
#include "core/runnable.h"
#include "streams/waiterSet.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

// What a reader that has caught up waits for: to be woken once the writer reaches
// duePosition, or after timeoutMs (the reader's own time-slice time-out), whichever
// comes first.
struct readerWait {
    uint64_t duePosition;
    int timeoutMs;
};

// Listeners make few, large sends: the kernel charges about the same for a send of
// 16 KiB as for one of 1 KiB, so a listener is woken when 16 KiB more are waiting,
// or after a second (what a low bit rate stream relies on).
readerWait listenerWait(uint64_t readPosition);

// A wait of timeoutMs that starts at nowUs (microseconds on the steady clock), in
// microseconds, made to end on a grid shared by every reader: a network thread then
// wakes once for all of its readers whose time is up rather than once for each. The
// wait is rounded down, never made longer than asked.
const long long waitGridUs = 50000;
long long timeoutOnWaitGrid(int timeoutMs, long long nowUs);

// Up to two contiguous pieces of a ring, in order (the second when the bytes run
// over the end of the storage).
struct ringPieces {
    const uint8_t* first = nullptr;
    size_t firstLength = 0;
    const uint8_t* second = nullptr;
    size_t secondLength = 0;

    size_t total() const { return firstLength + secondLength; }
};

// A reader's view of a ring. Positions count every byte ever written and never wrap;
// the byte at position p lies at data[p & mask]. A format that carries a 32-bit
// position carries the low 32 bits.
//
// The rule every reader follows: the writer publishes at most a quarter of the ring
// at a time, so a reader whose backlog is within the ring less that quarter (the
// guard band) reads only bytes the writer is not touching. readable() refuses a
// reader that is further behind (lapped: it takes a fresh start position and says
// so in its log); overtaken(), asked after the bytes went out, catches a writer that
// passed the guard band while the reader was sending them. overwritten() is the
// exact test behind both: whether the writer has reached the bytes themselves.
struct ringBuffer {
    const uint8_t* data = nullptr;
    uint64_t writePosition = 0; // as of when the record was taken
    uint64_t mask = 0;
    uint64_t size = 0;
    const std::atomic<uint64_t>* livePosition = nullptr;
    const std::atomic<uint64_t>* claimedPosition = nullptr;

    uint64_t guardBand() const { return size / 4; }
    bool lapped(uint64_t position) const { return writePosition - position > size - guardBand(); }
    // The bytes from position up to the write position, at most maxBytes of them;
    // false (and nothing) when the reader is lapped.
    bool readable(uint64_t position, size_t maxBytes, ringPieces& out) const;
    // After sending bytes read from position on: true when the writer may have
    // overwritten some of them meanwhile.
    bool overtaken(uint64_t position) const;
    // After reading bytes from position on (sending them, or looking at them): true
    // when the writer has written over some of them, or is doing so now, so that
    // what was read may be damaged. False says every byte read was whole.
    bool overwritten(uint64_t position) const;
};

class streamRing {
public:
    // size: a power of two, at least 4 times the largest piece a writer publishes.
    explicit streamRing(uint64_t size);
    streamRing(const streamRing&) = delete;
    streamRing& operator=(const streamRing&) = delete;

    uint64_t size() const { return m_size; }
    ringBuffer record() const;
    uint64_t writePosition() const { return m_writePosition.load(std::memory_order_acquire); }
    const std::atomic<uint64_t>& livePosition() const { return m_writePosition; }

    // Copies the bytes in and publishes them a quarter ring at a time. With
    // packetStart the current position is recorded as a place where a new reader may
    // start (once: a start equal to the newest is not recorded again). Wakes nobody.
    void write(const uint8_t* data, size_t length, bool packetStart);

    // Where a new (or lapped) reader starts: a packet start about a quarter of the
    // ring behind the writer, estimated from the average packet spacing, but none
    // more than half the ring behind; when no packet start qualifies, the end of the
    // last whole write (0 on a new ring).
    uint64_t startPosition() const;

    void addWaiter(pipeDrivenSignalBase& signal, uint64_t due) { m_waiters.add(signal, due, m_writePosition); }
    void removeWaiter(pipeDrivenSignalBase& signal) { m_waiters.remove(signal); }
    void wakeDue() { m_waiters.wakeDue(writePosition()); }
    void wakeAll() { m_waiters.wakeAll(); }
    size_t waiterCount() const { return m_waiters.size(); }

    // Moves an unwritten ring to a later position, so that tests can run positions
    // across 2^32 without writing 4 GiB first.
    void startAt(uint64_t position);

private:
    std::unique_ptr<uint8_t[]> m_data;
    const uint64_t m_size;
    const uint64_t m_mask;
    std::atomic<uint64_t> m_writePosition{0};
    // The end of the piece being copied in (or last copied): raised before the copy,
    // so that a reader can tell exactly which bytes a write may be touching.
    std::atomic<uint64_t> m_claimed{0};
    std::atomic<uint64_t> m_boundary{0}; // end of the last whole write: a frame boundary
    QEV_namespace::mutex m_writeLock;
    mutable QEV_namespace::mutex m_lock; // the packet starts; taken inside m_writeLock
    std::deque<uint64_t> m_packetStarts;  // oldest first, within one ring of the writer
    waiterSet m_waiters;
};
