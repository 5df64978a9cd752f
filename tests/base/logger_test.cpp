/*
 * Checks the logger from the text of a single line up to the process-wide instance. The early
 * tests fix the line format, the message types and the backup names, and later tests rebuild their
 * expected output from logLine() and those names. Console tests swap descriptors 1 and 2 for
 * pipes, while file tests work in a temporary directory and read the files back. The thread tests
 * post messages to a queue and call stopLogger(), joinUnchecked() or destroyGlobalLogger() before
 * reading, because the writing happens on another thread. The global logger is shared by the whole
 * process, so each test that creates one also destroys it.
 */
#include "base/logger.h"

#include "base/file.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using QEV_logger::message;

// 24 * 60 * 60 * 1000 milliseconds. Passed as the rotation interval, it is far longer than a test
// runs, so rotations there come only from a start or an explicit request.
const int day = 86400000;

// Returns what() of the exception f raises, or an empty string if it raises none, so comparing
// with a non-empty text also fails when nothing was thrown. Exceptions not derived from
// std::exception pass through to the caller.
std::string exceptionText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Points descriptor fd at a pipe until finish(), which restores it and returns what
// was written.
class capturedDescriptor {
public:
    // Flushes every stdio buffer first; text still waiting there would otherwise come out later,
    // into the pipe, and be taken for captured output.
    explicit capturedDescriptor(int fd, bool nonBlocking = false) : m_fd(fd) {
        fflush(nullptr);
        int p[2];
        if (pipe(p) != 0) throw std::runtime_error("pipe");
        // The flag belongs to the open file description, which dup2() shares, so the code under
        // test sees fd as non-blocking too.
        if (nonBlocking) fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
        m_saved = dup(fd);
        dup2(p[1], fd);
        // Leaves fd as the only write end. With a second one open, the reader would never see end
        // of file and the join in finish() would hang.
        close(p[1]);
        m_read = p[0];
        // Drains slowly, so a large line meets a full pipe.
        m_reader = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(m_read, buf, sizeof(buf))) > 0) {
                m_text.append(buf, static_cast<size_t>(n));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~capturedDescriptor() { finish(); }
    std::string finish() {
        // Makes a second call harmless: the destructor calls finish() again after a test already
        // has, and then just gets the stored text.
        if (m_saved != -1) {
            // Putting the saved descriptor back closes the last write end of the pipe. The reader
            // then drains what is left, reads 0 and ends, so this has to come before the join.
            dup2(m_saved, m_fd);
            close(m_saved);
            m_saved = -1;
            m_reader.join();
            close(m_read);
        }
        return m_text;
    }

private:
    int m_fd;
    int m_saved = -1;
    int m_read = -1;
    // Appended to by the reader thread alone and read only after finish() has joined it, which is
    // why it has no lock.
    std::string m_text;
    std::thread m_reader;
};

// "YYYY-MM-DD HH:MM:SS"
bool isTimestamp(const std::string& t) {
    // Each 'd' stands for one digit and the other characters must match exactly. Only the shape is
    // tested: "2024-99-99 99:99:99" would pass.
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    if (t.size() != shape.size()) return false;
    for (size_t k = 0; k < t.size(); ++k)
        if (shape[k] == 'd' ? !isdigit(static_cast<unsigned char>(t[k])) : t[k] != shape[k]) return false;
    return true;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives the permission bits together with setuid, setgid and sticky, without the file type. A
// failed stat() gives -1, which equals no mode, so a missing file fails the comparison.
int modeOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_mode & 07777;
}

TEST(LogLine, TimestampTypeThenFieldsInByteOrder) {
    // The fields are passed out of order and must come out sorted by key: "a", "msg", then the key
    // starting with byte 0xC3, which is above all ASCII. The field with the empty key is left out.
    message w('W', {{"msg", "y"}, {"a", "x"}, {"", "dropped"}, {utf8("\xC3\xA9"), "high"}});
    EXPECT_EQ(QEV_logger::logLine(w), w.timestamp().toStdString() + "\tW\ta:x\tmsg:y\t\xC3\xA9:high\n");
    // Tabs and newlines inside a value are written unescaped, so one message can span several
    // lines of a log, and a reader can't rely on one line per message.
    message i = QEV_logger::infoMessage("tab\tand\nnewline stay as they are");
    EXPECT_EQ(QEV_logger::logLine(i), i.timestamp().toStdString() + "\tI\tmsg:tab\tand\nnewline stay as they are\n");
}

