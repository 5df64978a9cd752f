// The built binary's process entry: command words, the foreground run and its stop
// signals, the daemon, the logger's start and end lines, and the exit statuses.
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::logLinesWithoutTimestamps;
using testsupport::readFile;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::waitForFileText;

// Upper limit in milliseconds for a wait, not a pause: the pipe loop in the last test, for
// example, leaves as soon as it sees the end of the output.
const int generousMs = 10000;

// Stops the server with the signal and expects an orderly end with status 0.
void expectOrderlyStop(serverProcess& server, const serverFolder& folder, int signalNumber) {
    // A failed ASSERT here returns from this helper only, so the calling test carries on. Callers
    // that read the log afterwards need their own size checks.
    ASSERT_TRUE(server.signal(signalNumber));
    ASSERT_TRUE(server.waitExit(generousMs));
    // Checked apart from the exit status so that death by the signal's default action is told from
    // a normal exit with status 0.
    EXPECT_EQ(0, server.termSignal());
    EXPECT_EQ(0, server.exitStatus());
    const std::vector<std::string> lines = logLinesWithoutTimestamps(folder.logFile());
    // Three lines are the least that keeps the startup line, the version line and the shutdown
    // line distinct, and it makes the indexing below valid.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ("I\tmsg:<***>\tLogger startup", lines[0]);
    EXPECT_EQ("I\tmsg:<***>\tversion 2.0.0.28", lines[1]);
    EXPECT_EQ("I\tmsg:<***>\tLogger shutdown", lines.back());
}

// Cuts the text after its first tab, which drops the leading timestamp: "time\tE\tmsg:x" becomes
// "E\tmsg:x". Later tabs stay, and text without a tab comes back whole. Only the first line is
// stripped, so comparing the result with one expected line also shows that nothing else was
// written.
std::string stderrLineOf(const std::string& text) {
    const size_t tab = text.find('\t');
    return tab == std::string::npos ? text : text.substr(tab + 1);
}

} // namespace

TEST(processEntry, installAndUninstallAreNotSupported) {
    // The mixed-case word expects the same answer as a lower-case one would, and the third case
    // shows that a config argument does not change the refusal.
    const struct {
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {{"install"}, "install not supported on this platform\n"},
        {{"UnInstall"}, "uninstall not supported on this platform\n"},
        {{"install", "tw.conf"}, "install not supported on this platform\n"},
    };
    serverFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        serverProcess server(c.args, folder.path());
        ASSERT_TRUE(server.waitExit(generousMs));
        // An exit status carries only eight bits, so 255 is also how a status of -1 appears here.
        EXPECT_EQ(255, server.exitStatus());
        EXPECT_EQ(c.text, server.stderrText());
        EXPECT_EQ("", server.stdoutText());
    }
    // The folder is shared by all the cases, so one check after the loop shows that none of them
    // created the log file.
    EXPECT_NE(0, access(folder.logFile().c_str(), F_OK));
}

TEST(processEntry, extraArgumentsAreABadCommandLine) {
    serverFolder folder;
    // The second config really exists, so the refusal has to come from the surplus argument and
    // not from a file that cannot be found.
    folder.write("second.conf", "portbase=9000\n");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"tw.conf", "second.conf"},
                                                 std::vector<std::string>{"RUN", "tw.conf", "second.conf", "x"}}) {
        SCOPED_TRACE(args.size());
        serverProcess server(args, folder.path());
        ASSERT_TRUE(server.waitExit(generousMs));
        EXPECT_EQ(255, server.exitStatus());
        // The message names only what follows the first config file, with a space after each
        // argument. "RUN tw.conf second.conf x" therefore yields "second.conf x " with a space
        // before the newline.
        const std::string expected = args.size() == 2 ? "E\tmsg:<***>\tBad cmd line parameters second.conf \n"
                                                      : "E\tmsg:<***>\tBad cmd line parameters second.conf x \n";
        EXPECT_EQ(expected, stderrLineOf(server.stderrText()));
        EXPECT_EQ(std::string::npos, server.stdoutText().find("Marlowind"));
    }
    EXPECT_NE(0, access(folder.logFile().c_str(), F_OK));
}

