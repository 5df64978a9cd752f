/*
 * Checks the locks, the condition variable, the events and the wait functions with real threads
 * and a steady clock. Most timing tests take a start point, make one wait and compare the elapsed
 * milliseconds with the time asked for, leaving a loose upper bound for slow machines. Where two
 * threads must overlap, one sleeps for 100 ms so that the other has time to reach its wait. The
 * wait functions are judged by their result: 0 for a time-out, the one-based position of the
 * signalled object, or -1 when an object throws.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

long long msSince(clock_type::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Holds a mutex on another thread until released.
class holder {
public:
    // The lambda runs on the new thread, and the constructor returns only after m_held is set, so
    // the caller can rely on the mutex being taken. Lock and unlock both happen on that one
    // thread.
    explicit holder(QEV_namespace::mutex& m) : m_thread([this, &m] {
        m.lock();
        m_held = true;
        while (!m_release) sleepMs(1);
        m.unlock();
    }) {
        while (!m_held) sleepMs(1);
    }
    // Ends the polling loop and then joins, because destroying a std::thread that is still
    // joinable calls std::terminate. The mutex must outlive this object, since the thread unlocks
    // it during the join.
    ~holder() {
        m_release = true;
        m_thread.join();
    }

private:
    // Members are initialised in the order of declaration, so both flags must stay above m_thread,
    // whose lambda uses them as soon as it runs.
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_release{false};
    std::thread m_thread;
};

// Both waits throw, which lets the tests see an exception turned into the result -1.
class throwingObject : public Win32SyncObject {
public:
    void wait() override { throw std::runtime_error("broken"); }
    bool timedWait(int) override { throw std::runtime_error("broken"); }
};

TEST(Mutex, TimedLockZeroOnFreeMutexHoldsIt) {
    QEV_namespace::mutex m;
    // An assertion that ends the test, because the unlock below is valid only if the lock was
    // taken.
    ASSERT_TRUE(m.timedLock(0));
    // Not recursive: a second try from the holder fails.
    EXPECT_FALSE(m.timedLock(0));
    m.unlock();
}

TEST(Mutex, TimedLockOnHeldMutex) {
    QEV_namespace::mutex m;
    holder h(m);
    auto start = clock_type::now();
    EXPECT_FALSE(m.timedLock(0));
    EXPECT_FALSE(m.timedLock(50)); // shorter than one step: a single try
    EXPECT_LT(msSince(start), 80);
    start = clock_type::now();
    EXPECT_FALSE(m.timedLock(250)); // two attempts, 100 ms apart
    long long took = msSince(start);
    // Lower than the 250 ms asked for, because the time is spent in whole steps: two steps of 100
    // ms make 200, less 10 ms of slack.
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 1500);
}

TEST(Mutex, ScopedLockReleasesOnException) {
    QEV_namespace::mutex m;
    try {
        scopedLock l(m);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    // Succeeds only if unwinding released the lock, as a try on a held mutex fails.
    EXPECT_TRUE(m.timedLock(0));
    m.unlock();
}

TEST(ConditionVariable, TimedWaitLastsItsTimeLateInASecond) {
    // A deadline taken from whole seconds would end this wait at once.
    timespec now;
    // Waits until the clock is at least 0.7 s into its second. Adding 500 ms then gives 1200000000
    // ns, which must be carried into the seconds of the deadline.
    do {
        sleepMs(5);
        clock_gettime(CLOCK_REALTIME, &now);
    } while (now.tv_nsec < 700000000L);
    QEV_namespace::mutex m;
    conditionVariable cv;
    scopedLock l(m);
    auto start = clock_type::now();
    EXPECT_FALSE(cv.timedWait(m, 500));
    long long took = msSince(start);
    EXPECT_GE(took, 495);
    EXPECT_LT(took, 1500);
}

TEST(ConditionVariable, NegativeTimeOutReturnsAtOnce) {
    QEV_namespace::mutex m;
    conditionVariable cv;
    scopedLock l(m);
    auto start = clock_type::now();
    // The deadline lies 1.5 s in the past, so both its whole seconds and its remainder are
    // negative offsets.
    EXPECT_FALSE(cv.timedWait(m, -1500));
    EXPECT_LT(msSince(start), 100);
}

TEST(ConditionVariable, SignalWakesTimedWaiter) {
    QEV_namespace::mutex m;
    conditionVariable cv;
    bool ready = false;
    std::thread t([&] {
        sleepMs(100);
        // The flag changes under the mutex, so the change cannot fall between the waiter's check
        // of ready and its wait.
        scopedLock l(m);
        ready = true;
        cv.signal();
    });
    auto start = clock_type::now();
    {
        scopedLock l(m);
        while (!ready) ASSERT_TRUE(cv.timedWait(m, 5000));
    }
    // Far below the 5000 ms limit, so the wake-up must have come from the signal sent after about
    // 100 ms.
    EXPECT_LT(msSince(start), 600);
    t.join();
}

TEST(Event, AutoResetSignalIsConsumedOnce) {
    // False selects auto-reset, where one successful wait uses up the signal.
    event e(false);
    EXPECT_FALSE(e.timedWait(0));
    e.set();
    EXPECT_TRUE(e.timedWait(0));
    EXPECT_FALSE(e.timedWait(0));
    e.set();
    e.wait(); // a set before the wait is not lost
    EXPECT_FALSE(e.timedWait(0));
}

TEST(Event, ManualResetStaysSignalledUntilReset) {
    event e(true);
    e.set();
    EXPECT_TRUE(e.timedWait(0));
    EXPECT_TRUE(e.timedWait(0));
    EXPECT_TRUE(e.timedWait(100));
    e.reset();
    EXPECT_FALSE(e.timedWait(0));
}

TEST(Event, TimedWaitTimesOutOrWakesOnSet) {
    event e(false);
    auto start = clock_type::now();
    EXPECT_FALSE(e.timedWait(300));
    long long took = msSince(start);
    EXPECT_GE(took, 295);
    EXPECT_LT(took, 1500);

    std::thread t([&] {
        sleepMs(100);
        e.set();
    });
    start = clock_type::now();
    EXPECT_TRUE(e.timedWait(5000));
    EXPECT_LT(msSince(start), 600);
    t.join();
}

TEST(Event, AutoResetSetReleasesOneOfTwoWaiters) {
    event e(false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            // Each waiter gives up after 800 ms, so the one that gets no signal still ends and can
            // be joined.
            if (e.timedWait(800)) ++woken;
        });
    sleepMs(100);
    e.set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 1);
}

TEST(WaitForSingleObject, ReportsSignalTimeOutAndFailure) {
    event e(false);
    EXPECT_EQ(waitForSingleObject(e, 0), 0);
    e.set();
    EXPECT_EQ(waitForSingleObject(e, 0), 1);
    QEV_namespace::mutex m;
    // A free mutex counts as signalled and the wait locks it, so it has to be unlocked afterwards.
    EXPECT_EQ(waitForSingleObject(m, 0), 1);
    m.unlock();
    throwingObject broken;
    EXPECT_EQ(waitForSingleObject(broken, 0), -1);
    // The object throws from both of its waits, so the result is -1 whichever of them a negative
    // time-out leads to.
    EXPECT_EQ(waitForSingleObject(broken, -1), -1);
}

TEST(WaitForMultipleObjects, FirstSignalledWinsAndOnlyItIsConsumed) {
    std::vector<std::unique_ptr<event>> events;
    // Plain pointers in the same order as the owning vector, so the event at index i is reported
    // as i + 1.
    std::vector<Win32SyncObject*> objects;
    for (int i = 0; i < 5; ++i) {
        events.push_back(std::make_unique<event>(false));
        objects.push_back(events.back().get());
    }
    events[2]->set();
    events[4]->set();
    // Indexes 2 and 4 are set. This call returns 2 + 1 = 3 and takes that signal alone, the next
    // one finds index 4 and returns 5, and the third finds nothing.
    EXPECT_EQ(waitForMultipleObjects(5, objects.data(), false, 1000), 3);
    EXPECT_EQ(waitForMultipleObjects(5, objects.data(), false, 1000), 5);
    EXPECT_EQ(waitForMultipleObjects(5, objects.data(), false, 0), 0);
}

TEST(WaitForMultipleObjects, TimesOutAfterAtLeastItsTime) {
    event a(false), b(true);
    Win32SyncObject* objects[] = {&a, &b};
    auto start = clock_type::now();
    EXPECT_EQ(waitForMultipleObjects(2, objects, false, 1000), 0);
    long long took = msSince(start);
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 3000);
}

TEST(WaitForMultipleObjects, WakesWhenAnEventIsSetLater) {
    event a(false), b(false);
    Win32SyncObject* objects[] = {&a, &b};
    std::thread t([&] {
        sleepMs(100);
        b.set();
    });
    auto start = clock_type::now();
    // With -1 there is no time limit, so the call ends through b.set(), and b stands second in the
    // array.
    EXPECT_EQ(waitForMultipleObjects(2, objects, false, -1), 2);
    EXPECT_LT(msSince(start), 600);
    t.join();
}

TEST(WaitForMultipleObjects, WaitAll) {
    event a(false), b(false);
    Win32SyncObject* objects[] = {&a, &b};
    a.set();
    EXPECT_EQ(waitForMultipleObjects(2, objects, true, 100), 0);
    EXPECT_FALSE(a.timedWait(0)); // its signal was consumed by the failed wait
    a.set();
    b.set();
    // Success of a wait for all objects is reported as 1, not as a position.
    EXPECT_EQ(waitForMultipleObjects(2, objects, true, 100), 1);
}

TEST(WaitForMultipleObjects, AcquiresMutexesAndReportsFailures) {
    QEV_namespace::mutex m;
    event e(false);
    Win32SyncObject* objects[] = {&e, &m};
    // The event is not set, but the free mutex behind it can be taken, which gives position 2.
    EXPECT_EQ(waitForMultipleObjects(2, objects, false, 100), 2);
    EXPECT_FALSE(m.timedLock(0)); // the caller now holds it
    m.unlock();
    throwingObject broken;
    Win32SyncObject* withBroken[] = {&e, &broken};
    EXPECT_EQ(waitForMultipleObjects(2, withBroken, false, 100), -1);
}

TEST(ReadWriteLock, WaitingWriterKeepsNewReadersOut) {
    readWriteLock rw;
    QEV_namespace::mutex orderLock;
    std::vector<std::string> order;
    // The writer, the reader and the test itself use order, so access goes through orderLock.
    auto note = [&](const char* what) {
        scopedLock l(orderLock);
        order.push_back(what);
    };
    rw.lockRead(); // two readers inside
    rw.lockRead();
    std::thread writer([&] {
        scopedWriteLock w(rw);
        note("writer in");
        sleepMs(50);
        note("writer out");
    });
    sleepMs(100); // the writer is waiting now
    std::thread reader([&] {
        scopedReadLock r(rw);
        note("reader in");
    });
    sleepMs(100);
    {
        scopedLock l(orderLock);
        // The two readers keep the writer out and the waiting writer keeps the new reader out, so
        // nothing has been noted yet.
        EXPECT_TRUE(order.empty());
    }
    rw.unlockRead();
    rw.unlockRead();
    writer.join();
    reader.join();
    // The writer sleeps between its two notes, so a reader admitted too early would put its note
    // between them.
    EXPECT_EQ(order, (std::vector<std::string>{"writer in", "writer out", "reader in"}));
}

TEST(ReadWriteLock, WriterBehindWriterGetsTheLock) {
    readWriteLock rw;
    rw.lockWrite();
    std::atomic<bool> second{false};
    std::thread t([&] {
        scopedWriteLock w(rw);
        second = true;
    });
    sleepMs(100);
    EXPECT_FALSE(second.load());
    rw.unlockWrite();
    t.join();
    EXPECT_TRUE(second.load());
}

TEST(ReadWriteLock, ReadersShareTheLock) {
    readWriteLock rw;
    scopedReadLock first(rw);
    std::atomic<bool> inside{false};
    std::thread t([&] {
        scopedReadLock second(rw);
        inside = true;
    });
    // Comes back only if the second read lock is granted while the first is still held; otherwise
    // the test hangs here.
    t.join();
    EXPECT_TRUE(inside.load());
}

} // namespace
