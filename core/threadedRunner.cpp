/*
 * Drives network threads that sleep in epoll_wait and call timeSlice on the runnables that are
 * due. A pass goes through pvt_wait, pvt_collect, pvt_runDue and pvt_reap: ready descriptors
 * become due entries, work queued by other threads is taken over, the due entries are sliced, and
 * ended runnables are deleted. Other threads change just the queues and flags under m_lock, and
 * write the eventfd when the runner sleeps. The due lists, the deadline queue and the descriptor
 * table point at entries inside m_active, so those pointers must be gone before an entry is
 * erased.
 */
#include "core/threadedRunner.h"

#include "base/logger.h"
#include "base/socketOps.h"
#include "config/config.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <exception>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

const char* const unknownExceptionText = "[THREADRUNNER] Unknown exception";

bool debugOn() { return gOptions.threadrunnerdebug(); }

// The lock guards both fields. Indexes only count up, so the index of a runner that has gone is
// not given out again.
struct runnerRegistry {
    QEV_namespace::mutex lock;
    std::set<threadedRunner*> runners; // registry order is pointer order
    int nextIndex = 0;
};

// Never destroyed: runners and their runnables may still use it during static
// destruction.
runnerRegistry& registry() {
    static runnerRegistry* r = new runnerRegistry;
    return *r;
}

std::atomic<bool> gExitRequested{false};

// On failure errno is left for the caller, which tells ENOENT and EEXIST apart. Without EPOLLET
// the interest is level-triggered: a descriptor that stays ready is reported again by the next
// wait.
bool ctl(int epoll, int op, int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return epoll_ctl(epoll, op, fd, &ev) == 0;
}

} // namespace

bool exitRequested() { return gExitRequested.load(); }

void requestExit() {
    // Only the call that changes the flag from false to true walks the runners; repeated calls
    // return here until resetExitRequest.
    if (gExitRequested.exchange(true)) return;
    runnerRegistry& g = registry();
    // Holding the registry lock keeps the runners alive during the walk, since a destructor must
    // leave the registry before it closes its descriptors.
    scopedLock lock(g.lock);
    for (threadedRunner* t : g.runners) t->pvt_wakeAll();
}

void resetExitRequest() { gExitRequested.store(false); }

threadedRunner::threadedRunner() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) throwRuntimeError("[THREADRUNNER] Could not create epoll instance. " + socketOps::errMsg(errno));
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0 || !ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, EPOLLIN)) {
        // The destructor does not run when a constructor throws, so both descriptors are closed by
        // hand.
        if (m_wakeFd >= 0) close(m_wakeFd);
        close(m_epoll);
        throwRuntimeError("pipeDrivenSignal Could not create signal pipe");
    }
    runnerRegistry& g = registry();
    scopedLock lock(g.lock);
    // Registered last, when both descriptors exist. From here schedule may pick this runner even
    // before its thread starts; such runnables wait in m_pendingAdds.
    g.runners.insert(this);
    m_index = g.nextIndex++;
}

threadedRunner::~threadedRunner() {
    stop(1);
    join();
    pvt_leaveRegistry();
    // A thread that ran has already emptied itself at the end of run. stop has made add refuse, so
    // nothing can arrive after this.
    if (!m_ran) pvt_deleteAll();
    close(m_wakeFd);
    close(m_epoll);
}

bool threadedRunner::schedule(runnable* r) {
    bool debug = debugOn();
    runnerRegistry& g = registry();
    scopedLock lock(g.lock);
    threadedRunner* best = nullptr;
    unsigned bestLoad = 0;
    for (threadedRunner* t : g.runners) {
        unsigned l = t->load();
        if (debug)
            QEV_logger::log(QEV_logger::debugMessage("[THREADRUNNER] thread " + tos(t->index()) + " amt=" + tos(l)));
        // The strict comparison keeps the first of equals: loads of 3, 1 and 1 pick the second
        // runner.
        if (!best || l < bestLoad) {
            best = t;
            bestLoad = l;
        }
    }
    // A stopping runner stays registered and may look least loaded while its add refuses. The
    // others are then tried in registry order, whatever their load.
    if (best && best->add(r)) return true;
    if (debug) QEV_logger::log(QEV_logger::debugMessage("[THREADRUNNER] schedule failure, trying any thread"));
    for (threadedRunner* t : g.runners)
        if (t != best && t->add(r)) return true;
    return false;
}