TEST(LogMessage, MakersAndTimestamp) {
    struct Case {
        message m;
        int type;
    } cases[] = {
        {QEV_logger::debugMessage("t"), 'D'},
        {QEV_logger::infoMessage("t"), 'I'},
        {QEV_logger::warningMessage("t"), 'W'},
        {QEV_logger::errorMessage("t"), 'E'},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.m.type(), c.type);
        EXPECT_EQ(c.m.fields(), (utf8Map{{"msg", "t"}}));
    }
    // The two control messages use the small numbers 0 and 1 instead of a letter and carry no
    // fields. They travel through the same queue as ordinary messages, as the logger thread tests
    // show.
    EXPECT_EQ(QEV_logger::quitMessage().type(), 0);
    EXPECT_TRUE(QEV_logger::quitMessage().fields().empty());
    EXPECT_EQ(QEV_logger::rotateMessage().type(), 1);
    EXPECT_TRUE(QEV_logger::rotateMessage().fields().empty());
    EXPECT_TRUE(isTimestamp(QEV_logger::localTimestamp().toStdString()));
    EXPECT_TRUE(isTimestamp(QEV_logger::infoMessage("t").timestamp().toStdString()));
}

TEST(LogBackupName, NumberedBeforeTheExtension) {
    EXPECT_EQ(QEV_logger::backupName("/tmp/tw_relx.log", 1), "/tmp/tw_relx_1.log");
    EXPECT_EQ(QEV_logger::backupName("/tmp/tw_relx.log", 5), "/tmp/tw_relx_5.log");
    // With no dot in the name the extension is empty, but the dot is still added: "log" and 2 give
    // "log_2.".
    EXPECT_EQ(QEV_logger::backupName("log", 2), "log_2.");
}

TEST(ConsoleElement, ErrorLinesToStandardErrorOthersToStandardOutput) {
    QEV_logger::consoleLogger_element console("tw_relx2");
    // Kept in variables because each line holds a timestamp: the expected text is built from the
    // very message that was logged, not from one made a moment later.
    message d = QEV_logger::debugMessage("d"), i = QEV_logger::infoMessage("i"), w = QEV_logger::warningMessage("w"),
            e = QEV_logger::errorMessage("e");
    capturedDescriptor out(1), err(2);
    // The error sits between the others, so the test also shows that leaving it out of standard
    // output keeps the remaining three in order.
    for (const message* m : {&d, &i, &e, &w}) console.log(*m);
    // Both captures end before the first EXPECT, since gtest prints failures to standard output
    // and they would otherwise vanish into the pipe.
    std::string errText = err.finish();
    std::string outText = out.finish();
    EXPECT_EQ(outText, QEV_logger::logLine(d) + QEV_logger::logLine(i) + QEV_logger::logLine(w));
    EXPECT_EQ(errText, QEV_logger::logLine(e));
}

TEST(ConsoleElement, LongLineIsWrittenWholeToANonBlockingPipe) {
    QEV_logger::consoleLogger_element console("tw_relx2");
    std::string text(300000, 'x');
    // Puts a changing letter at every thousandth byte ('a' at 0, 'b' at 1000, 'a' again at 26000),
    // so a lost, repeated or swapped piece shows up instead of blending into a run of x. At 300000
    // bytes the text exceeds the usual 64 KiB pipe, so writes meet a full one.
    for (size_t k = 0; k < text.size(); k += 1000) text[k] = static_cast<char>('a' + (k / 1000) % 26);
    message m = QEV_logger::infoMessage(text);
    capturedDescriptor out(1, true);
    console.log(m);
    EXPECT_EQ(out.finish(), QEV_logger::logLine(m));
}

TEST(ConsoleElement, WriteFailure) {
    QEV_logger::consoleLogger_element console("tw_relx2");
    // Pushes out pending test output while descriptor 1 still works; it is closed for the duration
    // of the log() call and restored before the comparison can print anything.
    fflush(stdout);
    int saved = dup(1);
    close(1);
    std::string error = exceptionText([&] { console.log(QEV_logger::infoMessage("lost")); });
    dup2(saved, 1);
    close(saved);
    // The text spells out the signature of log() in the style of GCC's __PRETTY_FUNCTION__, so
    // changes to that signature or its namespace concern this string as well.
    EXPECT_EQ(error,
              "virtual void QEV_logger::consoleLogger_element::log(const QEV_logger::message&) "
              "Error writing to console - write issue");
}

