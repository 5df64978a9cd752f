// A station listing its public stream with a directory, through the real binary: a
// legacy source with "icy-pub:1" connects, and a scripted directory on loopback
// records what the server asks and answers it, with protocol 1 (GET /addsrv,
// /tchsrv, /remsrv) or protocol 2 (XML documents POSTed to yppath); broken,
// redirecting, refusing and slow directories included.
#include "tests/support/eventually.h"
#include "tests/support/icyPeers.h"
#include "tests/support/loopback.h"
#include "tests/support/scriptedHttpServer.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::httpAnswer;
using testsupport::httpScript;
using testsupport::httpStep;
using testsupport::readFile;
using testsupport::scriptedHttpServer;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::waitForFileText;

const int generousMs = 10000;
const std::string agent = "tw_relx2 Peltonic/2.1 Marlowind 2.0.0.28";
const std::string hash = "HASH-e2e-0123456789";

const std::string ackBody = "icy-response:ack\r\nicy-id:123\r\nicy-tchfrq:5\r\n";
const std::string ack = httpAnswer("200 OK", ackBody);
const std::string nak = httpAnswer("200 OK", "icy-response:nak\r\nicy-error:Not today\r\n");
const std::string listedLine = "[YP1] /addsrv ack for stream 1. The station should now be listed in the Marlowind "
                               "Radio Directory (YP). id=123 tchfreq=300";

std::string xmlAnswer(const std::string& inner) {
    return httpAnswer("200 OK",
                      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\"><resp>" + inner + "</resp></yp>",
                      "Content-Type: text/xml\r\n");
}
const std::string added = xmlAnswer("<status><statuscode>200</statuscode><statustext>OK</statustext></status>"
                                    "<id>srv-77</id><updatefreq>2</updatefreq>"
                                    "<station><name>Listed name</name><genre>Listed genre</genre></station>");
const std::string done = xmlAnswer("<status><statuscode>200</statuscode></status>");

std::string hexOf(size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[n % 16]);
        n /= 16;
    } while (n);
    return out;
}

std::string directoryLines(int directoryPort, const std::string& extra) {
    return "screenlog=0\nmaxuser=2000\nypaddr=127.0.0.1\nypport=" + std::to_string(directoryPort) +
           "\nypminreportinterval=1\nypreportinterval=2\nyptimeout=3\n" + extra;
}

// The server with a directory at directoryPort, and a public source of its own.
class station {
public:
    station(int directoryPort, const std::string& extra) : m_folder(directoryLines(directoryPort, extra)) {
        m_server = m_folder.start();
    }
    bool started() const { return m_server != nullptr; }
    serverProcess& server() { return *m_server; }
    const serverFolder& folder() const { return m_folder; }
    int port() const { return m_folder.port(); }

    bool goLive() {
        m_source = std::make_unique<testsupport::icySource>(port() + 1);
        std::vector<std::string> headers = testsupport::plainSourceHeaders(128);
        std::replace(headers.begin(), headers.end(), std::string("icy-pub:0"), std::string("icy-pub:1"));
        if (!m_source->login("source-pass", headers)) return false;
        m_source->start(16000);
        return true;
    }
    void endSource() { m_source->close(); }

    bool logShows(const std::string& text, int timeoutMs = generousMs) const {
        return waitForFileText(m_folder.logFile(), text, timeoutMs);
    }
    size_t logCount(const std::string& text) const { return testsupport::countOf(log(), text); }
    std::string log() const { return readFile(m_folder.logFile()); }

private:
    serverFolder m_folder;
    std::unique_ptr<serverProcess> m_server;
    std::unique_ptr<testsupport::icySource> m_source;
};

// The first request that starts with head, or empty.
std::string requestStarting(const scriptedHttpServer& directory, const std::string& head) {
    for (const std::string& r : directory.requests())
        if (r.rfind(head, 0) == 0) return r;
    return std::string();
}

size_t requestsStarting(const scriptedHttpServer& directory, const std::string& head) {
    size_t n = 0;
    for (const std::string& r : directory.requests()) n += r.rfind(head, 0) == 0;
    return n;
}

