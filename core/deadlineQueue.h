// The time-outs of one network thread, in order of time (items with the same time
// in order of address), in one circular array. A time-out mostly comes a fixed
// wait after the slice that asked for it, so a new one nearly always goes in at the
// back and the earliest leaves at the front, neither moving any other; one that goes
// in or leaves elsewhere moves the nearer end. Nothing is allocated once the array
// has grown to the most time-outs held at once, and nothing but the array is read to
// find a place: every listener moves its time-out at every wake-up. Not locked; one
// thread uses it.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

template <typename T, typename Time>
class deadlineQueue {
public:
    struct slot {
        Time deadline;
        T* item;
    };

    bool empty() const { return m_count == 0; }
    size_t size() const { return m_count; }
    // The earliest; the queue must not be empty.
    const slot& front() const { return at(0); }
    void popFront() {
        m_head = (m_head + 1) & mask();
        --m_count;
    }

    // An item is held at most once: take it out before putting it in again.
    void insert(Time deadline, T* item) {
        if (m_count == m_slots.size()) grow();
        const size_t place = firstAfter(deadline, item);
        if (place >= m_count / 2) {
            for (size_t i = m_count; i > place; --i) at(i) = at(i - 1);
        } else {
            m_head = (m_head + mask()) & mask();
            for (size_t i = 0; i < place; ++i) at(i) = at(i + 1);
        }
        at(place) = slot{deadline, item};
        ++m_count;
    }

    // false when the item is not held at that time.
    bool erase(Time deadline, T* item) {
        const size_t place = firstAfter(deadline, item) - 1;
        if (place >= m_count || at(place).item != item || at(place).deadline != deadline) return false;
        if (place >= m_count / 2) {
            for (size_t i = place; i + 1 < m_count; ++i) at(i) = at(i + 1);
        } else {
            for (size_t i = place; i > 0; --i) at(i) = at(i - 1);
            m_head = (m_head + 1) & mask();
        }
        --m_count;
        return true;
    }

    void clear() {
        m_head = 0;
        m_count = 0;
    }

private:
    size_t mask() const { return m_slots.size() - 1; }
    slot& at(size_t i) { return m_slots[(m_head + i) & mask()]; }
    const slot& at(size_t i) const { return m_slots[(m_head + i) & mask()]; }

    static bool before(Time deadline, T* item, const slot& s) {
        return deadline < s.deadline || (!(s.deadline < deadline) && std::less<T*>()(item, s.item));
    }

    // The index of the first slot that comes after (deadline, item). The search
    // starts at the back, where a new time-out nearly always belongs.
    size_t firstAfter(Time deadline, T* item) const {
        if (m_count == 0 || !before(deadline, item, at(m_count - 1))) return m_count;
        size_t low = 0, high = m_count - 1; // the answer lies in [low, high]
        while (low < high) {
            const size_t middle = low + (high - low) / 2;
            if (before(deadline, item, at(middle)))
                high = middle;
            else
                low = middle + 1;
        }
        return low;
    }

    // To twice the size (a power of two), the held slots moved to the front in order.
    void grow() {
        std::vector<slot> larger(m_slots.empty() ? 64 : 2 * m_slots.size());
        for (size_t i = 0; i < m_count; ++i) larger[i] = at(i);
        m_slots.swap(larger);
        m_head = 0;
    }

    std::vector<slot> m_slots; // a power of two in size
    size_t m_head = 0;
    size_t m_count = 0;
};
