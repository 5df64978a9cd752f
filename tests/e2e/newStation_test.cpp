// What a station setting the server up for the first time meets, through the real
// binary: typos in numeric options and a missing source password are reported at
// start-up, a port number out of range stops it, and a public stream that the
// directory has not listed yet says why it turns players away.
#include "tests/support/icyPeers.h"
#include "tests/support/scriptedHttpServer.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::logLinesWithoutTimestamps;
using testsupport::readFile;
using testsupport::serverFolder;
using testsupport::serverProcess;

// Upper limit in milliseconds for the server to exit; each test below checks the exit status only
// after such a wait.
const int generousMs = 10000;

// serverFolder writes nine lines of its own before the extra ones.
const int firstExtraLine = 10;

// Compares whole lines without their timestamps, so text added at the end makes a line a different
// one. The tests below rely on that to tell a rejection with a reason from one without.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Checks that the server ends in time with status 0. The order of the log lines is not looked at,
// and a failed ASSERT leaves only this helper, not the test.
void stopInOrder(serverProcess& server) {
    ASSERT_TRUE(server.signal(SIGTERM));
    ASSERT_TRUE(server.waitExit(generousMs));
    EXPECT_EQ(0, server.exitStatus());
}

} // namespace

TEST(newStation, numbersThatAreNotNumbersKeepTheirDefaultsAndAreReported) {
    serverFolder folder("screenlog=0\ncpucount=lots\nmaxuser=-1\nmetainterval=8k\n");
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const std::vector<std::string> lines = logLinesWithoutTimestamps(folder.logFile());
    // One value of each kind: a word, a negative number, and digits followed by a letter. "8k"
    // must be refused as a whole and not read as 8.
    const struct {
        const char* option;
        int line;
        const char* value;
    } refused[] = {{"cpucount", firstExtraLine + 1, "lots"},
                   {"maxuser", firstExtraLine + 2, "-1"},
                   {"metainterval", firstExtraLine + 3, "8k"}};
    for (const auto& r : refused)
        EXPECT_TRUE(hasLine(lines, "W\tmsg:[CONFIG] Invalid value for " + std::string(r.option) + " on line " +
                                       std::to_string(r.line) + " of " + folder.conf() + ": " + r.value))
            << readFile(folder.logFile());
    // The default thread count: one per processor.
    EXPECT_TRUE(hasLine(lines, "I\tmsg:[MAIN] Starting " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
                                   " network threads"));
    stopInOrder(*server);
}

TEST(newStation, aPortbaseOutsideThePortRangeStopsTheStartUp) {
    // 65535 is a valid port by itself, but the server also needs portbase + 1, which would be
    // 65536. The others are out of range already. The error names portbase in each case.
    for (const char* port : {"0", "65535", "70000", "-8000"}) {
        SCOPED_TRACE(port);
        serverFolder folder(std::string("screenlog=0\nportbase=") + port + "\n");
        serverProcess server({folder.conf()}, folder.path());
        ASSERT_TRUE(server.waitExit(generousMs));
        EXPECT_EQ(254, server.exitStatus());
        const std::vector<std::string> lines = logLinesWithoutTimestamps(folder.logFile());
        EXPECT_TRUE(hasLine(lines, std::string("E\tmsg:Error opening port ") + port +
                                       " because it is not a valid port number"))
            << readFile(folder.logFile());
        // A bad port must be found before the first socket listens: with 65535 the main port alone
        // could have been opened.
        EXPECT_FALSE(hasLine(lines, std::string("I\tmsg:[MICROSERVER] Listening for connection on port ") + port));
        EXPECT_TRUE(hasLine(lines, "I\tmsg:[MAIN] Runner shutdown"));
    }
}

