/*
 * Forks and execs a child whose standard streams go to files in a private folder under /tmp, then
 * watches it by polling: waitpid tells of its end, /proc of its signal mask, descriptors, threads,
 * processor time and memory. The waits share one pattern, a deadline with short sleeps between
 * looks. Once running() has collected the exit status, m_ended keeps it, signal and the destructor
 * away from the pid, which the kernel may have given to another process. The free functions build
 * on this, as when makeToneMp3 runs ffmpeg through runToEnd.
 */
#include "tests/support/serverProcess.h"

#include "tests/support/tempdir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

void pause10ms() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// The steady clock keeps a change of the system time from stretching or cutting a wait.
std::chrono::steady_clock::time_point deadlineAfter(int timeoutMs) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

bool passed(std::chrono::steady_clock::time_point deadline) { return std::chrono::steady_clock::now() >= deadline; }

// Resolves symbolic links, because waitForBlocked compares the result with the /proc exe link,
// which names the real file. A path that cannot be resolved stays as given.
std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// The program a process runs now, empty when it cannot be read.
std::string programOf(pid_t pid) {
    char target[PATH_MAX];
    // readlink writes no terminating null, so the string is built from the returned length.
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::string makeOutputFolder() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char templ[] = "/tmp/tw_relx2_proc_XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("serverProcess: mkdtemp failed");
    return templ;
}

} // namespace

