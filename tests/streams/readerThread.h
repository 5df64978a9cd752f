// A small stand-in for a network thread, for the stream tests and benchmarks: it
// owns a set of runnables, runs each one's timeSlice when it is due (new, asked to
// run again, its signal set, or its time-out passed) and honours m_done. It is the
// signals' waker, so a reader costs no descriptor, as in the server. Runnables are
// added before start() or from the thread that owns this object.
#pragma once

#include "core/runnable.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace streamtest {

class readerThread : public signalWaker {
public:
    typedef std::chrono::steady_clock clock;

    readerThread() {}
    ~readerThread() { stop(); }
    readerThread(const readerThread&) = delete;
    readerThread& operator=(const readerThread&) = delete;

    void add(runnable* r, pipeDrivenSignalBase& signal) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_active.insert(r);
            m_due.push_back(r);
        }
        signal.bind(this, r);
        m_changed.notify_one();
    }

    void start() { m_thread = std::thread([this] { loop(); }); }

    void stop() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stopping = true;
        }
        m_changed.notify_one();
        if (m_thread.joinable()) m_thread.join();
    }

    // True once every runnable reported done, waiting up to the time given.
    bool waitAllDone(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_allDone.wait_for(g, limit, [this] { return m_active.empty(); });
    }

    // Called under the signal's lock, from any thread.
    void signalDue(runnable* r) override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_due.push_back(r);
        }
        m_changed.notify_one();
    }

private:
    void loop() {
        std::unique_lock<std::mutex> g(m_lock);
        while (!m_stopping) {
            std::set<runnable*> ready;
            for (runnable* r : m_due)
                if (m_active.count(r)) ready.insert(r);
            m_due.clear();
            const clock::time_point now = clock::now();
            while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
                ready.insert(m_deadlines.begin()->second);
                forgetDeadline(m_deadlines.begin()->second);
            }
            if (ready.empty()) {
                if (m_deadlines.empty())
                    m_changed.wait(g);
                else
                    m_changed.wait_until(g, m_deadlines.begin()->first);
                continue;
            }
            for (runnable* r : ready) forgetDeadline(r);
            g.unlock();
            std::vector<std::pair<runnable*, timeSliceResult>> results;
            for (runnable* r : ready) results.emplace_back(r, r->timeSlice());
            g.lock();
            for (auto& [r, result] : results) apply(r, result);
            if (m_active.empty()) m_allDone.notify_all();
        }
    }

    void forgetDeadline(runnable* r) {
        auto it = m_deadlineOf.find(r);
        if (it == m_deadlineOf.end()) return;
        m_deadlines.erase(it->second);
        m_deadlineOf.erase(it);
    }

    void apply(runnable* r, const timeSliceResult& result) {
        if (result.m_done) {
            m_active.erase(r);
            return;
        }
        if (result.m_runAgain) {
            m_due.push_back(r);
            return;
        }
        if (result.m_timeoutSeconds || result.m_timeoutMicroseconds)
            m_deadlineOf[r] = m_deadlines.emplace(clock::now() + std::chrono::seconds(result.m_timeoutSeconds) +
                                                      std::chrono::microseconds(result.m_timeoutMicroseconds),
                                                  r);
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::condition_variable m_allDone;
    std::set<runnable*> m_active;
    std::vector<runnable*> m_due;
    typedef std::multimap<clock::time_point, runnable*> deadlines;
    deadlines m_deadlines;
    std::map<runnable*, deadlines::iterator> m_deadlineOf;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace streamtest
