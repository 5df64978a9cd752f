// The built binary's main body: start-up lines and refusals, listening sockets,
// protocol detection on both ports, and many idle connections at once.
#include "tests/support/loopback.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::descriptorsOf;
using testsupport::logLinesWithoutTimestamps;
using testsupport::readFile;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::waitForDescriptors;
using testsupport::waitForFileText;

// Upper limit for a wait, in milliseconds. waitForCount returns as soon as its condition holds, so
// a large number here costs time only when a test fails.
const int generousMs = 10000;

// A blocking client of 127.0.0.1:port; its own port in localPort.
int connectTo(int port, int* localPort = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // The socket is checked first, so connect never runs on -1. A socket that was made but could
    // not connect is closed before -1 is returned; on success the caller owns the descriptor and
    // has to close it.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    // getsockname writes over the server's address in sa, so sin_port is the client's own port
    // from here on. The server's log lines name a connection by that port.
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (localPort) *localPort = ntohs(sa.sin_port);
    return fd;
}

// The search goes on one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa". The callers compare such counts before and after an action.
size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Waits until the log holds the text at least count times.
bool waitForCount(const std::string& logFile, const std::string& text, size_t count, int timeoutMs = generousMs) {
    // A steady clock, so setting the system time during a test neither shortens nor stretches the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The file is read afresh each round and the count comes before the deadline check, so text
    // that is already there gives true even with a timeout of 0.
    while (countOf(readFile(logFile), text) < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// True when the server ends the connection within a few seconds, sending nothing:
// a close, or a reset when it left bytes unread.
bool closedByServer(int fd) {
    // Bounds the recv below at five seconds. If it runs out, recv fails with an error other than
    // ECONNRESET and the result is false: the connection is still open.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char byte;
    // One byte is enough to tell: 1 means the server sent something, which counts as not closed,
    // and 0 is an orderly end. An expected reply must therefore be read in full before this is
    // called.
    const ssize_t n = recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Stops the server with SIGTERM and checks status 0 and the order of the closing log lines. A
// failed ASSERT returns from this helper only; the calling test goes on.
void stopInOrder(serverProcess& server, const serverFolder& folder) {
    ASSERT_TRUE(server.signal(SIGTERM));
    ASSERT_TRUE(server.waitExit(generousMs));
    EXPECT_EQ(0, server.exitStatus());
    const std::vector<std::string> lines = logLinesWithoutTimestamps(folder.logFile());
    const auto exiting = std::find(lines.begin(), lines.end(), "I\tmsg:[MAIN] Exiting loop");
    // Also guards the last check: in an empty log find returns end(), so the function returns here
    // and back() is never called on an empty vector.
    ASSERT_NE(lines.end(), exiting);
    // The search starts at the "Exiting loop" line, so a "Runner shutdown" line found only before
    // it does not count.
    EXPECT_NE(lines.end(), std::find(exiting, lines.end(), "I\tmsg:[MAIN] Runner shutdown"));
    EXPECT_EQ("I\tmsg:<***>\tLogger shutdown", lines.back());
}

// Runs the server to its end and returns its exit status (-1 when it did not end).
int runToEnd(serverProcess& server) { return server.waitExit(generousMs) ? server.exitStatus() : -1; }

TEST(mainBody, startUpLinesComeInOrder) {
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // A missing, zero or negative cpucount has to give one thread per processor, while 3 is taken
    // as it stands. The "Calculated CPU count" line shows the processors in each case, even where
    // 3 threads start.
    const struct {
        const char* cpucount;
        long threads;
    } cases[] = {{"", processors}, {"cpucount=0\n", processors}, {"cpucount=-2\n", processors}, {"cpucount=3\n", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cpucount);
        serverFolder folder(std::string("screenlog=0\n") + c.cpucount);
        std::unique_ptr<serverProcess> server = folder.start();
        ASSERT_TRUE(server);
        const std::vector<std::string> lines = logLinesWithoutTimestamps(folder.logFile());
        const std::string stars = "I\tmsg:" + std::string(63, '*');
        // The banner's first row of stars marks where the comparison begins. Lines logged before
        // it are left out of account.
        const auto first = std::find(lines.begin(), lines.end(), stars);
        ASSERT_NE(lines.end(), first);
        const std::vector<std::string> expected = {
            stars,
            "I\tmsg:** Marlowind Vrakhouse (VRAK)",
            "I\tmsg:** Use \"tw_relx filename.conf\" to specify a config file.",
            stars,
            "I\tmsg:[Marlowind] VRAK/posix(linux x86) v2.0.0.28 (Jul 25 2011) starting up...",
            "I\tmsg:[MAIN] PID: " + std::to_string(server->pid()),
            "I\tmsg:[MAIN] Loaded config from " + folder.conf(),
            "I\tmsg:[MAIN] Calculated CPU count is " + std::to_string(processors),
            "I\tmsg:[MAIN] Starting " + std::to_string(c.threads) + " network threads",
            "I\tmsg:[MICROSERVER] Listening for connection on port " + std::to_string(folder.port()),
            "I\tmsg:[MICROSERVER] Listening for connection on port " + std::to_string(folder.port() + 1),
        };
        // Compares everything from the banner to the end of the log, so a missing, extra or
        // swapped line fails. It has to come before stopInOrder, which adds the shutdown lines.
        EXPECT_EQ(expected, std::vector<std::string>(first, lines.end()));
        stopInOrder(*server, folder);
    }
}

// A socket listening on 127.0.0.1:port; -1 when the port is taken.
int listenOn(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // The steps run in order and stop at the first failure, so -1 also stands for a socket that
    // could not be made or could not listen. The port stays taken only as long as the caller keeps
    // the returned descriptor open.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

TEST(mainBody, aPortInUseStopsTheStartUp) {
    // The offset of the occupied port: 0 takes portbase itself, 1 takes the port after it and
    // leaves portbase free. The server needs both, so either one must stop it.
    for (int taken : {0, 1}) {
        SCOPED_TRACE(taken);
        int port = 0;
        int occupier = -1;
        // A port reported as free may be taken by another process before it is bound here, so a
        // new pair is drawn until listenOn succeeds.
        while (occupier < 0) {
            port = testsupport::freePortPair();
            occupier = listenOn(port + taken);
        }
        serverFolder folder("screenlog=0\nportbase=" + std::to_string(port) + "\n");
        serverProcess server({folder.conf()}, folder.path());
        // runToEnd gives -1 for a server that is still running at the time limit, so a hang fails
        // this check as well as a wrong status does.
        EXPECT_EQ(254, runToEnd(server));
        // Closed only after the server has ended. Closing it earlier would free the port and could
        // let the start-up succeed.
        close(occupier);
        const std::string busy = std::to_string(port + taken);
        const std::vector<std::string> lines = logLinesWithoutTimestamps(folder.logFile());
        // The message names the port twice, and it must be the occupied one: with portbase 8000
        // and taken 1, both places say 8001.
        const auto error = std::find(lines.begin(), lines.end(),
                                     "E\tmsg:Error opening port " + busy + " because Could not bind to 127.0.0.1:" +
                                         busy + " because Address already in use");
        ASSERT_NE(lines.end(), error) << readFile(folder.logFile());
        // Searching from the error line onward shows that the shutdown follows the error, and that
        // a failed start still goes through the runner's shutdown.
        EXPECT_NE(lines.end(), std::find(error, lines.end(), "I\tmsg:[MAIN] Runner shutdown"));
    }
}

TEST(mainBody, aConfigurationThatCannotRunIsRefused) {
    // Three settings that contradict themselves: both passwords blank, both the same, and a relay
    // from a full URL with yp2=0. The last message has to name the stream id, here 1.
    const struct {
        const char* lines;
        const char* error;
    } cases[] = {
        {"password=\nadminpassword=\n", "[CONFIG] You must specify a password for `adminpassword' and `password'."},
        {"password=same\nadminpassword=same\n",
         "[CONFIG] You need to specify different passwords for `adminpassword' and `password'."},
        {"yp2=0\nstreamid_1=1\nstreamrelayurl_1=http://127.0.0.1:1/live\n",
         "[CONFIG] You must use yp2=1 if you are relaying against a fully qualified url. stream id=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        serverFolder folder(std::string("screenlog=0\n") + c.lines);
        serverProcess server({folder.conf()}, folder.path());
        EXPECT_EQ(254, runToEnd(server));
        const std::string log = readFile(folder.logFile());
        // The level before the text and the line feed after it make this match a whole message, so
        // extra words at its end would fail.
        EXPECT_NE(std::string::npos, log.find(std::string("\tE\tmsg:") + c.error + "\n")) << log;
        // The refusal has to come before the ports are opened: no listening line may be in the
        // log, though the runner's shutdown line must be.
        EXPECT_EQ(std::string::npos, log.find("[MICROSERVER] Listening"));
        EXPECT_NE(std::string::npos, log.find("[MAIN] Runner shutdown"));
    }
}

TEST(mainBody, theAdminPasswordFallbackIsNeverWrittenBack) {
    serverFolder folder("screenlog=0\nadminpassword=\nconfigrewrite=1\nstreamid_1=1\n");
    // The second run loads the file that the first one rewrote, so a password that slipped into
    // it, or a file that no longer starts the server, shows up there too.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        std::unique_ptr<serverProcess> server = folder.start();
        ASSERT_TRUE(server) << readFile(folder.logFile());
        stopInOrder(*server, folder);
        const std::string rewritten = readFile(folder.conf());
        // This text is also contained in "adminpassword=source-pass". Only together with the next
        // check, which rules that one out, does it show that the plain source password was kept.
        EXPECT_NE(std::string::npos, rewritten.find("password=source-pass"));
        EXPECT_EQ(std::string::npos, rewritten.find("adminpassword=source-pass"));
    }
}

TEST(mainBody, listsAndAccessLogsOpenAtStartAndListsAreSavedAtTheEnd) {
    // Each list file holds a line that loading drops, so a file written back at the
    // end has lost it, and one left alone still has it.
    const std::string banText = "10.0.0.1;255;global\nx;255;bad address\n";
    const std::string streamBanText = "10.0.0.2;255;two\nx;255;bad address\n";
    const std::string ripText = "x\n10.0.0.3\n";
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        serverFolder folder;
        // The present configuration is read in full and written back with a second stream that has
        // its own ban file and access log. In the refused round a last line makes the admin
        // password equal to the source password, which the server does not accept.
        folder.write("tw.conf", readFile(folder.conf()) + "streamid_2=2\nstreambanfile_2=" + folder.file("two.ban") +
                                    "\nstreamw3clog_2=" + folder.file("w3c_two.log") + "\n" +
                                    (refused ? "adminpassword=source-pass\n" : ""));
        folder.write("tw.ban", banText);
        folder.write("two.ban", streamBanText);
        folder.write("tw.rip", ripText);
        if (refused) {
            serverProcess server({folder.conf()}, folder.path());
            EXPECT_EQ(254, runToEnd(server));
            // A refused start must leave the lists byte for byte as they were, the bad lines
            // included. A save on this way out would have dropped them.
            EXPECT_EQ(banText, readFile(folder.file("tw.ban")));
            EXPECT_EQ(streamBanText, readFile(folder.file("two.ban")));
            EXPECT_EQ(ripText, readFile(folder.file("tw.rip")));
            // A result other than 0 means the file is not there: a refused start does not get as
            // far as creating the access log.
            EXPECT_NE(0, access(folder.file("tw_w3c.log").c_str(), F_OK));
            continue;
        }
        std::unique_ptr<serverProcess> server = folder.start();
        ASSERT_TRUE(server);
        // Both access logs must exist as soon as the server is up, before a single listener has
        // connected.
        EXPECT_EQ(0, access(folder.file("tw_w3c.log").c_str(), F_OK));
        EXPECT_EQ(0, access(folder.file("w3c_two.log").c_str(), F_OK));
        const std::string log = readFile(folder.logFile());
        // The number in brackets tells the lists apart: 0 for tw.ban, 2 for the list of stream 2.
        // Each counts one address, since its second line is dropped.
        EXPECT_NE(std::string::npos, log.find("[BAN] Banned 1 IP (0)"));
        EXPECT_NE(std::string::npos, log.find("[BAN] Banned 1 IP (2)"));
        stopInOrder(*server, folder);
        // Read after the server has exited, as the lists are saved on the way out. In tw.rip the
        // bad line comes first, so its good line survives only if loading goes on past a bad one.
        EXPECT_EQ("10.0.0.1;255;global\n", readFile(folder.file("tw.ban")));
        EXPECT_EQ("10.0.0.2;255;two\n", readFile(folder.file("two.ban")));
        EXPECT_EQ("10.0.0.3\n", readFile(folder.file("tw.rip")));
    }
}

TEST(mainBody, withoutAConfigurationNothingStarts) {
    // Without a configuration the log goes to the default file; the console says it.
    {
        SCOPED_TRACE("foreground in an empty folder");
        testsupport::tempDir empty;
        serverProcess server({}, empty.path());
        EXPECT_EQ(254, runToEnd(server));
        const std::string err = server.stderrText();
        const size_t abort = err.find("\tE\tmsg:[CONFIG] Aborting as no config files (*.conf) could be found.\n");
        const size_t none = err.find("\tE\tmsg:[MAIN] No config file passed\n");
        // Both positions must be real before they are compared below, because npos is a number too
        // and would make the order check meaningless.
        ASSERT_NE(std::string::npos, abort) << err;
        ASSERT_NE(std::string::npos, none) << err;
        EXPECT_LT(abort, none);
    }
    {
        SCOPED_TRACE("daemon");
        testsupport::tempDir folder;
        // Has to come before the parent is started. The daemon is orphaned when the parent exits,
        // and the test can collect its exit status only if the daemon then becomes a child of this
        // process.
        testsupport::adoptOrphans();
        serverProcess parent({"daemon"}, folder.path());
        // The parent ends at once with status 0 even though the daemon fails later, so its status
        // says nothing about the configuration. The daemon's own 254 is checked further down.
        ASSERT_TRUE(parent.waitExit(generousMs));
        EXPECT_EQ(0, parent.exitStatus());
        const std::string head = "tw_relx2 going daemon with PID [";
        const std::string out = parent.stdoutText();
        ASSERT_EQ(0u, out.find(head)) << out;
        // stol stops at the first character that is no digit, so the closing bracket after the PID
        // does no harm. The assertion above makes sure that the number starts right after head.
        const pid_t pid = static_cast<pid_t>(std::stol(out.substr(head.size())));
        serverProcess daemon(pid);
        EXPECT_EQ(254, runToEnd(daemon));
        // The daemon let go of the standard error it inherited; its lines went to
        // the default log file only, and it never offered to choose a file.
        EXPECT_EQ("", parent.stderrText());
        const std::vector<std::string> lines = logLinesWithoutTimestamps("/tmp/tw_relx.log");
        // The default log file has a fixed path and may hold lines of other runs. The PID line
        // picks out where this daemon's lines begin.
        const auto own = std::find(lines.begin(), lines.end(), "I\tmsg:[MAIN] PID: " + std::to_string(pid));
        ASSERT_NE(lines.end(), own) << readFile("/tmp/tw_relx.log");
        // Limits the checks to this run. Without a shutdown line, end is the end of the log and
        // the remaining lines are all searched.
        const auto end = std::find(own, lines.end(), "I\tmsg:<***>\tLogger shutdown");
        EXPECT_NE(end, std::find(own, end, "E\tmsg:[MAIN] No config file passed"));
        for (auto line = own; line != end; ++line)
            EXPECT_EQ(std::string::npos, line->find("Choose one of the detected config file")) << *line;
    }
}

TEST(mainBody, firstBytesOnBothPortsReachTheirHandlers) {
    serverFolder folder("screenlog=0\nthreadrunnerdebug=1\nautodumpsourcetime=2\n");
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const int mainPort = folder.port();
    const int legacyPort = folder.port() + 1;
    const std::string log = folder.logFile();

    int idlePort = 0;
    // Opened before the cases and left silent through all of them. Its time-out is checked at the
    // end, which also shows that it does not hold up detection on other connections.
    const int idle = connectTo(mainPort, &idlePort);
    ASSERT_GE(idle, 0);

    // The length 6 is given because the header holds zero bytes, at the first of which a plain C
    // string would end. Its last two bytes are the payload length: 0x0a is 10, the size of
    // "ab\ncd\nef\n\n", and the closing zero is not counted. In versionError 0x12 is 18: 17
    // characters and one zero, then the closing zero.
    const std::string peltFrame = std::string("\x5a\x00\x10\x09\x00\x0a", 6) + "ab\ncd\nef\n\n" + std::string(1, '\0');
    // Not the cipher request "2.1": refused, then the login never comes and the
    // source is dropped at the time-out.
    const std::string versionError = std::string("\x5a\x00\x10\x09\x00\x12", 6) + "NAK:Version Error" +
                                     std::string(2, '\0');
    const struct {
        const char* what;
        int port;
        std::string bytes;
        const char* handler;  // the hand-over expected, or null
        const char* logged;   // a line expected after "[SRC 127.0.0.1:<port>", or null
        const char* side;     // "[DST " for a listener's line instead
        std::string reply;    // what the handler answers before it closes
        size_t more;          // and how many bytes of its own after that
    } cases[] = {
        {"over-long line", mainPort, std::string(2049, 'a'), nullptr, "] protocol header line is too large", nullptr,
         "", 0},
        {"request line on the legacy port", legacyPort, "GET / HTTP/1.0\r\n", nullptr, nullptr, nullptr, "", 0},
        // S0, then S1 (time and random bytes); C1 never comes, so its time-out ends it.
        {"rtmp", mainPort, "\x03", "protocol_RTMPClient", "] Timeout waiting for data (", "[DST ", "\x03", 1536},
        {"peltonic frame holding line feeds", mainPort, peltFrame, "protocol_pelt2Source",
         "] Marlowind 2 source connection.", nullptr, versionError, 0},
        {"password line", legacyPort, "secret\r\n", "protocol_marlowindSource",
         " sid=1] Marlowind 1 source connection.", nullptr, "invalid password\r\n", 0},
        {"password line on the main port", mainPort, "secret\r\n", "protocol_marlowindSource",
         " sid=1] Marlowind 1 source connection.", nullptr, "invalid password\r\n", 0},
        {"request line", mainPort, "GET / HTTP/1.1\r\n", "protocol_HTTPStyle", nullptr, nullptr, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The log grows from case to case, and both password cases use the same handler. Counting
        // against this copy shows that the new line belongs to this case.
        const std::string before = readFile(log);
        int local = 0;
        const int fd = connectTo(c.port, &local);
        ASSERT_GE(fd, 0);
        // With MSG_NOSIGNAL a connection the server has already closed gives an error that fails
        // the assertion, instead of a SIGPIPE that would end the whole test program.
        ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()), send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL));
        // The handlers end the connections they are given (the legacy source after
        // refusing the password).
        std::string reply(c.reply.size() + c.more, '\0');
        if (!reply.empty()) {
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            // MSG_WAITALL gathers a reply that arrives in pieces. The rtmp case waits for 1 + 1536
            // = 1537 bytes, or until the five seconds are over.
            EXPECT_EQ(static_cast<ssize_t>(reply.size()), recv(fd, &reply[0], reply.size(), MSG_WAITALL));
        }
        // Only the fixed part is compared. The bytes counted by more hold time and random data, so
        // only their number is checked.
        EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply);
        EXPECT_TRUE(closedByServer(fd));
        if (c.logged) {
            // The client's own port ties the line to this connection. A null side stands for the
            // source prefix.
            EXPECT_TRUE(waitForFileText(log, (c.side ? c.side : "[SRC ") + std::string("127.0.0.1:") +
                                                 std::to_string(local) + c.logged));
        }
        const std::string adding = "[THREADRUNNER] Adding ";
        if (c.handler) {
            const std::string line = adding + c.handler + " to thread ";
            EXPECT_TRUE(waitForCount(log, line, countOf(before, line) + 1));
        } else {
            // Detection ended (the sniffer leaves its thread) and handed nothing over.
            const std::string leaving = "[THREADRUNNER] Removing microConnection from thread ";
            // Waits for the sniffer to leave before the log is read again. Without that, a missing
            // hand-over line could just mean that detection was still running.
            EXPECT_TRUE(waitForCount(log, leaving, countOf(before, leaving) + 1));
            const std::string after = readFile(log);
            // No handler's count may have changed, whichever one a wrong detection would have
            // chosen.
            for (const char* h : {"protocol_RTMPClient", "protocol_pelt2Source", "protocol_HTTPStyle",
                                  "protocol_marlowindSource"})
                EXPECT_EQ(countOf(before, adding + h), countOf(after, adding + h)) << h;
        }
        close(fd);
    }

    EXPECT_TRUE(waitForFileText(log, "[SRC 127.0.0.1:" + std::to_string(idlePort) + "] Timeout waiting for data ("));
    EXPECT_TRUE(closedByServer(idle));
    close(idle);
    stopInOrder(*server, folder);
}

