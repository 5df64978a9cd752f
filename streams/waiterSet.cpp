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
    scopedLock lock(m_lock);
    auto end = m_byDue.upper_bound(position);
    for (auto it = m_byDue.begin(); it != end; ++it) {
        it->second->set();
        m_entries.erase(it->second);
    }
    m_byDue.erase(m_byDue.begin(), end);
}

void waiterSet::wakeAll() {
    scopedLock lock(m_lock);
    for (auto& entry : m_byDue) entry.second->set();
    m_byDue.clear();
    m_entries.clear();
}

size_t waiterSet::size() const {
    scopedLock lock(m_lock);
    return m_byDue.size();
}
