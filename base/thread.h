// The thread wrapper: Tthread<T> joins the thread record thread_CORE with a payload T
// whose run() is the thread body (vthread_stub: a virtual run for derived classes;
// fthread_stub: a plain function; the logger: its loop). Every thread started here
// first blocks the nine signals the service handles, so only the signal thread takes
// them. start, join and destruction are for the owning thread only.
#pragma once

#include "base/utf8.h"

#include <cstdint>
#include <pthread.h>
#include <utility>

// Adds SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1 and
// SIGUSR2 to the calling thread's blocked set; returns the pthread_sigmask result.
int blockServiceSignals();

class thread_CORE {
public:
    thread_CORE() {}
    ~thread_CORE() { join(); }
    thread_CORE(const thread_CORE&) = delete;
    thread_CORE& operator=(const thread_CORE&) = delete;

    // Waits for the thread, if one was started, and marks it not started; returns the
    // pthread_join result (0 when there was nothing to join). Never throws.
    int joinUnchecked();
    void join() { joinUnchecked(); }
    // True from a successful start until the join, also after the body has returned.
    bool started() const { return m_started; }
    pthread_t id() const { return m_id; }

protected:
    // Throws "thread::start() - Already exists" or "thread::start() - Could not start thread".
    void startWith(void* (*entry)(void*), void* self);

private:
    bool m_started = false;
    pthread_t m_id{};
};

class vthread_stub {
public:
    virtual int run() = 0;
    virtual ~vthread_stub() {}
};

class fthread_stub {
public:
    typedef int (*function)();
    explicit fthread_stub(function f) : m_function(f) {}
    int run() { return m_function(); }

private:
    function m_function;
};

template <typename T>
class Tthread : public thread_CORE, public T {
public:
    template <typename... Args>
    explicit Tthread(Args&&... args) : thread_CORE(), T(std::forward<Args>(args)...) {}
    // Joins before the payload is destroyed, so an ended body never outlives its
    // object; owners still end the body (stop flag, quit message) before destroying.
    ~Tthread() { join(); }

    // 0 on success; the object may be started again after a join.
    int start() {
        startWith(&Tthread::threadEntry, this);
        return 0;
    }

private:
    static void* threadEntry(void* self) {
        blockServiceSignals();
        int result = static_cast<T*>(static_cast<Tthread*>(self))->run();
        return reinterpret_cast<void*>(static_cast<intptr_t>(result));
    }
};
