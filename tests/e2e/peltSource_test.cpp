// Peltonic sources through the real binary: a source written here (with XTEA of its
// own) asks for the cipher key, logs in, configures its stream, sends audio,
// metadata fragments and intro and backup files, and every reply is compared as a
// whole frame; ICY players show what reached the stream.
#include "tests/support/icyPeers.h"
#include "tests/support/peltPeers.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::icyStreamReader;
using testsupport::patternBytes;
using testsupport::peltFragment;
using testsupport::peltFrameText;
using testsupport::peltSource;
using testsupport::peltStreamFrames;
using testsupport::peltTextFrame;
using testsupport::readFile;
using testsupport::readPeltFrame;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::tcpClient;
using testsupport::waitForFileText;

// Upper bound in milliseconds for waits on the server, so a hang ends in a failure. A wait returns
// as soon as its condition holds, and raising this slows failing runs alone.
const int generousMs = 10000;
// Used in three places that must agree: the server's configuration, the ACK to a cipher request,
// and the enciphering of passwords before a 2.1 login.
const std::string cipherKey = "e2e-cipher-key";
const std::string password = "source-pass";

// The configuration lines of a streaming test with the test's cipher key.
std::string peltLines(const std::string& extra = "") {
    // The extra lines come after the key line, and each caller ends its own lines with a line
    // feed.
    return testsupport::streamingLines("peltcipherkey=" + cipherKey + "\n" + extra);
}

// The bracket is left open on purpose, because the log closes it with "]" before a login has named
// the stream and with " sid=N]" afterwards; callers append whichever they expect. The client's
// local port is what tells one connection's lines from those of the others in the shared log.
std::string srcPrefix(tcpClient& c) { return "[SRC 127.0.0.1:" + std::to_string(c.localPort()); }
std::string srcPrefix(peltSource& s) { return srcPrefix(s.client()); }

// The exit status is read after waitExit has succeeded. A failed ASSERT returns from this helper
// alone, so the calling test still runs whatever follows the call.
void stop(serverProcess& server) {
    ASSERT_TRUE(server.signal(SIGTERM));
    ASSERT_TRUE(server.waitExit(generousMs));
    EXPECT_EQ(0, server.exitStatus());
}

// What one connection sends and the reply it must get (none when empty).
struct step {
    // Bytes written as they stand, so a step can carry a frame with an unusual length or payload.
    std::string send;
    // Compared with the whole frame read back, type and text together. When it is empty nothing is
    // read, so a reply that did come would show up as the wrong answer to the next exchange.
    std::string reply;
};

// Exactly "2.1" is answered with the key; another text is expected to get NAK:Version Error, while
// the connection stays open for a login.
step cipherStep(const std::string& request = "2.1") {
    return {peltTextFrame(0x1009, request),
            peltTextFrame(0x1009, request == "2.1" ? "ACK:" + cipherKey : "NAK:Version Error")};
}

// The text holds the fields version, stream id, user id and password, separated by colons. The
// reply has the same message type as the request, 0x1001, which the log prints in decimal as 4097.
step loginStep(const std::string& text, const std::string& reply) {
    return {peltTextFrame(0x1001, text), peltTextFrame(0x1001, reply)};
}

// Has to give the same result for the same text, since a test later searches the log for the
// enciphered password that an earlier login sent.
std::string enciphered(const std::string& text) { return testsupport::encipheredPassword(text, cipherKey); }

// A connection that runs the steps; then the server closes it or keeps it, and
// logs each text after the connection's "[SRC 127.0.0.1:<port>".
struct connectionCase {
    // Shown through SCOPED_TRACE, so a failure inside the shared runCase names the case it belongs
    // to.
    std::string what;
    std::vector<step> steps;
    // Chooses the final check in runCase: either the server must end the connection, or it must
    // still answer a 0x1007 message.
    bool closes;
    // These begin where srcPrefix stops, so they start with "]" or with " sid=N]".
    std::vector<std::string> logged;
};

// Opens a connection of its own for the case and plays the steps strictly in turn, reading one
// reply before sending the next step. The source object lives until the end of the function,
// because its local port is still needed for the log texts after the server has closed the
// connection.
void runCase(const serverFolder& folder, const connectionCase& c) {
    SCOPED_TRACE(c.what);
    peltSource source(folder.port());
    ASSERT_TRUE(source.client().connected());
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        ASSERT_TRUE(source.send(c.steps[i].send));
        // An EXPECT, so a wrong reply is reported and the remaining steps, the closing check and
        // the log texts are still examined.
        if (!c.steps[i].reply.empty()) {
            EXPECT_EQ(readPeltFrame(source.client()), c.steps[i].reply);
        }
    }
    // The 0x1007 exchange does two jobs: it shows that the connection is alive, and it makes the
    // server log "Listener Auth - not supported". The two plain login cases list that text
    // although none of their own steps asks for it, so changing this probe means changing their
    // expected log lines too.
    if (c.closes)
        EXPECT_TRUE(source.client().closedByServer());
    else
        EXPECT_EQ(source.exchange(peltTextFrame(0x1007, "")), peltTextFrame(0x1007, "ACK")); // still there
    // Waits for the text instead of reading the file once, because a log line may reach the file
    // later than the reply reaches the client.
    for (const std::string& text : c.logged)
        EXPECT_TRUE(waitForFileText(folder.logFile(), srcPrefix(source) + text)) << text;
}

// The cipher here is the test's own, so it is first checked against fixed numbers. Otherwise a
// mistake in it would look like a server that refuses correct 2.1 passwords.
TEST(peltSource, theTestCipherIsThePublishedXtea) {
    const uint32_t key[4] = {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f};
    uint32_t block[2] = {0x41424344, 0x45464748};
    // Enciphers in place: the two words of block are input before the call and result after it.
    testsupport::xteaEncipher(block, key);
    EXPECT_EQ(block[0], 0x497df3d0u);
    EXPECT_EQ(block[1], 0x72612cb5u);
}