bool threadedRunner::add(runnable* r) {
    if (!r) return false;
    bool debug = debugOn();
    utf8 name;
    // The name is fetched before r is queued: once the lock is released the runner thread may
    // slice and delete r, so r must not be touched afterwards.
    if (debug) name = r->name();
    bool wake;
    {
        scopedLock lock(m_lock);
        if (m_stop || m_failed) return false;
        if (m_active.count(r) || !m_pendingAdds.insert(r).second) return true; // already ours
        wake = pvt_needWake();
    }
    if (wake) pvt_wake();
    if (debug) QEV_logger::log(QEV_logger::debugMessage("[THREADRUNNER] Adding " + name + " to thread " + tos(m_index)));
    return true;
}

bool threadedRunner::remove(runnable* r) {
    if (!r) return false;
    bool debug = debugOn();
    utf8 name;
    bool wake;
    {
        scopedLock lock(m_lock);
        // A runnable still waiting in m_pendingAdds is not active yet, so this returns false for
        // it too.
        if (!m_active.count(r)) return false;
        // Under the lock r cannot be deleted: deletion waits for its erasure here.
        if (debug) name = r->name();
        m_pendingRemoves.insert(r);
        wake = pvt_needWake();
    }
    if (wake) pvt_wake();
    if (debug) QEV_logger::log(QEV_logger::debugMessage("[THREADRUNNER] Removing " + name + " from thread " + tos(m_index)));
    return true;
}

void threadedRunner::stop(int flag) {
    bool wake;
    {
        scopedLock lock(m_lock);
        m_stop = flag;
        wake = pvt_needWake();
    }
    if (wake) pvt_wake();
}

unsigned threadedRunner::load() {
    scopedLock lock(m_lock);
    // With 5 active, 2 pending adds and 1 pending remove the load is 6.
    size_t in = m_active.size() + m_pendingAdds.size();
    size_t out = m_pendingRemoves.size();
    return in > out ? static_cast<unsigned>(in - out) : 0;
}

void threadedRunner::signalDue(runnable* r) {
    bool wake;
    {
        scopedLock lock(m_lock);
        // The pointer is not checked here; pvt_collect ignores it if it is not active by then.
        // Duplicates are harmless, because pvt_markDue lists an entry once.
        m_signalled.push_back(r);
        wake = pvt_needWake();
    }
    if (wake && !signalBatch::defer(this)) pvt_wake();
}

// Lets one caller per sleep write the eventfd: three adds during one sleep cost one write. While
// the runner is awake no write is needed, because pvt_wait checks the queues before it blocks.
bool threadedRunner::pvt_needWake() {
    if (!m_sleeping || m_wakeWritten) return false;
    m_wakeWritten = true;
    return true;
}

void threadedRunner::pvt_wake() {
    uint64_t one = 1;
    // Only fails when the counter would overflow, and then it is readable anyway.
    ssize_t ignored = write(m_wakeFd, &one, sizeof one);
    (void)ignored;
}

void threadedRunner::pvt_wakeAll() {
    bool wake;
    {
        scopedLock lock(m_lock);
        // The flag stays set until pvt_collect takes it, so a raise that comes while the runner is
        // busy is not lost.
        m_allDue = true;
        wake = pvt_needWake();
    }
    if (wake) pvt_wake();
}

void threadedRunner::pvt_leaveRegistry() {
    runnerRegistry& g = registry();
    scopedLock lock(g.lock);
    g.runners.erase(this);
}

