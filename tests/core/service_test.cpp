/*
 * Runs small application types through stdServiceUnix and checks the exit code, the exact log
 * lines and the state of the stop event; a second part sends real signals to the signal thread and
 * watches the events it sets. The applications are created inside the service, so they exchange
 * data with the tests through the globals below. Those globals, the events and the global logger
 * are shared by the whole process, so they are reset around each test and the tests cannot run
 * side by side in one process. Logs are read after run() has returned, when the shutdown line has
 * been written.
 */
#include "core/service.h"

#include "base/file.h"
#include "base/logger.h"
#include "config/config.h"
#include "core/processEntry.h"
#include "core/serviceEvents.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <sys/stat.h>

namespace {

using testsupport::logLinesWithoutTimestamps;

// What the test applications see of the test: the configuration they run over and
// a second configuration file to move to.
config* currentConfig = nullptr;
std::string otherConfFile;
// Counts the calls of main in the applications that take part, which tells a restart from a single
// run.
int runs = 0;
bool stopWasSetInMain = false;

void info(const char* text) { QEV_logger::log(QEV_logger::infoMessage(text)); }

// Looks at the stop event with a zero wait, which returns at once; 1 means that it is set.
struct quietApp {
    int main(stdServiceBase&) {
        ++runs;
        stopWasSetInMain = waitForSingleObject(stopEvent, 0) == 1;
        info("app ran");
        return 0;
    }
};

// Its text must reach the log, which takes a handler for std::exception around main.
struct failingApp {
    int main(stdServiceBase&) { throw std::runtime_error("boom"); }
};

// An int is no std::exception, so this one gets past such a handler and needs the catch-all.
struct strangeApp {
    int main(stdServiceBase&) { throw 42; }
};

// The first run asks for a restart and the second ends with 7, so the final exit code shows which
// run it came from.
struct restartingApp {
    int main(stdServiceBase&) {
        ++runs;
        if (runs == 1) {
            // Leaves the stop event set on the way out. If the restart did not clear it, the
            // second run would find itself stopped from the beginning.
            setEventSafe(stopEvent);
            return restartCode;
        }
        stopWasSetInMain = waitForSingleObject(stopEvent, 0) == 1;
        return 7;
    }
};

// Moves logging to the log file of otherConfFile, the way the chooser's pick does.
struct movingApp {
    int main(stdServiceBase& service) {
        // Loads into the same object that the service refers to, so loggerStartup sees the new log
        // file without being given it.
        currentConfig->load(utf8(otherConfFile));
        try {
            service.loggerStartup(config::versionString(), true);
        } catch (const std::exception& e) {
            // Goes to the earlier logger, which has to be still working at this point.
            QEV_logger::log(QEV_logger::errorMessage(e.what()));
            // Differs from the -1 that run() gives for an escaping exception or a failed startup,
            // so the tests can tell them apart.
            return -2;
        }
        info("after the move");
        return 0;
    }
};

// Gives each test a folder with a configuration that logs to tw.log and keeps the screen quiet.
class service : public ::testing::Test {
protected:
    void SetUp() override {
        runs = 0;
        stopWasSetInMain = false;
        // Ending a service leaves this event set, so without the reset the next test would start
        // out stopped.
        resetEventSafe(stopEvent);
        m_conf = m_dir.write("tw.conf", "logfile=" + logFile() + "\nscreenlog=0\n");
        currentConfig = &m_config;
    }
    void TearDown() override {
        currentConfig = nullptr;
        // Removes a logger that a failed test may have left, which would otherwise be in place
        // when the next one begins.
        QEV_logger::destroyGlobalLogger();
    }

    // Creates a new service for each call but always over m_config, so a test can run several
    // applications in turn.
    template <typename APP>
    int run(argumentList args) {
        stdServiceUnix<APP, config> s(m_config);
        return s.run(args);
    }
    int runWithConf() {
        return run<quietApp>({utf8(m_conf)});
    }
    std::string logFile() const { return m_dir.file("tw.log"); }

    testsupport::tempDir m_dir;
    std::string m_conf;
    config m_config;
};

} // namespace