TEST(peltSource, loginsOfBothVersionsAreAnsweredAndLogged) {
    // Stream 1 uses the general source password. Stream 2 has a password of four characters so
    // that "2:2:u:abcd" fills exactly ten bytes, and stream 3 has one with colons, which shows
    // that the login text is split at its first three colons and the rest belongs to the password.
    serverFolder folder(peltLines("streamid_2=2\nstreampassword_2=abcd\nstreamid_3=3\nstreampassword_3=p:q:r\n"));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);

    const std::string accepted = "] Password accepted. Stream id is 1";
    // The id the server understood goes between these two parts. For "x" and for 99999999999,
    // which does not fit in 32 bits, the log is expected to show 0, while -3 appears as it was
    // sent.
    const std::string badId = "] Bad Stream ID (";
    const std::string badIdTail = "). Stream ID cannot be below 1 or above 2147483647.";
    const std::string denied = "] Connection denied for user (u) on stream 1. Bad password.";
    // Whether a cipher request came first decides the version the server expects, and the number
    // its login replies carry: 2.1 after a request, 2 without one. A refused request counts as
    // well: after asking for "2.0" and getting a NAK, the source still logs in as 2.1 with a
    // password enciphered with the configured key. The oversized frame has 16378 payload bytes,
    // and 7 bytes of framing bring it to the logged 16385, one above the maximum of 16384.
    std::vector<connectionCase> cases = {
        {"2.0",
         {loginStep("2:1:e2e:" + password, "ACK:2:Allow")},
         false,
         {accepted, " sid=1] Listener Auth - not supported"}},
        {"2.1",
         {cipherStep(), loginStep("2.1:1:e2e:" + enciphered(password), "ACK:2.1:Allow")},
         false,
         {accepted, " sid=1] Listener Auth - not supported"}},
        {"cipher request of another version",
         {cipherStep("2.0"), loginStep("2.1:1:e2e:" + enciphered(password), "ACK:2.1:Allow")},
         false,
         {"] Cipher request has bad version (2.0)", accepted}},
        {"blanks around the version",
         {cipherStep(), loginStep(" 2.1 :1:e2e:" + enciphered(password), "ACK:2.1:Allow")},
         false,
         {accepted}},
        {"2.0 login of version 2.1",
         {loginStep("2.1:1:e2e:" + password, "NAK:2:Version Error")},
         true,
         {"] Pelt version of type 2.1 is not accepted. Expecting 2"}},
        {"2.1 login of version 2",
         {cipherStep(), loginStep("2:1:e2e:" + enciphered(password), "NAK:2.1:Version Error")},
         true,
         {"] Pelt version of type 2 is not accepted. Expecting 2.1"}},
        {"stream id x", {loginStep("2:x:u:" + password, "NAK:2:Stream ID Error")}, true, {badId + "0" + badIdTail}},
        {"stream id 0", {loginStep("2:0:u:" + password, "NAK:2:Stream ID Error")}, true, {badId + "0" + badIdTail}},
        {"stream id -3", {loginStep("2:-3:u:" + password, "NAK:2:Stream ID Error")}, true, {badId + "-3" + badIdTail}},
        {"stream id beyond 32 bits",
         {loginStep("2:99999999999:u:" + password, "NAK:2:Stream ID Error")},
         true,
         {badId + "0" + badIdTail}},
        {"no version field",
         {loginStep("2", "NAK:2:Parse Error")},
         true,
         {"] Bad pelt packet 4097. No version field."}},
        {"no stream id field",
         {loginStep("2:1", "NAK:2:Parse Error")},
         true,
         {"] Bad pelt packet 4097. No SID field."}},
        {"two colons", {loginStep("2:1:u", "NAK:2:Parse Error")}, true, {"] Bad pelt packet 4097. No UID field."}},
        {"wrong password", {loginStep("2:1:u:wrong", "NAK:2:Deny")}, true, {denied}},
        {"2.1 password of another key",
         {cipherStep(), loginStep("2.1:1:u:" + testsupport::encipheredPassword(password, "other"), "NAK:2.1:Deny")},
         true,
         {denied}},
        {"first message not a login",
         {{peltTextFrame(0x1002, "128:128"), peltTextFrame(0x1002, "NAK:2:Sequence Error")}},
         true,
         {"] Out of sequence pelt packet. Got 4098 but expected 4097"}},
        // Exactly ten payload bytes, without a zero byte: the text ends with the frame.
        {"length field 10",
         {{peltFrameText(0x1001, "2:2:u:abcd"), peltTextFrame(0x1001, "ACK:2:Allow")}},
         false,
         {"] Password accepted. Stream id is 2"}},
        {"user id holding a line feed", {loginStep("2:1:a\nb:" + password, "ACK:2:Allow")}, false, {accepted}},
        {"password holding colons",
         {loginStep("2:3:u:p:q:r", "ACK:2:Allow")},
         false,
         {"] Password accepted. Stream id is 3"}},
        {"frame longer than the largest",
         {cipherStep(), {peltFrameText(0x1001, std::string(16378, 'a')), ""}},
         true,
         {"] Pelt packet is too large [got: 16385 bytes, max: 16384 bytes]"}},
    };
    // The cases share one server and one log but not a connection, so a refused login must not
    // disturb those after it.
    for (const connectionCase& c : cases) runCase(folder, c);
    stop(*server);
    // Read after the server has exited, when nothing more can be added. Neither form of the
    // password may appear, although accepted and refused logins have both been logged by then.
    const std::string log = readFile(folder.logFile());
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_EQ(log.find(enciphered(password)), std::string::npos);
}

