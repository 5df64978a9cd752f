// Items keyed by the ring position from which they are in force (a stream's titles
// and cached metadata frames), oldest first, trimmed to one ring window. Not locked:
// its owner in streamData guards each list with the list's own lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>

template <typename T>
class positionList {
public:
    // Records item as in force from position on. An item at the newest entry's
    // position replaces it, so that a peer sending titles while no audio flows cannot
    // grow the list. Entries before windowStart are dropped, all but the newest of
    // them: that one is still in force at the window's start.
    void record(uint64_t position, T item, uint64_t windowStart) {
        if (!m_entries.empty() && position <= m_entries.back().first)
            m_entries.back().second = std::move(item);
        else
            m_entries.emplace_back(position, std::move(item));
        size_t outside = 0;
        while (outside < m_entries.size() && m_entries[outside].first < windowStart) ++outside;
        if (outside > 1) m_entries.erase(m_entries.begin(), m_entries.begin() + (outside - 1));
    }

    // The item in force at position: the newest recorded at or before it; null when
    // none. The highest position asks for the newest item.
    const T* at(uint64_t position) const {
        uint64_t from, until;
        return at(position, from, until);
    }
    // The same, with the positions [from, until) over which that item (or none) is in
    // force as long as nothing is recorded, trimmed or cleared.
    const T* at(uint64_t position, uint64_t& from, uint64_t& until) const {
        auto after = std::upper_bound(m_entries.begin(), m_entries.end(), position,
                                      [](uint64_t p, const entry& e) { return p < e.first; });
        until = after == m_entries.end() ? UINT64_MAX : after->first;
        if (after == m_entries.begin()) {
            from = 0;
            return nullptr;
        }
        from = (after - 1)->first;
        return &(after - 1)->second;
    }

    void clear() { m_entries.clear(); }
    size_t size() const { return m_entries.size(); }

private:
    typedef std::pair<uint64_t, T> entry;
    std::deque<entry> m_entries;
};
