/*
 * Drives real runner threads with probe runnables and checks when they are sliced, woken and
 * deleted. A test keeps a shared probeState and gives the probe to a runner, which owns it once
 * add() or schedule() returns true; the runner's thread records each slice and the deletion in the
 * state, where the test waits for them. Steps often capture locals by reference, so those locals
 * must outlive the runner. Runners enter a process-wide registry that schedule() chooses from, so
 * a test must not leave one behind. Tests that expect no further slice sleep for a while and then
 * compare counts.
 */
#include "core/threadedRunner.h"

#include "config/config.h"
#include "tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a probe saw, kept beyond the probe's deletion.
struct probeState {
    // The probe writes the fields below under this lock, from the runner's thread, while the test
    // reads them from its own.
    std::mutex m;
    // Notified at the end of a slice and on deletion, not when a slice begins.
    std::condition_variable changed;
    int slices = 0;
    // True from the start of timeSlice() until endSlice(); the destructor copies it to tell
    // whether the runner deleted a probe that was still running.
    bool inSlice = false;
    bool destroyed = false;
    bool destroyedDuringSlice = false;
    std::thread::id sliceThread;
    std::thread::id destroyThread;
    std::vector<clock_type::time_point> sliceTimes;

    int count() {
        std::lock_guard<std::mutex> l(m);
        return slices;
    }
    bool isDestroyed() {
        std::lock_guard<std::mutex> l(m);
        return destroyed;
    }
    // Returns false if fewer than n slices have begun within ms. The count rises before the step
    // runs, so a true result means that slice n has started, not that it has finished.
    bool waitSlices(int n, int ms = 5000) {
        std::unique_lock<std::mutex> l(m);
        return changed.wait_for(l, milliseconds(ms), [&] { return slices >= n; });
    }
    bool waitDestroyed(int ms = 5000) {
        std::unique_lock<std::mutex> l(m);
        return changed.wait_for(l, milliseconds(ms), [&] { return destroyed; });
    }
};

// A runnable whose time slice is a test's function; by default it waits on its own
// signal and nothing else.
class probe : public runnable {
public:
    typedef std::function<timeSliceResult(probe&)> stepFunction;

    // Without a step function timeSlice() falls back to waitOnSignal().
    explicit probe(std::shared_ptr<probeState> s, stepFunction f = stepFunction())
        : m_state(std::move(s)), m_step(std::move(f)) {}
    // The state is shared with the test, so it survives this object. The lock is a local of the
    // body and is released before the member m_state is destroyed, so the mutex still exists at
    // that point.
    ~probe() override {
        std::lock_guard<std::mutex> l(m_state->m);
        m_state->destroyed = true;
        m_state->destroyedDuringSlice = m_state->inSlice;
        m_state->destroyThread = std::this_thread::get_id();
        m_state->changed.notify_all();
    }

    // Holds the lock only for the bookkeeping and not during the step, which may sleep, throw or
    // call back into the runner while the test reads the counters.
    timeSliceResult timeSlice() override {
        {
            std::lock_guard<std::mutex> l(m_state->m);
            ++m_state->slices;
            m_state->inSlice = true;
            m_state->sliceThread = std::this_thread::get_id();
            m_state->sliceTimes.push_back(clock_type::now());
        }
        timeSliceResult r;
        try {
            r = m_step ? m_step(*this) : waitOnSignal();
        } catch (...) {
            // The slice must be closed before the exception reaches the runner; otherwise the
            // deletion that follows would be recorded as one during a slice.
            endSlice();
            throw;
        }
        endSlice();
        return r;
    }
    utf8 name() const override { return "probe"; }

    // Asks for no time-out and no descriptor, so after such a slice only a set signal, a stop or
    // an exit request brings another one.
    timeSliceResult waitOnSignal() {
        timeSliceResult r;
        r.wakeOn(m_signal);
        return r;
    }

    // Public so that a test can set it from outside. The pointer to the probe is usable for this
    // only while the runner has not deleted it.
    pipeDrivenSignal<QEV_namespace::mutex> m_signal;

private:
    void endSlice() {
        std::lock_guard<std::mutex> l(m_state->m);
        m_state->inSlice = false;
        m_state->changed.notify_all();
    }

    std::shared_ptr<probeState> m_state;
    stepFunction m_step;
};

std::unique_ptr<threadedRunner> startedRunner() {
    auto t = std::make_unique<threadedRunner>();
    t->start();
    return t;
}