TEST(processEntry, stopSignalRightAfterStartIsNeverLost) {
    // The outcome depends on timing, so the start is repeated, each round with its own folder and
    // therefore its own log.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        serverFolder folder;
        serverProcess server({folder.conf()}, folder.path());
        // As soon as the signals are blocked, the stop signal waits for the signal
        // thread instead of ending the process.
        ASSERT_TRUE(server.waitForBlocked(SIGTERM, generousMs));
        // The signal may arrive before the logger has written anything, yet the full startup,
        // version and shutdown lines are still required.
        expectOrderlyStop(server, folder, SIGTERM);
    }
}

TEST(processEntry, eachStopSignalEndsARunningServerInOrder) {
    for (int signalNumber : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(signalNumber);
        serverFolder folder;
        std::unique_ptr<serverProcess> server = folder.start({"run", folder.conf()});
        ASSERT_TRUE(server);
        expectOrderlyStop(*server, folder, signalNumber);
        const std::vector<std::string> lines = logLinesWithoutTimestamps(folder.logFile());
        // Guards the subtraction below: size() is unsigned, so with fewer than three lines size()
        // - 3 would wrap to a huge index.
        ASSERT_GE(lines.size(), 3u);
        // Together with the helper's check of the last line, this fixes the closing order: loop
        // exit, runner shutdown, logger shutdown.
        EXPECT_EQ("I\tmsg:[MAIN] Exiting loop", lines[lines.size() - 3]);
        EXPECT_EQ("I\tmsg:[MAIN] Runner shutdown", lines[lines.size() - 2]);
    }
}

TEST(processEntry, signalsThatChangeNothingLeaveTheServerRunning) {
    serverFolder folder;
    std::unique_ptr<serverProcess> started = folder.start();
    ASSERT_TRUE(started);
    serverProcess& server = *started;
    const size_t linesBefore = logLinesWithoutTimestamps(folder.logFile()).size();
    // By default SIGUSR1, SIGUSR2 and SIGPIPE would end the process, while SIGWINCH and SIGCHLD
    // are ignored anyway.
    for (int signalNumber : {SIGUSR1, SIGUSR2, SIGWINCH, SIGPIPE, SIGCHLD}) ASSERT_TRUE(server.signal(signalNumber));
    // Nothing is expected to happen, so there is no event to wait for. The fixed pause gives a
    // wrong reaction time to show up as an exit or an extra log line.
    usleep(300 * 1000);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(linesBefore, logLinesWithoutTimestamps(folder.logFile()).size());
    expectOrderlyStop(server, folder, SIGTERM);
}

TEST(processEntry, hangupRotatesTheLogFile) {
    serverFolder folder;
    std::unique_ptr<serverProcess> started = folder.start();
    ASSERT_TRUE(started);
    serverProcess& server = *started;
    ASSERT_TRUE(server.signal(SIGHUP));
    // The signal is handled asynchronously. This text opens the new file, so once it is there the
    // old file has already become tw_1.log and can be read.
    ASSERT_TRUE(waitForFileText(folder.logFile(), "[MAIN] Rotated log file"));
    const std::vector<std::string> old = logLinesWithoutTimestamps(folder.file("tw_1.log"));
    ASSERT_FALSE(old.empty());
    EXPECT_EQ("I\tmsg:<***>\tLogger startup", old.front());
    EXPECT_EQ("I\tmsg:[MAIN] Rotating log file", old.back());
    EXPECT_EQ("I\tmsg:[MAIN] Rotated log file", logLinesWithoutTimestamps(folder.logFile()).front());
    // expectOrderlyStop does not fit here, because after the rotation the startup and version
    // lines are in tw_1.log and no longer head the current file.
    ASSERT_TRUE(server.signal(SIGTERM));
    ASSERT_TRUE(server.waitExit(generousMs));
    EXPECT_EQ(0, server.exitStatus());
}

TEST(processEntry, consoleGetsTheLinesOnlyWithScreenlog) {
    for (const char* screenlog : {"0", "1"}) {
        SCOPED_TRACE(screenlog);
        serverFolder folder(std::string("screenlog=") + screenlog + "\n");
        std::unique_ptr<serverProcess> server = folder.start();
        ASSERT_TRUE(server);
        expectOrderlyStop(*server, folder, SIGTERM);
        const std::string out = server->stdoutText();
        if (*screenlog == '1') {
            // The pattern starts with a tab because console lines still carry their timestamp in
            // front, so a substring is searched for instead of comparing whole lines.
            EXPECT_NE(std::string::npos, out.find("\tI\tmsg:<***>\tLogger startup\n"));
            EXPECT_NE(std::string::npos, out.find("\tI\tmsg:[MAIN] Loaded config from "));
        } else {
            EXPECT_EQ("", out);
        }
    }
}

