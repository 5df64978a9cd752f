// A small stand-in for a network thread, for the stream tests and benchmarks: it
// owns a set of runnables, runs each one's timeSlice when it is due (new, asked to
// run again, its signal set, or its time-out passed) and honours m_done. It is the
// signals' waker, so a reader costs no descriptor, as in the server. Runnables are
// added before start().
#pragma once

#include "core/runnable.h"

#include <atomic>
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

    // Before start() only.
    void add(runnable* r, pipeDrivenSignalBase& signal) {
        m_active.insert(r);
        m_activeCount.store(m_active.size());
        m_due.push_back(r);
        signal.bind(this, r);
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
        return m_allDone.wait_for(g, limit, [this] { return m_activeCount.load() == 0; });
    }

    // Called under the signal's lock, from any thread. Like a network thread, it is
    // woken only when it sleeps, and once per signalBatch.
    void signalDue(runnable* r) override {
        bool sleeping;
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_due.push_back(r);
            sleeping = m_sleeping;
            m_sleeping = false;
        }
        if (sleeping && !signalBatch::defer(this)) wake();
    }
    void wake() override { m_changed.notify_one(); }

private:
    // The lock guards only what other threads touch: the due list and the flags.
    void loop() {
        std::vector<runnable*> due;
        std::vector<runnable*> ready;
        std::vector<std::pair<runnable*, timeSliceResult>> results;
        for (;;) {
            due.clear();
            {
                std::unique_lock<std::mutex> g(m_lock);
                if (m_stopping) return;
                due.swap(m_due);
                const bool expired = !m_deadlines.empty() && m_deadlines.begin()->first <= clock::now();
                if (due.empty() && !expired) {
                    m_sleeping = true;
                    if (m_deadlines.empty())
                        m_changed.wait(g);
                    else
                        m_changed.wait_until(g, m_deadlines.begin()->first);
                    m_sleeping = false;
                    continue;
                }
            }
            ready.clear();
            for (runnable* r : due)
                if (m_active.count(r) && !m_ready.count(r)) {
                    m_ready.insert(r);
                    ready.push_back(r);
                }
            const clock::time_point now = clock::now();
            while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
                runnable* r = m_deadlines.begin()->second;
                forgetDeadline(r);
                if (m_ready.insert(r).second) ready.push_back(r);
            }
            for (runnable* r : ready) forgetDeadline(r);
            results.clear();
            for (runnable* r : ready) results.emplace_back(r, r->timeSlice());
            m_ready.clear();
            for (auto& [r, result] : results) apply(r, result);
            if (m_active.empty()) {
                std::lock_guard<std::mutex> g(m_lock);
                m_activeCount.store(0);
                m_allDone.notify_all();
            }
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
            std::lock_guard<std::mutex> g(m_lock);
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
    std::vector<runnable*> m_due;
    // The thread's own: what it runs and when each is next due by time.
    std::set<runnable*> m_active;
    std::set<runnable*> m_ready;
    std::atomic<size_t> m_activeCount{0};
    typedef std::multimap<clock::time_point, runnable*> deadlines;
    deadlines m_deadlines;
    std::map<runnable*, deadlines::iterator> m_deadlineOf;
    bool m_stopping = false;
    bool m_sleeping = false;
    std::thread m_thread;
};

} // namespace streamtest