// Runners ordered as the registry orders them.
std::vector<std::unique_ptr<threadedRunner>> runnersInRegistryOrder(int n) {
    std::vector<std::unique_ptr<threadedRunner>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<threadedRunner>());
    // Sorted by address, because allocation order says nothing about it. Index 0 is then the
    // runner that schedule() prefers among equally loaded ones.
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.get() < b.get(); });
    return v;
}

// How many epoll instances of this process hold an interest in the descriptor.
int epollsWatching(int fd) {
    int count = 0;
    // For an epoll descriptor the kernel lists one "tfd:" entry per watched descriptor in its
    // fdinfo file, followed by the number. Reading word by word finds these entries and passes
    // over the rest. If the directory cannot be opened the result is -1, which no caller can
    // mistake for a count.
    DIR* dir = opendir("/proc/self/fdinfo");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/fdinfo/") + entry->d_name);
        std::string word;
        while (in >> word)
            if (word == "tfd:") {
                int watched = -1;
                in >> watched;
                if (watched == fd) ++count;
            }
    }
    closedir(dir);
    return count;
}

double secondsBetween(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

TEST(ThreadedRunner, ScheduleGoesToTheLeastLoadedAndToTheFirstAmongEquals) {
    // Threads not started: every runnable stays a pending add, so loads are exact.
    auto runners = runnersInRegistryOrder(3);
    auto st = std::make_shared<probeState>();
    // Gives the first runner a load of 1, so that it is not the first choice and the tie lies
    // between the other two.
    ASSERT_TRUE(runners[0]->add(new probe(st)));

    ASSERT_TRUE(threadedRunner::schedule(new probe(st)));
    EXPECT_EQ(runners[1]->load(), 1u);
    ASSERT_TRUE(threadedRunner::schedule(new probe(st)));
    EXPECT_EQ(runners[2]->load(), 1u);
    // The loads are now 1, 1 and 1, so the tie goes to the first runner, which rises to 2.
    ASSERT_TRUE(threadedRunner::schedule(new probe(st)));
    EXPECT_EQ(runners[0]->load(), 2u);
    EXPECT_EQ(runners[1]->load(), 1u);
    EXPECT_EQ(runners[2]->load(), 1u);
}

TEST(ThreadedRunner, ScheduleSkipsStoppingRunnersAndFailsWhenAllStop) {
    auto runners = runnersInRegistryOrder(2);
    auto st = std::make_shared<probeState>();
    runners[0]->stop(1);
    // The pointer is kept because a refused add() leaves the probe with the caller, who can offer
    // it again.
    probe* p = new probe(st);
    EXPECT_FALSE(runners[0]->add(p));
    EXPECT_TRUE(threadedRunner::schedule(p)); // the least loaded refuses, the other takes it
    EXPECT_EQ(runners[1]->load(), 1u);

    runners[1]->stop(1);
    probe* orphan = new probe(st);
    EXPECT_FALSE(threadedRunner::schedule(orphan));
    EXPECT_FALSE(threadedRunner::schedule(nullptr));
    delete orphan; // refused: still the caller's
}

TEST(ThreadedRunner, DebugLinesNamePlacementAddsAndRemoves) {
    testsupport::logCapture log;
    auto runners = runnersInRegistryOrder(2);
    std::string i0 = tos(runners[0]->index()), i1 = tos(runners[1]->index());
    gOptions.setOption("threadrunnerdebug", "1");
    auto st = std::make_shared<probeState>();
    // The probe is placed before any thread runs and is done in its first slice. The placement
    // lines therefore come first, and the adding and removing lines follow once runner 0 starts.
    ASSERT_TRUE(threadedRunner::schedule(new probe(st, [](probe&) {
        timeSliceResult r;
        r.m_done = true;
        return r;
    })));
    runners[0]->start();
    // Waiting for the deletion keeps the removing line ahead of the lines from the second
    // schedule(), and brings runner 0 back to a load of 0.
    ASSERT_TRUE(st->waitDestroyed());
    runners[0]->stop(1);
    runners[1]->stop(1);
    probe* refused = new probe(st);
    EXPECT_FALSE(threadedRunner::schedule(refused));
    delete refused;
    gOptions.reset();

    // Each schedule() writes one amt line per runner, in registry order, before it places or
    // fails, which makes two groups of two lines.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "D\tmsg:[THREADRUNNER] thread " + i0 + " amt=0",
                               "D\tmsg:[THREADRUNNER] thread " + i1 + " amt=0",
                               "D\tmsg:[THREADRUNNER] Adding probe to thread " + i0,
                               "D\tmsg:[THREADRUNNER] Removing probe from thread " + i0,
                               "D\tmsg:[THREADRUNNER] thread " + i0 + " amt=0",
                               "D\tmsg:[THREADRUNNER] thread " + i1 + " amt=0",
                               "D\tmsg:[THREADRUNNER] schedule failure, trying any thread",
                           }));
}