TEST(processEntry, logFileThatCannotBeOpenedIsReportedOnStandardError) {
    serverFolder folder;
    // A folder in place of the log file: it cannot be opened for writing, not even
    // by a privileged user.
    mkdir(folder.file("blocked").c_str(), 0700);
    folder.write("tw.conf", "password=source-pass\nadminpassword=admin-pass\nlogfile=" + folder.file("blocked") + "\n");
    serverProcess server({"tw.conf"}, folder.path());
    ASSERT_TRUE(server.waitExit(generousMs));
    EXPECT_EQ(255, server.exitStatus());
    EXPECT_EQ("E\tmsg:<***>\tlogger could not open file " + folder.file("blocked") + "\n",
              stderrLineOf(server.stderrText()));
}

// A second server started by mistake in the same folder must leave the running
// one's log and its backups alone, and say why it does not start.
TEST(processEntry, aSecondServerOnTheSameLogFileLeavesItAlone) {
    serverFolder folder;
    std::unique_ptr<serverProcess> first = folder.start();
    ASSERT_TRUE(first);
    // Kept as the reference for two later checks: the refused start must leave tw_1.log unchanged,
    // and the first server's own rotation must move this same content to tw_2.log.
    const std::string backup = readFile(folder.file("tw_1.log"));
    EXPECT_NE(0, access(folder.file("tw_2.log").c_str(), F_OK));

    serverProcess second({folder.conf()}, folder.path());
    ASSERT_TRUE(second.waitExit(generousMs));
    // Differs from the 255 expected when the log file cannot be opened, so a caller can tell a
    // file in use from one that cannot be opened.
    EXPECT_EQ(254, second.exitStatus());
    EXPECT_EQ("E\tmsg:<***>\tlogger could not lock file " + folder.logFile() + ": another server is using it\n",
              stderrLineOf(second.stderrText()));
    EXPECT_EQ(backup, readFile(folder.file("tw_1.log")));
    EXPECT_NE(0, access(folder.file("tw_2.log").c_str(), F_OK));

    // Everything the first server writes, from its start to its end, is in its file.
    ASSERT_TRUE(first->signal(SIGHUP));
    ASSERT_TRUE(waitForFileText(folder.logFile(), "[MAIN] Rotated log file"));
    ASSERT_TRUE(first->signal(SIGTERM));
    ASSERT_TRUE(first->waitExit(generousMs));
    EXPECT_EQ(0, first->exitStatus());
    const std::vector<std::string> after = logLinesWithoutTimestamps(folder.logFile());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ("I\tmsg:[MAIN] Rotated log file", after.front());
    EXPECT_EQ("I\tmsg:<***>\tLogger shutdown", after.back());
    const std::vector<std::string> before = logLinesWithoutTimestamps(folder.file("tw_1.log"));
    ASSERT_FALSE(before.empty());
    EXPECT_EQ("I\tmsg:<***>\tLogger startup", before.front());
    EXPECT_EQ("I\tmsg:[MAIN] Rotating log file", before.back());
    // A rotation shifts each backup up by one: the current log becomes tw_1.log and the former
    // tw_1.log becomes tw_2.log.
    EXPECT_EQ(backup, readFile(folder.file("tw_2.log")));

    // A server that ended let go of the file.
    serverProcess third({folder.conf()}, folder.path());
    ASSERT_TRUE(waitForFileText(folder.logFile(),
                                "[MICROSERVER] Listening for connection on port " + std::to_string(folder.port() + 1)));
    // The helper wants the startup line first, although the file last held the first server's
    // closing lines, so the third server must have begun a fresh file.
    expectOrderlyStop(third, folder, SIGTERM);
}

