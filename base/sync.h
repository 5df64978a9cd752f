// Locking and waiting primitives on POSIX threads: the waitable base
// Win32SyncObject, the non-recursive QEV_namespace::mutex with its stack guard
// scopedLock, and conditionVariable. Failures raise runtime errors with fixed texts;
// destructors never throw. Any thread may use them.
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
    // true when woken, false when ms milliseconds passed.
    bool timedWait(QEV_namespace::mutex& m, int ms);
    void signal();
    void broadcast();

private:
    pthread_cond_t m_cond;
};