TEST(ThreadedRunner, ARunnableAddedWhileTheRunnerSleepsIsServedAtOnce) {
    auto t = startedRunner();
    std::this_thread::sleep_for(milliseconds(100)); // asleep, with nothing to wait for
    auto st = std::make_shared<probeState>();
    // Taken before the add, so the measured time covers the wake-up. A runner that noticed the new
    // runnable only at some later wake-up would exceed the bound of 0.6 seconds.
    auto added = clock_type::now();
    ASSERT_TRUE(t->add(new probe(st)));
    ASSERT_TRUE(st->waitSlices(1));
    EXPECT_LT(secondsBetween(added, st->sliceTimes[0]), 0.6);
}

TEST(ThreadedRunner, DoneRunnableIsDeletedAfterThePassAndASecondRemoveChangesNothing) {
    // Declared before the runner, which calls the steps until it is destroyed.
    std::vector<bool> removes;
    unsigned loadBefore = 0, loadAfter = 0;
    auto t = startedRunner();
    auto st = std::make_shared<probeState>();
    threadedRunner* runner = t.get();
    // Removes itself twice from inside its own slice. Both calls return true, but the load falls
    // by one only, and the object must stay alive until the slice has returned since the step
    // still uses it.
    probe* p = new probe(st, [&](probe& self) {
        loadBefore = runner->load();
        removes.push_back(runner->remove(&self));
        removes.push_back(runner->remove(&self));
        loadAfter = runner->load();
        return self.waitOnSignal();
    });
    auto done = std::make_shared<probeState>();
    ASSERT_TRUE(t->add(p));
    ASSERT_TRUE(t->add(new probe(done, [](probe&) {
        timeSliceResult r;
        r.m_done = true;
        return r;
    })));

    // The destructor takes the lock of the state and so does this wait, which makes the step's
    // earlier writes to removes, loadBefore and loadAfter visible to the checks below.
    ASSERT_TRUE(st->waitDestroyed());
    ASSERT_TRUE(done->waitDestroyed());
    EXPECT_EQ(removes, (std::vector<bool>{true, true}));
    EXPECT_EQ(loadBefore - loadAfter, 1u); // queued once
    EXPECT_FALSE(st->destroyedDuringSlice);
    EXPECT_FALSE(done->destroyedDuringSlice);
    // The removed probe still returned a wait on its signal; a count of 1 shows that this result
    // brought no second slice.
    EXPECT_EQ(st->count(), 1);
    EXPECT_EQ(done->count(), 1);
    EXPECT_FALSE(t->remove(p)); // gone: the pointer is only compared
    EXPECT_EQ(t->load(), 0u);
    t.reset();
}

TEST(ThreadedRunner, RunAgainRepeatsWithinTheSamePass) {
    std::mutex orderLock;
    std::vector<char> order;
    auto record = [&](char c) {
        std::lock_guard<std::mutex> l(orderLock);
        order.push_back(c);
    };
    int left = 4;
    // Created after the variables that the steps capture, so it is destroyed first. It is not
    // started yet, which lets both runnables queue up for one pass.
    auto t = std::make_unique<threadedRunner>();
    auto a = std::make_shared<probeState>();
    auto b = std::make_shared<probeState>();
    t->add(new probe(a, [&](probe& self) {
        record('a');
        timeSliceResult r = self.waitOnSignal();
        // With left at 4 this is true for four slices and false in the fifth, so five 'a' entries
        // are expected.
        r.m_runAgain = left-- > 0;
        return r;
    }));
    t->add(new probe(b, [&](probe& self) {
        record('b');
        return self.waitOnSignal();
    }));
    t->start(); // both are due in the first pass
    ASSERT_TRUE(a->waitSlices(5));
    ASSERT_TRUE(b->waitSlices(1));
    std::string seen;
    {
        std::lock_guard<std::mutex> l(orderLock);
        seen.assign(order.begin(), order.end());
    }
    // Which runnable goes first is left open, but 'b' must not appear between two 'a' entries, as
    // it would if a repeat had to wait for the next pass.
    EXPECT_TRUE(seen == "aaaaab" || seen == "baaaaa") << seen;
}