int threadedRunner::run() {
    {
        scopedLock lock(m_lock);
        m_ran = true;
    }
    bool failed = false;
    try {
        // Exceptions thrown by timeSlice are caught in pvt_slice; what arrives here is a failure
        // of the loop itself, such as epoll_wait failing.
        pvt_loop();
    } catch (const std::exception& e) {
        QEV_logger::log(QEV_logger::errorMessage(std::string("[THREADRUNNER] ") + e.what()));
        failed = true;
    } catch (...) {
        QEV_logger::log(QEV_logger::errorMessage(unknownExceptionText));
        failed = true;
    }
    if (failed) {
        {
            scopedLock lock(m_lock);
            // Set before pvt_deleteAll, so that add refuses from here on and no runnable is queued
            // after the final clean-up.
            m_failed = true;
        }
        // A dead thread must not be picked by schedule again.
        pvt_leaveRegistry();
    }
    pvt_deleteAll();
    return failed ? 1 : 0;
}

void threadedRunner::pvt_loop() {
    for (;;) {
        pvt_wait();
        // The stop flag is read here but acted on after the slices and the reap, which gives the
        // runnables their last slice.
        bool stopping = pvt_collect();
        pvt_runDue();
        pvt_reap();
        if (stopping) return;
    }
}

void threadedRunner::pvt_wait() {
    int timeoutMs = -1;
    if (!m_dueNext.empty()) {
        timeoutMs = 0;
    } else if (!m_deadlines.empty()) {
        long long ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(m_deadlines.front().deadline - clock::now()).count();
        // Rounded up, so the wait never ends just before the deadline and spins.
        long long ms = ns <= 0 ? 0 : (ns + 999999) / 1000000;
        // A deadline 1,200,000 ns away gives 2 ms. The cap makes a very distant deadline fit the
        // int; a wait that ends early because of it just finds nothing due and waits again.
        timeoutMs = static_cast<int>(std::min<long long>(ms, INT_MAX));
    }
    {
        // The queues are checked and m_sleeping is set under one lock, so no wake-up is lost:
        // another thread either queued its work before this and is seen, or finds m_sleeping set
        // and writes the eventfd, which ends the wait even if written before epoll_wait starts.
        scopedLock lock(m_lock);
        if (m_stop || m_allDue || !m_pendingAdds.empty() || !m_pendingRemoves.empty() || !m_signalled.empty())
            timeoutMs = 0;
        m_sleeping = timeoutMs != 0;
    }
    epoll_event events[512];
    int n = epoll_wait(m_epoll, events, 512, timeoutMs);
    if (n < 0) {
        if (errno != EINTR) throwRuntimeError("epoll_wait failed. " + socketOps::errMsg(errno));
        // An interrupting signal counts as a pass without events.
        n = 0;
    }
    for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == m_wakeFd) {
            // Reading resets the counter to zero; otherwise the eventfd would stay readable and no
            // later wait would block.
            uint64_t count;
            ssize_t ignored = read(m_wakeFd, &count, sizeof count);
            (void)ignored;
        } else if (fd >= 0 && static_cast<size_t>(fd) < m_fdTable.size() && m_fdTable[fd].owner) {
            // The event bits are not passed on, and epoll reports errors and hang-ups unasked, so
            // the runnable must find out from its own sockets what happened.
            pvt_markDue(*m_fdTable[fd].owner, m_dueNow);
        } else {
            // Interest that no runnable of this thread holds: only a runnable that
            // closed a socket against the rule of timeSliceResult leaves one behind.
            // Dropped, so that the thread never spins on it.
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        }
    }
}