// The configured password and the one sent are both empty here, so a plain comparison would find
// them equal. The expected answer is a Deny in both versions; in the 2.1 case the empty field is
// sent without enciphering.
TEST(peltSource, anEmptySourcePasswordLetsNobodyIn) {
    serverFolder folder(peltLines("password=\n"));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const std::string denied = "] Connection denied for user (u) on stream 1. Bad password.";
    runCase(folder, {"2.0", {loginStep("2:1:u:", "NAK:2:Deny")}, true, {denied}});
    runCase(folder, {"2.1", {cipherStep(), loginStep("2.1:1:u:", "NAK:2.1:Deny")}, true, {denied}});
    stop(*server);
}

// A 2.1 login to the stream, then the steps.
connectionCase configured(const std::string& what, int streamID, std::vector<step> steps, bool closes,
                          std::vector<std::string> logged) {
    // Puts the cipher request and the login in front of the steps given, which are a copy owned by
    // this function. The step numbers in a failure therefore count these two: the first
    // configuration message is step 2.
    steps.insert(
        steps.begin(),
        {cipherStep(), loginStep("2.1:" + std::to_string(streamID) + ":e2e:" + enciphered(password), "ACK:2.1:Allow")});
    return {what, steps, closes, logged};
}

// For messages that are answered under their own type, which holds for the configuration messages
// of this test.
step reply(uint16_t type, const std::string& text, const std::string& answer) {
    return {peltTextFrame(type, text), peltTextFrame(type, answer)};
}

TEST(peltSource, configurationMessagesAreAnsweredAndTheStandbyCreatesTheStream) {
    // With requirestreamconfigs set, a stream needs a streamid line to be created, so 1 to 3 can
    // be used and 7 is refused. The title format turns the name "Show" into "Live: Show", which is
    // looked for in the log and in a player's response head.
    serverFolder folder(
        peltLines("requirestreamconfigs=1\nstreamid_1=1\nstreamid_2=2\nstreamid_3=3\ntitleformat=Live: %s\n"));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);

    // A hundred refusals are answered as usual. The message after them is 0x1007, which normally
    // gets an ACK, yet here it must get NAK:Sequence Error and the connection must close. That
    // shows the count of refusals ends the connection, not the content of the last message.
    std::vector<step> hundredRefusals(100, reply(0x1002, "x", "NAK:Parse Error"));
    hundredRefusals.push_back(reply(0x1007, "", "NAK:Sequence Error"));
    const std::string parseError = "NAK:Parse Error", sizeError = "NAK:Payload Size Error";
    // The ACKs name different halves of the request: buffer sizes "64:32" are acknowledged with
    // the first number, payload sizes "256:16377" with the second. 16377 is the largest payload,
    // being the frame limit of 16384 less 7 bytes of framing, so 16378 is refused. Stream 7 can
    // log in, is refused when it sends 0x1004, and keeps its connection.
    const std::vector<connectionCase> cases = {
        configured("buffer sizes", 1, {reply(0x1003, "64:32", "ACK:64")}, false, {}),
        configured("payload sizes", 1,
                   {reply(0x1008, "100:200", sizeError), reply(0x1008, "16378:1", sizeError),
                    reply(0x1008, "4294967296:1", sizeError), reply(0x1008, "-1:300", sizeError),
                    reply(0x1008, "300", parseError), reply(0x1008, "256:16377", "ACK:16377"),
                    reply(0x1008, "0:4096", "ACK:4096")},
                   false, {" sid=1] Bad max payload size of 200", " sid=1] Bad pelt packet 4104. Parse error."}),
        configured("listener authentication", 1, {reply(0x1007, "", "ACK")}, false,
                   {" sid=1] Listener Auth - not supported"}),
        configured(
            "login and cipher request again", 1,
            {reply(0x1001, "2.1:1:e2e:x", "NAK:Sequence Error"), reply(0x1009, "2.1", "NAK:Sequence Error")}, false,
            {" sid=1] Unknown or out of sequence packet 4097", " sid=1] Unknown or out of sequence packet 4105"}),
        configured(
            "bit rates", 1,
            {reply(0x1002, "128000", parseError), reply(0x1002, "99999999999:1", parseError),
             reply(0x1002, "128000:192000", "ACK")},
            false,
            {" sid=1] Bad pelt packet 4098. No avg bitrate field.", " sid=1] Bad pelt packet 4098. Parse error."}),
        configured("the refusal limit", 1, hundredRefusals, true, {" sid=1] NAK limit reached."}),
        configured("a stream not configured", 7,
                   {reply(0x1004, "", "NAK:Source rejected. Stream 7 must be defined in config file")}, false,
                   {" sid=7] Source rejected. Stream 7 must be defined in config file"}),
    };
    for (const connectionCase& c : cases) runCase(folder, c);

    {
        SCOPED_TRACE("the standby");
        peltSource source(folder.port());
        // The buffer sizes are added to the usual frames so that the log line below shows them as
        // 64 desired and 32 minimum. That line is one entry, in which line feeds are written out
        // as \x0A.
        std::vector<std::string> frames = peltStreamFrames("audio/mpeg", "Show");
        frames.push_back(peltTextFrame(0x1003, "64:32"));
        ASSERT_TRUE(source.start(true, 2, password, frames));
        EXPECT_TRUE(waitForFileText(folder.logFile(),
                                    srcPrefix(source) + " sid=2] stream configuration complete. [\\x0A"
                                                        "type=Marlowind 2\\x0AmimeType=audio/mpeg\\x0AmaxPayloadSize=16377\\x0A"
                                                        "avgBitrate=128000\\x0AmaxBitrate=128000\\x0AdesiredBufferSize=64\\x0A"
                                                        "minimumBufferSize=32\\x0AicyName=Live: Show\\x0AicyGenre=Test\\x0A"
                                                        "icyURL=http://example.org/\\x0AicyPub=0\\x0A]"));
        ASSERT_TRUE(source.send(peltFrameText(0x7000, patternBytes(0, 4096))));
        // The formatted name is checked a second time where listeners see it, in the icy-name
        // header of the response.
        tcpClient player(folder.port());
        ASSERT_TRUE(player.send(testsupport::playerRequest("/stream/2/")));
        const std::string head = player.receiveUntil("\r\n\r\n");
        EXPECT_NE(head.find("\r\nicy-name:Live: Show\r\n"), std::string::npos) << head;
    }
    {
        SCOPED_TRACE("a second source of a stream");
        // Must stay in scope to the end of the block, since its connection is what keeps stream 3
        // in use.
        peltSource first(folder.port());
        ASSERT_TRUE(first.start(true, 3, password, peltStreamFrames()));
        peltSource second(folder.port());
        // The login succeeds although the stream has a source. The refusal comes with 0x1004, and
        // unlike the refusal of an unconfigured stream it ends the connection.
        ASSERT_EQ(second.login(true, 3, password), peltTextFrame(0x1001, "ACK:2.1:Allow"));
        EXPECT_EQ(second.exchange(peltFrameText(0x1004, "")), peltTextFrame(0x1004, "NAK:Stream in use"));
        EXPECT_TRUE(second.client().closedByServer());
        // The first source must not have suffered from the refused one: its audio is still taken
        // and its flush is still answered.
        ASSERT_TRUE(first.send(peltFrameText(0x7000, patternBytes(0, 4096))));
        EXPECT_EQ(first.exchange(peltFrameText(0x1006, "")), peltTextFrame(0x1006, "ACK"));
    }
    stop(*server);
}