// Compares the complete log, so an extra, missing or misplaced line fails as well.
TEST_F(service, runStartsTheLoggerRunsMainOnceAndShutsDown) {
    EXPECT_EQ(0, run<quietApp>({utf8(m_conf)}));
    EXPECT_EQ(1, runs);
    EXPECT_EQ((std::vector<std::string>{
                  "I\tmsg:<***>\tLogger startup",
                  "I\tmsg:<***>\tversion 2.0.0.28",
                  "D\tmsg:<***>\t",
                  "I\tmsg:app ran",
                  "I\tmsg:<***>\tLogger shutdown",
              }),
              logLinesWithoutTimestamps(logFile()));
    EXPECT_EQ(nullptr, QEV_logger::globalLogger());
    // Ending the service sets the stop event, which ends the signal thread.
    EXPECT_EQ(1, waitForSingleObject(stopEvent, 0));
    EXPECT_EQ(utf8(currentDirectory()), stdServiceBase::workingDirectory());
}

// The first run must not clear the stop event: a stop that arrives during startup would be lost. A
// restart does clear it, as the next test shows.
TEST_F(service, firstRunKeepsAStopThatCameBeforeIt) {
    setEventSafe(stopEvent);
    EXPECT_EQ(0, runWithConf());
    EXPECT_TRUE(stopWasSetInMain);
}

TEST_F(service, restartRunsAgainWithTheStopEventReset) {
    // 7 comes from the second main; restartCode is used up by the loop in run() and is not
    // returned.
    EXPECT_EQ(7, run<restartingApp>({utf8(m_conf)}));
    EXPECT_EQ(2, runs);
    EXPECT_FALSE(stopWasSetInMain);
    // Each run's logger starts its file afresh, rotating the one before.
    for (const std::string& file : {logFile(), m_dir.file("tw_1.log")}) {
        const std::vector<std::string> lines = logLinesWithoutTimestamps(file);
        EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "I\tmsg:<***>\tLogger startup")) << file;
    }
}

// Both kinds of exception give -1, and the error has to come just before the shutdown line, which
// shows that the logger outlived the failure.
TEST_F(service, exceptionsEscapingMainAreLoggedAndTheLoggerStillShutsDown) {
    EXPECT_EQ(-1, run<failingApp>({utf8(m_conf)}));
    std::vector<std::string> lines = logLinesWithoutTimestamps(logFile());
    // Guards the size()-2 below, which would wrap around on a shorter list.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("E\tmsg:<***>\tException in main: boom", lines[lines.size() - 2]);
    EXPECT_EQ("I\tmsg:<***>\tLogger shutdown", lines.back());

    EXPECT_EQ(-1, run<strangeApp>({utf8(m_conf)}));
    lines = logLinesWithoutTimestamps(logFile());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("E\tmsg:<***>\tUnknown exception in main()", lines[lines.size() - 2]);
    EXPECT_EQ("I\tmsg:<***>\tLogger shutdown", lines.back());
    EXPECT_EQ(nullptr, QEV_logger::globalLogger());
}

// After the move a message goes to both files. The last three lines of the old log must therefore
// equal the whole content of the new one.
TEST_F(service, movingToANewLogFileKeepsWritingTheOldOne) {
    otherConfFile = m_dir.write("other.conf", "logfile=" + m_dir.file("new.log") + "\n");
    EXPECT_EQ(0, run<movingApp>({utf8(m_conf)}));
    const std::vector<std::string> old = logLinesWithoutTimestamps(logFile());
    const std::vector<std::string> moved = logLinesWithoutTimestamps(m_dir.file("new.log"));
    const std::vector<std::string> tail = {"I\tmsg:[MAIN] Logger updating log file to use", "I\tmsg:after the move",
                                           "I\tmsg:<***>\tLogger shutdown"};
    ASSERT_GE(old.size(), 3u);
    EXPECT_EQ(tail, std::vector<std::string>(old.end() - 3, old.end()));
    EXPECT_EQ(tail, moved);
}

