#include "streams/streamRing.h"

#include <algorithm>
#include <cstring>

readerWait listenerWait(uint64_t readPosition) { return readerWait{readPosition + 16384, 1000}; }

long long timeoutOnWaitGrid(int timeoutMs, long long nowUs) {
    const long long asked = static_cast<long long>(timeoutMs) * 1000;
    const long long onGrid = (nowUs + asked) / waitGridUs * waitGridUs - nowUs;
    // A wait shorter than the grid may have no grid point in it: it keeps its length.
    return onGrid > 0 ? onGrid : asked;
}

bool ringBuffer::readable(uint64_t position, size_t maxBytes, ringPieces& out) const {
    out = ringPieces();
    if (lapped(position)) return false;
    uint64_t n = std::min<uint64_t>(writePosition - position, maxBytes);
    if (n == 0) return true;
    uint64_t offset = position & mask;
    uint64_t first = std::min(n, size - offset);
    out.first = data + offset;
    out.firstLength = static_cast<size_t>(first);
    if (n > first) {
        out.second = data;
        out.secondLength = static_cast<size_t>(n - first);
    }
    return true;
}

bool ringBuffer::overtaken(uint64_t position) const {
    return livePosition->load(std::memory_order_acquire) - position > size - guardBand();
}

bool ringBuffer::overwritten(uint64_t position) const {
    // The reads come before the look at the writer's claim (the reader's half of the
    // fence pair in streamRing::write).
    std::atomic_thread_fence(std::memory_order_acquire);
    return claimedPosition->load(std::memory_order_relaxed) - position > size;
}

streamRing::streamRing(uint64_t size)
    : m_data(std::make_unique<uint8_t[]>(static_cast<size_t>(size))), m_size(size), m_mask(size - 1) {}

ringBuffer streamRing::record() const {
    ringBuffer r;
    r.data = m_data.get();
    r.writePosition = writePosition();
    r.mask = m_mask;
    r.size = m_size;
    r.livePosition = &m_writePosition;
    r.claimedPosition = &m_claimed;
    return r;
}

void streamRing::write(const uint8_t* data, size_t length, bool packetStart) {
    scopedLock writer(m_writeLock);
    uint64_t w = m_writePosition.load(std::memory_order_relaxed);
    if (packetStart) {
        scopedLock lock(m_lock);
        if (m_packetStarts.empty() || m_packetStarts.back() != w) m_packetStarts.push_back(w);
        while (w - m_packetStarts.front() > m_size) m_packetStarts.pop_front();
    }
    const uint64_t quarter = m_size / 4;
    while (length > 0) {
        uint64_t offset = w & m_mask;
        size_t piece = static_cast<size_t>(std::min<uint64_t>({length, m_size - offset, quarter}));
        // The claim is seen before any byte of the copy.
        m_claimed.store(w + piece, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        memcpy(m_data.get() + offset, data, piece);
        data += piece;
        length -= piece;
        w += piece;
        m_writePosition.store(w, std::memory_order_release);
    }
    m_boundary.store(w, std::memory_order_release);
}

uint64_t streamRing::startPosition() const {
    scopedLock lock(m_lock);
    // The boundary first: it never runs ahead of the write position read after it.
    uint64_t boundary = m_boundary.load(std::memory_order_acquire);
    uint64_t w = writePosition();
    const uint64_t n = m_packetStarts.size();
    if (n == 0) return boundary;

    uint64_t span = m_packetStarts.back() - m_packetStarts.front();
    uint64_t k = span == 0 ? 0 : std::min<uint64_t>(n, (m_size / 4) * (n + 1) / span);
    size_t index = static_cast<size_t>(k >= 1 ? n - k : n - 1);

    // Sparse packets (large writes) can make the estimate reach back to where the
    // reader would be lapped at once; take the oldest start that leaves it room.
    const uint64_t farthest = m_size / 2;
    if (w - m_packetStarts[index] <= farthest) return m_packetStarts[index];
    auto close = std::lower_bound(m_packetStarts.begin() + index, m_packetStarts.end(), w - farthest);
    return close != m_packetStarts.end() ? *close : boundary;
}

void streamRing::startAt(uint64_t position) {
    scopedLock writer(m_writeLock);
    scopedLock lock(m_lock);
    m_packetStarts.clear();
    m_writePosition.store(position, std::memory_order_release);
    m_claimed.store(position, std::memory_order_release);
    m_boundary.store(position, std::memory_order_release);
}