TEST(peltSource, audioReachesIcyPlayersExactlyAndTheFirstAudioNamesAMissingContentType) {
    serverFolder folder(peltLines());
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);

    {
        peltSource source(folder.port());
        ASSERT_TRUE(source.start(true, 1, password, peltStreamFrames()));
        tcpClient player(folder.port());
        ASSERT_TRUE(player.send(testsupport::playerRequest()));
        // The player has to be accepted before the first audio byte is sent. The final comparison
        // starts at position 0 of the pattern, and a player that joined later could miss the
        // beginning.
        ASSERT_TRUE(waitForFileText(folder.logFile(), "[DST 127.0.0.1:" + std::to_string(player.localPort()) +
                                                          " sid=1] Marlowind 1 client connection accepted"));
        // Frames of every size up to the largest, 256 KiB in all.
        const uint64_t total = 256 * 1024;
        uint64_t sent = 0;
        // The formula keeps the size between 1 and 16377: it runs 1, 4, 13, 40, 121 and so on, and
        // after 9841 comes 29523 % 16377 + 1 = 13147. Small and large frames thus alternate, and
        // frame borders fall at varying places in the audio.
        for (size_t size = 1; sent < total; size = size * 3 % 16377 + 1) {
            // Cuts the last frame so that the sum is exactly total, the amount the player then
            // waits for.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size, total - sent));
            ASSERT_TRUE(source.send(peltFrameText(0x7000, patternBytes(sent, n))));
            sent += n;
        }
        icyStreamReader reader;
        // Audio and metadata are separated by the reader. An empty fault means that it found the
        // stream well formed, so the comparison below is of audio bytes alone.
        ASSERT_TRUE(testsupport::readAudio(player, reader, total));
        EXPECT_EQ(reader.fault(), "");
        EXPECT_EQ(reader.metaint(), 8192u);
        EXPECT_EQ(reader.audio(), patternBytes(0, total));
    }
    {
        peltSource source(folder.port());
        // The empty argument leaves the content type out of the configuration, so it has to come
        // from the type of the first audio frame, 0x8004. The 0x7000 frame after it must not
        // change the audio/ogg already settled.
        ASSERT_TRUE(source.start(true, 2, password, peltStreamFrames("")));
        ASSERT_TRUE(source.send(peltFrameText(0x8004, patternBytes(0, 4096))));
        ASSERT_TRUE(source.send(peltFrameText(0x7000, patternBytes(4096, 4096))));
        // Messages of one connection are handled in order, so this reply means that both audio
        // frames have been taken before the player asks for the header.
        EXPECT_EQ(source.exchange(peltFrameText(0x1006, "")), peltTextFrame(0x1006, "ACK"));
        tcpClient player(folder.port());
        ASSERT_TRUE(player.send(testsupport::playerRequest("/stream/2/")));
        const std::string head = player.receiveUntil("\r\n\r\n");
        EXPECT_NE(head.find("\r\ncontent-type:audio/ogg\r\n"), std::string::npos) << head;
    }
    stop(*server);
}

// How many lines of the log of that type start with text (which may hold line feeds).
size_t linesStartingWith(const std::string& log, const std::string& type, const std::string& text) {
    // The tab, type and "msg:" in front tie the match to the start of a message, so the same words
    // further inside a line are not counted. The file is read again at each call; call it after
    // something that guarantees the lines are written.
    return testsupport::countOf(readFile(log), "\t" + type + "\tmsg:" + text);
}