TEST_F(service, newLogFileThatCannotBeOpenedLeavesTheOldLoggerRunning) {
    // A directory in the place of the log file makes opening it for writing fail, whatever rights
    // the user running the test has.
    mkdir(m_dir.file("blocked").c_str(), 0700);
    otherConfFile = m_dir.write("other.conf", "logfile=" + m_dir.file("blocked") + "\n");
    EXPECT_EQ(-2, run<movingApp>({utf8(m_conf)}));
    const std::vector<std::string> lines = logLinesWithoutTimestamps(logFile());
    ASSERT_GE(lines.size(), 2u);
    // The error text of the failed move is itself the proof that the old logger still writes.
    EXPECT_EQ("E\tmsg:logger could not open file " + m_dir.file("blocked"), lines[lines.size() - 2]);
    EXPECT_EQ("I\tmsg:<***>\tLogger shutdown", lines.back());
}

// When the first logger cannot start, main must not run, yet the service has to end in the usual
// state: no global logger and the stop event set.
TEST_F(service, startupFailureLeavesNoLoggerBehind) {
    mkdir(m_dir.file("blocked").c_str(), 0700);
    const std::string conf = m_dir.write("bad.conf", "logfile=" + m_dir.file("blocked") + "\nscreenlog=0\n");
    EXPECT_EQ(-1, run<quietApp>({utf8(conf)}));
    EXPECT_EQ(0, runs);
    EXPECT_EQ(nullptr, QEV_logger::globalLogger());
    EXPECT_EQ(1, waitForSingleObject(stopEvent, 0));
}

namespace {

// Runs the signal thread for the length of a test and ends it in the destructor, so a failed
// assertion leaves no thread behind.
class signalThreadRun {
public:
    signalThreadRun() {
        // The events are global, and one left set by an earlier round would satisfy a wait without
        // any signal.
        for (event* e : {&stopEvent, &winchEvent, &hangupEvent, &usr1Event, &usr2Event}) resetEventSafe(*e);
        // The thread inherits the blocked set, so a signal sent before its own entry
        // blocks them cannot take the default action; this thread unblocks again.
        sigset_t before;
        pthread_sigmask(SIG_SETMASK, nullptr, &before);
        blockServiceSignals();
        m_thread.start();
        // Puts back the caller's own mask, so the blocking stays limited to the new thread.
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    // Sets the event and also sends a signal, because a thread that sleeps waiting for signals
    // does not notice the event by itself. The join then waits for its end.
    ~signalThreadRun() {
        if (!m_thread.started()) return;
        setEventSafe(stopEvent);
        pthread_kill(m_thread.id(), SIGTERM);
        m_thread.joinUnchecked();
    }
    // Signals sent to the thread itself: the test's other threads do not block them.
    void send(int number) { pthread_kill(m_thread.id(), number); }
    Tthread<fthread_stub>& thread() { return m_thread; }

private:
    Tthread<fthread_stub> m_thread{&signalThreadMain};
};

} // namespace

// One thread serves all the cases, which also shows that none of these signals ends it.
TEST(signalThread, turnsEachSignalIntoItsEvent) {
    signalThreadRun run;
    const struct {
        int number;
        event* target;
    } cases[] = {{SIGHUP, &hangupEvent}, {SIGUSR1, &usr1Event}, {SIGUSR2, &usr2Event}, {SIGWINCH, &winchEvent}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        run.send(c.number);
        EXPECT_EQ(1, waitForSingleObject(*c.target, 5000));
    }
    // Neither of these two may set the stop or the hang-up event, and SIGUSR1 must still get
    // through.
    run.send(SIGPIPE);
    run.send(SIGCHLD);
    run.send(SIGUSR1);
    EXPECT_EQ(1, waitForSingleObject(usr1Event, 5000));
    EXPECT_EQ(0, waitForSingleObject(stopEvent, 0));
    EXPECT_EQ(0, waitForSingleObject(hangupEvent, 0));
}

// Each signal ends the thread, so every round needs a new one. Its constructor also clears the
// stop event that the round before has set.
TEST(signalThread, stopSignalsSetTheStopEventAndEndTheThread) {
    for (int number : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(number);
        signalThreadRun run;
        run.send(number);
        EXPECT_EQ(1, waitForSingleObject(stopEvent, 5000));
        // Returning at all shows that the thread ended without help from the destructor.
        EXPECT_EQ(0, run.thread().joinUnchecked());
    }
}
