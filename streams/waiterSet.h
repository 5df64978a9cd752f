// The readers of one ring that have caught up and wait to be woken, ordered by the
// write position at which each is due, so that a write wakes only those that are
// due. One-shot: a woken waiter leaves the set and registers again when it catches
// up. Owned by the ring; any thread may call it. The set never owns a signal: a
// reader removes its signal before destroying it, and remove() returns only once no
// wake-up that may still touch the signal is under way.
#pragma once

#include "base/sync.h"
#include "core/runnable.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

class waiterSet {
public:
    waiterSet() {}
    waiterSet(const waiterSet&) = delete;
    waiterSet& operator=(const waiterSet&) = delete;

    // Wakes signal once writePosition reaches due. The position is tested after the
    // signal is registered (under the lock that the writer takes after publishing),
    // so a write that lands meanwhile is never missed: then the signal is set at
    // once and not kept. A signal registered again replaces its entry.
    void add(pipeDrivenSignalBase& signal, uint64_t due, const std::atomic<uint64_t>& writePosition);
    void remove(pipeDrivenSignalBase& signal);
    // Sets and forgets every waiter due at position.
    void wakeDue(uint64_t position);
    // Sets and forgets every waiter (the stream was killed or lost its source).
    void wakeAll();
    size_t size() const;

private:
    typedef std::multimap<uint64_t, pipeDrivenSignalBase*> byDue;

    // Waiters spread over several locks by signal, so that the readers that a write
    // woke on several network threads do not queue on one lock to register again.
    struct shard {
        mutable QEV_namespace::mutex lock;
        conditionVariable wakeDone;
        byDue waiters;
        std::unordered_map<pipeDrivenSignalBase*, byDue::iterator> entries;
        uint64_t nextTicket = 0;
        std::set<uint64_t> inFlight; // tickets of the wake-ups under way
    };
    static const size_t shardCount = 16; // the top 4 bits of a mixed address

    shard& shardOf(pipeDrivenSignalBase& signal);
    // Takes the waiters due at position (all with everyone) out under their shards'
    // locks, then sets them outside them.
    void wake(uint64_t position, bool everyone);

    shard m_shards[shardCount];
    std::vector<pipeDrivenSignalBase*> m_taken; // the waker's scratch
    QEV_namespace::mutex m_wakerLock;           // one waker at a time uses it
};
