/*
 * Checks the XML documents yp2 builds, the life of a station's registration, and the store of
 * authorisation-hash results, all without a network. The static entry points act on the yp2Peer
 * that the fixture holds; the test then calls its hooks with made-up answers or failures and looks
 * at the state, queue size and log. A registration goes from addPending to listed or failed, and
 * an ended one reads as fresh. Since the client is never scheduled, requests are not taken off the
 * queue, and queueSize counts what the test has caused so far. Keys are handed out from 1 in each
 * test.
 */
#include "directory/yp2.h"

#include "config/config.h"
#include "core/threadedRunner.h"
#include "tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The client with its network-thread hooks in reach; never scheduled, so what the
// entry points queue stays queued and the test plays the directory's answers.
class yp2Peer : public yp2 {
public:
    void answer(int key, int command, const std::string& xml) { answerBytes(key, command, xml); }
    // Takes a std::string so that a body can contain zero bytes. The HTTP code is fixed at 200;
    // whether the directory accepted a command is decided by the statuscode inside the XML.
    void answerBytes(int key, int command, const std::string& body) {
        request r;
        r.key = key;
        r.command = command;
        response a;
        a.code = 200;
        a.body.assign(body.begin(), body.end());
        gotResponse(r, a);
    }
    // Plays the case in which the web client has used up its attempts: no answer, only the key and
    // command of the request.
    void fail(int key, int command) {
        request r;
        r.key = key;
        r.command = command;
        gotFailure(r);
    }
};

// Has a port but no path, so the documents fall back to a path built from the stream number.
const uri address("", "8000", "");

std::string resp(const std::string& inner) {
    return "<?xml version=\"1.0\"?><yp version=\"2\"><resp>" + inner + "</resp></yp>";
}
// Holds the values an addition needs to be listed: status 200, an id, the update frequency and the
// station details. The frequency of 120 differs from an error's fallback interval, so tests can
// tell where a value came from.
const std::string listedAnswer = resp("<status><statuscode>200</statuscode></status><id>srv-9</id>"
                                      "<updatefreq>120</updatefreq><backupserver>b.example</backupserver>"
                                      "<station><name>N</name><genre>G</genre><url>http://u/</url></station>");

// Key 0 asks for a new registration; a key from an earlier call continues that one. The result
// pairs the key to use from now on with whether this call queued a request.
yp2AddResult addOf(int key) { return yp2::add(key, "hash-1", 1, 128, address, 32, "audio/mpeg", "", ""); }

class yp2Test : public ::testing::Test {
protected:
    void TearDown() override { gOptions.reset(); }
    // Lists key 1: added and answered.
    void listFirst() {
        // The client is new in each test, so the first registration gets key 1. Later tests count
        // on that number.
        ASSERT_EQ(addOf(0), yp2AddResult(1, true));
        m_client.answer(1, yp2::addCommand, listedAnswer);
        // getState returns the state and also fills m_station with the station details from the
        // answer.
        ASSERT_EQ(yp2::getState(1, m_station), yp2::listed);
    }

    testsupport::logCapture m_log;
    // Has to be alive while the static entry points are used; without an instance they only answer
    // defaults, as the last test shows.
    yp2Peer m_client;
    yp2::stationInfo m_station;
};

} // namespace

TEST(yp2Documents, addDocumentPathsAndEscapedTexts) {
    // Stream 0 gets the path of stream 1, an empty source becomes "Legacy / Unknown", and an empty
    // relay address leaves relayurl out. The ampersand in the hash must come out as &amp;.
    EXPECT_EQ(yp2::addDocument("h&1", 0, 128, address, 32, "audio/mpeg", "", ""),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\">\n<cmd op=\"add\" seq=\"1\">\n<url>\n"
              "<protocol>http</protocol>\n<port>8000</port>\n<path>/stream/1/</path>\n</url>\n<bitrate>128</bitrate>\n"
              "<mimetype>audio/mpeg</mimetype>\n<maxclients>32</maxclients>\n<authhash>h&amp;1</authhash>\n"
              "<source>Legacy / Unknown</source>\n</cmd>\n</yp>");
    const std::string relayed = yp2::addDocument("h", 3, 64, uri("", "8000", "/live<1>"), 5, "audio/aacp",
                                                 "http://up:80/x?a=1&b=2", "Tool <X> & Co")
                                    .toStdString();
    // A path given in the address is used in place of the stream number. It is escaped like the
    // other texts, since a bare "<" would break the document.
    EXPECT_NE(relayed.find("<path>/live&lt;1&gt;</path>"), std::string::npos);
    EXPECT_NE(relayed.find("<source>Tool &lt;X&gt; &amp; Co</source>\n<relayurl>http://up:80/x?a=1&amp;b=2</relayurl>\n"
                           "</cmd>"),
              std::string::npos);
    // Without a path of its own, a stream number above 0 is used as it is: stream 4 gives
    // /stream/4/.
    EXPECT_NE(yp2::addDocument("h", 4, 64, address, 5, "", "", "").find(utf8("<path>/stream/4/</path>")), utf8::npos);
}