// Reads the resident memory of a process from Linux's /proc. The number follows "VmRSS:" after
// some blanks, which std::stol skips, and it stops at the unit behind the digits. The result is -1
// if the file cannot be opened or has no such line, which is why the caller first asserts a value
// above 0.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(peltSource, metadataFragmentsAreReassembledCheckedAndBounded) {
    serverFolder folder(peltLines());
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const std::string log = folder.logFile();

    // One source and one player serve the whole test, so the blocks below depend on their order.
    // The first one expects a single "Got complete metadata" line of type 3902 and audio from
    // position 0, and neither would hold after the later blocks.
    peltSource source(folder.port());
    ASSERT_TRUE(source.start(true, 1, password, peltStreamFrames()));
    const std::string prefix = srcPrefix(source) + " sid=1]";
    tcpClient player(folder.port());
    ASSERT_TRUE(player.send(testsupport::playerRequest()));
    ASSERT_TRUE(waitForFileText(log, "[DST 127.0.0.1:" + std::to_string(player.localPort()) +
                                         " sid=1] Marlowind 1 client connection accepted"));
    // Once the flush is answered and logged, the server has handled and logged
    // everything sent before it.
    size_t flushes = 0;
    auto sync = [&](int timeoutMs = generousMs) -> bool {
        if (source.exchange(peltFrameText(0x1006, ""), timeoutMs) != peltTextFrame(0x1006, "ACK")) return false;
        // Waits for the number of flush lines, not just for one, because lines of earlier flushes
        // are still in the log. A flush sent past this helper would leave the counter behind, and
        // a later sync could then return too early.
        return testsupport::waitForFileCount(log, prefix + " Flush cached metadata", ++flushes, timeoutMs);
    };

    {
        SCOPED_TRACE("fragments out of order");
        const std::string document = "<metadata><TPE1>Artist</TPE1><TIT2>Song</TIT2></metadata>";
        // The document has 57 bytes, so the pieces are 20, 20 and 17 long; substr shortens the
        // last one by itself. Indexes count from 1, and sending 2 before 1 shows that the pieces
        // are joined by index and not by arrival.
        for (uint16_t index : {2, 1, 3})
            ASSERT_TRUE(source.send(peltFragment(0x3902, 7, 3, index, document.substr((index - 1) * 20, 20))));
        uint64_t sent = 0;
        // Four times the metadata interval of 8192 bytes, so the player gets several places in the
        // audio where the new title can appear.
        for (; sent < 4 * 8192; sent += 4096) ASSERT_TRUE(source.send(peltFrameText(0x7000, patternBytes(sent, 4096))));
        icyStreamReader reader;
        ASSERT_TRUE(testsupport::readAudio(player, reader, sent));
        EXPECT_EQ(reader.audio(), patternBytes(0, sent));
        ASSERT_FALSE(reader.blockTexts().empty());
        EXPECT_EQ(reader.blockTexts().back(), "StreamTitle='Artist - Song';");
        ASSERT_TRUE(sync());
        // The short prefix matches a completed item of this type whatever its content, so a count
        // of one also rules out that a part was reported as complete.
        EXPECT_EQ(linesStartingWith(log, "I", prefix + " Got complete metadata message type=3902 ["), 1u);
        EXPECT_EQ(linesStartingWith(log, "I",
                                    prefix + " Got complete metadata message type=3902 [" +
                                        std::to_string(document.size()) + " bytes] id=7 span=3 content=\\x0A" + document),
                  1u);
    }
    {
        SCOPED_TRACE("interleaved ids, restarts, thirty-two fragments");
        // Items 5 and 6 are open at the same time, and 6 gets its second half first. For 11 and 12
        // the word "lost" must be gone from the result: the content expected below has 35 bytes,
        // 16 + 1 + 18, with nothing left of the abandoned start.
        const std::vector<std::string> frames = {
            peltFragment(0x3902, 5, 2, 1, "<metadata><TIT2>Five"),
            peltFragment(0x3902, 6, 2, 2, "</TIT2></metadata>"),
            peltFragment(0x3902, 5, 2, 2, "</TIT2></metadata>"),
            peltFragment(0x3902, 6, 2, 1, "<metadata><TIT2>Six"),
            // A repeated index restarts id 11; a new span restarts id 12.
            peltFragment(0x3902, 11, 2, 1, "lost"),
            peltFragment(0x3902, 11, 2, 1, "<metadata><TIT2>A"),
            peltFragment(0x3902, 11, 2, 2, "</TIT2></metadata>"),
            peltFragment(0x3902, 12, 3, 1, "lost"),
            peltFragment(0x3902, 12, 2, 1, "<metadata><TIT2>B"),
            peltFragment(0x3902, 12, 2, 2, "</TIT2></metadata>"),
        };
        for (const std::string& f : frames) ASSERT_TRUE(source.send(f));
        // Counting down makes the first fragment arrive last. The unsigned index ends the loop at
        // 0 without wrapping. The joined text has 16 + 30 + 18 = 64 bytes, the size expected in
        // the log.
        for (uint16_t index = 32; index >= 1; --index)
            ASSERT_TRUE(source.send(peltFragment(0x3902, 9, 32, index,
                                                 index == 1    ? "<metadata><TIT2>"
                                                 : index == 32 ? "</TIT2></metadata>"
                                                               : "x")));
        ASSERT_TRUE(sync());
        const std::string complete = prefix + " Got complete metadata message type=3902 [";
        for (const std::string& line :
             {complete + "38 bytes] id=5 span=2 content=\\x0A<metadata><TIT2>Five</TIT2></metadata>",
              complete + "37 bytes] id=6 span=2 content=\\x0A<metadata><TIT2>Six</TIT2></metadata>",
              complete + "35 bytes] id=11 span=2 content=\\x0A<metadata><TIT2>A</TIT2></metadata>",
              complete + "35 bytes] id=12 span=2 content=\\x0A<metadata><TIT2>B</TIT2></metadata>",
              complete + "64 bytes] id=9 span=32 content=\\x0A<metadata><TIT2>" + std::string(30, 'x') +
                  "</TIT2></metadata>"})
            EXPECT_EQ(linesStartingWith(log, "I", line), 1u) << line;
    }
    {
        SCOPED_TRACE("badly formed fragments");
        // These lines give the type in decimal, 14594 for 0x3902, whereas the lines for complete
        // and dropped items give it in hexadecimal.
        const std::string badly = prefix + " Badly formed metadata packet type=14594";
        const struct {
            std::string frame;
            std::string line;
        } cases[] = {
            {peltFragment(0x3902, 8, 3, 0, "x"), badly + " id=8 span=3 index=0"},
            {peltFragment(0x3902, 8, 32, 33, "x"), badly + " id=8 span=32 index=33"},
            {peltFragment(0x3902, 8, 0, 1, "x"), badly + " id=8 span=0 index=1"},
            {peltFragment(0x3902, 8, 2, 3, "x"), badly + " id=8 span=2 index=3"},
            {peltFrameText(0x3902, std::string("\0\x08\0\x02\0", 5)),
             badly + " content of packet is too small payloadsize=5"},
        };
        // The frames are sent together and one sync covers them. That the flush is answered also
        // shows that badly formed fragments do not end the connection.
        for (const auto& c : cases) ASSERT_TRUE(source.send(c.frame));
        ASSERT_TRUE(sync());
        for (const auto& c : cases) EXPECT_EQ(linesStartingWith(log, "E", c.line), 1u) << c.line;
    }
    {
        SCOPED_TRACE("complete items the stream cannot take");
        for (const std::string& frame :
             {peltFragment(0x3902, 1, 1, 1, "not a document"), peltFragment(0x3000, 1, 1, 1, "<metadata/>")}) {
            // Settles what was sent earlier, so that the line count taken next is a firm starting
            // point and the errors found after it come from this frame.
            ASSERT_TRUE(sync());
            const size_t before = testsupport::logLinesWithoutTimestamps(log).size();
            ASSERT_TRUE(source.send(frame));
            ASSERT_TRUE(sync());
            const std::vector<std::string> lines = testsupport::logLinesWithoutTimestamps(log);
            size_t errors = 0;
            // Without timestamps a line begins with its type, so "E\t" marks an error. The
            // comparison adds 1 for such a line and 0 for the others; exactly one error per
            // refused item is expected.
            for (size_t i = before; i < lines.size(); ++i) errors += lines[i].compare(0, 2, "E\t") == 0;
            EXPECT_EQ(errors, 1u);
        }
    }
    {
        SCOPED_TRACE("items left open");
        const long before = residentKiB(server->pid());
        ASSERT_GT(before, 0);
        const std::string bytes(1000, 'x');
        std::string batch;
        // Each item is the first of two fragments and its second never comes, so none can
        // complete. Ids have 16 bits, so from n = 65536 on the type moves to 0x3001 to keep the
        // items distinct.
        for (unsigned n = 0; n < 100000; ++n) {
            batch += peltFragment(static_cast<uint16_t>(0x3000 + n / 65536), static_cast<uint16_t>(n), 2, 1, bytes);
            // Sends in portions of about 1 MiB, which avoids both 100000 small writes and a single
            // text of 100 MB in the test. The remainder goes out after the loop.
            if (batch.size() >= (1 << 20)) {
                ASSERT_TRUE(source.send(batch));
                batch.clear();
            }
        }
        ASSERT_TRUE(source.send(batch));
        // Longer than the usual limit, because the server has to work through about 100 MB before
        // it reaches the flush.
        ASSERT_TRUE(sync(60000));
        // The last of the items pushed out.
        EXPECT_EQ(linesStartingWith(log, "E",
                                    prefix + " Dropped incomplete metadata message type=3001 id=34431: 32 "
                                             "incomplete messages open"),
                  1u);
        const long after = residentKiB(server->pid());
        // Kept whole, the items would hold 100 MB of fragments. AddressSanitizer
        // keeps what was freed in quarantine, so its build cannot tell.
#ifdef __SANITIZE_ADDRESS__
        const long allowedKiB = LONG_MAX;
#else
        const long allowedKiB = 32 * 1024;
#endif
        EXPECT_LT(after - before, allowedKiB) << before << " KiB before, " << after << " KiB after";
    }
    // Shutdown kills the stream, which ends its silent source at once.
    ASSERT_TRUE(server->signal(SIGTERM));
    EXPECT_TRUE(source.client().closedByServer(3000));
    ASSERT_TRUE(server->waitExit(generousMs));
    EXPECT_EQ(0, server->exitStatus());
}

