/*
 * Keeps waiting signals in sharded maps from due position to a linked list, and wakes those whose
 * position has been reached. add() and remove() work in one shard under its lock; wake() goes
 * through the shards, moves the due signals to m_taken, sets them with no shard lock held, then
 * withdraws the ticket it left in each shard it took from. remove() waits for those tickets, so a
 * reader can destroy its signal afterwards. A writer must publish its position before it calls
 * wakeDue().
 */
#include "streams/waiterSet.h"

namespace {
std::atomic<unsigned> nextCallerShard{0};
}

unsigned waiterSet::callerShard() {
    // Threads are numbered by their first call, so the 17th gets 16 % 16 and shares shard 0 with
    // the first.
    thread_local const unsigned mine = nextCallerShard.fetch_add(1, std::memory_order_relaxed) % shardCount;
    return mine;
}

void waiterSet::link(shard& s, pipeDrivenSignalBase& signal, uint64_t due) {
    pipeDrivenSignalBase::waiterHook& h = signal.m_waiterHook;
    // A reference to the map's own slot, new and null or already holding a list: assigning to it
    // below changes the head.
    pipeDrivenSignalBase*& first = s.waiters.try_emplace(due, nullptr).first->second;
    h.due = due;
    h.prev = nullptr;
    h.next = first;
    if (first) first->m_waiterHook.prev = &signal;
    first = &signal;
    h.linked = true;
    ++s.count;
}

void waiterSet::unlink(shard& s, pipeDrivenSignalBase& signal) {
    pipeDrivenSignalBase::waiterHook& h = signal.m_waiterHook;
    // Without a predecessor the signal is the head, so the map slot must move on to the next one,
    // or go when the list is empty.
    if (h.prev) {
        h.prev->m_waiterHook.next = h.next;
    } else {
        auto at = s.waiters.find(h.due);
        if (h.next)
            at->second = h.next;
        else
            s.waiters.erase(at);
    }
    if (h.next) h.next->m_waiterHook.prev = h.prev;
    h.prev = h.next = nullptr;
    h.linked = false;
    --s.count;
}

waiterSet::~waiterSet() {
    for (shard& s : m_shards)
        for (auto& due : s.waiters)
            for (pipeDrivenSignalBase* p = due.second; p;) {
                pipeDrivenSignalBase::waiterHook& h = p->m_waiterHook;
                p = h.next;
                h = pipeDrivenSignalBase::waiterHook();
            }
}

void waiterSet::add(pipeDrivenSignalBase& signal, uint64_t due, const std::atomic<uint64_t>& writePosition) {
    pipeDrivenSignalBase::waiterHook& h = signal.m_waiterHook;
    // The shard is chosen at the first registration here and then kept: another thread adding the
    // signal later must still lock the shard that holds its entry.
    if (h.set != this) {
        h.set = this;
        h.shard = callerShard();
    }
    shard& s = m_shards[h.shard];
    scopedLock lock(s.lock);
    if (h.linked) unlink(s, signal);
    if (writePosition.load(std::memory_order_acquire) >= due) {
        signal.set();
        return;
    }
    link(s, signal, due);
}

void waiterSet::remove(pipeDrivenSignalBase& signal) {
    pipeDrivenSignalBase::waiterHook& h = signal.m_waiterHook;
    if (h.set != this) return; // never registered here: no wake-up can be under way
    shard& s = m_shards[h.shard];
    scopedLock lock(s.lock);
    if (h.linked) unlink(s, signal);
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
    for (unsigned i = 0; i < shardCount; ++i) {
        shard& s = m_shards[i];
        scopedLock lock(s.lock);
        // upper_bound includes the position itself: at 100, waiters due at 40 and 100 are taken
        // and one due at 101 stays.
        auto end = everyone ? s.waiters.end() : s.waiters.upper_bound(position);
        if (end == s.waiters.begin()) continue;
        for (auto it = s.waiters.begin(); it != end; ++it)
            for (pipeDrivenSignalBase* p = it->second; p;) {
                pipeDrivenSignalBase::waiterHook& h = p->m_waiterHook;
                m_taken.push_back(p);
                p = h.next;
                h.prev = h.next = nullptr;
                h.linked = false;
                --s.count;
            }
        s.waiters.erase(s.waiters.begin(), end);
        // Issued under the same lock that took the signals out, so a remove() that finds its
        // signal unlinked also finds the ticket to wait for.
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
    for (unsigned i = 0; i < shardCount; ++i) {
        if (!taken[i]) continue;
        shard& s = m_shards[i];
        scopedLock lock(s.lock);
        s.inFlight.erase(tickets[i]);
        s.wakeDone.broadcast();
    }
}

// Locks the shards one after another, so under concurrent calls the sum need not match any single
// moment.
size_t waiterSet::size() const {
    size_t n = 0;
    for (const shard& s : m_shards) {
        scopedLock lock(s.lock);
        n += s.count;
    }
    return n;
}