TEST(ThreadedRunner, TheEarliestTimeOutDecidesTheSleep) {
    auto t = startedRunner();
    auto oneSecond = std::make_shared<probeState>();
    auto thirtySeconds = std::make_shared<probeState>();
    auto pause = [](int seconds) {
        return [seconds](probe&) {
            timeSliceResult r;
            r.timeout(seconds);
            return r;
        };
    };
    // With time-outs of 30 and 1 seconds pending, the runner has to sleep for the smaller one,
    // although the longer one was added first.
    t->add(new probe(thirtySeconds, pause(30)));
    t->add(new probe(oneSecond, pause(1)));
    ASSERT_TRUE(oneSecond->waitSlices(2, 5000));
    // Measured from slice start to slice start. The lower bound catches a sleep cut short, the
    // upper one a sleep that follows the wrong time-out.
    double waited = secondsBetween(oneSecond->sliceTimes[0], oneSecond->sliceTimes[1]);
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 2.0);
    // Waking for one runnable must not slice another whose time has not come.
    EXPECT_EQ(thirtySeconds->count(), 1);
}

TEST(ThreadedRunner, NoTimeOutAndNoSignalMeansNoFurtherSlice) {
    // Zero, negative seconds, negative microseconds: none of them is a time-out.
    const int cases[][2] = {{0, 0}, {-1, 0}, {-5, 500000}, {0, -1}};
    auto t = startedRunner();
    std::vector<std::shared_ptr<probeState>> states;
    for (const auto& c : cases) {
        states.push_back(std::make_shared<probeState>());
        // Copied by value into the step, because the runner calls it after this iteration has
        // ended.
        int s = c[0], us = c[1];
        t->add(new probe(states.back(), [s, us](probe&) {
            timeSliceResult r;
            r.timeout(s, us);
            return r;
        }));
    }
    for (auto& st : states) ASSERT_TRUE(st->waitSlices(1));
    // If a negative value were taken as a time already past, the probe would be due at once and
    // its count would climb during this pause. {-5, 500000} shows that positive microseconds do
    // not rescue negative seconds.
    std::this_thread::sleep_for(milliseconds(300));
    for (auto& st : states) EXPECT_EQ(st->count(), 1);
}

TEST(ThreadedRunner, ASignalWakesItsRunnableAndOnlyIt) {
    auto t = startedRunner();
    auto a = std::make_shared<probeState>();
    auto b = std::make_shared<probeState>();
    probe* pa = new probe(a);
    t->add(pa);
    t->add(new probe(b));
    ASSERT_TRUE(a->waitSlices(1));
    ASSERT_TRUE(b->waitSlices(1));
    std::this_thread::sleep_for(milliseconds(50)); // let the runner fall asleep

    auto setAt = clock_type::now();
    // The set comes from a thread other than the test's and the runner's, and the join makes sure
    // that it has been carried out before the wait.
    std::thread setter([&] { pa->m_signal.set(); });
    setter.join();
    ASSERT_TRUE(a->waitSlices(2));
    EXPECT_LT(secondsBetween(setAt, a->sliceTimes[1]), 0.6);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(a->count(), 2); // the flag was cleared for that slice: no spinning
    EXPECT_EQ(b->count(), 1);
}

TEST(ThreadedRunner, ABatchWakesTheSleepingRunnerWhenItEnds) {
    auto t = startedRunner();
    auto a = std::make_shared<probeState>();
    auto b = std::make_shared<probeState>();
    probe* pa = new probe(a);
    probe* pb = new probe(b);
    t->add(pa);
    t->add(pb);
    ASSERT_TRUE(a->waitSlices(1));
    ASSERT_TRUE(b->waitSlices(1));
    std::this_thread::sleep_for(milliseconds(50));
    {
        // Signals set while a batch is open do not wake the runner; the wake-up comes when the
        // outermost batch ends.
        signalBatch outer;
        pa->m_signal.set();
        {
            signalBatch inner; // joins the outer one
            pb->m_signal.set();
        }
        // The inner batch has already ended here, and still neither probe may have been sliced a
        // second time.
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_EQ(a->count(), 1);
        EXPECT_EQ(b->count(), 1);
    }
    EXPECT_TRUE(a->waitSlices(2, 600));
    EXPECT_TRUE(b->waitSlices(2, 600));
}