// The parent returns once fork succeeds and does not learn here whether exec worked: a child whose
// setup fails ends with status 126, one whose exec fails with 127, and the caller sees that
// through waitExit and exitStatus.
serverProcess::serverProcess(const std::vector<std::string>& args, const std::string& workingDirectory,
                             const std::string& stdinPath, const std::string& program)
    : m_outputFolder(makeOutputFolder()), m_program(realPath(program)) {
    // Everything the child needs is built before the fork: between fork and exec it
    // may only make async-signal-safe calls.
    const std::string outPath = m_outputFolder + "/stdout";
    const std::string errPath = m_outputFolder + "/stderr";
    std::vector<std::string> argv0{program};
    argv0.insert(argv0.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of argv0, so they are taken after its last insertion; a
    // later reallocation would leave them dangling.
    for (std::string& a : argv0) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("serverProcess: fork failed");
    if (m_pid == 0) {
        int in = open(stdinPath.c_str(), O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would
        // run and flush a second time.
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        // Changing folder after the opens lets a relative stdinPath count from the parent's
        // folder; a relative program counts from workingDirectory.
        if (chdir(workingDirectory.c_str()) != 0) _exit(126);
        // The signal mask survives exec. Without clearing it, a signal blocked in the test thread
        // would stay blocked in the program, and waitForBlocked would take it for the program's
        // own doing.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
}

// The empty m_program makes waitForBlocked treat the process as started, and the empty
// m_outputFolder leaves the destructor no files to remove.
serverProcess::serverProcess(pid_t adopted) : m_pid(adopted) {}

serverProcess::~serverProcess() {
    // SIGKILL cannot be caught or ignored, so the wait without a time limit ends; it also keeps a
    // zombie from staying behind.
    if (m_pid > 0 && !m_ended) {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    if (!m_outputFolder.empty()) {
        unlink((m_outputFolder + "/stdout").c_str());
        unlink((m_outputFolder + "/stderr").c_str());
        rmdir(m_outputFolder.c_str());
    }
}

// Sets one of the two results and leaves the other at its initial value: after a SIGKILL
// exitStatus is -1 and termSignal is 9.
void serverProcess::reap(int status) {
    m_ended = true;
    if (WIFEXITED(status)) m_exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) m_termSignal = WTERMSIG(status);
}

bool serverProcess::running() {
    if (m_ended) return false;
    int status = 0;
    // With WNOHANG the call gives 0 while the child lives. It gives the pid just once, so the
    // status has to be stored then.
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) reap(status);
    return !m_ended;
}

// A child that ended but was not yet collected still holds its pid, so true does not prove that it
// is alive.
bool serverProcess::signal(int number) { return !m_ended && kill(m_pid, number) == 0; }

bool serverProcess::waitExit(int timeoutMs) {
    const auto deadline = deadlineAfter(timeoutMs);
    // The process is looked at before the deadline, so a timeout of 0 still makes one check.
    while (running()) {
        if (passed(deadline)) return false;
        pause10ms();
    }
    return true;
}

bool serverProcess::waitForBlocked(int signalNumber, int timeoutMs) {
    const auto deadline = deadlineAfter(timeoutMs);
    const std::string statusPath = "/proc/" + std::to_string(m_pid) + "/status";
    while (running()) {
        // The program is checked before the status file is opened, so a mask read afterwards
        // belongs to the program and not to the forked copy of the test.
        const bool started = m_program.empty() || programOf(m_pid) == m_program;
        std::ifstream in(statusPath);
        std::string line;
        while (started && std::getline(in, line)) {
            if (line.compare(0, 7, "SigBlk:") != 0) continue;
            const unsigned long long mask = strtoull(line.c_str() + 7, nullptr, 16);
            // Signal n is bit n - 1 of the hexadecimal mask: SIGTERM, 15, is bit 14, so a mask of
            // 4000 matches.
            if (mask & (1ULL << (signalNumber - 1))) return true;
        }
        if (passed(deadline)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::string serverProcess::stdoutText() const {
    return m_outputFolder.empty() ? std::string() : readFile(m_outputFolder + "/stdout");
}

std::string serverProcess::stderrText() const {
    return m_outputFolder.empty() ? std::string() : readFile(m_outputFolder + "/stderr");
}

void adoptOrphans() {
    // Has to be called before the daemon's parent ends, since the kernel picks the new parent at
    // that moment.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("adoptOrphans: prctl failed");
}

bool waitForFileText(const std::string& path, const std::string& text, int timeoutMs) {
    const auto deadline = deadlineAfter(timeoutMs);
    // A missing file reads as empty, so the loop also waits for its creation. Reading from the
    // start each time finds a text that arrived in two writes.
    while (readFile(path).find(text) == std::string::npos) {
        if (passed(deadline)) return false;
        pause10ms();
    }
    return true;
}

namespace {

// The entries of /proc/<pid>/<folder>, -1 when it cannot be read.
int procEntriesOf(pid_t pid, const char* folder) {
    int n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/" + folder).c_str());
    if (!d) return -1;
    // The entries wanted here have numbers as names, so the test for a dot drops just "." and
    // "..".
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

} // namespace

// Asked about the calling process itself, this also counts the descriptor opendir holds during the
// listing.
int descriptorsOf(pid_t pid) { return procEntriesOf(pid, "fd"); }

int threadsOf(pid_t pid) { return procEntriesOf(pid, "task"); }

double cpuSecondsOf(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command name, which may hold spaces: state is the
    // first, user and system time (in clock ticks) the twelfth and thirteenth.
    const size_t end = stat.rfind(')');
    // The search runs from the end because the name may itself hold a parenthesis. A process that
    // is gone gives an empty text and ends here.
    if (end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 1; i <= 11 && fields >> field; ++i) {
    }
    if (!(fields >> user >> system)) return -1;
    // At 100 ticks per second, 150 user and 50 system ticks give 2.0 seconds.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long residentKiBOf(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    // stol skips the blanks and stops at the unit, so "VmRSS:  1234 kB" gives 1234.
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    return -1;
}

// O_CLOEXEC keeps programs started during the test from inheriting the descriptor, which would
// hold the lock beyond the life of this object.
machineHeavyTest::machineHeavyTest() : m_fd(::open("/tmp/tw_relx2_heavy_tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    // Blocks without a time limit until the present holder is done, and tries again when a signal
    // handler interrupts the wait.
    if (m_fd >= 0)
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
}

machineHeavyTest::~machineHeavyTest() {
    if (m_fd >= 0) ::close(m_fd); // the lock goes with the descriptor
}

bool waitForDescriptors(pid_t pid, int count, int timeoutMs) {
    const auto deadline = deadlineAfter(timeoutMs);
    // An unreadable process counts as -1, so a wait for zero or more then runs to its deadline.
    while (descriptorsOf(pid) != count) {
        if (passed(deadline)) return false;
        pause10ms();
    }
    return true;
}

std::string findOnPath(const std::string& program) {
    const char* path = getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        // For "/usr/bin:/bin", 13 characters long, the parts start at 0 and 9; the next start, 14,
        // ends the loop.
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::string();
}

bool runToEnd(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
              int timeoutMs, std::string& errors) {
    std::string output;
    return runToEnd(program, args, folder, timeoutMs, output, errors);
}

bool runToEnd(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
              int timeoutMs, std::string& output, std::string& errors) {
    serverProcess run(args, folder, "/dev/null", program);
    const bool ended = run.waitExit(timeoutMs);
    // Both texts are read before run goes away, as its destructor removes the files and kills a
    // program that overran its time.
    output = run.stdoutText();
    errors = run.stderrText();
    return ended && run.exitStatus() == 0;
}

bool makeToneMp3(const std::string& ffmpeg, const std::string& folder, int seconds, std::string& errors,
                 const std::vector<std::string>& tags) {
    std::vector<std::string> args = {"-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                     "sine=frequency=440:duration=" + std::to_string(seconds), "-ac", "2", "-ar",
                                     "44100", "-c:a", "libmp3lame", "-b:a", "128k"};
    // Each tag is an argument of its own and no shell is involved, so blanks in it need no
    // quoting.
    for (const std::string& tag : tags) {
        args.push_back("-metadata");
        args.push_back(tag);
    }
    // The relative name puts the file into folder, which runToEnd makes the working directory.
    args.push_back("tone.mp3");
    return runToEnd(ffmpeg, args, folder, 30000, errors);
}

std::vector<std::string> logLinesWithoutTimestamps(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        // Cuts after the first tab, so "time\tI\tmsg:text" becomes "I\tmsg:text"; a line without a
        // tab is kept whole.
        const size_t tab = line.find('\t');
        lines.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return lines;
}

} // namespace testsupport
