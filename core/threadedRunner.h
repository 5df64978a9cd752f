// One network thread (threadedRunner): it owns the runnables handed to it, waits
// with epoll and time-slices only those that are due. The registry of runners, the
// least-loaded placement (schedule) and the process-wide exit flag live here too.
// schedule, add, remove, stop, load and requestExit may be called from any thread;
// timeSlice calls and deletions happen on the runner's own thread only.
//
// A pass slices the runnables that are due: new ones, those asking to run again,
// with a ready descriptor, a passed time-out or a set signal, and all of them once
// when the thread stops or the exit flag is raised. The thread sleeps until the
// earliest time-out. A runnable that ends gives up its descriptors at once, before
// the successor it hands its connection to (timeSliceResult::handOver) is scheduled. Lock order: the registry mutex, or a signal's lock, before a
// runner's mutex; no runner mutex is held while a slice runs or a runnable is
// deleted.
#pragma once

#include "base/sync.h"
#include "base/thread.h"
#include "core/deadlineQueue.h"
#include "core/runnable.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

// The process-wide exit flag. requestExit raises it and makes every runnable of
// every runner due once, so listening sockets, sniffers and directory clients see it
// at once. resetExitRequest lowers it again (a later raise wakes everyone again).
bool exitRequested();
void requestExit();
void resetExitRequest();

class threadedRunner : public Tthread<vthread_stub>, private signalWaker {
public:
    // Registers the runner and takes the next index; throws when its epoll instance
    // or wake-up descriptor cannot be created. The thread is started with start().
    threadedRunner();
    // Stops and joins the thread (so never from the runner's own thread), then
    // leaves the registry. Runnables of a thread that never ran are deleted here.
    ~threadedRunner() override;

    // Hands r to the least-loaded runner (the first in registry order among equals);
    // false when no runner took it, in which case r stays with the caller.
    static bool schedule(runnable* r);

    // false for null, or when this runner is stopping or has failed.
    bool add(runnable* r);
    // Queues an active runnable for deletion after the current pass; false when r is
    // not active here. A second remove before the deletion changes nothing.
    bool remove(runnable* r);
    // A non-zero flag makes the thread slice every runnable once, delete them all and
    // end.
    void stop(int flag);
    // Active runnables plus pending adds minus pending removes.
    unsigned load();
    int index() const { return m_index; }

    int run() override;

private:
    typedef std::chrono::steady_clock clock;

    struct fdInterest {
        int fd;
        uint32_t events;
        bool operator==(const fdInterest& o) const { return fd == o.fd && events == o.events; }
    };

    struct entry {
        runnable* r = nullptr;
        bool due = false;      // already in m_dueNow or m_dueNext
        bool removing = false; // queued for deletion: never sliced again
        std::vector<fdInterest> fds; // registered in epoll, ordered by descriptor
        bool hasDeadline = false;
        clock::time_point deadline;
        pipeDrivenSignalBase* signal = nullptr; // bound to r until its next slice
    };

    // The entry whose interest epoll holds for one descriptor number.
    struct fdSlot {
        entry* owner = nullptr;
        uint32_t events = 0;
    };

    void signalDue(runnable* r) override;
    void wake() override { pvt_wake(); }

    void pvt_loop();
    void pvt_wait();
    bool pvt_collect();
    void pvt_runDue();
    void pvt_slice(entry& e);
    void pvt_apply(entry& e, const timeSliceResult& result);
    void pvt_updateInterest(entry& e, const std::set<int>& readSet, const std::set<int>& writeSet);
    void pvt_dropInterest(entry& e);
    void pvt_setDeadline(entry& e, const timeSliceResult& result);
    void pvt_clearDeadline(entry& e);
    void pvt_markDue(entry& e, std::vector<entry*>& list);
    void pvt_queueRemoval(entry& e);
    void pvt_reap();
    void pvt_deleteAll();
    void pvt_leaveRegistry();
    // Called with m_lock held; true when the caller must write the wake-up descriptor
    // once it has released the lock.
    bool pvt_needWake();
    void pvt_wake();
    void pvt_wakeAll();
    friend void requestExit();

    int m_index = -1;
    int m_epoll = -1;
    int m_wakeFd = -1; // eventfd: written at most once per sleep

    // Guarded by m_lock. The runner thread also reads m_active without it; it only
    // changes m_active under the lock.
    QEV_namespace::mutex m_lock;
    int m_stop = 0;
    bool m_failed = false;
    bool m_ran = false;
    bool m_sleeping = false;
    bool m_wakeWritten = false;
    bool m_allDue = false; // the exit flag was raised since the last pass
    std::set<runnable*> m_pendingAdds;
    std::set<runnable*> m_pendingRemoves;
    std::vector<runnable*> m_signalled; // due through their signal
    std::unordered_map<runnable*, entry> m_active;

    // The runner thread's own.
    std::vector<entry*> m_dueNow;
    std::vector<entry*> m_dueNext;
    std::set<runnable*> m_adding;         // scratch of pvt_collect
    std::vector<runnable*> m_signalledNow; // scratch of pvt_collect
    std::vector<runnable*> m_reaping;      // scratch of pvt_reap, ordered
    std::vector<fdInterest> m_wanted;      // scratch of pvt_updateInterest
    deadlineQueue<entry, clock::time_point> m_deadlines;
    std::vector<fdSlot> m_fdTable; // indexed by descriptor number
};