TEST(FileElement, FirstStartLeavesAnEmptyFirstBackup) {
    testsupport::tempDir dir;
    std::string path = dir.file("tw_relx2.log");
    // Constructing the element is enough to create the backup, even though there was no earlier
    // log to move aside.
    QEV_logger::fileLogger_element file("tw_relx2", utf8(path), day, 5);
    EXPECT_TRUE(fileExists(utf8(dir.file("tw_relx2_1.log"))));
    EXPECT_EQ(testsupport::readFile(dir.file("tw_relx2_1.log")), "");
    EXPECT_FALSE(fileExists(utf8(dir.file("tw_relx2_2.log"))));
    message m = QEV_logger::warningMessage("y");
    file.log(m);
    // Read while the element is still alive: a line has to be in the file when log() returns, not
    // only after closing.
    EXPECT_EQ(testsupport::readFile(path), QEV_logger::logLine(m));
}

TEST(FileElement, SevenStartsKeepFiveNumberedBackups) {
    testsupport::tempDir dir;
    std::string path = dir.file("tw_relx2.log");
    // Each pass is one program start: the constructor shifts the older files up by one and the
    // destructor ends the run. After run 7 the main file holds run 7 and backup n holds run 7 - n,
    // so _1 has run 6, _5 has run 2, and run 1 has dropped off the end.
    for (int run = 1; run <= 7; ++run) {
        QEV_logger::fileLogger_element file("tw_relx2", utf8(path), day, 5);
        file.log(QEV_logger::infoMessage("run " + tos(run)));
    }
    EXPECT_TRUE(contains(testsupport::readFile(path), "msg:run 7\n"));
    for (int n = 1; n <= 5; ++n) {
        std::string backup = dir.file("tw_relx2_" + tos(n) + ".log");
        EXPECT_TRUE(contains(testsupport::readFile(backup), "msg:run " + tos(7 - n) + "\n")) << backup;
    }
    EXPECT_FALSE(fileExists(utf8(dir.file("tw_relx2_6.log"))));
}

TEST(FileElement, NoBackupsKeepsOneGrowingFile) {
    testsupport::tempDir dir;
    std::string path = dir.file("tw.log");
    for (int run = 1; run <= 2; ++run) {
        // With a backup count of 0, neither a new start nor rotate() may move or empty the file,
        // so the lines of both runs end up together.
        QEV_logger::fileLogger_element file("tw", utf8(path), day, 0);
        file.log(QEV_logger::infoMessage("run " + tos(run)));
        file.rotate();
    }
    std::string text = testsupport::readFile(path);
    EXPECT_TRUE(contains(text, "msg:run 1\n") && contains(text, "msg:run 2\n"));
    EXPECT_FALSE(fileExists(utf8(dir.file("tw_1.log"))));
}

TEST(FileElement, PathWithoutDot) {
    testsupport::tempDir dir;
    QEV_logger::fileLogger_element file("tw", utf8(dir.file("serverlog")), day, 2);
    EXPECT_TRUE(fileExists(utf8(dir.file("serverlog_1."))));
}

TEST(FileElement, RotatesWhenTheIntervalHasPassed) {
    testsupport::tempDir dir;
    std::string path = dir.file("tw.log");
    QEV_logger::fileLogger_element file("tw", utf8(path), 100, 3);
    file.log(QEV_logger::infoMessage("before"));
    EXPECT_TRUE(contains(testsupport::readFile(path), "msg:before"));
    // 250 ms is well past the interval of 100 ms, so by the next log() call a rotation is due:
    // "before" moves to tw_1.log and "after" goes to a fresh file.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    file.log(QEV_logger::infoMessage("after"));
    EXPECT_EQ(testsupport::readFile(path).find("before"), std::string::npos);
    EXPECT_TRUE(contains(testsupport::readFile(path), "msg:after"));
    EXPECT_TRUE(contains(testsupport::readFile(dir.file("tw_1.log")), "msg:before"));
}

TEST(FileElement, UnopenablePath) {
    testsupport::tempDir dir;
    std::string path = dir.file("missing/tw.log");
    // The directory "missing" is never created, so the open fails and the constructor itself
    // throws, unlike rotate(), which stays quiet when it can't reopen the file.
    std::string error = exceptionText([&] { QEV_logger::fileLogger_element("tw", utf8(path), day, 5); });
    EXPECT_EQ(error, "logger could not open file " + path);
}

