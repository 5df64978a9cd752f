#include "core/runnable.h"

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
