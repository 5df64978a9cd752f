/*
 * Exercises starting, joining, restarting and destroying Tthread objects, with an overridden run()
 * or a plain function as the payload, and the signal mask a started thread gets. Test and thread
 * share state through atomics: the thread counts its entries in runs and can be held inside run()
 * until release is set. The two signal tests alter the mask of the calling thread and put the
 * saved one back at the end.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

class countingThread : public Tthread<vthread_stub> {
public:
    std::atomic<int> runs{0};
    // True by default, so run() ends at once. A test that clears it does so before start() and
    // must set it again before joining, or the join never returns.
    std::atomic<bool> release{true};
    int run() override {
        ++runs;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 7;
    }
};

TEST(Thread, StartJoinAndRestart) {
    countingThread t;
    EXPECT_FALSE(t.started());
    EXPECT_EQ(t.start(), 0);
    EXPECT_TRUE(t.started());
    // The 0 is the result of the join itself; the 7 returned by run() does not show up here.
    EXPECT_EQ(t.joinUnchecked(), 0);
    EXPECT_FALSE(t.started());
    EXPECT_EQ(t.runs.load(), 1);

    EXPECT_EQ(t.start(), 0); // the same object runs again after its join
    t.joinUnchecked();
    EXPECT_EQ(t.runs.load(), 2);
}

TEST(Thread, SecondStartWithoutJoinThrows) {
    countingThread t;
    t.release = false;
    t.start();
    try {
        t.start();
        ADD_FAILURE() << "second start accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "thread::start() - Already exists");
    }
    EXPECT_TRUE(t.started());
    t.release = true;
    t.joinUnchecked();
    EXPECT_EQ(t.runs.load(), 1); // no second thread was made
}

TEST(Thread, NeverStartedObjectNeedsNoJoin) {
    auto start = clock_type::now();
    {
        countingThread t;
        EXPECT_EQ(t.joinUnchecked(), 0);
    }
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count(), 100);
}

TEST(Thread, DestroyingAnEndedThreadJoinsIt) {
    auto* t = new countingThread;
    t->start();
    while (t->runs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delete t; // joins; ASan/TSan would report a leaked or racing thread
}

int plainBody() { return 3; }

TEST(Thread, FunctionPayload) {
    // Static, so the lambda can use it without a capture.
    static std::atomic<int> calls{0};
    Tthread<fthread_stub> t([]() -> int {
        ++calls;
        return 0;
    });
    t.start();
    t.joinUnchecked();
    EXPECT_EQ(calls.load(), 1);
    Tthread<fthread_stub> u(plainBody);
    u.start();
    EXPECT_EQ(u.joinUnchecked(), 0);
}

const int serviceSignals[] = {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2};

class maskReader : public Tthread<vthread_stub> {
public:
    sigset_t mask;
    // With a null new set the call changes nothing and just stores the mask in force inside the
    // started thread.
    int run() override { return pthread_sigmask(SIG_BLOCK, nullptr, &mask); }
};

TEST(Thread, StartedThreadBlocksServiceSignalsWhateverItInherits) {
    sigset_t none, saved;
    sigemptyset(&none);
    // A new thread inherits the mask of its creator. Clearing it first means that signals found
    // blocked later were blocked by the start, not inherited.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &saved), 0);
    maskReader t;
    t.start();
    t.joinUnchecked();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    for (int s : serviceSignals) EXPECT_TRUE(sigismember(&t.mask, s)) << s;
    // A signal outside the list stays unblocked, so the thread does not simply block everything.
    EXPECT_FALSE(sigismember(&t.mask, SIGALRM));
}

TEST(Thread, ProcessSignalStaysPendingForSigwait) {
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, nullptr, &saved);
    // A signal sent by kill() goes to the process, and any thread that does not block it may
    // receive it. The default action of SIGUSR1 would end the test program.
    ASSERT_EQ(blockServiceSignals(), 0);
    countingThread t;
    t.release = false;
    t.start();
    kill(getpid(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t.release = true;
    t.joinUnchecked();
    EXPECT_EQ(t.runs.load(), 1);

    sigset_t pending, usr1;
    sigpending(&pending);
    EXPECT_TRUE(sigismember(&pending, SIGUSR1));
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    int taken = 0;
    // Takes the pending signal away, so restoring the saved mask below cannot deliver it.
    EXPECT_EQ(sigwait(&usr1, &taken), 0);
    EXPECT_EQ(taken, SIGUSR1);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

} // namespace