TEST(FileElement, NewFilesGetMode0660AndTheUmaskStays) {
    testsupport::tempDir dir;
    // Under this mask a plain creation with 0660 would give 0660 & ~022 = 0640, so finding 0660
    // below shows that the mask did not cut the mode.
    mode_t saved = umask(022);
    std::string existing = dir.write("old.log", "earlier\n");
    chmod(existing.c_str(), 0600);
    {
        QEV_logger::fileLogger_element fresh("tw", utf8(dir.file("tw.log")), day, 5);
        QEV_logger::fileLogger_element old("tw", utf8(existing), day, 5);
    }
    // umask() returns the previous mask while setting the new one, so this single call both
    // restores the process and reveals whether the elements changed it.
    mode_t during = umask(saved);
    EXPECT_EQ(during, 022u);
    EXPECT_EQ(modeOf(dir.file("tw.log")), 0660);
    EXPECT_EQ(modeOf(dir.file("tw_1.log")), 0660);
    // The path now names a newly created file; the earlier one, with its 0600, was renamed to
    // old_1.log.
    EXPECT_EQ(modeOf(existing), 0660);
    // A file that was there keeps its mode when it becomes a backup.
    EXPECT_EQ(modeOf(dir.file("old_1.log")), 0600);
    EXPECT_EQ(testsupport::readFile(dir.file("old_1.log")), "earlier\n");
}

TEST(FileElement, RecoversWhenTheFileCanBeOpenedAgain) {
    testsupport::tempDir dir;
    std::string folder = dir.file("logs");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string path = folder + "/tw.log";
    QEV_logger::fileLogger_element file("tw", utf8(path), day, 2);
    // Moves the directory away together with the open log file, so the path can no longer be
    // opened. The failure appears at the next log(), not in rotate().
    ASSERT_EQ(rename(folder.c_str(), dir.file("moved").c_str()), 0);
    file.rotate(); // the reopen fails: the folder is gone
    std::string error = exceptionText([&] { file.log(QEV_logger::infoMessage("lost")); });
    EXPECT_EQ(error,
              "virtual void QEV_logger::fileLogger_element::log(const QEV_logger::message&) "
              "Error writing to log file " + path);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Nothing but log() is called after the directory is back, so log() itself has to try the open
    // again.
    file.log(QEV_logger::infoMessage("back"));
    EXPECT_TRUE(contains(testsupport::readFile(path), "msg:back\n"));
}

// Opens without trouble and fails on each message, so addElement() accepts it and the exception
// arises on the logger's thread.
class throwingElement : public QEV_logger::logger_element<message> {
public:
    void open() override {}
    void close() override {}
    void log(const message&) override { throw std::runtime_error("element broke"); }
};

// Fails already in open(), which makes addElement() throw. The flag lets the test see the
// element's destruction after giving up ownership, and so must outlive it.
class failingOpenElement : public throwingElement {
public:
    explicit failingOpenElement(bool* destroyed) : m_destroyed(destroyed) {}
    ~failingOpenElement() override { *m_destroyed = true; }
    void open() override { throw std::runtime_error("cannot open"); }

private:
    bool* m_destroyed;
};

TEST(Logger, WritesInQueueOrderAndARotateRecordStartsAFreshFile) {
    testsupport::tempDir dir;
    std::string path = dir.file("tw.log");
    QEV_logger::loggerThread logger;
    logger.addElement(std::make_unique<QEV_logger::fileLogger_element>("tw", utf8(path), day, 5));
    logger.start();
    message a = QEV_logger::infoMessage("a"), b = QEV_logger::errorMessage("b"), c = QEV_logger::debugMessage("c");
    logger.log(a);
    logger.log(b);
    // The rotate request is a queued record like the rest, so it takes effect after b and before
    // c: a and b land in tw_1.log, c in the new tw.log.
    logger.log(QEV_logger::rotateMessage());
    logger.log(c);
    QEV_logger::stopLogger(logger);
    EXPECT_EQ(testsupport::readFile(dir.file("tw_1.log")), QEV_logger::logLine(a) + QEV_logger::logLine(b));
    EXPECT_EQ(testsupport::readFile(path), QEV_logger::logLine(c));
}

TEST(Logger, BrokenElementIsReportedOnTheOthers) {
    testsupport::tempDir dir;
    std::string path = dir.file("tw.log");
    QEV_logger::loggerThread logger;
    logger.addElement(std::make_unique<throwingElement>());
    logger.addElement(std::make_unique<QEV_logger::fileLogger_element>("tw", utf8(path), day, 5));
    bool destroyed = false;
    // The refused element is destroyed at once and the logger keeps working with the two added
    // earlier.
    EXPECT_THROW(logger.addElement(std::make_unique<failingOpenElement>(&destroyed)), std::runtime_error);
    EXPECT_TRUE(destroyed);
    logger.start();
    logger.log(QEV_logger::infoMessage("kept"));
    QEV_logger::stopLogger(logger);
    // Two lines for one message: the report about the broken element comes first, as an error,
    // then the message itself.
    std::vector<std::string> lines = tokenize(testsupport::readFile(path), '\n');
    ASSERT_EQ(lines.size(), 2u);
    // The timestamp takes 19 characters, 10 for the date, 1 space and 8 for the time, so
    // substr(19) starts at the tab before the type.
    EXPECT_TRUE(isTimestamp(lines[0].substr(0, 19)));
    EXPECT_EQ(lines[0].substr(19), "\tE\tmsg:element broke");
    EXPECT_EQ(lines[1].substr(19), "\tI\tmsg:kept");
}

