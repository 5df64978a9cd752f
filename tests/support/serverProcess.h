// Test helpers for end-to-end tests: start the real server binary (or another
// program) as a child process with arguments and a working folder, standard input
// from a file (/dev/null by default), standard output and error captured in files;
// send it signals, wait for a text in its log file, and collect its exit status.
// A child still running when its object goes away is killed and reaped. One test
// thread uses each object.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class serverProcess {
public:
    // Starts program with args in workingDirectory. Throws when it cannot start.
    serverProcess(const std::vector<std::string>& args, const std::string& workingDirectory,
                  const std::string& stdinPath = "/dev/null", const std::string& program = TW_RELX2_BINARY);
    // Takes charge of a process that is already this process's child, such as a
    // daemon adopted through adoptOrphans; it has no captured output.
    explicit serverProcess(pid_t adopted);
    ~serverProcess();
    serverProcess(const serverProcess&) = delete;
    serverProcess& operator=(const serverProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool running();
    bool signal(int number);
    // True when the process ended within timeoutMs; then exitStatus or termSignal.
    bool waitExit(int timeoutMs);
    int exitStatus() const { return m_exitStatus; } // -1 unless it exited normally
    int termSignal() const { return m_termSignal; } // 0 unless a signal ended it
    // Waits until the program, once started, blocks the signal in its main thread
    // (the server does so before it starts any other thread). The child between
    // fork and exec does not count: a sanitizer's fork handler blocks every signal
    // there for a moment.
    bool waitForBlocked(int signalNumber, int timeoutMs);

    std::string stdoutText() const;
    std::string stderrText() const;

private:
    void reap(int status);

    pid_t m_pid = -1;
    bool m_ended = false;
    int m_exitStatus = -1;
    int m_termSignal = 0;
    std::string m_outputFolder;
    std::string m_program; // its real path; empty for an adopted process
};

// Makes this process the reaper of its orphaned descendants, so that a daemon that
// leaves its parent becomes this process's child and can be waited for.
void adoptOrphans();

// Waits until the file exists and contains text.
bool waitForFileText(const std::string& path, const std::string& text, int timeoutMs = 10000);

// The number of open descriptors of a process of this machine, -1 when it cannot
// be read; and a wait until it is count.
// Held by the tests that load the whole machine (a browser, a thousand players) for
// as long as they run: a parallel ctest would otherwise run several side by side,
// starve their servers of processor time for seconds, and have them drop players
// that did nothing wrong. One lock file for every test process of the machine.
class machineHeavyTest {
public:
    machineHeavyTest();
    ~machineHeavyTest();
    machineHeavyTest(const machineHeavyTest&) = delete;
    machineHeavyTest& operator=(const machineHeavyTest&) = delete;

private:
    int m_fd;
};

int descriptorsOf(pid_t pid);
bool waitForDescriptors(pid_t pid, int count, int timeoutMs);
// The number of threads of a process of this machine, -1 when it cannot be read.
int threadsOf(pid_t pid);
// The processor time (user and system) a process of this machine has used so far,
// in seconds; -1 when it cannot be read.
double cpuSecondsOf(pid_t pid);
// The resident memory of a process of this machine in KiB, -1 when it cannot be read.
long residentKiBOf(pid_t pid);

// The full path of a program found on PATH, or empty when there is none.
std::string findOnPath(const std::string& program);
// Runs program with args in folder until it ends; true when it ended within
// timeoutMs with status 0. errors: what it wrote on standard error.
bool runToEnd(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
              int timeoutMs, std::string& errors);
// The same, with what it wrote on standard output.
bool runToEnd(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
              int timeoutMs, std::string& output, std::string& errors);

// Makes tone.mp3 in folder with ffmpeg: a 440 Hz tone of that many seconds, stereo,
// 44.1 kHz, 128 kbit/s, as a broadcast tool would send, tagged with each "key=value"
// of tags (artist, title...). False, with what ffmpeg wrote on standard error, when
// it fails.
bool makeToneMp3(const std::string& ffmpeg, const std::string& folder, int seconds, std::string& errors,
                 const std::vector<std::string>& tags = {});

// The lines of a log file without their timestamps: "I\tmsg:text".
std::vector<std::string> logLinesWithoutTimestamps(const std::string& path);

} // namespace testsupport