std::string addsrvRequest(int port) {
    return "GET /addsrv?br=128&content=audio%2Fmpeg&g=Test&m=2000&p=" + std::to_string(port) +
           "&sid=1&t=e2e%20station&url=http%3A%2F%2Fexample.org%2F&v=1 HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:" +
           agent + " \r\nAccept:*/*\r\nContent-Length:0\r\n\r\n";
}

void stopInOrder(serverProcess& server) {
    ASSERT_TRUE(server.signal(SIGTERM));
    ASSERT_TRUE(server.waitExit(generousMs));
    EXPECT_EQ(0, server.exitStatus());
}

} // namespace

// ---- protocol 1

TEST(directoryV1, addTouchAndRemoveAsTheDirectoryExpectsThem) {
    scriptedHttpServer directory({{httpStep::send(ack)}});
    station s(directory.port(), "yp2=0\n");
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.goLive());
    ASSERT_TRUE(directory.waitForRequests(1));
    EXPECT_EQ(directory.requests()[0], addsrvRequest(s.port()));
    EXPECT_TRUE(s.logShows(listedLine)) << s.log();

    const std::string touch =
        "GET /tchsrv?alt=0&cm=0&ct&ht=0&id=123&li=0&p=" + std::to_string(s.port()) + " HTTP/1.1\r\n";
    EXPECT_TRUE(eventually([&] { return !requestStarting(directory, touch).empty(); })) << directory.requests().back();
    EXPECT_TRUE(s.logShows("[YP1] /tchsrv ack for stream 1. tchfreq=300 backup="));

    s.endSource();
    const std::string remove = "GET /remsrv?id=123&p=" + std::to_string(s.port()) + " HTTP/1.1\r\n";
    EXPECT_TRUE(eventually([&] { return !requestStarting(directory, remove).empty(); }));
    EXPECT_TRUE(s.logShows("[YP1] /remsrv ack for stream 1. The station should now be de-listed from the Marlowind "
                           "Radio Directory (YP)."))
        << s.log();
    stopInOrder(s.server());
}

// One answer of the directory to the first /addsrv, and what the log then says.
struct answerCase {
    const char* name;
    std::vector<httpScript> scripts;
    std::string extra;
    std::string logText;
    bool newConnectionAtOnce;
};

