#include "base/sync.h"

#include "base/utf8.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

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
    if (ms == 0) {
        int r = pthread_mutex_trylock(&m_mutex);
        if (r == 0) return true;
        if (r == EBUSY) return false;
        throwRuntimeError("Could not trylock mutex");
    }
    int attempts = ms / 100;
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

scopedLock::~scopedLock() {
    if (pthread_mutex_unlock(m_mutex->native()) != 0) {
        static const char text[] = "scopedLock: Could not unlock mutex\n";
        ssize_t ignored = write(2, text, sizeof(text) - 1);
        (void)ignored;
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

void conditionVariable::wait(QEV_namespace::mutex& m) {
    if (pthread_cond_wait(&m_cond, m.native()) != 0) throwRuntimeError("Could not wait on condition variable");
}

bool conditionVariable::timedWait(QEV_namespace::mutex& m, int ms) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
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