TEST(ThreadedRunner, ASignalSetBeforeTheRunnableWasAddedIsHonoured) {
    auto t = startedRunner();
    auto st = std::make_shared<probeState>();
    probe* p = new probe(st);
    // The runner does not know this probe yet, so the set cannot wake anything; only the flag
    // remains. The first slice comes from the add and the second from the flag, found set when the
    // probe asks to wait on it.
    p->m_signal.set();
    t->add(p);
    ASSERT_TRUE(st->waitSlices(2));
    std::this_thread::sleep_for(milliseconds(200));
    // Exactly 2, since the flag is cleared for the second slice and nothing sets it again.
    EXPECT_EQ(st->count(), 2);
}

TEST(ThreadedRunner, ASetDuringTheTimeSliceIsNotLost) {
    bool first = true;
    auto t = startedRunner();
    auto st = std::make_shared<probeState>();
    t->add(new probe(st, [&](probe& self) {
        // The flag is raised before the runner learns that the probe waits on it, so the runner
        // has to look at the flag after the slice instead of relying on a wake-up alone.
        if (first) self.m_signal.set(); // as if a writer set it while the slice ran
        first = false;
        return self.waitOnSignal();
    }));
    EXPECT_TRUE(st->waitSlices(2));
}

TEST(ThreadedRunner, EverySetFromAnotherThreadIsSeenEventually) {
    std::atomic<int> produced{0};
    std::atomic<int> seen{0};
    auto t = startedRunner();
    auto st = std::make_shared<probeState>();
    probe* p = new probe(st, [&](probe& self) {
        // Reads the newest value, not one item per wake-up. Several sets may merge into one slice,
        // so the number of slices can be far below 20000.
        seen.store(produced.load());
        return self.waitOnSignal();
    });
    t->add(p);
    ASSERT_TRUE(st->waitSlices(1));
    const int total = 20000;
    std::thread writer([&] {
        for (int i = 0; i < total; ++i) {
            // The counter must rise before the set. The slice that follows the last set then loads
            // 20000; in the reverse order it could run before the last increment, with no further
            // wake-up to come.
            produced.fetch_add(1);
            p->m_signal.set();
        }
    });
    writer.join();
    auto deadline = clock_type::now() + std::chrono::seconds(5);
    while (seen.load() != total && clock_type::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(seen.load(), total);
}

// Raises this process's descriptor limit so that a descriptor number can be placed.
bool allowDescriptor(int fd) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    // The limit is one more than the highest usable number, so descriptor 1500 needs at least
    // 1501, hence the strict comparison.
    if (lim.rlim_cur > static_cast<rlim_t>(fd)) return true;
    // A finite hard limit at or below the number cannot be passed by raising the soft limit, so
    // the caller skips the test.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= static_cast<rlim_t>(fd)) return false;
    lim.rlim_cur = fd + 100;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

TEST(ThreadedRunner, ADescriptorAbove1024Works) {
    // Above 1024, the size of an fd_set, so a runner built on select() could not watch it.
    const int high = 1500;
    if (!allowDescriptor(high)) GTEST_SKIP() << "descriptor limit cannot be raised to " << high;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    // Places the socket at the chosen number. The duplicate shares the status flags, so it stays
    // non-blocking and recv() in the step returns at once when there is no data.
    ASSERT_EQ(dup2(pair[0], high), high);
    close(pair[0]);

    std::atomic<int> bytes{0};
    auto t = startedRunner();
    auto st = std::make_shared<probeState>();
    t->add(new probe(st, [&](probe&) {
        char c;
        if (recv(high, &c, 1, 0) == 1) ++bytes;
        timeSliceResult r;
        r.read(high);
        return r;
    }));
    ASSERT_TRUE(st->waitSlices(1));
    std::this_thread::sleep_for(milliseconds(50));
    // The first slice came from the add and found nothing to read; an idle socket must not cause
    // another.
    EXPECT_EQ(st->count(), 1);
    auto sent = clock_type::now();
    ASSERT_EQ(send(pair[1], "x", 1, 0), 1);
    ASSERT_TRUE(st->waitSlices(2));
    EXPECT_LT(secondsBetween(sent, st->sliceTimes[1]), 0.6);
    EXPECT_EQ(bytes.load(), 1);
    // The runner goes before the descriptors are closed, so it cannot wait on a closed or reused
    // number.
    t.reset();
    close(high);
    close(pair[1]);
}

TEST(ThreadedRunner, ADescriptorNoLongerAskedForStopsWaking) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    auto t = startedRunner();
    auto st = std::make_shared<probeState>();
    int fd = pair[0];
    // At first recv() fails for lack of data, which is not 0, so the probe asks for the
    // descriptor. After the close it returns 0 and only the signal is left.
    t->add(new probe(st, [fd](probe& self) {
        timeSliceResult r = self.waitOnSignal();
        char c;
        // Once the peer has hung up, wait on the signal alone.
        if (recv(fd, &c, 1, 0) != 0) r.read(fd);
        return r;
    }));
    ASSERT_TRUE(st->waitSlices(1));
    close(pair[1]); // the socket now reports a hang-up for good
    ASSERT_TRUE(st->waitSlices(2));
    // epoll reports a hang-up even when no event is asked for, so the runner has to take the
    // descriptor out of its set. If it stayed in, the runner would keep waking for it.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(st->count(), 2);
    t.reset();
    close(pair[0]);
}

