#include "streams/waiterSet.h"

waiterSet::shard& waiterSet::shardOf(pipeDrivenSignalBase& signal) {
    // Listeners are allocated alike, so their low address bits say little: mix first.
    uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&signal)) * 0x9E3779B97F4A7C15ull;
    return m_shards[mixed >> 60];
}

void waiterSet::add(pipeDrivenSignalBase& signal, uint64_t due, const std::atomic<uint64_t>& writePosition) {
    shard& s = shardOf(signal);
    scopedLock lock(s.lock);
    auto found = s.entries.find(&signal);
    if (found != s.entries.end()) {
        s.waiters.erase(found->second);
        s.entries.erase(found);
    }
    if (writePosition.load(std::memory_order_acquire) >= due) {
        signal.set();
        return;
    }
    s.entries.emplace(&signal, s.waiters.emplace(due, &signal));
}

void waiterSet::remove(pipeDrivenSignalBase& signal) {
    shard& s = shardOf(signal);
    scopedLock lock(s.lock);
    auto found = s.entries.find(&signal);
    if (found != s.entries.end()) {
        s.waiters.erase(found->second);
        s.entries.erase(found);
    }
    // A wake-up that took the signal out before this call may still set it.
    const uint64_t before = s.nextTicket;
    while (!s.inFlight.empty() && *s.inFlight.begin() < before) s.wakeDone.wait(s.lock);
}

void waiterSet::wakeDue(uint64_t position) { wake(position, false); }

void waiterSet::wakeAll() { wake(0, true); }

void waiterSet::wake(uint64_t position, bool everyone) {
    scopedLock waker(m_wakerLock);
    uint64_t tickets[shardCount];
    bool taken[shardCount] = {};
    for (size_t i = 0; i < shardCount; ++i) {
        shard& s = m_shards[i];
        scopedLock lock(s.lock);
        auto end = everyone ? s.waiters.end() : s.waiters.upper_bound(position);
        if (end == s.waiters.begin()) continue;
        for (auto it = s.waiters.begin(); it != end; ++it) {
            m_taken.push_back(it->second);
            s.entries.erase(it->second);
        }
        s.waiters.erase(s.waiters.begin(), end);
        tickets[i] = s.nextTicket++;
        s.inFlight.insert(tickets[i]);
        taken[i] = true;
    }
    if (m_taken.empty()) return;
    {
        // Each network thread is woken once for the lot.
        signalBatch wakeUps;
        for (pipeDrivenSignalBase* signal : m_taken) signal->set();
    }
    m_taken.clear();
    for (size_t i = 0; i < shardCount; ++i) {
        if (!taken[i]) continue;
        shard& s = m_shards[i];
        scopedLock lock(s.lock);
        s.inFlight.erase(tickets[i]);
        s.wakeDone.broadcast();
    }
}

size_t waiterSet::size() const {
    size_t n = 0;
    for (const shard& s : m_shards) {
        scopedLock lock(s.lock);
        n += s.waiters.size();
    }
    return n;
}