std::vector<answerCase> answerCases() {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;x=y\r\n" +
                                ackBody.substr(0, 26) + "\r\n" + hexOf(ackBody.size() - 26) + "\r\n" +
                                ackBody.substr(26) + "\r\n0\r\nX-First: 1\r\nX-Second: 2\r\n\r\n";
    return {
        {"sized", {{httpStep::send(ack)}}, "", listedLine, false},
        {"chunked", {{httpStep::send(chunked)}}, "", listedLine, false},
        {"untilClose",
         {{httpStep::send("HTTP/1.1 200 OK\r\n\r\n" + ackBody), httpStep::close()}},
         "",
         listedLine,
         false},
        {"statusWithoutReason",
         {{httpStep::send("HTTP/1.1 200\r\n\r\n")}},
         "",
         " Badly formed HTTP response [HTTP/1.1 200] Restarting in one minute",
         false},
        {"notFound",
         {{httpStep::send(httpAnswer("404 Not Found", ""))}},
         "",
         "] returned error 404 Not Found Restarting in one minute",
         false},
        {"closedMidBody",
         {{httpStep::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"), httpStep::close()}},
         "",
         " Remote socket closed while waiting for stream data retrying",
         true},
        {"bodyTooLarge",
         {{httpStep::send("HTTP/1.1 200 OK\r\n\r\n" + std::string(2 * 1024 * 1024, 'x')), httpStep::close()}},
         "",
         " Response body too large retrying",
         true},
    };
}

class directoryAnswer : public ::testing::TestWithParam<answerCase> {};

TEST_P(directoryAnswer, givesItsLogLineAndItsNextRequest) {
    const answerCase& c = GetParam();
    scriptedHttpServer directory(c.scripts);
    station s(directory.port(), "yp2=0\n" + c.extra);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.goLive());
    ASSERT_TRUE(s.logShows(c.logText)) << s.log();
    if (c.logText == listedLine) {
        EXPECT_TRUE(s.logShows("[YP1] /tchsrv ack for stream 1."));
        EXPECT_EQ(1u, s.logCount("[YP1] /addsrv ack for stream 1."));
    }
    if (c.newConnectionAtOnce) {
        EXPECT_TRUE(directory.waitForConnections(2, 3000));
        EXPECT_TRUE(directory.waitForRequests(2, 3000));
        EXPECT_EQ(directory.requests()[1], addsrvRequest(s.port()));
    }
    // A directory in its minute's pause would hold the shutdown for its removal:
    // the server is killed instead.
}

INSTANTIATE_TEST_SUITE_P(answers, directoryAnswer, ::testing::ValuesIn(answerCases()),
                         [](const ::testing::TestParamInfo<answerCase>& info) { return info.param.name; });

TEST(directoryV1, aRedirectBringsTheSameRequestElsewhereAndTooManyAreRefused) {
    scriptedHttpServer second({{httpStep::send(ack)}});
    scriptedHttpServer first;
    first.setScripts({{httpStep::send("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" +
                                      std::to_string(second.port()) + "/addsrv\r\nContent-Length: 0\r\n\r\n")}});
    station s(first.port(), "yp2=0\n");
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.goLive());
    ASSERT_TRUE(s.logShows(listedLine)) << s.log();
    ASSERT_GE(second.requests().size(), 1u);
    EXPECT_EQ(second.requests()[0], first.requests()[0]);
    EXPECT_TRUE(s.logShows("[YP1]  Received redirect to http://127.0.0.1:" + std::to_string(second.port())));

    // A directory that sends the server round in a circle.
    scriptedHttpServer circle;
    circle.setScripts({{httpStep::send(
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(circle.port()) + "/addsrv\r\n\r\n")}});
    station t(circle.port(), "yp2=0\nmaxhttpredirects=5\n");
    ASSERT_TRUE(t.started());
    const int idle = testsupport::descriptorsOf(t.server().pid());
    ASSERT_TRUE(t.goLive());
    ASSERT_TRUE(t.logShows(" Max redirects exceeded Restarting in one minute")) << t.log();
    EXPECT_EQ(6u, circle.requests().size());
    EXPECT_EQ(6u, t.logCount(" Received redirect to "));
    // Every connection of the circle is closed again: only the source's is left.
    EXPECT_TRUE(testsupport::waitForDescriptors(t.server().pid(), idle + 1, 3000))
        << testsupport::descriptorsOf(t.server().pid()) << " descriptors, " << idle << " before";
}

TEST(directoryV1, aRefusedRegistrationIsTriedExactlyYpmaxretriesTimes) {
    scriptedHttpServer directory({{httpStep::send(nak)}});
    station s(directory.port(), "yp2=0\nypmaxretries=3\n");
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.goLive());
    const std::string failed = "/addsrv] failed. Retries exceeded.";
    ASSERT_TRUE(s.logShows(failed)) << s.log();
    EXPECT_EQ(3u, requestsStarting(directory, "GET /addsrv?"));
    EXPECT_EQ(3u, s.logCount("[YP1]  /addsrv error for stream 1. nak Not today retrying"));
    // The touches that follow fail alike.
    ASSERT_TRUE(s.logShows("/tchsrv] failed. Retries exceeded.")) << s.log();
    EXPECT_EQ(3u, requestsStarting(directory, "GET /addsrv?"));
    stopInOrder(s.server());
}

TEST(directoryV1, anIdGivenOnARetryReachesTheLaterRequests) {
    scriptedHttpServer directory({{httpStep::send(nak)}, {httpStep::send(ack)}});
    station s(directory.port(), "yp2=0\n");
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.goLive());
    ASSERT_TRUE(s.logShows(listedLine)) << s.log();
    EXPECT_TRUE(eventually([&] { return requestsStarting(directory, "GET /tchsrv?") > 0; }));
    EXPECT_NE(requestStarting(directory, "GET /tchsrv?").find("&id=123&"), std::string::npos);
    s.endSource();
    EXPECT_TRUE(eventually([&] { return requestsStarting(directory, "GET /remsrv?id=123&") == 1; }));
    stopInOrder(s.server());
}

