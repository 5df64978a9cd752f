#include "streams/waiterSet.h"

void waiterSet::add(pipeDrivenSignalBase& signal, uint64_t due, const std::atomic<uint64_t>& writePosition) {
    scopedLock lock(m_lock);
    auto found = m_entries.find(&signal);
    if (found != m_entries.end()) {
        m_byDue.erase(found->second);
        m_entries.erase(found);
    }
    if (writePosition.load(std::memory_order_acquire) >= due) {
        signal.set();
        return;
    }
    m_entries.emplace(&signal, m_byDue.emplace(due, &signal));
}

void waiterSet::remove(pipeDrivenSignalBase& signal) {
    scopedLock lock(m_lock);
    auto found = m_entries.find(&signal);
    if (found == m_entries.end()) return;
    m_byDue.erase(found->second);
    m_entries.erase(found);
}

void waiterSet::wakeDue(uint64_t position) {
    // In batches, each waking a network thread once, so that readers woken first run
    // and register again meanwhile instead of waiting for the whole crowd.
    const size_t batch = 64;
    bool more = true;
    while (more) {
        signalBatch wakeUps;
        scopedLock lock(m_lock);
        size_t n = 0;
        auto it = m_byDue.begin();
        for (; it != m_byDue.end() && it->first <= position && n < batch; ++it, ++n) {
            it->second->set();
            m_entries.erase(it->second);
        }
        more = it != m_byDue.end() && it->first <= position;
        m_byDue.erase(m_byDue.begin(), it);
    }
}

void waiterSet::wakeAll() {
    signalBatch wakeUps;
    scopedLock lock(m_lock);
    for (auto& entry : m_byDue) entry.second->set();
    m_byDue.clear();
    m_entries.clear();
}

size_t waiterSet::size() const {
    scopedLock lock(m_lock);
    return m_byDue.size();
}
