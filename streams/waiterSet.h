// The readers of one ring that have caught up and wait to be woken, ordered by the
// write position at which each is due, so that a write wakes only those that are
// due. One-shot: a woken waiter leaves the set and registers again when it catches
// up. Owned by the ring; any thread may call it. The set never owns a signal: a
// reader removes its signal before destroying it, and remove() returns only once no
// wake-up that may still touch the signal is under way.
//
// A signal is registered in one waiter set at a time (remove it from one before
// giving it to another), and by one thread at a time: the set keeps its entry in
// the signal itself (pipeDrivenSignalBase::waiterHook).
#pragma once

#include "base/sync.h"
#include "core/runnable.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

class waiterSet {
public:
    waiterSet() {}
    // Forgets every signal still registered, so that none keeps a link into it.
    ~waiterSet();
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
    // Waiters due at one position, linked through their hooks.
    typedef std::map<uint64_t, pipeDrivenSignalBase*> byDue;

    // Waiters spread over several locks by the thread that first registered them:
    // a network thread's listeners then stay in its own shard, so that threads woken
    // together neither queue on one lock nor pull each other's entries between
    // their caches.
    struct shard {
        mutable QEV_namespace::mutex lock;
        conditionVariable wakeDone;
        byDue waiters; // the first waiter due at each position
        size_t count = 0;
        uint64_t nextTicket = 0;
        std::set<uint64_t> inFlight; // tickets of the wake-ups under way
    };
    static const unsigned shardCount = 16;

    static unsigned callerShard();
    static void link(shard& s, pipeDrivenSignalBase& signal, uint64_t due);
    static void unlink(shard& s, pipeDrivenSignalBase& signal);
    // Takes the waiters due at position (all with everyone) out under their shards'
    // locks, then sets them outside them.
    void wake(uint64_t position, bool everyone);

    shard m_shards[shardCount];
    std::vector<pipeDrivenSignalBase*> m_taken; // the waker's scratch
    QEV_namespace::mutex m_wakerLock;           // one waker at a time uses it
};
