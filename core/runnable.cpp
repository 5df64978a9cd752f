/*
 * Carries a set() on any thread to the network thread of the bound runnable. The flag and the
 * binding change under the signal's lock, so a set is either passed to the waker at once or,
 * unless it is cleared first, reported by the next bind. A thread's open batch is found through a
 * thread-local pointer, so collecting wakers needs no lock.
 */
#include "core/runnable.h"

#include <algorithm>

namespace {
thread_local signalBatch* t_batch = nullptr;
}

signalBatch::signalBatch() : m_outermost(t_batch == nullptr) {
    if (m_outermost) t_batch = this;
}

signalBatch::~signalBatch() {
    if (!m_outermost) return;
    // Cleared before the wakes, so that a defer() called from inside wake() returns false and
    // cannot add to the list being walked.
    t_batch = nullptr;
    for (signalWaker* w : m_wakers) w->wake();
}

bool signalBatch::defer(signalWaker* w) {
    if (!t_batch) return false;
    std::vector<signalWaker*>& v = t_batch->m_wakers;
    if (std::find(v.begin(), v.end(), w) == v.end()) v.push_back(w);
    return true;
}

void pipeDrivenSignalBase::set() {
    scopedLock lock(m_lock);
    if (m_signalled) return;
    m_signalled = true;
    if (m_waker) m_waker->signalDue(m_owner);
}

void pipeDrivenSignalBase::clear() {
    scopedLock lock(m_lock);
    m_signalled = false;
}

bool pipeDrivenSignalBase::isSet() {
    scopedLock lock(m_lock);
    return m_signalled;
}

bool pipeDrivenSignalBase::bind(signalWaker* waker, runnable* owner) {
    scopedLock lock(m_lock);
    m_waker = waker;
    m_owner = owner;
    return m_signalled;
}

void pipeDrivenSignalBase::unbind() {
    scopedLock lock(m_lock);
    m_waker = nullptr;
    m_owner = nullptr;
}

void pipeDrivenSignalBase::unbind(runnable* owner) {
    scopedLock lock(m_lock);
    if (m_owner != owner) return;
    m_waker = nullptr;
    m_owner = nullptr;
}

void pipeDrivenSignalBase::clearAndUnbind(runnable* owner) {
    scopedLock lock(m_lock);
    if (m_owner != owner) return;
    m_signalled = false;
    m_waker = nullptr;
    m_owner = nullptr;
}

pipeDrivenSignalBase::~pipeDrivenSignalBase() { unbind(); }