// The one test that waits out the minute's pause after a failure.
TEST(directoryV1, aRefusingDirectoryIsGivenUpAfterThePauseAndTheNextRequestGoesOut) {
    testsupport::loopbackSocket refusing(false);
    station s(refusing.port(), "yp2=0\nypmaxretries=1\n");
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.goLive());
    ASSERT_TRUE(s.logShows(" Restarting in one minute"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int duringPause = testsupport::descriptorsOf(s.server().pid());
    const auto pauseStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.logShows("/addsrv] failed. Retries exceeded.", 75000)) << s.log();
    EXPECT_GE(std::chrono::steady_clock::now() - pauseStart, std::chrono::seconds(55));
    // The touch queued meanwhile goes out at once, and fails alike.
    EXPECT_TRUE(eventually([&] { return s.logCount(" Restarting in one minute") == 2; }));
    EXPECT_EQ(2u, s.logCount("[YP1] Connecting to 127.0.0.1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(duringPause, testsupport::descriptorsOf(s.server().pid()));
}

// ---- protocol 2

TEST(directoryV2, playersWaitForTheListingAndTheRemovalEndsIt) {
    const std::string extra = "streamid_1=1\nstreamauthhash_1=" + hash + "\n" + testsupport::everyDebugOption();
    // The removal's answer comes late, so the shutdown waits for it.
    scriptedHttpServer directory(
        {{httpStep::hold(), httpStep::send(added)}, {httpStep::pause(1000), httpStep::send(done)}});
    station s(directory.port(), extra);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.goLive());
    ASSERT_TRUE(directory.waitForHolding(1));
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\">\n<cmd op=\"add\" seq=\"1\">\n<url>\n"
        "<protocol>http</protocol>\n<port>" +
        std::to_string(s.port()) +
        "</port>\n<path>/stream/1/</path>\n</url>\n<bitrate>128</bitrate>\n<mimetype>audio/mpeg</mimetype>\n"
        "<maxclients>2000</maxclients>\n<authhash>" +
        hash + "</authhash>\n<source>Legacy / Unknown</source>\n</cmd>\n</yp>";
    EXPECT_EQ(directory.requests()[0], "POST /yp2 HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:" + agent +
                                           " \r\nAccept:*/*\r\nContent-Type:text/xml; charset=utf-8\r\n"
                                           "Content-Length:" +
                                           std::to_string(document.size()) + "\r\n\r\n" + document);

    testsupport::tcpClient early(s.port());
    ASSERT_TRUE(early.send(testsupport::playerRequest()));
    EXPECT_EQ("ICY 401 Service Unavailable\r\n", early.receiveUntil("\r\n"));

    directory.release();
    ASSERT_TRUE(s.logShows("[YP2] Connected to 127.0.0.1. The station should now be listed in the Marlowind Radio "
                           "Directory (YP)."))
        << s.log();
    testsupport::tcpClient player(s.port());
    ASSERT_TRUE(player.send(testsupport::playerRequest()));
    testsupport::icyStreamReader reader;
    ASSERT_TRUE(testsupport::readAudio(player, reader, 4096));
    EXPECT_EQ(reader.head().rfind("ICY 200 OK\r\n", 0), 0u);

    const std::string update = "<cmd op=\"update\" seq=\"1\">\n<id>srv-77</id>\n<authhash>" + hash + "</authhash>\n";
    EXPECT_TRUE(eventually([&] {
        for (const std::string& r : directory.requests())
            if (r.find(update) != std::string::npos) return true;
        return false;
    }));

    player.close();
    stopInOrder(s.server());
    const std::string log = s.log();
    const size_t waiting = log.find("[MAIN] Waiting for final YP remsrvs (may take up to 10 seconds if required)");
    const size_t removed = log.find("[YP2] Disconnected from 127.0.0.1. The station should now be de-listed from "
                                    "the Marlowind Radio Directory (YP).");
    EXPECT_NE(waiting, std::string::npos) << log;
    EXPECT_NE(removed, std::string::npos) << log;
    EXPECT_LT(waiting, removed);
    EXPECT_NE(requestStarting(directory, "POST /yp2 ").size(), 0u);
    bool removeSent = false;
    for (const std::string& r : directory.requests())
        removeSent |= r.find("<cmd op=\"remove\" seq=\"1\">\n<id>srv-77</id>\n") != std::string::npos;
    EXPECT_TRUE(removeSent);
    // Every debug line was on, and none shows the hash.
    EXPECT_NE(log.find("toRequest "), std::string::npos);
    EXPECT_EQ(log.find(hash), std::string::npos);
}

TEST(directoryV2, aRefusedAdditionIsSentAgainAfterYptimeout) {
    const std::string refused =
        xmlAnswer("<status><statuscode>403</statuscode><statustext>Forbidden</statustext></status>"
                  "<error><code>403</code><message>Unknown hash</message></error>");
    scriptedHttpServer directory({{httpStep::send(refused)}, {httpStep::send(added)}, {httpStep::send(done)}});
    station s(directory.port(), "streamid_1=1\nstreamauthhash_1=" + hash + "\n");
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.goLive());
    ASSERT_TRUE(s.logShows("[YP2] Connection attempt failed. YP2 error code is 403 (Unknown hash)")) << s.log();
    EXPECT_TRUE(s.logShows("[YP2] add error. key=1 code=403 text=Forbidden"));
    const auto refusedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.logShows("[YP2] Connected to 127.0.0.1.")) << s.log();
    EXPECT_GE(std::chrono::steady_clock::now() - refusedAt, std::chrono::seconds(2));
    ASSERT_GE(directory.requests().size(), 2u);
    EXPECT_NE(directory.requests()[1].find("<cmd op=\"add\" seq=\"1\">"), std::string::npos);
    stopInOrder(s.server());
}