bool threadedRunner::pvt_collect() {
    bool allDue;
    bool stopping;
    std::vector<entry*> added;
    {
        scopedLock lock(m_lock);
        m_sleeping = false;
        m_wakeWritten = false;
        m_adding.swap(m_pendingAdds);
        for (runnable* r : m_adding) {
            // unordered_map keeps its elements in place when it rehashes, which is why entry
            // pointers may be kept outside the map.
            auto inserted = m_active.try_emplace(r);
            if (!inserted.second) continue;
            inserted.first->second.r = r;
            added.push_back(&inserted.first->second);
        }
        m_signalledNow.swap(m_signalled);
        for (runnable* r : m_pendingRemoves) {
            auto it = m_active.find(r);
            // Marked before the due lists are filled, so pvt_markDue skips entries about to be
            // deleted.
            if (it != m_active.end()) it->second.removing = true;
        }
        allDue = m_allDue;
        m_allDue = false;
        stopping = m_stop != 0;
    }
    m_adding.clear();

    // Copied directly, because these entries already carry due and pvt_markDue would turn them
    // away.
    for (entry* e : m_dueNext) m_dueNow.push_back(e);
    m_dueNext.clear();
    for (entry* e : added) pvt_markDue(*e, m_dueNow);
    for (runnable* r : m_signalledNow) {
        auto it = m_active.find(r);
        if (it != m_active.end()) pvt_markDue(it->second, m_dueNow);
    }
    m_signalledNow.clear();
    clock::time_point now = clock::now();
    while (!m_deadlines.empty() && m_deadlines.front().deadline <= now) {
        entry* e = m_deadlines.front().item;
        m_deadlines.popFront();
        // The queue item is gone, so the flag must drop too, or pvt_clearDeadline would try to
        // erase it again.
        e->hasDeadline = false;
        pvt_markDue(*e, m_dueNow);
    }
    if (allDue || stopping)
        for (auto& a : m_active) pvt_markDue(a.second, m_dueNow);
    return stopping;
}

// One flag serves both lists: an entry whose descriptor is ready and whose deadline has passed in
// the same pass is still sliced once.
void threadedRunner::pvt_markDue(entry& e, std::vector<entry*>& list) {
    if (e.due || e.removing) return;
    e.due = true;
    list.push_back(&e);
}

void threadedRunner::pvt_runDue() {
    // Slices only add to m_dueNext, so m_dueNow stays put while it is walked.
    for (entry* e : m_dueNow) {
        // Cleared before the slice, so that pvt_apply can put the entry into m_dueNext.
        e->due = false;
        if (!e->removing) pvt_slice(*e);
    }
    m_dueNow.clear();
}

void threadedRunner::pvt_slice(entry& e) {
    // The binding lasts for one wait only; pvt_apply binds again if the new result names a signal.
    if (e.signal) {
        e.signal->clearAndUnbind(e.r);
        e.signal = nullptr;
    }
    for (;;) {
        timeSliceResult result;
        bool failed = false;
        try {
            result = e.r->timeSlice();
        } catch (const std::exception& x) {
            QEV_logger::log(QEV_logger::errorMessage(x.what()));
            failed = true;
        } catch (...) {
            QEV_logger::log(QEV_logger::errorMessage(unknownExceptionText));
            failed = true;
        }
        // An exception ends the runnable just as m_done does. The assignment never took place
        // then, so result still has its default values.
        if (failed || result.m_done) {
            // Now, not at the reap: a successor owns the socket from its first slice,
            // which may run on another thread as soon as it is scheduled.
            pvt_dropInterest(e);
            pvt_queueRemoval(e);
            if (result.m_successor) {
                // Ownership is released before scheduling, because a runner that accepts next may
                // have run and deleted it before schedule returns.
                runnable* next = result.m_successor.release();
                if (!schedule(next)) delete next;
            }
            return;
        }
        // With m_runAgain set, the waits in this result are ignored and the slice repeats at once;
        // the thread's other runnables wait until it stops asking.
        if (!result.m_runAgain) {
            pvt_apply(e, result);
            return;
        }
    }
}

// Replaces the previous waits. A result with no descriptor, time-out or signal leaves the runnable
// idle until stop or requestExit makes it due.
void threadedRunner::pvt_apply(entry& e, const timeSliceResult& result) {
    pvt_updateInterest(e, result.m_readSet, result.m_writeSet);
    pvt_setDeadline(e, result);
    if (result.m_signal) {
        e.signal = result.m_signal;
        // A true result from bind makes the entry due again, and the filled m_dueNext turns the
        // next wait into a mere poll.
        if (e.signal->bind(this, e.r)) pvt_markDue(e, m_dueNext);
    }
}