TEST(newStation, withoutAnySourcePasswordTheStartUpWarnsOnce) {
    const std::string warning = "W\tmsg:[MAIN] No source password is set: sources cannot log in";
    // A blank password line follows the folder's own settings and has to take the place of the
    // password set there. One stream with a password of its own is enough to silence the warning;
    // the last case keeps the folder's password.
    const struct {
        const char* lines;
        bool warned;
    } cases[] = {
        {"pasword=source-pass\npassword=\n", true},
        {"password=\nstreamid_2=2\n", true},
        {"password=\nstreampassword_1=own\n", false},
        {"password=\nstreamid_2=2\nstreampassword_2=own\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        serverFolder folder(std::string("screenlog=0\n") + c.lines);
        std::unique_ptr<serverProcess> server = folder.start();
        ASSERT_TRUE(server);
        const std::vector<std::string> lines = logLinesWithoutTimestamps(folder.logFile());
        // Counts instead of searching: with two streams and no password there must be one warning
        // for the server, not one per stream.
        EXPECT_EQ(c.warned ? 1 : 0, std::count(lines.begin(), lines.end(), warning)) << readFile(folder.logFile());
        stopInOrder(*server);
    }
}

TEST(newStation, aPublicStreamNotYetListedSaysWhyPlayersAreTurnedAway) {
    // Starts with a blank because it is appended directly to the rejection line below.
    const std::string reason =
        " (public stream not listed by the directory yet; set publicserver=never or yp2=0 to serve it unlisted)";
    const struct {
        const char* lines;
        bool served;
    } cases[] = {{"", false}, {"publicserver=never\n", true}, {"yp2=0\n", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        // With yp2=0 the stream is listed with protocol 1, by a directory of the test's own.
        testsupport::scriptedHttpServer directory(
            {{testsupport::httpStep::send(testsupport::httpAnswer("200 OK", "icy-response:ack\r\nicy-id:1\r\n"))}});
        // The directory has to be running before this line, because its port goes into the
        // configuration. The case's own lines come last.
        serverFolder folder(std::string("screenlog=0\nypaddr=127.0.0.1\nypport=") + std::to_string(directory.port()) +
                            "\n" + c.lines);
        std::unique_ptr<serverProcess> server = folder.start();
        ASSERT_TRUE(server);
        testsupport::icySource source(folder.port() + 1);
        std::vector<std::string> headers = testsupport::plainSourceHeaders(128);
        // Turns the source's announcement from private to public. Without this the directory would
        // not matter and none of the cases would test the listing.
        std::replace(headers.begin(), headers.end(), std::string("icy-pub:0"), std::string("icy-pub:1"));
        ASSERT_TRUE(source.login("source-pass", headers));
        source.start(16000);
        // 16000 bytes a second are the 128 kbit/s announced in the headers (16000 * 8 = 128000),
        // so about a second of audio has been sent before the player asks. A refusal is then not
        // for want of data.
        ASSERT_TRUE(source.waitSent(16000));

        testsupport::tcpClient player(folder.port());
        ASSERT_TRUE(player.send(testsupport::playerRequest()));
        const std::string status = player.receiveUntil("\r\n");
        const std::string prefix = "[DST 127.0.0.1:" + std::to_string(player.localPort()) + " sid=1]";
        const std::string rejected =
            "E\tmsg:" + prefix + " Marlowind 1 client connection rejected. Stream not available. e2e-player/1.0";
        if (c.served) {
            EXPECT_EQ("ICY 200 OK\r\n", status);
        } else {
            // The player gets the same status line as for a stream without a source; only the log
            // tells the station why.
            EXPECT_EQ("ICY 401 Service Unavailable\r\n", status);
            // The closing line ends this player's connection in the log, so the log is read only
            // after its rejection has been dealt with.
            ASSERT_TRUE(testsupport::waitForFileText(folder.logFile(), prefix + " Marlowind 1 client connection closed"));
            EXPECT_TRUE(hasLine(logLinesWithoutTimestamps(folder.logFile()), rejected + reason))
                << readFile(folder.logFile());
        }
        // A stream that has no source is simply not available.
        source.close();
        // The server must have noticed the loss before the next player asks, or that player could
        // still find the source in place.
        ASSERT_TRUE(testsupport::waitForFileText(folder.logFile(), "Remote socket closed while waiting for stream data"));
        testsupport::tcpClient late(folder.port());
        ASSERT_TRUE(late.send(testsupport::playerRequest()));
        EXPECT_EQ("ICY 401 Service Unavailable\r\n", late.receiveUntil("\r\n"));
        const std::string latePrefix = "[DST 127.0.0.1:" + std::to_string(late.localPort()) + " sid=1]";
        ASSERT_TRUE(testsupport::waitForFileText(folder.logFile(), latePrefix + " Marlowind 1 client connection closed"));
        // The whole line has to match, so the directory's reason must be absent here, even in the
        // first case, where the same stream was refused with it a moment ago.
        EXPECT_TRUE(hasLine(logLinesWithoutTimestamps(folder.logFile()),
                            "E\tmsg:" + latePrefix +
                                " Marlowind 1 client connection rejected. Stream not available. e2e-player/1.0"))
            << readFile(folder.logFile());
        stopInOrder(*server);
    }
}
