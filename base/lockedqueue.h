// A thread-safe FIFO: a deque guarded by its own mutex, with a condition variable
// that push signals and pop waits on. Any thread may call any member; each takes the
// queue's mutex for its whole duration. The queue has no bound of its own.
#pragma once

#include "base/sync.h"
#include "base/utf8.h"

#include <deque>
#include <utility>

template <typename T>
class lockedQueue {
public:
    lockedQueue() {}
    lockedQueue(const lockedQueue&) = delete;
    lockedQueue& operator=(const lockedQueue&) = delete;

    void push(const T& item) {
        scopedLock l(m_lock);
        m_items.push_back(item);
        m_cond.signal();
    }

    bool empty() {
        scopedLock l(m_lock);
        return m_items.empty();
    }

    // A copy of the front element; the element stays. Throws on an empty queue.
    T front() {
        scopedLock l(m_lock);
        if (m_items.empty()) throwRuntimeError("lockedQueue::front() - queue is empty");
        return m_items.front();
    }

    // false (out untouched) when empty; otherwise out = a copy of the front element.
    bool tryFront(T& out) {
        scopedLock l(m_lock);
        if (m_items.empty()) return false;
        out = m_items.front();
        return true;
    }

    // Removes the front element when there is one; never waits.
    void popFront() {
        scopedLock l(m_lock);
        if (!m_items.empty()) m_items.pop_front();
    }

    // Waits until an element is there, then removes and returns it.
    T pop() {
        scopedLock l(m_lock);
        while (m_items.empty()) m_cond.wait(m_lock);
        T item(std::move(m_items.front()));
        m_items.pop_front();
        return item;
    }

private:
    std::deque<T> m_items;
    QEV_namespace::mutex m_lock;
    conditionVariable m_cond;
};