TEST(Logger, RecordsAfterQuitWaitForTheRestart) {
    testsupport::tempDir dir;
    std::string path = dir.file("tw.log");
    QEV_logger::loggerThread logger;
    logger.addElement(std::make_unique<QEV_logger::fileLogger_element>("tw", utf8(path), day, 5));
    logger.start();
    logger.log(QEV_logger::infoMessage("one"));
    // The thread ends at this record and leaves "two" in the queue behind it.
    logger.log(QEV_logger::quitMessage());
    logger.log(QEV_logger::infoMessage("two"));
    logger.joinUnchecked();
    EXPECT_FALSE(contains(testsupport::readFile(path), "two"));
    // Reconfiguration: a second file element beside the first; both get later lines.
    std::string second = dir.file("second.log");
    // Added between the join and the next start(), while no thread is running. The waiting record
    // then goes to this element as well as to the first.
    logger.addElement(std::make_unique<QEV_logger::fileLogger_element>("tw", utf8(second), day, 5));
    logger.start();
    QEV_logger::stopLogger(logger);
    EXPECT_TRUE(contains(testsupport::readFile(path), "msg:two\n"));
    EXPECT_TRUE(contains(testsupport::readFile(second), "msg:two\n"));
}

TEST(GlobalLogger, PostingWithoutALoggerIsDropped) {
    // Depends on earlier tests in the same process having destroyed their global logger.
    ASSERT_EQ(QEV_logger::globalLogger(), nullptr);
    QEV_logger::log(QEV_logger::infoMessage("nobody listens"));
    QEV_logger::destroyGlobalLogger();
    EXPECT_EQ(QEV_logger::globalLogger(), nullptr);
}

TEST(GlobalLogger, DestroyWritesEverythingPostedBefore) {
    testsupport::tempDir dir;
    std::string path = dir.file("tw.log");
    QEV_logger::loggerThread* l = QEV_logger::createGlobalLogger();
    EXPECT_EQ(QEV_logger::globalLogger(), l);
    l->addElement(std::make_unique<QEV_logger::fileLogger_element>("tw", utf8(path), day, 5));
    l->start();
    for (int k = 0; k < 100; ++k) QEV_logger::log(QEV_logger::infoMessage("line " + tos(k)));
    QEV_logger::destroyGlobalLogger();
    EXPECT_EQ(QEV_logger::globalLogger(), nullptr);
    std::string text = testsupport::readFile(path);
    EXPECT_TRUE(contains(text, "msg:line 0\n") && contains(text, "msg:line 99\n"));
    // Counting newlines catches repeated lines as well as lost ones, which the two searches above
    // would miss.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100);
}

TEST(GlobalLogger, PostersRaceWithCreateAndDestroy) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            while (!stop) QEV_logger::log(QEV_logger::debugMessage("busy"));
        });
    // Asserts nothing: the test passes if no round crashes or hangs while four threads post. The
    // short sleep lets posts reach a running logger, and between rounds they meet no logger at
    // all.
    for (int round = 0; round < 20; ++round) {
        QEV_logger::loggerThread* l = QEV_logger::createGlobalLogger();
        l->start();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        QEV_logger::destroyGlobalLogger();
    }
    stop = true;
    for (auto& t : posters) t.join();
}

TEST(LogCapture, RecordsExactLinesFromAnyThread) {
    testsupport::logCapture capture;
    QEV_logger::log(QEV_logger::infoMessage("[MAIN] first"));
    // Joined at once, so the second line is posted before lines() is read and always follows the
    // first.
    std::thread([] { QEV_logger::log(QEV_logger::errorMessage("[SRC 127.0.0.1:5] second")); }).join();
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"I\tmsg:[MAIN] first", "E\tmsg:[SRC 127.0.0.1:5] second"}));
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"[MAIN] first", "[SRC 127.0.0.1:5] second"}));
    capture.clear();
    std::thread later([] {
        // The delay makes it likely that waitForText() starts before the line exists and really
        // has to wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        QEV_logger::log(QEV_logger::warningMessage("[YP2] late"));
    });
    EXPECT_TRUE(capture.waitForText("late"));
    later.join();
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"W\tmsg:[YP2] late"}));
}

} // namespace