TEST(directoryV2, aRemovalWhileTheAdditionIsPendingIsSentWithItsAnswersId) {
    scriptedHttpServer directory({{httpStep::hold(), httpStep::send(added)}, {httpStep::send(done)}});
    station s(directory.port(), "streamid_1=1\nstreamauthhash_1=" + hash + "\nstreamdatadebug=1\n");
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.goLive());
    ASSERT_TRUE(directory.waitForHolding(1));
    s.endSource();
    // The stream is gone, so its removal has been asked for.
    ASSERT_TRUE(s.logShows("_reduceReferenceCount Cleaning up stream ID 1"));
    directory.release();
    ASSERT_TRUE(s.logShows("[YP2] Remove called while add was pending. Reissuing remove. key=1")) << s.log();
    ASSERT_TRUE(directory.waitForRequests(2));
    EXPECT_NE(directory.requests()[1].find("<cmd op=\"remove\" seq=\"1\">\n<id>srv-77</id>\n<authhash>" + hash),
              std::string::npos)
        << directory.requests()[1];
    EXPECT_TRUE(s.logShows("[YP2] Disconnected from 127.0.0.1."));
    stopInOrder(s.server());
}

TEST(directoryV2, anAdditionThatUsedUpItsAttemptsIsSentAgainAfterThePause) {
    scriptedHttpServer directory(
        {{httpStep::close()}, {httpStep::close()}, {httpStep::send(added)}, {httpStep::send(done)}});
    station s(directory.port(), "streamid_1=1\nstreamauthhash_1=" + hash + "\nypmaxretries=2\n");
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.goLive());
    ASSERT_TRUE(s.logShows("/yp2] failed. Retries exceeded.")) << s.log();
    EXPECT_EQ(2u, s.logCount(" Remote socket closed while waiting for data retrying"));
    ASSERT_TRUE(s.logShows("[YP2] Connected to 127.0.0.1.")) << s.log();
    ASSERT_GE(directory.requests().size(), 3u);
    EXPECT_NE(directory.requests()[2].find("<cmd op=\"add\" seq=\"1\">"), std::string::npos);
    stopInOrder(s.server());
}