// An ICY player without titles whose audio the test takes a stretch at a time.
class audioPlayer {
public:
    audioPlayer(int port, const std::string& path) : m_client(port) {
        // An EXPECT because the ASSERT macros return from the function, which a constructor does
        // not allow. The false asks for a stream without titles.
        EXPECT_TRUE(m_client.send(testsupport::playerRequest(path, false)));
    }
    // The next count bytes of audio (fewer when the server closes or goes silent).
    std::string next(size_t count) {
        // What arrives may be response head, audio or both, so the loop goes on until enough audio
        // is there and not after a fixed number of reads. An empty read ends it, and the short
        // result then fails the caller's comparison instead of hanging the test.
        while (m_audio.size() < count) {
            const std::string got = m_client.receiveSome(generousMs);
            if (got.empty()) break;
            m_reader.feed(got);
            m_audio += m_reader.takeAudio();
        }
        // Bytes beyond count stay in m_audio for the next call, so successive results join without
        // a gap. The tests rely on this when they compute where in the pattern the next stretch
        // begins.
        const std::string out = m_audio.substr(0, count);
        m_audio.erase(0, out.size());
        return out;
    }

private:
    tcpClient m_client;
    icyStreamReader m_reader;
    std::string m_audio; // received and not yet taken
};

TEST(peltSource, introAndBackupUploadsReplaceTheStreamsFiles) {
    // A configured backup file unlike the counting pattern.
    std::string backup;
    // A run of 23 letters, a to w, repeated over 3000 bytes.
    for (int i = 0; i < 3000; ++i) backup += static_cast<char>('a' + i % 23);
    // Declared before the server, so it is destroyed after it and the backup file exists for as
    // long as the server may read it.
    testsupport::tempDir files;
    serverFolder folder(peltLines("maxspecialfilesize=5000\nbackupfile=" + files.write("backup.mp3", backup) + "\n"));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const std::string log = folder.logFile();
    // A header announces the kind and size of an upload as "intro:10" and gets a reply. The data
    // frames after it get none, so the tests wait for the log to learn that a transfer is
    // complete.
    auto header = [](const std::string& text) { return peltTextFrame(0x1050, text); };
    auto data = [](const std::string& bytes) { return peltFrameText(0x1051, bytes); };

    peltSource source(folder.port());
    ASSERT_TRUE(source.start(true, 1, password, peltStreamFrames()));
    const std::string prefix = srcPrefix(source) + " sid=1]";
    uint64_t sent = 0;
    // Moves sent along, so the audio of stream 1 is one unbroken pattern across the blocks below
    // and a player's place in it can be worked out.
    auto sendAudio = [&](size_t n) {
        EXPECT_TRUE(source.send(peltFrameText(0x7000, patternBytes(sent, n))));
        sent += n;
    };
    const std::string ack = peltTextFrame(0x1050, "ACK");
    {
        SCOPED_TRACE("an intro of ten bytes sent as six and eight");
        EXPECT_EQ(source.exchange(header("intro:10")), ack);
        // Fourteen bytes for an announced ten: the intro must end at J, and K to N are dropped
        // with a log line instead of a refusal.
        ASSERT_TRUE(source.send(data("ABCDEF")) && source.send(data("GHIJKLMN")));
        ASSERT_TRUE(waitForFileText(log, prefix + " intro file transfer complete."));
        EXPECT_TRUE(waitForFileText(log, prefix + " Beginning intro file transfer of size 10"));
        EXPECT_TRUE(waitForFileText(log, prefix + " Received too many bytes during special file transfer for intro. "
                                                  "Data will be truncated"));
        sendAudio(8192);
        audioPlayer p(folder.port(), "/stream/1/");
        EXPECT_EQ(p.next(10), "ABCDEFGHIJ");
        // Where in the live audio a player starts is not fixed, so it is enough that these 64
        // bytes are found somewhere in the pattern. They must follow the intro directly.
        EXPECT_GE(testsupport::locateInPattern(p.next(64)), 0);
    }
    {
        SCOPED_TRACE("an intro of no bytes");
        // Size 0 removes the intro without a data frame, and the upper-case name is accepted as
        // well. The next player must therefore begin with live audio.
        EXPECT_EQ(source.exchange(header("INTRO:0")), ack);
        ASSERT_TRUE(waitForFileText(log, prefix + " Clearing intro file."));
        audioPlayer p(folder.port(), "/stream/1/");
        EXPECT_GE(testsupport::locateInPattern(p.next(64)), 0);
    }
    {
        SCOPED_TRACE("refused headers");
        EXPECT_EQ(source.exchange(header("foo:5")), peltTextFrame(0x1050, "NAK:Type Error"));
        // One byte above the configured maxspecialfilesize of 5000. The far larger number after it
        // must get the same answer.
        EXPECT_EQ(source.exchange(header("intro:5001")), peltTextFrame(0x1050, "NAK:Size Error"));
        EXPECT_EQ(source.exchange(header("intro:99999999999")), peltTextFrame(0x1050, "NAK:Size Error"));
        EXPECT_EQ(source.exchange(header("intro")), peltTextFrame(0x1050, "NAK:Parse Error"));
        EXPECT_TRUE(waitForFileText(log, prefix + " Bad pelt packet 4176 Special file type (foo) is not supported"));
        EXPECT_TRUE(waitForFileText(log, prefix + " Bad special file size 5001. Parse error."));
        EXPECT_TRUE(waitForFileText(log, prefix + " Bad pelt packet 4176. Parse error."));
    }
    {
        SCOPED_TRACE("a refused header in the middle of an upload");
        EXPECT_EQ(source.exchange(header("intro:10")), ack);
        ASSERT_TRUE(source.send(data("abcdef")));
        // The refusal must leave the started intro alone: six bytes came before it, and the four
        // after it complete the announced ten.
        EXPECT_EQ(source.exchange(header("foo:5")), peltTextFrame(0x1050, "NAK:Type Error"));
        ASSERT_TRUE(source.send(data("ghij")));
        // The first block has already logged this line once, so waiting for a single one would
        // return before this upload is complete.
        ASSERT_TRUE(testsupport::waitForFileCount(log, prefix + " intro file transfer complete.", 2));
        sendAudio(8192);
        audioPlayer p(folder.port(), "/stream/1/");
        EXPECT_EQ(p.next(10), "abcdefghij");
        // Fixes the player's position in the pattern, from which the rest of the live audio is
        // computed.
        const long long from = testsupport::locateInPattern(p.next(64));
        ASSERT_GE(from, 0);
        // Once the source has gone, the configured backup file plays, untouched.
        EXPECT_EQ(source.send(peltFrameText(0x1005, "")), true);
        EXPECT_TRUE(source.client().closedByServer());
        EXPECT_TRUE(waitForFileText(log, prefix + " Terminate"));
        // The player already has 64 bytes from position from, so sent - from - 64 remain: with
        // from = 8192 and sent = 16384 that is 8128 bytes starting at 8256. Taking exactly these
        // means that the next read must begin with the first byte of the backup file, with nothing
        // lost or repeated between.
        EXPECT_EQ(p.next(static_cast<size_t>(sent - from - 64)), patternBytes(from + 64, sent - from - 64));
        EXPECT_EQ(p.next(backup.size()), backup);
    }
    {
        SCOPED_TRACE("an uploaded backup");
        peltSource second(folder.port());
        ASSERT_TRUE(second.start(true, 2, password, peltStreamFrames()));
        const std::string prefix2 = srcPrefix(second) + " sid=2]";
        // Stream 2 has the source play no intro; what it uploads must take the place of the
        // configured backup file.
        EXPECT_EQ(second.exchange(header("backup:20")), ack);
        ASSERT_TRUE(second.send(data("0123456789ABCDEFGHIJ")));
        ASSERT_TRUE(waitForFileText(log, prefix2 + " backup file transfer complete."));
        ASSERT_TRUE(second.send(peltFrameText(0x7000, patternBytes(0, 4096))));
        audioPlayer p(folder.port(), "/stream/2/");
        const long long from = testsupport::locateInPattern(p.next(64));
        ASSERT_GE(from, 0);
        // The player has received audio by now, so it is connected when the source leaves and has
        // to be carried over to the backup.
        ASSERT_TRUE(second.send(peltFrameText(0x1005, "")));
        EXPECT_TRUE(second.client().closedByServer());
        EXPECT_EQ(p.next(static_cast<size_t>(4096 - from - 64)), patternBytes(from + 64, 4096 - from - 64));
        // Forty bytes of a file of twenty: the uploaded backup must start at its beginning and
        // then repeat without a gap.
        EXPECT_EQ(p.next(40), "0123456789ABCDEFGHIJ0123456789ABCDEFGHIJ");
    }
    {
        SCOPED_TRACE("version 2.0");
        peltSource old(folder.port());
        ASSERT_TRUE(old.start(false, 3, password, peltStreamFrames()));
        // Uploads are refused for a 2.0 source, which the false in start selects. The data frame
        // after it gets no reply: the next frame read must be the answer to the flush, which also
        // shows that the connection goes on.
        EXPECT_EQ(old.exchange(header("intro:5")), peltTextFrame(0x1050, "NAK:Version Error"));
        ASSERT_TRUE(old.send(data("abcde")));
        EXPECT_EQ(old.exchange(peltFrameText(0x1006, "")), peltTextFrame(0x1006, "ACK"));
    }
    stop(*server);
}