TEST(ThreadedRunner, ASocketHandedToANewRunnableWakesTheNewOwner) {
    // As a connection sniffer does: the first one reads, hands the socket over to a
    // runnable it schedules, and ends.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    int fd = pair[0];
    std::atomic<int> bytesSeenByReceiver{0};
    auto t = startedRunner();
    threadedRunner* runner = t.get();
    auto sniffer = std::make_shared<probeState>();
    auto receiver = std::make_shared<probeState>();
    t->add(new probe(sniffer, [&, fd](probe&) {
        timeSliceResult r;
        char c;
        if (recv(fd, &c, 1, 0) != 1) {
            r.read(fd);
            return r;
        }
        // Added from the runner's own thread while the sniffer's slice is still running. Both
        // probes use the same descriptor number, so ending the sniffer must not cancel the
        // interest the receiver asks for.
        runner->add(new probe(receiver, [&, fd](probe&) {
            char c2;
            while (recv(fd, &c2, 1, 0) == 1) ++bytesSeenByReceiver;
            timeSliceResult rr;
            rr.read(fd);
            return rr;
        }));
        r.m_done = true;
        return r;
    }));
    ASSERT_TRUE(sniffer->waitSlices(1));
    ASSERT_EQ(send(pair[1], "G", 1, 0), 1);
    ASSERT_TRUE(sniffer->waitDestroyed());
    ASSERT_TRUE(receiver->waitSlices(1));
    ASSERT_EQ(send(pair[1], "ET", 2, 0), 2);
    // Waits for the byte count and not for a number of slices, since "ET" may be read in one slice
    // or in two.
    auto deadline = clock_type::now() + std::chrono::seconds(2);
    while (bytesSeenByReceiver.load() < 2 && clock_type::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(bytesSeenByReceiver.load(), 2);
    t.reset();
    close(pair[0]);
    close(pair[1]);
}

TEST(ThreadedRunner, AHandOverLetsGoOfTheSocketBeforeTheSuccessorRuns) {
    // The successor goes to the idle runner and may run at once, while the giver's
    // runner is still busy with a slow sibling in the same pass: by then the giver's
    // runner must hold no interest in the socket, which the successor may close.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    const int fd = pair[0];
    auto runners = runnersInRegistryOrder(2);
    for (auto& r : runners) r->start();
    auto giver = std::make_shared<probeState>();
    auto sibling = std::make_shared<probeState>();
    auto successor = std::make_shared<probeState>();
    // -1 means that the successor has not measured yet.
    std::atomic<int> watchersAtFirstSlice{-1};
    ASSERT_TRUE(runners[0]->add(new probe(sibling, [](probe&) {
        std::this_thread::sleep_for(milliseconds(200));
        timeSliceResult r;
        // A time-out of one microsecond makes the sibling due again at once. Each of its slices
        // then holds up the only thread of runner 0 for 200 ms, and the giver with it.
        r.timeout(0, 1);
        return r;
    })));
    ASSERT_TRUE(runners[0]->add(new probe(giver, [&, fd](probe&) {
        timeSliceResult r;
        char c;
        if (recv(fd, &c, 1, 0) != 1) {
            r.read(fd);
            return r;
        }
        // Unlike the plain add in the test above, the successor travels in the result, so the
        // runner can drop the giver's interest in the socket before it places the successor.
        r.handOver(new probe(successor, [&, fd](probe& self) {
            // Measured in the first slice only, before the successor has asked for the descriptor
            // itself. Any watcher counted here would be the giver's runner.
            if (watchersAtFirstSlice.load() < 0) watchersAtFirstSlice = epollsWatching(fd);
            timeSliceResult rr = self.waitOnSignal();
            rr.read(fd);
            return rr;
        }));
        return r;
    })));
    ASSERT_TRUE(giver->waitSlices(1));
    ASSERT_EQ(1, epollsWatching(fd));
    ASSERT_EQ(send(pair[1], "G", 1, 0), 1);
    ASSERT_TRUE(successor->waitSlices(1));
    EXPECT_EQ(0, watchersAtFirstSlice.load());
    // Runner 0 still has the sibling, so the idle runner 1 is the less loaded one and takes the
    // successor.
    EXPECT_EQ(runners[1]->load(), 1u);
    // The giver never sets m_done; handing over is enough to end it.
    ASSERT_TRUE(giver->waitDestroyed());
    // Destroys both runners, and with them the sibling, the successor and the epoll instances,
    // before the socket is closed.
    runners.clear();
    EXPECT_TRUE(successor->isDestroyed());
    EXPECT_EQ(0, epollsWatching(fd));
    close(pair[0]);
    close(pair[1]);
}

TEST(ThreadedRunner, AnExceptionRemovesOnlyThatRunnable) {
    testsupport::logCapture log;
    auto t = startedRunner();
    auto standard = std::make_shared<probeState>();
    auto other = std::make_shared<probeState>();
    auto healthy = std::make_shared<probeState>();
    // The return type has to be written out, because a lambda that only throws would be deduced to
    // return void. A standard exception is logged with its own text, any other with a fixed one,
    // as the int below shows.
    t->add(new probe(standard, [](probe&) -> timeSliceResult {
        throw std::runtime_error("[DST 10.0.0.5:4000] Remote socket closed while sending data");
    }));
    t->add(new probe(other, [](probe&) -> timeSliceResult { throw 7; }));
    probe* h = new probe(healthy);
    t->add(h);
    ASSERT_TRUE(standard->waitDestroyed());
    ASSERT_TRUE(other->waitDestroyed());
    ASSERT_TRUE(healthy->waitSlices(1));
    // Shows that the runner still serves the remaining probe after both exceptions.
    h->m_signal.set();
    ASSERT_TRUE(healthy->waitSlices(2));
    EXPECT_FALSE(healthy->isDestroyed());
    EXPECT_EQ(t->load(), 1u);

    std::vector<std::string> lines = log.lines();
    // The order of the two failing probes is not fixed, so the lines are sorted before the
    // comparison.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"E\tmsg:[DST 10.0.0.5:4000] Remote socket closed while sending data",
                                               "E\tmsg:[THREADRUNNER] Unknown exception"}));
}