TEST(processEntry, daemonLeavesItsParentAndRunsUntilStopped) {
    serverFolder folder;
    // Has to come before the launch: the daemon is not a direct child of the test, an orphan gets
    // its new parent the moment the old one exits, and only a parent can collect an exit status.
    testsupport::adoptOrphans();
    serverProcess parent({"Daemon", folder.conf()}, folder.path());
    ASSERT_TRUE(parent.waitExit(generousMs));
    EXPECT_EQ(0, parent.exitStatus());

    const std::string out = parent.stdoutText();
    const std::string head = "tw_relx2 going daemon with PID [";
    ASSERT_EQ(0u, out.find(head)) << out;
    // stol stops at the closing bracket, so "1234]\n" gives 1234. The next check rebuilds the
    // whole message from the number to show that nothing else was printed.
    const pid_t pid = static_cast<pid_t>(std::stol(out.substr(head.size())));
    EXPECT_EQ(head + std::to_string(pid) + "]\n", out);
    serverProcess daemon(pid);

    ASSERT_TRUE(waitForFileText(folder.logFile(), "[MAIN] Loaded config from " + folder.conf()));
    ASSERT_TRUE(testsupport::waitForListening(folder.port() + 1));
    EXPECT_TRUE(daemon.running());
    // A session id equal to its own pid means the daemon leads a session of its own, detached from
    // that of the caller.
    EXPECT_EQ(pid, getsid(pid));
    char cwd[256] = {0};
    // readlink does not terminate the string. The zeroed buffer and the one byte held back do.
    ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof(cwd) - 1), 0);
    EXPECT_STREQ("/", cwd);

    // The daemon keeps the umask it was started with.
    const mode_t ours = umask(0);
    umask(ours);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line, umaskLine;
    while (std::getline(status, line))
        if (line.compare(0, 6, "Umask:") == 0) umaskLine = line;
    ASSERT_FALSE(umaskLine.empty());
    // The value is octal: "Umask:\t0022" leaves "\t0022" after six characters, stoul skips the
    // tab, and base 8 gives 18, the same as 022.
    EXPECT_EQ(ours, static_cast<mode_t>(std::stoul(umaskLine.substr(6), nullptr, 8)));

    ASSERT_TRUE(daemon.signal(SIGTERM));
    ASSERT_TRUE(daemon.waitExit(generousMs));
    EXPECT_EQ(0, daemon.exitStatus());
    EXPECT_EQ("I\tmsg:<***>\tLogger shutdown", logLinesWithoutTimestamps(folder.logFile()).back());
}

// Started from a pipe, as a shell pipeline or a remote command starts it, the daemon
// lets go of it: the caller sees the end of its output as soon as the parent exits.
TEST(processEntry, daemonLetsGoOfTheCallersOutput) {
    serverFolder folder;
    testsupport::adoptOrphans();
    int out[2];
    // With close-on-exec the original pipe ends vanish at execl, while the copies dup2 makes on 1
    // and 2 stay open. Otherwise the server would inherit a further write end under a number it
    // knows nothing of, which could hold back the end of the output.
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0 ||
            chdir(folder.path().c_str()) != 0)
            _exit(127);
        execl(TW_RELX2_BINARY, TW_RELX2_BINARY, "daemon", folder.conf().c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and buffered output copied
        // from the test process, and 127 then fails the status check below.
        _exit(127);
    }
    // The test's own write end must go, or read would never report the end of the output.
    close(out[1]);
    std::string text;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(generousMs);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        // Short waits of 100 ms let the loop look at its deadline again. A timeout or an
        // interrupted poll just tries once more, while a closed pipe makes poll return and read
        // give 0.
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else
            ended = true;
    }
    close(out[0]);
    int status = 0;
    ASSERT_EQ(parent, waitpid(parent, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string head = "tw_relx2 going daemon with PID [";
    ASSERT_EQ(0u, text.find(head)) << text;
    const pid_t pid = static_cast<pid_t>(std::stol(text.substr(head.size())));
    serverProcess daemon(pid);
    // Not fatal, so that even when this fails the test goes on to stop the daemon below.
    EXPECT_TRUE(ended) << "the daemon still holds the caller's output";
    EXPECT_EQ(head + std::to_string(pid) + "]\n", text);

    ASSERT_TRUE(testsupport::waitForListening(folder.port() + 1));
    for (int fd = 0; fd <= 2; ++fd) {
        SCOPED_TRACE(fd);
        char target[256] = {0};
        const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0);
        EXPECT_STREQ("/dev/null", target);
    }
    ASSERT_TRUE(daemon.signal(SIGTERM));
    ASSERT_TRUE(daemon.waitExit(generousMs));
    EXPECT_EQ(0, daemon.exitStatus());
}