TEST(mainBody, twoThousandIdleConnectionsAreAcceptedAndLeaveNoDescriptorBehind) {
    testsupport::machineHeavyTest heavy;
    const int connections = 2000;
    rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    // The test holds one descriptor per client and the server one per connection, each with room
    // to spare: 2000 + 200 = 2200 here, while a hard limit below 2 * 2000 + 200 = 4200 skips the
    // test.
    if (!testsupport::raiseDescriptorLimit(connections + 200) ||
        (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < static_cast<rlim_t>(2 * connections + 200)))
        GTEST_SKIP() << "the descriptor limit " << limit.rlim_max << " is too low for " << connections
                     << " connections on each side";
    // The clients send nothing and must all be open at the same moment. The time-out set to 2 in
    // the test above would end the early ones before the last had connected.
    serverFolder folder("screenlog=0\nautodumpsourcetime=0\n");
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    // The baseline, taken before the first client: the server's own files and sockets. Both later
    // checks are relative to it, so its size does not matter.
    const int idleCount = descriptorsOf(server->pid());
    ASSERT_GT(idleCount, 0);

    std::vector<int> clients;
    for (int i = 0; i < connections; ++i) {
        const int fd = connectTo(folder.port());
        ASSERT_GE(fd, 0) << "connection " << i;
        clients.push_back(fd);
    }
    // Each accepted connection costs the server one descriptor, so a baseline of 20 would have to
    // rise to 2020. A connect that succeeds does not prove this, as the kernel completes it before
    // the server accepts.
    EXPECT_TRUE(waitForDescriptors(server->pid(), idleCount + connections, 30000))
        << descriptorsOf(server->pid()) << " descriptors, expected " << idleCount + connections;
    for (int fd : clients) close(fd);
    // Back to the exact baseline: one descriptor kept from a closed connection is enough to fail.
    // The server must still be running, since an exit would also release them.
    EXPECT_TRUE(waitForDescriptors(server->pid(), idleCount, 30000))
        << descriptorsOf(server->pid()) << " descriptors, expected " << idleCount;
    EXPECT_TRUE(server->running());
    ASSERT_TRUE(server->signal(SIGTERM));
    ASSERT_TRUE(server->waitExit(generousMs));
    EXPECT_EQ(0, server->exitStatus());
}

} // namespace
