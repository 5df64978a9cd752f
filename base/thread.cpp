/*
 * Blocks the service's signals in a thread and runs one pthread at a time, with m_started deciding
 * whether a start is refused and whether there is anything to join.
 */
#include "base/thread.h"

#include <csignal>

int blockServiceSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int thread_CORE::joinUnchecked() {
    if (!m_started) return 0;
    int r = pthread_join(m_id, nullptr);
    m_started = false;
    return r;
}

void thread_CORE::startWith(void* (*entry)(void*), void* self) {
    if (m_started) throwRuntimeError("thread::start() - Already exists");
    if (pthread_create(&m_id, nullptr, entry, self) != 0) throwRuntimeError("thread::start() - Could not start thread");
    // Set only after pthread_create succeeds, so a failed start leaves nothing to join.
    m_started = true;
}
