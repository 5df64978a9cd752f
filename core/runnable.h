// The interface of every network object (runnable), the result of one of its time
// slices (timeSliceResult), and the wake-up signal (pipeDrivenSignal) that lets any
// thread make a runnable due on its network thread without a descriptor of its own.
// A runnable is touched only by the network thread that owns it; a signal may be set
// from any thread.
#pragma once

#include "base/sync.h"
#include "base/utf8.h"

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

class pipeDrivenSignalBase;

struct timeSliceResult;

class runnable {
public:
    virtual timeSliceResult timeSlice() = 0;
    virtual utf8 name() const = 0;
    virtual ~runnable() {}
};

struct timeSliceResult {
    // Descriptors to wait on. The network thread keeps its interest in each one
    // across slices and gives it up when a result no longer names it, or when the
    // runnable ends. A descriptor belongs to one runnable at a time, and a thread
    // touches only descriptors that its runnables own: a runnable closes a socket it
    // waited on only after a result that names it in neither set, or by ending; it
    // gives a socket away only through handOver.
    std::set<int> m_readSet;
    std::set<int> m_writeSet;
    bool m_done = false;
    int m_timeoutSeconds = 0; // zero or less in all: no time-out
    int m_timeoutMicroseconds = 0;
    bool m_runAgain = false;
    // When set, the runnable is also due as soon as this signal is set. The signal
    // must stay alive until the runnable's next time slice starts or the runnable is
    // deleted: a member of the runnable is the usual choice.
    pipeDrivenSignalBase* m_signal = nullptr;
    // Set by handOver: the runnable that takes over this one's connection.
    std::unique_ptr<runnable> m_successor;

    void clear() { *this = timeSliceResult(); }
    void read(int fd) { m_readSet.insert(fd); }
    void write(int fd) { m_writeSet.insert(fd); }
    void timeout(int seconds, int microseconds = 0) {
        m_timeoutSeconds = seconds;
        m_timeoutMicroseconds = microseconds;
    }
    void wakeOn(pipeDrivenSignalBase& s) { m_signal = &s; }
    // Ends this runnable and hands its connection to next, which already owns the
    // socket: the network thread first gives up its interest in this runnable's
    // descriptors, then schedules next (and deletes it when no thread takes it), so
    // the socket's new thread is the only one that touches it from then on.
    void handOver(runnable* next) {
        m_done = true;
        m_successor.reset(next);
    }
};

// Implemented by the network thread: makes a runnable due and wakes the thread.
// signalDue is called with the signal's lock held, so it takes only locks that come
// after it; wake writes a wake-up that signalDue left to a signalBatch.
class signalWaker {
public:
    virtual void signalDue(runnable* r) = 0;
    virtual void wake() = 0;

protected:
    ~signalWaker() {}
};

// While one exists on a thread, signals set on that thread leave the wake-ups of
// their network threads to its end, so a writer that makes many runnables due wakes
// each thread once instead of racing it. Nested batches join the outermost one. The
// network threads must outlive it (they live until shutdown); a stack object only.
class signalBatch {
public:
    signalBatch();
    ~signalBatch();
    signalBatch(const signalBatch&) = delete;
    signalBatch& operator=(const signalBatch&) = delete;

    // Network-thread side: true when a batch on the calling thread took the wake-up.
    static bool defer(signalWaker* w);

private:
    bool m_outermost;
    std::vector<signalWaker*> m_wakers;
};

// A wake-up flag for one runnable. set() from any thread marks the flag and, once
// per clear, makes the bound runnable due on its network thread. A set that comes
// before the runnable is bound is honoured when it is bound. Lock order: whatever
// the setter holds, then this signal's lock, then the network thread's own lock.
class pipeDrivenSignalBase {
public:
    void set();
    void clear();
    bool isSet();

    // Network-thread side. bind returns true when the signal was already set.
    bool bind(signalWaker* waker, runnable* owner);
    void unbind();
    // Drop the binding only when it is to owner (a signal rebound by another
    // runnable keeps its new binding).
    void unbind(runnable* owner);
    // Just before owner's time slice: clear the flag and drop the binding, so a set
    // during the slice is seen when the runner binds the signal again afterwards.
    void clearAndUnbind(runnable* owner);

    pipeDrivenSignalBase(const pipeDrivenSignalBase&) = delete;
    pipeDrivenSignalBase& operator=(const pipeDrivenSignalBase&) = delete;

    // Where the waiter set that was last given this signal keeps it (the stream
    // store's waiterSet): held in the signal, so that registering again and leaving
    // cost no search and no allocation. Only that set touches it: set and shard
    // belong to the thread that registers the signal, the rest to that shard's lock.
    struct waiterHook {
        const void* set = nullptr;
        unsigned shard = 0;
        bool linked = false;
        uint64_t due = 0;
        pipeDrivenSignalBase* prev = nullptr;
        pipeDrivenSignalBase* next = nullptr;
    };
    waiterHook m_waiterHook;

protected:
    pipeDrivenSignalBase() {}
    ~pipeDrivenSignalBase();

private:
    QEV_namespace::mutex m_lock;
    bool m_signalled = false;
    signalWaker* m_waker = nullptr;
    runnable* m_owner = nullptr;
};

// The signal of a runnable, named by the lock that guards it (QEV_namespace::mutex):
// the signal keeps its own lock for the hand-over to the network thread.
template <typename L>
class pipeDrivenSignal : public pipeDrivenSignalBase {};
