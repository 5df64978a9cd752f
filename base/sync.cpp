/*
 * Builds blocking primitives on pthreads in layers: a mutex and a condition variable that raise on
 * failure, then an event and a read-write lock that keep their state under a mutex and wait on
 * condition variables for it to change. The waitFor functions use only timedWait and turn its
 * outcome, exceptions included, into a number. Guards lock in the constructor and unlock in the
 * destructor, where a failure goes to standard error.
 */
#include "base/sync.h"

#include "base/utf8.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace QEV_namespace {

mutex::mutex() {
    if (pthread_mutex_init(&m_mutex, nullptr) != 0) throwRuntimeError("Could not create mutex");
}

mutex::~mutex() { pthread_mutex_destroy(&m_mutex); }

void mutex::lock() {
    if (pthread_mutex_lock(&m_mutex) != 0) throwRuntimeError("Could not lock mutex");
}

void mutex::unlock() {
    if (pthread_mutex_unlock(&m_mutex) != 0) throwRuntimeError("Could not unlock mutex");
}

bool mutex::timedLock(int ms) {
    if (ms == -1) {
        lock();
        return true;
    }
    // Shorter (or negative) time-outs than one 100 ms step still try once.
    int attempts = ms / 100;
    if (attempts <= 0) {
        int r = pthread_mutex_trylock(&m_mutex);
        if (r == 0) return true;
        if (r == EBUSY) return false;
        throwRuntimeError("Could not trylock mutex");
    }
    // The time-out is rounded down to whole steps: 250 ms gives two tries, each failed one
    // followed by a 100 ms sleep.
    for (int i = 0; i < attempts; ++i) {
        int r = pthread_mutex_trylock(&m_mutex);
        if (r == 0) return true;
        usleep(100 * 1000);
        if (r != EBUSY) throwRuntimeError("Could not trylock mutex");
    }
    return false;
}

} // namespace QEV_namespace

scopedLock::scopedLock(QEV_namespace::mutex& m) : m_mutex(&m) { m_mutex->lock(); }

namespace {
// Destructors cannot report through the logger: its queue is guarded by these locks.
void reportToStandardError(const char* text, size_t length) {
    ssize_t ignored = write(2, text, length);
    (void)ignored;
}
} // namespace

scopedLock::~scopedLock() {
    // The pthread call is made directly because mutex::unlock raises, and an exception leaving a
    // destructor ends the program.
    if (pthread_mutex_unlock(m_mutex->native()) != 0) {
        static const char text[] = "scopedLock: Could not unlock mutex\n";
        reportToStandardError(text, sizeof(text) - 1);
    }
}

conditionVariable::conditionVariable() {
    pthread_condattr_t attr;
    // Deadlines run on the monotonic clock, so a clock change cannot stretch a wait.
    if (pthread_condattr_init(&attr) != 0 || pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0 ||
        pthread_cond_init(&m_cond, &attr) != 0)
        throwRuntimeError("Could not create conditionVariable");
    pthread_condattr_destroy(&attr);
}

conditionVariable::~conditionVariable() { pthread_cond_destroy(&m_cond); }

// The caller must hold m; it is released during the wait and held again on return. Wake-ups can
// come without a signal, so callers test their condition in a loop.
void conditionVariable::wait(QEV_namespace::mutex& m) {
    if (pthread_cond_wait(&m_cond, m.native()) != 0) throwRuntimeError("Could not wait on condition variable");
}

bool conditionVariable::timedWait(QEV_namespace::mutex& m, int ms) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // pthread_cond_timedwait rejects nanoseconds outside 0..999999999. From 10 s 700000000 ns,
    // 1500 ms first gives 11 s 1200000000 ns and then 12 s 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    } else if (deadline.tv_nsec < 0) {
        deadline.tv_sec -= 1;
        deadline.tv_nsec += 1000000000L;
    }
    int r = pthread_cond_timedwait(&m_cond, m.native(), &deadline);
    if (r == 0) return true;
    if (r == ETIMEDOUT) return false;
    throwRuntimeError("timedWait error");
}

void conditionVariable::signal() {
    if (pthread_cond_signal(&m_cond) != 0) throwRuntimeError("Could not signal condition variable");
}

void conditionVariable::broadcast() {
    if (pthread_cond_broadcast(&m_cond) != 0) throwRuntimeError("Could not broadcast on condition variable");
}