TEST(ThreadedRunner, StopSlicesEveryRunnableOnceAndDeletesThemOnItsThread) {
    auto t = startedRunner();
    std::vector<std::shared_ptr<probeState>> states;
    for (int i = 0; i < 3; ++i) {
        states.push_back(std::make_shared<probeState>());
        t->add(new probe(states.back()));
    }
    for (auto& st : states) ASSERT_TRUE(st->waitSlices(1));
    // Noted from a slice while the runner is alive, to compare with the thread that later deletes
    // the probes.
    std::thread::id runnerThread = states[0]->sliceThread;

    t->stop(1);
    // After the join the thread has finished, so the deletions and final counts can be checked
    // without waiting.
    t->join();
    for (auto& st : states) {
        EXPECT_TRUE(st->isDestroyed());
        // One slice from the add and one more on stopping, which gives a runnable the chance to
        // react before it is deleted.
        EXPECT_EQ(st->count(), 2);
        EXPECT_EQ(st->destroyThread, runnerThread);
    }
    auto late = std::make_shared<probeState>();
    probe* p = new probe(late);
    EXPECT_FALSE(t->add(p));
    delete p;
}

TEST(ThreadedRunner, RaisingTheExitFlagWakesEveryRunnableOnce) {
    // Declared before the runners, whose probes write to it through a reference.
    std::atomic<bool> sawExit[4] = {false, false, false, false};
    auto r1 = startedRunner();
    auto r2 = startedRunner();
    std::vector<std::shared_ptr<probeState>> states;
    std::vector<probe*> probes;
    for (int i = 0; i < 4; ++i) {
        states.push_back(std::make_shared<probeState>());
        probes.push_back(new probe(states.back(), [&sawExit, i](probe& self) {
            if (exitRequested()) sawExit[i] = true;
            return self.waitOnSignal();
        }));
        (i % 2 ? r2 : r1)->add(probes.back());
    }
    for (auto& st : states) ASSERT_TRUE(st->waitSlices(1));

    requestExit();
    // No signal was set and no time-out is pending, so a second slice within 600 ms can only come
    // from the exit request, on both runners.
    for (auto& st : states) ASSERT_TRUE(st->waitSlices(2, 600));
    // Further passes (a busy signal, a second raise) do not slice the others again.
    for (int i = 0; i < 20; ++i) {
        probes[0]->m_signal.set();
        std::this_thread::sleep_for(milliseconds(5));
    }
    requestExit();
    std::this_thread::sleep_for(milliseconds(200));
    // Starts at 1 because probe 0 was sliced repeatedly through its own signal. Probe 2 shares
    // runner 1's passes with it and must still stand at 2.
    for (int i = 1; i < 4; ++i) EXPECT_EQ(states[i]->count(), 2);
    r1.reset();
    r2.reset();
    // The request is process-wide, so it is withdrawn for later tests, but only after both runners
    // are gone.
    resetExitRequest();
    EXPECT_FALSE(exitRequested());
    for (auto& saw : sawExit) EXPECT_TRUE(saw.load());
}