// Merges the two ordered sets into one list by descriptor, then changes epoll only where it
// differs from e.fds. Reading {4, 7} and writing {7, 9} gives 4 for input, 7 for both and 9 for
// output.
void threadedRunner::pvt_updateInterest(entry& e, const std::set<int>& readSet, const std::set<int>& writeSet) {
    m_wanted.clear();
    auto ri = readSet.begin();
    auto wi = writeSet.begin();
    while (ri != readSet.end() || wi != writeSet.end()) {
        fdInterest f;
        if (wi == writeSet.end() || (ri != readSet.end() && *ri < *wi)) {
            f = {*ri++, EPOLLIN};
        } else if (ri == readSet.end() || *wi < *ri) {
            f = {*wi++, EPOLLOUT};
        } else {
            f = {*ri, EPOLLIN | EPOLLOUT};
            ++ri;
            ++wi;
        }
        if (f.fd >= 0) m_wanted.push_back(f);
    }
    // The common case, a runnable waiting on what it waited on before, costs no call.
    if (m_wanted == e.fds) return;

    // Compares the number alone, so a descriptor whose events changed is not removed but modified
    // below.
    auto byFd = [](const fdInterest& a, const fdInterest& b) { return a.fd < b.fd; };
    for (const fdInterest& old : e.fds) {
        if (std::binary_search(m_wanted.begin(), m_wanted.end(), old, byFd)) continue;
        fdSlot& s = m_fdTable[old.fd];
        if (s.owner != &e) continue; // the number went to another runnable meanwhile
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, old.fd, nullptr);
        s = fdSlot();
    }

    std::vector<fdInterest> kept;
    kept.reserve(m_wanted.size());
    for (const fdInterest& w : m_wanted) {
        fdSlot* s = static_cast<size_t>(w.fd) < m_fdTable.size() ? &m_fdTable[w.fd] : nullptr;
        if (s && s->owner == &e && s->events == w.events) {
            kept.push_back(w);
            continue;
        }
        bool ok;
        // A socket closed behind epoll's back has left it: MOD then finds nothing.
        if (s && s->owner) {
            // The slot's owner may be another entry, left over from a closed number that was
            // reused. The slot then passes to this entry, and the owner checks keep the old one
            // from removing it.
            ok = ctl(m_epoll, EPOLL_CTL_MOD, w.fd, w.events) ||
                 (errno == ENOENT && ctl(m_epoll, EPOLL_CTL_ADD, w.fd, w.events));
        } else {
            ok = ctl(m_epoll, EPOLL_CTL_ADD, w.fd, w.events) ||
                 (errno == EEXIST && ctl(m_epoll, EPOLL_CTL_MOD, w.fd, w.events));
        }
        if (!ok) {
            // Not a descriptor epoll can watch (closed, or a plain file): report it
            // ready, so the runnable meets the problem in its next slice.
            if (s && s->owner == &e) *s = fdSlot();
            pvt_markDue(e, m_dueNext);
            continue;
        }
        // The table grows only for descriptors the kernel accepted.
        if (!s) {
            // Descriptor 20 needs 21 slots. Resizing may move the table, so s is fetched
            // afterwards and no slot pointer may be kept across it.
            m_fdTable.resize(w.fd + 1);
            s = &m_fdTable[w.fd];
        }
        *s = {&e, w.events};
        kept.push_back(w);
    }
    // Only accepted descriptors are remembered, so a refused one is tried again when the next
    // result still asks for it.
    e.fds.swap(kept);
}

void threadedRunner::pvt_dropInterest(entry& e) {
    for (const fdInterest& f : e.fds) {
        fdSlot& s = m_fdTable[f.fd];
        // The number may belong to another runnable by now, whose registration must survive.
        if (s.owner != &e) continue;
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, f.fd, nullptr);
        s = fdSlot();
    }
    e.fds.clear();
}

