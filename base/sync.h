// Locking and waiting primitives on POSIX threads: the waitable base
// Win32SyncObject with its two kinds (the non-recursive QEV_namespace::mutex and the
// event), the stack guard scopedLock, conditionVariable, the polling waits
// waitForSingleObject / waitForMultipleObjects, and readWriteLock with its guards.
// Time-outs are in milliseconds, -1 for none. Failures raise runtime errors with
// fixed texts; destructors never throw. Any thread may use them; the creator owns them
// and destroys them only after every thread that uses them has stopped.
#pragma once

#include <pthread.h>

class Win32SyncObject {
public:
    virtual void wait() = 0;
    virtual bool timedWait(int ms) = 0;
    virtual ~Win32SyncObject() {}
};

namespace QEV_namespace {

class mutex : public Win32SyncObject {
public:
    mutex();
    ~mutex() override;
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void lock();
    void unlock();
    // -1 blocks; 0 tries once; otherwise tries every 100 ms, ms / 100 times.
    bool timedLock(int ms);

    void wait() override { lock(); }
    bool timedWait(int ms) override { return timedLock(ms); }

    pthread_mutex_t* native() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

} // namespace QEV_namespace

// Holds a mutex from construction to destruction. The destructor never throws: a
// failed unlock is written to standard error directly, not through the logger,
// whose queue takes the same kind of lock.
class scopedLock {
public:
    explicit scopedLock(QEV_namespace::mutex& m);
    ~scopedLock();
    scopedLock(const scopedLock&) = delete;
    scopedLock& operator=(const scopedLock&) = delete;

private:
    QEV_namespace::mutex* m_mutex;
};

class conditionVariable {
public:
    conditionVariable();
    ~conditionVariable();
    conditionVariable(const conditionVariable&) = delete;
    conditionVariable& operator=(const conditionVariable&) = delete;

    void wait(QEV_namespace::mutex& m);
    // true when woken, false when ms milliseconds passed. The deadline is exactly ms
    // on the monotonic clock; a negative ms times out at once.
    bool timedWait(QEV_namespace::mutex& m, int ms);
    void signal();
    void broadcast();

private:
    pthread_cond_t m_cond;
};

// A manual- or auto-reset flag that threads wait on. set() wakes every waiter; a
// successful wait of an auto-reset event clears the flag, so one set releases one
// wait, and a set that comes before the wait is not lost.
class event : public Win32SyncObject {
public:
    explicit event(bool manualReset);
    event(const event&) = delete;
    event& operator=(const event&) = delete;

    void set();
    void reset();
    void wait() override;
    // -1 waits without limit; 0 tests (and consumes an auto-reset signal).
    bool timedWait(int ms) override;

private:
    bool m_manualReset;
    bool m_signalled = false;
    QEV_namespace::mutex m_lock;
    conditionVariable m_cond;
};

// 1 when the object is signalled (or acquired) within timeoutMs, 0 when not, -1
// when its wait threw. Never throws.
int waitForSingleObject(Win32SyncObject& object, int timeoutMs);

// Polls the objects with timedWait(0), which consumes auto-reset signals and
// acquires mutexes. waitAll false: the 1-based index of the first object found
// signalled; waitAll true: 1 once every object has been found signalled. 0 at the
// time-out (a time-out of 0 polls once), -1 when a test threw. Never throws.
int waitForMultipleObjects(int count, Win32SyncObject* const* objects, bool waitAll, int timeoutMs);

// Many readers or one writer; a waiting writer keeps new readers out.
class readWriteLock {
public:
    readWriteLock() {}
    readWriteLock(const readWriteLock&) = delete;
    readWriteLock& operator=(const readWriteLock&) = delete;

    void lockRead();
    void unlockRead();
    void lockWrite();
    void unlockWrite();

private:
    QEV_namespace::mutex m_lock;
    conditionVariable m_writerMayGo;
    conditionVariable m_readersMayGo;
    int m_count = 0; // readers inside, or -1 while a writer holds it
    bool m_writerWaiting = false;
};

// The guards never throw from their destructors: a failed release is written to
// standard error, as scopedLock does.
class scopedReadLock {
public:
    explicit scopedReadLock(readWriteLock& l);
    ~scopedReadLock();
    scopedReadLock(const scopedReadLock&) = delete;
    scopedReadLock& operator=(const scopedReadLock&) = delete;

private:
    readWriteLock* m_lock;
};

class scopedWriteLock {
public:
    explicit scopedWriteLock(readWriteLock& l);
    ~scopedWriteLock();
    scopedWriteLock(const scopedWriteLock&) = delete;
    scopedWriteLock& operator=(const scopedWriteLock&) = delete;

private:
    readWriteLock* m_lock;
};
