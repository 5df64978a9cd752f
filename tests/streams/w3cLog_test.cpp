/*
 * Exercises the W3C access log through its static functions and reads the files back to see what
 * was written. Ids stand for open logs: a line goes to the file of its stream id, or to that of id
 * 0 when the stream has none. Several ids may share one file, which stays open until the last of
 * them is closed. Most tests open through a scope guard declared after the temporary directory, so
 * the log is closed before the directory object is destroyed.
 */
#include "streams/w3cLog.h"

#include "base/file.h"
#include "base/utf8.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The W3C log is one process-wide table: every test uses stream ids of its own and
// closes what it opened, the global log (id 0) included.
namespace {

// Closes the id at the end of the scope, also when an ASSERT leaves the test early. Copying is
// ruled out because a second object would close the same id again.
class openLog {
public:
    openLog(const std::string& path, int streamID) : m_streamID(streamID) { w3cLog::open(path, streamID); }
    ~openLog() { w3cLog::close(m_streamID); }
    openLog(const openLog&) = delete;
    openLog& operator=(const openLog&) = delete;

private:
    int m_streamID;
};

std::string localDateTime(time_t t) {
    struct tm parts;
    localtime_r(&t, &parts);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// The file's lines with the date and time field replaced by "<when>" once it was
// checked to be the time of writing.
std::vector<std::string> linesOf(const std::string& path, time_t before, time_t after) {
    std::vector<std::string> out;
    for (const std::string& line : tokenize(testsupport::readFile(path), '\n')) {
        std::vector<std::string> parts;
        size_t start = 0;
        for (int i = 0; i < 2; ++i) start = line.find(' ', start) + 1;
        // Date and time take 19 characters, with a space between them, so the field is cut by
        // length and not at the next space.
        std::string when = line.substr(start, 19);
        // The clock may move on to the next second between the two readings, so either one is
        // accepted.
        EXPECT_TRUE(when == localDateTime(before) || when == localDateTime(after)) << line;
        out.push_back(line.substr(0, start) + "<when>" + line.substr(start + 19));
    }
    return out;
}

TEST(W3cLog, LinesCarryEncodedTitleAndAgentTheStatusAndTheCounters) {
    testsupport::tempDir dir;
    std::string path = dir.file("a.log");
    openLog log(path, 11);
    time_t before = time(nullptr);
    w3cLog::log(11, "10.0.0.1", "host.example", "Artist - Song", "Player/5.0", 160000, 10, 128000);
    // An empty title is logged as Unknown, while an empty agent leaves its field empty, which
    // shows as two spaces in a row.
    w3cLog::log(11, "10.0.0.2", "10.0.0.2", "", "", 0, 0, 0);
    // The largest 64-bit unsigned count must come out unchanged, and the optional last argument
    // replaces the status 200 of the lines before.
    w3cLog::log(11, "10.0.0.3", "10.0.0.3", "A&B 'x'", "Mozilla/4.0 (compatible)", 18446744073709551615ull, 3, 7,
                503);
    time_t after = time(nullptr);
    EXPECT_EQ(linesOf(path, before, after),
              (std::vector<std::string>{
                  "10.0.0.1 host.example <when> /stream?title=Artist%20-%20Song 200 Player%2F5.0 160000 10 128000",
                  "10.0.0.2 10.0.0.2 <when> /stream?title=Unknown 200  0 0 0",
                  "10.0.0.3 10.0.0.3 <when> /stream?title=A%26B%20%27x%27 503 Mozilla%2F4.0%20%28compatible%29 "
                  "18446744073709551615 3 7",
              }));
    EXPECT_EQ(testsupport::readFile(path).back(), '\n');
}

TEST(W3cLog, PullersAndTheDirectoryTesterWriteNoLineInAnyCase) {
    testsupport::tempDir dir;
    std::string path = dir.file("a.log");
    openLog log(path, 12);
    for (const char* agent : {"peltonic metadata puller", "Marlowind Metadata Puller", "MARLOWIND Directory Tester"})
        w3cLog::log(12, "10.0.0.1", "h", "t", agent, 1, 1, 8);
    EXPECT_EQ(testsupport::readFile(path), "");
    // With " 2" appended the agent is logged again, so a name that merely begins like an excluded
    // one is not excluded.
    w3cLog::log(12, "10.0.0.1", "h", "t", "marlowind directory tester 2", 1, 1, 8);
    EXPECT_NE(testsupport::readFile(path), "");
}

TEST(W3cLog, StreamWithoutItsOwnFileWritesToTheGlobalOne) {
    testsupport::tempDir dir;
    std::string global = dir.file("global.log");
    // Neither id 13 nor id 0 is open yet, so this line must not turn up in the global file later.
    w3cLog::log(13, "10.0.0.1", "h", "none open", "a", 1, 1, 8);
    {
        openLog g(global, 0);
        w3cLog::log(13, "10.0.0.1", "h", "to global", "a", 1, 1, 8);
    }
    w3cLog::log(13, "10.0.0.1", "h", "closed again", "a", 1, 1, 8);
    std::string text = testsupport::readFile(global);
    // Titles are stored percent-encoded, hence the search for %20 instead of a space.
    EXPECT_NE(text.find("to%20global"), std::string::npos);
    EXPECT_EQ(text.find("none"), std::string::npos);
    EXPECT_EQ(text.find("closed"), std::string::npos);
}

TEST(W3cLog, OpenKeepsEarlierLinesAndASecondPathKeepsTheFirst) {
    testsupport::tempDir dir;
    std::string first = dir.write("first.log", "old line\n");
    std::string second = dir.file("second.log");
    openLog log(first, 14);
    EXPECT_EQ(testsupport::readFile(first), "old line\n");
    // Id 14 is already open, so this path is ignored: its file is not even created, and the next
    // line goes to the first one.
    w3cLog::open(second, 14);
    w3cLog::log(14, "10.0.0.1", "h", "t", "a", 1, 1, 8);
    std::string text = testsupport::readFile(first);
    EXPECT_EQ(text.substr(0, 9), "old line\n");
    EXPECT_GT(text.size(), 9u);
    EXPECT_FALSE(fileExists(utf8(second)));
}

TEST(W3cLog, TwoIdsOnOnePathShareOneLog) {
    testsupport::tempDir dir;
    std::string path = dir.file("shared.log");
    // Opened and closed by hand, because the order of the closes is what this test is about.
    w3cLog::open(path, 0);
    w3cLog::log(0, "10.0.0.1", "h", "one", "a", 1, 1, 8);
    w3cLog::open(path, 15); // must not empty what the global log wrote
    // Another spelling of the same path must lead to the same log, not to a second one on the
    // file.
    w3cLog::open(dir.path() + "/./shared.log", 16);
    w3cLog::log(15, "10.0.0.1", "h", "two", "a", 1, 1, 8);
    w3cLog::log(16, "10.0.0.1", "h", "three", "a", 1, 1, 8);
    // Closing the id that opened the file first must leave it open for 15 and 16, so "four" is
    // still written. After the last close "five" is dropped, as id 0 is closed too.
    w3cLog::close(0);
    w3cLog::log(15, "10.0.0.1", "h", "four", "a", 1, 1, 8);
    w3cLog::close(15);
    w3cLog::close(16);
    w3cLog::log(15, "10.0.0.1", "h", "five", "a", 1, 1, 8);

    std::vector<std::string> titles;
    // Date and time are two tokens here, so the request is the fifth field, index 4.
    for (const std::string& line : tokenize(testsupport::readFile(path), '\n'))
        titles.push_back(tokenize(line, ' ')[4]);
    EXPECT_EQ(titles, (std::vector<std::string>{"/stream?title=one", "/stream?title=two", "/stream?title=three",
                                                "/stream?title=four"}));
}

TEST(W3cLog, RotateShiftsFiveBackupsAndStartsEmpty) {
    testsupport::tempDir dir;
    std::string path = dir.file("r.log");
    for (int n = 1; n <= 5; ++n) dir.write("r_" + tos(n) + ".log", "backup " + tos(n) + "\n");
    openLog log(path, 17);
    openLog sharer(path, 18);
    w3cLog::log(17, "10.0.0.1", "h", "current", "a", 1, 1, 8);
    std::string current = testsupport::readFile(path);

    w3cLog::rotate(path, 17);
    EXPECT_EQ(testsupport::readFile(path), "");
    EXPECT_EQ(testsupport::readFile(dir.file("r_1.log")), current);
    // Each backup moved up by one: r_4.log became r_5.log, the former fifth is gone, and no sixth
    // is made.
    for (int n = 2; n <= 5; ++n)
        EXPECT_EQ(testsupport::readFile(dir.file("r_" + tos(n) + ".log")), "backup " + tos(n - 1) + "\n");
    EXPECT_FALSE(fileExists(utf8(dir.file("r_6.log"))));

    w3cLog::log(18, "10.0.0.1", "h", "after", "a", 1, 1, 8); // the sharer follows
    EXPECT_NE(testsupport::readFile(path).find("after"), std::string::npos);
    EXPECT_EQ(testsupport::readFile(dir.file("r_1.log")), current);
}

TEST(W3cLog, RotateOfAClosedLogDoesNothing) {
    testsupport::tempDir dir;
    std::string path = dir.write("c.log", "keep\n");
    // Id 19 was never opened, so the existing file is neither moved nor emptied.
    w3cLog::rotate(path, 19);
    EXPECT_EQ(testsupport::readFile(path), "keep\n");
    EXPECT_FALSE(fileExists(utf8(dir.file("c_1.log"))));
}

TEST(W3cLog, OpenFailureIsLoggedAndTheStreamStaysClosed) {
    testsupport::tempDir dir;
    std::string bad = dir.file("missing/x.log");
    std::string global = dir.file("g.log");
    // In place before the logs are opened, so the error of the failing open is caught. The
    // comparison below also shows that nothing else was reported.
    testsupport::logCapture capture;
    openLog g(global, 0);
    openLog log(bad, 20);
    w3cLog::log(20, "10.0.0.1", "h", "t", "a", 1, 1, 8);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"E\tmsg:[W3C] Could not open file " + bad}));
    EXPECT_NE(testsupport::readFile(global), ""); // went to the global log instead
}

TEST(W3cLog, NewFilesGetTheirModeWhateverTheUmask) {
    testsupport::tempDir dir;
    // With no mask, a file created with wider permissions than 0640 would keep them.
    mode_t old = umask(0);
    std::string path = dir.file("m.log");
    {
        openLog log(path, 21);
    }
    // This mask would cut 0640 down to 0600, so the expected mode shows that the mask does not
    // decide it.
    umask(077);
    std::string other = dir.file("n.log");
    {
        openLog log(other, 22);
        // After the rotation the path names the newly started file, so its mode is checked and not
        // that of the first one.
        w3cLog::rotate(other, 22);
    }
    // The mask belongs to the whole process, so it is put back before the ASSERTs, which could
    // leave the test early.
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(W3cLog, BackupFileNames) {
    EXPECT_EQ(w3cLog::backupFileName("tw_w3c.log", 1), "tw_w3c_1.log");
    // The number goes before the last dot; earlier dots stay part of the name.
    EXPECT_EQ(w3cLog::backupFileName("/var/log/a.b.log", 5), "/var/log/a.b_5.log");
}

} // namespace