void threadedRunner::pvt_setDeadline(entry& e, const timeSliceResult& result) {
    // Must come before e.deadline changes, because the queue item is erased by its old time.
    pvt_clearDeadline(e);
    if (result.m_timeoutSeconds < 0) return;
    long long us = static_cast<long long>(result.m_timeoutSeconds) * 1000000 + result.m_timeoutMicroseconds;
    // 1 second and 500,000 microseconds make 1,500,000; a total of zero sets no deadline, just
    // like negative seconds.
    if (us <= 0) return;
    e.deadline = clock::now() + std::chrono::microseconds(us);
    e.hasDeadline = true;
    m_deadlines.insert(e.deadline, &e);
}

void threadedRunner::pvt_clearDeadline(entry& e) {
    if (!e.hasDeadline) return;
    m_deadlines.erase(e.deadline, &e);
    e.hasDeadline = false;
}

void threadedRunner::pvt_queueRemoval(entry& e) {
    // Blocks further slices at once, while remove queues the deletion that pvt_reap carries out in
    // the same pass.
    e.removing = true;
    remove(e.r);
}

void threadedRunner::pvt_reap() {
    {
        scopedLock lock(m_lock);
        if (m_pendingRemoves.empty()) return;
        // Works on a copy, since other threads may queue more removals meanwhile; those wait for
        // the next pass. The set's order carries over, which the binary search below relies on.
        m_reaping.assign(m_pendingRemoves.begin(), m_pendingRemoves.end());
    }
    for (runnable* r : m_reaping) {
        // The lookup cannot fail: remove accepts active runnables only, and both containers lose r
        // under the same lock.
        entry& e = m_active.find(r)->second;
        e.removing = true;
        pvt_dropInterest(e);
        pvt_clearDeadline(e);
        // After this no signal can queue r again.
        if (e.signal) e.signal->unbind(r);
        e.signal = nullptr;
    }
    // These pointers must go before m_active.erase destroys their entries; m_dueNow was already
    // emptied by pvt_runDue.
    m_dueNext.erase(std::remove_if(m_dueNext.begin(), m_dueNext.end(), [](entry* e) { return e->removing; }),
                    m_dueNext.end());
    {
        scopedLock lock(m_lock);
        for (runnable* r : m_reaping) {
            // From here remove returns false for r, so another thread can no longer queue it for a
            // second deletion.
            m_active.erase(r);
            m_pendingRemoves.erase(r);
        }
        // Entries queued by a signal before its unbind must never reach a deleted
        // runnable, nor a new one that gets its address.
        m_signalled.erase(std::remove_if(m_signalled.begin(), m_signalled.end(),
                                         [this](runnable* r) {
                                             return std::binary_search(m_reaping.begin(), m_reaping.end(), r);
                                         }),
                          m_signalled.end());
    }
    // Outside the lock: destructors take other locks and may schedule new runnables.
    for (runnable* r : m_reaping) delete r;
    m_reaping.clear();
}

void threadedRunner::pvt_deleteAll() {
    std::vector<runnable*> all;
    {
        scopedLock lock(m_lock);
        // Runnables may still be pending when the loop failed or the thread never ran; they have
        // no entry and just need deleting.
        all.assign(m_pendingAdds.begin(), m_pendingAdds.end());
        m_pendingAdds.clear();
    }
    for (auto& a : m_active) {
        pvt_dropInterest(a.second);
        if (a.second.signal) a.second.signal->unbind(a.first);
        all.push_back(a.first);
    }
    m_deadlines.clear();
    m_dueNow.clear();
    m_dueNext.clear();
    {
        scopedLock lock(m_lock);
        m_active.clear();
        m_pendingRemoves.clear();
        m_signalled.clear();
    }
    // Deleted with no lock held and the containers empty, so a destructor may call schedule; this
    // runner refuses by then and another may take the runnable.
    for (runnable* r : all) delete r;
}