// The newest epoll instance of this process, found through /proc.
int newestEpollDescriptor() {
    // Picks the highest number, which is the newest only if no lower number was free. The caller
    // therefore compares the results from before and after creating a runner.
    int found = -1;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        char target[256];
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        // readlink() adds no terminator, so one byte is kept free for it. Entries that are not
        // links, such as "." and "..", fail here and are skipped.
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (std::string(target) == "anon_inode:[eventpoll]") found = std::max(found, atoi(e->d_name));
    }
    closedir(d);
    return found;
}

TEST(ThreadedRunner, ARunnerWhoseLoopFailsLeavesTheRegistry) {
    testsupport::logCapture log;
    auto runners = runnersInRegistryOrder(2);
    int before = newestEpollDescriptor();
    auto broken = std::make_unique<threadedRunner>();
    int epollFd = newestEpollDescriptor();
    // Without a higher number the descriptor could belong to one of the two healthy runners, and
    // the test would break the wrong one.
    ASSERT_GT(epollFd, before);
    auto st = std::make_shared<probeState>();
    broken->add(new probe(st));
    broken->start();
    ASSERT_TRUE(st->waitSlices(1));

    // Replace its epoll instance behind its back: the next wait fails.
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2() closes the epoll descriptor and puts /dev/null under the same number, so epoll_wait()
    // on it fails with EINVAL, the "Invalid argument" in the expected log line.
    ASSERT_EQ(dup2(devNull, epollFd), epollFd);
    close(devNull);
    // A wait already in progress still uses the old instance, so the runner has to be woken before
    // it calls epoll_wait() again and meets the replacement.
    broken->stop(0); // any call that wakes it; the flag stays clear
    // The failing loop must still delete the runnables it owns.
    ASSERT_TRUE(st->waitDestroyed());
    broken->join();

    auto other = std::make_shared<probeState>();
    ASSERT_TRUE(threadedRunner::schedule(new probe(other)));
    // The broken runner also has a load of 0, so it would be a candidate if it were still
    // registered; the new probe must land on one of the other two.
    EXPECT_EQ(broken->load(), 0u);
    EXPECT_EQ(runners[0]->load() + runners[1]->load(), 1u);
    probe* refused = new probe(other);
    // A direct add is refused as well, which leaves the probe to the caller to delete.
    EXPECT_FALSE(broken->add(refused));
    delete refused;
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"E\tmsg:[THREADRUNNER] epoll_wait failed. Invalid argument"}));
}

} // namespace