TEST(yp2Documents, updateDocumentTakesOnlyAWellFormedFragment) {
    // The four numbers passed below land in this order: 3 listeners, 40 average listening time, 1
    // new session, 2 connects.
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\">\n<cmd op=\"update\" "
                             "seq=\"1\">\n<id>srv-9</id>\n<authhash>h</authhash>\n<source>Legacy / Unknown</source>\n"
                             "<stats>\n<listeners>3</listeners>\n<avglistentime>40</avglistentime>\n<newsessions>1"
                             "</newsessions>\n<connects>2</connects>\n</stats>\n<metadata>\n";
    const std::string tail = "</metadata>\n</cmd>\n</yp>";
    // A fragment is either inserted unchanged or dropped whole, leaving an empty metadata element.
    // It has to be well formed on its own: "<a>1</a></metadata><metadata>" would be balanced once
    // wrapped in the document's metadata element, so checking only the finished document would let
    // it through. Plain text and an empty fragment are accepted; undefined entities and a DOCTYPE
    // are not.
    struct row {
        const char* fragment;
        const char* kept;
    } rows[] = {
        {"\t<TIT2>Song &amp; Title</TIT2>", "\t<TIT2>Song &amp; Title</TIT2>"},
        {"", ""},
        {"plain text", "plain text"},
        {"</metadata></cmd><cmd op=\"remove\">", ""},
        {"<TIT2>unclosed", ""},
        {"<a>1</a></metadata><metadata>", ""},
        {"&undefined;", ""},
        {"<!DOCTYPE x [<!ENTITY e \"boom\">]><a>&e;</a>", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.fragment);
        EXPECT_EQ(yp2::updateDocument("srv-9", "h", 3, 40, 1, 2, r.fragment, "").toStdString(), head + r.kept + tail);
    }
    EXPECT_EQ(yp2::removeDocument("srv-9", "h"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\">\n<cmd op=\"remove\" seq=\"1\">\n"
              "<id>srv-9</id>\n<authhash>h</authhash>\n</cmd>\n</yp>");
}

TEST_F(yp2Test, anAdditionIsSentOnceAndItsAnswerListsTheStation) {
    ASSERT_EQ(addOf(0), yp2AddResult(1, true));
    // Asking again while the answer is outstanding returns the same key and queues nothing, so
    // callers can repeat the call on each tick.
    EXPECT_EQ(addOf(1), yp2AddResult(1, false));
    EXPECT_EQ(yp2::getState(1, m_station), yp2::addPending);
    // Until the station is listed there is no id to update, so nothing is sent and the configured
    // interval is returned.
    EXPECT_EQ(yp2::update(1, "hash-1", 0, 0, 0, 0, "", ""), yp2UpdateResult(gOptions.ypreportinterval(), false));
    EXPECT_EQ(m_client.queueSize(), 1);

    m_client.answer(1, yp2::addCommand, listedAnswer);
    EXPECT_TRUE(m_log.waitForText("[YP2] Connected to yp.example.net. The station should now be listed in the "
                                  "Marlowind Radio Directory (YP)."));
    ASSERT_EQ(yp2::getState(1, m_station), yp2::listed);
    EXPECT_EQ(m_station.name, utf8("N"));
    EXPECT_EQ(m_station.genre, utf8("G"));
    EXPECT_EQ(m_station.url, utf8("http://u/"));
    EXPECT_EQ(m_station.backupServer, utf8("b.example"));
    // Once listed, add has nothing left to send and update takes over, now with the 120 from the
    // answer as its interval.
    EXPECT_EQ(addOf(1), yp2AddResult(1, false));
    EXPECT_EQ(yp2::update(1, "hash-1", 0, 0, 0, 0, "", ""), yp2UpdateResult(120, true));

    // An update answer with only a status keeps everything.
    m_client.answer(1, yp2::updateCommand, resp("<status><statuscode>200</statuscode></status>"));
    ASSERT_EQ(yp2::getState(1, m_station), yp2::listed);
    // The short answer carries no updatefreq and no station, and neither value may be reset
    // because of that.
    EXPECT_EQ(m_station.updateFrequency, 120);
    EXPECT_EQ(m_station.name, utf8("N"));
    // A refused update makes the next tick add the station again.
    m_client.answer(1, yp2::updateCommand,
                    resp("<status><statuscode>400</statuscode><statustext>no</statustext></status>"));
    EXPECT_TRUE(m_log.waitForText("[YP2] update error. key=1 code=400 msg=no"));
    // Only the state changes to failed; the next add with this key is what brings the station
    // back.
    EXPECT_EQ(yp2::getState(1, m_station), yp2::failed);
}

TEST_F(yp2Test, anAnswerMissingARequiredValueFailsAndTheAdditionComesBackAfterThePause) {
    // With a pause of 0 a failed addition is due again at once, so the test does not have to wait.
    gOptions.setOption("yptimeout", "0");
    ASSERT_EQ(addOf(0), yp2AddResult(1, true));
    // Status 200 is not enough: genre is missing, so the addition fails. There is no error element
    // either, hence the empty code and message in the log line.
    m_client.answer(1, yp2::addCommand,
                    resp("<status><statuscode>200</statuscode></status><id>x</id><updatefreq>9</updatefreq>"
                         "<station><name>N</name></station>"));
    EXPECT_TRUE(m_log.waitForText("[YP2] /yp/resp/station/genre missing"));
    EXPECT_TRUE(m_log.waitForText("[YP2] Connection attempt failed. YP2 error code is  ()"));
    ASSERT_EQ(yp2::getState(1, m_station), yp2::failed);
    // The retry runs under the old key, so the caller's key stays valid. The queue holds 2 because
    // the first request was never taken off it.
    EXPECT_EQ(addOf(1), yp2AddResult(1, true));
    EXPECT_EQ(m_client.queueSize(), 2);
}

TEST_F(yp2Test, aFailedAdditionWaitsYptimeoutBeforeItIsSentAgain) {
    gOptions.setOption("yptimeout", "3600");
    ASSERT_EQ(addOf(0), yp2AddResult(1, true));
    // The add error line takes its code and text from the status element, the connection line its
    // code and message from the error element.
    m_client.answer(1, yp2::addCommand,
                    resp("<status><statuscode>403</statuscode><statustext>bad</statustext></status>"
                         "<error><code>403</code><message>Unknown hash</message></error>"));
    EXPECT_TRUE(m_log.waitForText("[YP2] add error. key=1 code=403 text=bad"));
    EXPECT_TRUE(m_log.waitForText("[YP2] Connection attempt failed. YP2 error code is 403 (Unknown hash)"));
    // The key is kept, but with 3600 seconds still to go nothing is queued.
    EXPECT_EQ(addOf(1), yp2AddResult(1, false));
    // The pause is the one read first: a later setting does not shorten it.
    gOptions.setOption("yptimeout", "0");
    EXPECT_EQ(addOf(1), yp2AddResult(1, false));
}

TEST_F(yp2Test, aRemovalDuringThePendingAdditionFollowsItsAnswer) {
    ASSERT_EQ(addOf(0), yp2AddResult(1, true));
    // A removal document needs the id that only the answer to the addition brings, so the wish is
    // noted in the state and no request is queued yet.
    yp2::remove(1, "hash-1");
    EXPECT_EQ(yp2::getState(1, m_station), yp2::removeAfterAdd);
    m_client.answer(1, yp2::addCommand, listedAnswer);
    EXPECT_TRUE(m_log.waitForText("[YP2] Remove called while add was pending. Reissuing remove. key=1"));
    // The addition and the removal that its answer set off.
    EXPECT_EQ(m_client.queueSize(), 2);
    m_client.answer(1, yp2::removeCommand, resp("<status><statuscode>200</statuscode></status>"));
    // The removal's answer deletes the entry, and a key without an entry reads as fresh.
    EXPECT_EQ(yp2::getState(1, m_station), yp2::fresh);

    // A failed answer ends it without a removal.
    ASSERT_EQ(addOf(0), yp2AddResult(2, true));
    yp2::remove(2, "hash-1");
    m_client.answer(2, yp2::addCommand, resp("<status><statuscode>500</statuscode></status>"));
    EXPECT_TRUE(m_log.waitForText("[YP2] Remove called while add was pending. Deleting serverMap entry key=2"));
    EXPECT_EQ(yp2::getState(2, m_station), yp2::fresh);
    // Two requests from the first half plus the addition of key 2. A refused addition left nothing
    // at the directory to remove.
    EXPECT_EQ(m_client.queueSize(), 3);
}

TEST_F(yp2Test, usedUpAttemptsReturnAnAdditionToTheRetryAndEndARemoval) {
    gOptions.setOption("yptimeout", "0");
    listFirst();
    yp2::remove(1, "hash-1");
    // The entry ends even though the directory never confirmed the removal; otherwise it would
    // stay behind for good.
    m_client.fail(1, yp2::removeCommand);
    EXPECT_EQ(yp2::getState(1, m_station), yp2::fresh);

    ASSERT_EQ(addOf(0), yp2AddResult(2, true));
    m_client.fail(2, yp2::addCommand);
    // A failed addition keeps its entry, so the following add can try again under key 2, at once
    // because the pause is 0.
    EXPECT_EQ(yp2::getState(2, m_station), yp2::failed);
    EXPECT_EQ(addOf(2), yp2AddResult(2, true));
    yp2::remove(2, "hash-1");
    // This time a removal was waiting for the addition, so the failure ends the entry instead of
    // offering another retry.
    m_client.fail(2, yp2::addCommand);
    EXPECT_EQ(yp2::getState(2, m_station), yp2::fresh);
}

TEST_F(yp2Test, removingAListedStationAndRegisteringAgain) {
    listFirst();
    yp2::remove(1, "hash-1");
    // The addition from listFirst and the removal.
    EXPECT_EQ(m_client.queueSize(), 2);
    // A second removal of the same registration sends nothing more.
    yp2::remove(1, "hash-1");
    EXPECT_EQ(m_client.queueSize(), 2);
    // Registering again (a changed hash) takes an entry of its own, since the old
    // one ends with its removal's answer.
    EXPECT_EQ(yp2::add(1, "hash-2", 1, 128, address, 32, "audio/mpeg", "", ""), yp2AddResult(2, true));
    // Names key 1, so only the old entry ends. The status of 200 decides, and the error element
    // beside it does not turn this into a failure.
    m_client.answer(1, yp2::removeCommand,
                    resp("<status><statuscode>200</statuscode></status><error><code>404</code></error>"));
    EXPECT_TRUE(m_log.waitForText("[YP2] Disconnected from yp.example.net"));
    for (const std::string& t : m_log.texts()) EXPECT_EQ(t.find("de-listed"), std::string::npos) << t;
    EXPECT_EQ(yp2::getState(1, m_station), yp2::fresh);
    // The new registration has its own key and must not be touched by the answer for the old one.
    EXPECT_EQ(yp2::getState(2, m_station), yp2::addPending);

    m_client.fail(2, yp2::addCommand);
    // After the failure no answer is outstanding, so the removal ends the entry straight away.
    yp2::remove(2, "hash-2");
    EXPECT_EQ(yp2::getState(2, m_station), yp2::fresh);
}

TEST_F(yp2Test, afterTheStopAStreamKeepsItsKeySoItsRemovalStillGoesOut) {
    listFirst();
    // The addition with key 1 must hand the key back even though nothing is sent; a 0 would leave
    // the caller unable to remove the station. A new registration is refused with key 0.
    requestExit();
    EXPECT_EQ(addOf(1), yp2AddResult(1, false));
    EXPECT_EQ(addOf(0), yp2AddResult(0, false));
    yp2::remove(1, "hash-1");
    // The fixture's TearDown resets only the options, so the exit request must be withdrawn here
    // or it would carry over into later tests.
    resetExitRequest();
    // The addition from listFirst and the removal queued after the stop.
    EXPECT_EQ(m_client.queueSize(), 2);
}

TEST_F(yp2Test, wrongCallsAreLoggedNotThrown) {
    // Without a hash no entry is created: the key comes back as 0 and the log names the stream,
    // here 7.
    EXPECT_EQ(yp2::add(0, "", 7, 128, address, 32, "audio/mpeg", "", ""), yp2AddResult(0, false));
    EXPECT_TRUE(
        m_log.waitForText("[YP2] No authhash found for stream config #7. Aborting registering stream with YP."));
    // An unknown key gets the same result as a station not yet listed; only the log line tells the
    // two apart.
    EXPECT_EQ(yp2::update(42, "h", 0, 0, 0, 0, "", ""), yp2UpdateResult(gOptions.ypreportinterval(), false));
    EXPECT_TRUE(m_log.waitForText("[YP2] Internal error. key=42 does not exist in server map."));
    yp2::remove(43, "h");
    EXPECT_TRUE(m_log.waitForText("[YP2] Internal error. key=43 does not exist in server map."));
    EXPECT_EQ(m_client.queueSize(), 0);
}

// ---- authorisation-hash actions

namespace {

const utf8Map actionFields = {{"k", "key-16-characters"}, {"vrak", "1"}};

// The path and fields stay the same for every command, as these tests depend only on the key, the
// stream and the command.
void runAction(const char* key, int streamID = 1, int command = createAuthHash) {
    yp2::runAuthHashAction(key, streamID, command, "/createauthhash", actionFields);
}

} // namespace

TEST_F(yp2Test, theResultStoreKeepsEachActionUntilItsStreamTakesItAway) {
    yp2::authHashActionResult r;
    // Read before the answer: pending.
    runAction("01234567");
    EXPECT_EQ(m_client.queueSize(), 1);
    // The call succeeds as soon as the action is queued. A result still waiting for its answer is
    // recognised by httpCode 0 and an empty body.
    ASSERT_TRUE(yp2::getAuthHashActionResult("01234567", 1, r, false));
    EXPECT_EQ(r.command, createAuthHash);
    EXPECT_EQ(r.httpCode, 0);
    EXPECT_TRUE(r.body.empty());
    // Another stream's poll and a key never queued find nothing; the key is the number.
    EXPECT_FALSE(yp2::getAuthHashActionResult("01234567", 2, r, false));
    EXPECT_FALSE(yp2::getAuthHashActionResult("7654321", 1, r, false));
    EXPECT_FALSE(yp2::getAuthHashActionResult("", 1, r, false));
    // Keys are compared as numbers, so the leading zero in "01234567" makes no difference. An
    // empty key finds nothing.
    ASSERT_TRUE(yp2::getAuthHashActionResult("1234567", 1, r, false));

    // An answer body is kept up to its first zero byte.
    m_client.answerBytes(1234567, createAuthHash, std::string("<a>1</a>\0<b>2</b>", 17));
    ASSERT_TRUE(yp2::getAuthHashActionResult("01234567", 1, r, false));
    EXPECT_EQ(r.httpCode, 200);
    EXPECT_EQ(r.body, utf8("<a>1</a>"));
    // Erase, then read.
    ASSERT_TRUE(yp2::getAuthHashActionResult("01234567", 1, r, true));
    // The call before this one still returned the result and removed it afterwards, so a second
    // read finds nothing.
    EXPECT_FALSE(yp2::getAuthHashActionResult("01234567", 1, r, false));
    // An answer for a result already taken away is dropped.
    m_client.answerBytes(1234567, createAuthHash, "<late/>");
    EXPECT_FALSE(yp2::getAuthHashActionResult("01234567", 1, r, false));
}

TEST_F(yp2Test, actionsUnderOneKey) {
    yp2::authHashActionResult r;
    // A key that is no number counts as 0.
    runAction("abc", 1, checkAuthHash);
    // "abc" was stored under 0, so reading with "0" finds it, and "abc" and "xyz" below lead to
    // the same entry.
    ASSERT_TRUE(yp2::getAuthHashActionResult("0", 1, r, false));
    EXPECT_EQ(r.command, checkAuthHash);
    // The same stream's second action replaces the first's pending result, and the
    // first's answer lands in it.
    runAction("xyz", 1, removeAuthHash);
    // Answers are matched by key and not by command: this one belongs to the check, yet it fills
    // the entry that now belongs to the removal.
    m_client.answerBytes(0, checkAuthHash, "<first/>");
    ASSERT_TRUE(yp2::getAuthHashActionResult("abc", 1, r, false));
    EXPECT_EQ(r.command, removeAuthHash);
    EXPECT_EQ(r.body, utf8("<first/>"));
    // Another stream's action leaves it alone and is not sent.
    runAction("0", 2);
    // Only the two actions of stream 1 were queued; the one from stream 2 met an entry owned by
    // another stream.
    EXPECT_EQ(m_client.queueSize(), 2);
    EXPECT_FALSE(yp2::getAuthHashActionResult("0", 2, r, false));
    ASSERT_TRUE(yp2::getAuthHashActionResult("0", 1, r, false));
    EXPECT_EQ(r.command, removeAuthHash);

    // Nothing is queued for an empty key, empty fields or a key beyond an int.
    yp2::runAuthHashAction("", 1, createAuthHash, "/createauthhash", actionFields);
    yp2::runAuthHashAction("5", 1, createAuthHash, "/createauthhash", utf8Map());
    yp2::runAuthHashAction("99999999999", 1, createAuthHash, "/createauthhash", actionFields);
    // The count is unchanged after three refused calls, and the reads below show that they left no
    // pending result either.
    EXPECT_EQ(m_client.queueSize(), 2);
    EXPECT_FALSE(yp2::getAuthHashActionResult("5", 1, r, false));
    EXPECT_FALSE(yp2::getAuthHashActionResult("99999999999", 1, r, false));
}

TEST_F(yp2Test, anActionWhoseAttemptsAreUsedUpReadsAsAnUnreachableDirectory) {
    yp2::authHashActionResult r;
    // Each of the four commands has to be recognised when it fails. Adding the command to 100
    // gives each its own key, so the results do not mix.
    for (int command : {createAuthHash, checkAuthHash, updateAuthHash, removeAuthHash}) {
        SCOPED_TRACE(command);
        const utf8 key = tos(100 + command);
        yp2::runAuthHashAction(key, 3, command, "/x", actionFields);
        m_client.fail(100 + command, command);
        ASSERT_TRUE(yp2::getAuthHashActionResult(key, 3, r, true));
        // The client makes up this 504 and its text, so a caller polling for the result sees an
        // ordinary finished answer instead of waiting for one that will not come.
        EXPECT_EQ(r.httpCode, 504);
        EXPECT_EQ(r.body, utf8("Directory server could not be reached"));
    }
    // A failure for a key that was never queued must pass quietly, and none of the commands may
    // end up logged as unknown.
    m_client.fail(7, createAuthHash);
    for (const std::string& t : m_log.texts()) EXPECT_EQ(t.find("Unknown cmd"), std::string::npos) << t;
}

// No yp2 exists here because the fixture is not used. Each call must return its default and queue
// nothing, and an action must not leave a result to be read.
TEST(yp2WithoutInstance, everyEntryPointAnswersItsDefault) {
    yp2::stationInfo station;
    EXPECT_EQ(addOf(0), yp2AddResult(0, false));
    EXPECT_EQ(yp2::update(1, "h", 0, 0, 0, 0, "", ""), yp2UpdateResult(gOptions.ypreportinterval(), false));
    yp2::remove(1, "h");
    EXPECT_EQ(yp2::getState(1, station), 0);
    EXPECT_EQ(yp2::pendingRequests(), 0);
    yp2::runAuthHashAction("1", 1, createAuthHash, "/createauthhash", {{"vrak", "1"}});
    yp2::authHashActionResult r;
    EXPECT_FALSE(yp2::getAuthHashActionResult("1", 1, r, false));
}