TEST(peltSource, otherMessagesOfTheDataPhaseAndASilentSource) {
    // The source time limit of 2 seconds is what ends the silent source at the end of this test.
    // The header line limit lies above 16385, the size of the oversized first frame below.
    serverFolder folder(peltLines("autodumpsourcetime=2\nmaxheaderlinesize=20000\n"));
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const std::string log = folder.logFile();

    peltSource source(folder.port());
    ASSERT_TRUE(source.start(true, 1, password, peltStreamFrames()));
    const std::string prefix = srcPrefix(source) + " sid=1]";
    EXPECT_EQ(source.exchange(peltFrameText(0x1010, "")), peltTextFrame(0x1010, "NAK:Unsupported packet type"));
    // Unknown classes above 0x1FFF and pass-through metadata get no reply.
    ASSERT_TRUE(source.send(peltFrameText(0x2100, "")) && source.send(peltFrameText(0x5001, "pass")));
    // The two frames before this one must stay unanswered, since a reply to either would be read
    // here in place of the flush's ACK.
    EXPECT_EQ(source.exchange(peltFrameText(0x1006, "")), peltTextFrame(0x1006, "ACK"));
    EXPECT_TRUE(waitForFileText(log, prefix + " Unknown or out of sequence packet 4112"));
    EXPECT_TRUE(waitForFileText(log, prefix + " Unknown or out of sequence packet 8448"));
    EXPECT_TRUE(waitForFileText(log, prefix + " Flush cached metadata"));
    ASSERT_TRUE(source.send(peltFrameText(0x1005, "")));
    EXPECT_TRUE(source.client().closedByServer());
    EXPECT_TRUE(waitForFileText(log, prefix + " Terminate"));

    {
        // Only a line limit above the largest frame lets such a first frame through.
        tcpClient tooLarge(folder.port());
        // The same frame of 16378 + 7 = 16385 bytes as in the login test, but here it opens the
        // connection instead of following a cipher request. It is turned away at an earlier stage,
        // with a log line that has no source prefix.
        ASSERT_TRUE(tooLarge.send(peltFrameText(0x1001, std::string(16378, 'a'))));
        EXPECT_TRUE(tooLarge.closedByServer());
        EXPECT_TRUE(waitForFileText(log, "E\tmsg:protocol_pelt2Source Initial data packet too large (16385)"));
    }

    // Completes its configuration and then sends no audio at all, so the time limit applies to a
    // source that has just started. The log text is compared up to the bracket, leaving open the
    // details that follow it.
    peltSource silent(folder.port());
    ASSERT_TRUE(silent.start(true, 2, password, peltStreamFrames()));
    EXPECT_TRUE(silent.client().closedByServer());
    EXPECT_TRUE(waitForFileText(log, srcPrefix(silent) + " sid=2] Timeout waiting for data ("));
    stop(*server);
}

} // namespace
