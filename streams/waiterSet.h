// The readers of one ring that have caught up and wait to be woken, ordered by the
// write position at which each is due, so that a write wakes only those that are
// due. One-shot: a woken waiter leaves the set and registers again when it catches
// up. Owned by the ring; any thread may call it (its own lock, taken before a
// signal's lock). The set never owns a signal: a reader removes its signal before
// destroying it.
#pragma once

#include "base/sync.h"
#include "core/runnable.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <unordered_map>

class waiterSet {
public:
    waiterSet() {}
    waiterSet(const waiterSet&) = delete;
    waiterSet& operator=(const waiterSet&) = delete;

    // Wakes signal once writePosition reaches due. The position is tested after the
    // signal is registered (under the set's lock, which the writer takes after
    // publishing), so a write that lands meanwhile is never missed: then the signal
    // is set at once and not kept. A signal registered again replaces its entry.
    void add(pipeDrivenSignalBase& signal, uint64_t due, const std::atomic<uint64_t>& writePosition);
    void remove(pipeDrivenSignalBase& signal);
    // Sets and forgets every waiter due at position.
    void wakeDue(uint64_t position);
    // Sets and forgets every waiter (the stream was killed or lost its source).
    void wakeAll();
    size_t size() const;

private:
    typedef std::multimap<uint64_t, pipeDrivenSignalBase*> byDue;

    mutable QEV_namespace::mutex m_lock;
    byDue m_byDue;
    std::unordered_map<pipeDrivenSignalBase*, byDue::iterator> m_entries;
};