event::event(bool manualReset) : m_manualReset(manualReset) {}

void event::set() {
    scopedLock l(m_lock);
    m_signalled = true;
    // All waiters wake even without manual reset; the first to get the lock clears the flag and
    // the others wait on.
    m_cond.broadcast();
}

void event::reset() {
    scopedLock l(m_lock);
    m_signalled = false;
}

void event::wait() {
    scopedLock l(m_lock);
    while (!m_signalled) m_cond.wait(m_lock);
    if (!m_manualReset) m_signalled = false;
}

bool event::timedWait(int ms) {
    if (ms == -1) {
        wait();
        return true;
    }
    scopedLock l(m_lock);
    if (ms != 0) {
        // A wake-up that finds the flag taken by another waiter waits a full ms again.
        while (!m_signalled)
            if (!m_cond.timedWait(m_lock, ms)) return false;
    }
    bool was = m_signalled;
    if (was && !m_manualReset) m_signalled = false;
    return was;
}

int waitForSingleObject(Win32SyncObject& object, int timeoutMs) {
    try {
        return object.timedWait(timeoutMs) ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

namespace {
long long monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}
} // namespace

int waitForMultipleObjects(int count, Win32SyncObject* const* objects, bool waitAll, int timeoutMs) {
    try {
        std::vector<bool> seen(count > 0 ? count : 0, false);
        int seenCount = 0;
        const long long deadline = monotonicNs() + (timeoutMs > 0 ? timeoutMs : 0) * 1000000LL;
        for (;;) {
            for (int i = 0; i < count; ++i) {
                // timedWait(0) uses up an automatic event, so an object already seen must not be
                // tested again.
                if (seen[i] || !objects[i]->timedWait(0)) continue;
                // The position counts from 1 because 0 means time-out; with several ready, the
                // lowest index wins.
                if (!waitAll) return i + 1;
                seen[i] = true;
                if (++seenCount == count) return 1;
            }
            if (timeoutMs != -1 && monotonicNs() >= deadline) return 0;
            // The objects share no condition variable to wait on, so they are polled every
            // millisecond.
            usleep(1000);
        }
    } catch (...) {
        return -1;
    }
}

// m_count is the number of readers, or -1 while a writer holds the lock. A waiting writer holds
// back new readers so that they cannot starve it; a thread that already reads must therefore not
// lock for reading again.
void readWriteLock::lockRead() {
    scopedLock l(m_lock);
    while (m_count < 0 || m_writerWaiting) m_readersMayGo.wait(m_lock);
    ++m_count;
}

void readWriteLock::unlockRead() {
    scopedLock l(m_lock);
    --m_count;
    if (m_count == 0 && m_writerWaiting) m_writerMayGo.signal();
}

void readWriteLock::lockWrite() {
    scopedLock l(m_lock);
    while (m_count != 0) {
        // Another writer clears this flag when it takes or releases the lock, so each round of
        // waiting sets it again.
        m_writerWaiting = true;
        m_writerMayGo.wait(m_lock);
    }
    m_count = -1;
    m_writerWaiting = false;
}

void readWriteLock::unlockWrite() {
    scopedLock l(m_lock);
    m_count = 0;
    // Clearing the flag lets the woken readers in; a queued writer that finds them there sets it
    // again.
    m_writerWaiting = false;
    m_readersMayGo.broadcast();
    // A writer queued behind this one tests the lock again.
    m_writerMayGo.signal();
}

scopedReadLock::scopedReadLock(readWriteLock& l) : m_lock(&l) { m_lock->lockRead(); }

scopedReadLock::~scopedReadLock() {
    // unlockRead can raise through its inner lock, and that must not leave the destructor.
    try {
        m_lock->unlockRead();
    } catch (...) {
        static const char text[] = "scopedReadLock: Could not release lock\n";
        reportToStandardError(text, sizeof(text) - 1);
    }
}

scopedWriteLock::scopedWriteLock(readWriteLock& l) : m_lock(&l) { m_lock->lockWrite(); }

scopedWriteLock::~scopedWriteLock() {
    try {
        m_lock->unlockWrite();
    } catch (...) {
        static const char text[] = "scopedWriteLock: Could not release lock\n";
        reportToStandardError(text, sizeof(text) - 1);
    }
}
