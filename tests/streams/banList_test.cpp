/*
 * Exercises banList from reading a ban file to saving it: line parsing, matching by mask and list
 * id, adding, removing, and what save does to the file on disk. A typical test writes a file into
 * a temporary folder, loads it under a list id, changes the entries and compares the saved bytes
 * or the log lines. Load comes before save because it ties the list id to the file; save leaves a
 * file alone when the list was not loaded from it.
 */
#include "streams/banList.h"

#include "base/file.h"
#include "tests/streams/listLogCapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

// The list is one process-wide object, so every test works on list ids of its own.
namespace {

std::vector<banEntry> entriesOf(int id) {
    std::vector<banEntry> v;
    banList::getEntries(v, id);
    return v;
}

// Writes the entries in the ip;mask;comment form of a ban file, so that one string comparison
// covers the values, their number and their order.
std::string linesOf(int id) {
    std::string out;
    for (const banEntry& e : entriesOf(id))
        out += e.ip.toStdString() + ";" + tos(e.mask) + ";" + e.comment.toStdString() + "\n";
    return out;
}

TEST(BanList, LoadLogsBadLinesAndTheCount) {
    testsupport::tempDir dir;
    std::string file = dir.write("a.ban", "10.0.0.1;255;good one\n"
                                          "x;255;bad address\n"
                                          "10.0.0.2;300;bad mask\n"
                                          "no separators here\n"
                                          "\xEF\xBB\xBF"
                                          "10.0.0.3;abc;semi;colon\n"
                                          "  10.0.0.4;-1;negative mask  \r\n"
                                          "0.0.0.0;255;zero\n");
    listLogCapture log;
    EXPECT_TRUE(banList::load(file, 101));
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "W [BAN] Line 2 of ban list has been ignored (bad IP)",
                              "W [BAN] Line 3 of ban list has been ignored (bad MASK)",
                              "W [BAN] Parse error in ban file " + file + " line 4",
                              "W [BAN] Line 6 of ban list has been ignored (bad MASK)",
                              "W [BAN] Line 7 of ban list has been ignored (bad IP)",
                              "I [BAN] Banned 2 IP's (101)",
                          }));
    // The mask text "abc" reads as 0, and the comment keeps its further ";".
    EXPECT_EQ(linesOf(101), "10.0.0.1;255;good one\n10.0.0.3;0;semi;colon\n");
    // Mask 0 leaves the last byte out of the comparison, so the entry ending in .3 also bans .200.
    EXPECT_TRUE(banList::isBanned("10.0.0.200", 101));
}

TEST(BanList, CountWordingAndRepeatedLoad) {
    testsupport::tempDir dir;
    std::string file = dir.write("one.ban", "10.1.0.1;255;\n");
    listLogCapture log;
    EXPECT_TRUE(banList::load(file, 102));
    // The second load finds the entry already in the list and adds nothing, hence the count of 0,
    // which takes the plural wording.
    EXPECT_TRUE(banList::load(file, 102));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"I [BAN] Banned 1 IP (102)", "I [BAN] Banned 0 IP's (102)"}));
    EXPECT_EQ(entriesOf(102).size(), 1u);
}

TEST(BanList, SaveRoundTripGivesIdenticalBytes) {
    testsupport::tempDir dir;
    // The blank lines and the # line are no entries, yet save has to put them back in their
    // places, and the entries around them must keep their order.
    const std::string contents = "10.2.0.1;255;first\n"
                                 "\n"
                                 "# a note the server cannot read\n"
                                 "10.2.0.0;0;whole block; with a semicolon\n"
                                 "\n"
                                 "10.2.1.9;252;\xC3\xA9t\xC3\xA9\n";
    std::string file = dir.write("round.ban", contents);
    ASSERT_TRUE(banList::load(file, 103));
    ASSERT_TRUE(banList::save(file, 103));
    EXPECT_EQ(testsupport::readFile(file), contents);

    // A second load of the same file doubles nothing, kept lines included.
    ASSERT_TRUE(banList::load(file, 103));
    ASSERT_TRUE(banList::save(file, 103));
    EXPECT_EQ(testsupport::readFile(file), contents);
}

TEST(BanList, BlankLineInTheMiddleKeepsLaterEntries) {
    testsupport::tempDir dir;
    std::string file = dir.write("blank.ban", "10.3.0.1;255;a\n\n10.3.0.2;255;b\n10.3.0.3;255;c\n");
    listLogCapture log;
    ASSERT_TRUE(banList::load(file, 104));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"W [BAN] Parse error in ban file " + file + " line 2",
                                                    "I [BAN] Banned 3 IP's (104)"}));
    // An entry added after loading is written behind the lines that came from the file. Loading
    // the result under the fresh id 105 shows what is on disk rather than what list 104 holds in
    // memory.
    banList::add("10.3.0.4", 255, "added", 104);
    ASSERT_TRUE(banList::save(file, 104));
    ASSERT_TRUE(banList::load(file, 105));
    EXPECT_EQ(linesOf(105), "10.3.0.1;255;a\n10.3.0.2;255;b\n10.3.0.3;255;c\n10.3.0.4;255;added\n");
}

TEST(BanList, CommentIsCleanedAndCapped) {
    testsupport::tempDir dir;
    std::string file = dir.file("comment.ban");
    ASSERT_TRUE(banList::load(file, 106)); // missing file: an empty list bound to it
    banList::add("10.4.0.1", 255, "line one\nline two\r", 106);
    // Line breaks are dropped without a space in their place. One kept in a comment would split
    // the entry into two lines of the ban file.
    EXPECT_EQ(entriesOf(106).at(0).comment, "line oneline two");

    // 1023 bytes and a two-byte character: the cap does not split the character.
    banList::add("10.4.0.2", 255, std::string(1023, 'c') + "\xC3\xA9", 106);
    // 1023 + 2 = 1025 bytes is over the cap of 1024, so the last character goes as a whole and
    // 1023 bytes stay. The single-byte text below is cut at exactly 1024.
    EXPECT_EQ(entriesOf(106).at(1).comment, utf8(std::string(1023, 'c')));
    banList::add("10.4.0.3", 255, std::string(2000, 'd'), 106);
    EXPECT_EQ(entriesOf(106).at(2).comment, utf8(std::string(1024, 'd')));

    ASSERT_TRUE(banList::save(file, 106));
    ASSERT_TRUE(banList::load(file, 107));
    EXPECT_EQ(linesOf(107), linesOf(106));
    EXPECT_EQ(entriesOf(107).at(0).comment, "line oneline two");
}

// The first three bytes must be equal and the last is compared under the mask. For the entry
// ending in .5 with mask 252, 5 & 252 = 4, so last bytes 4 to 7 match while 3 and 8 do not.
TEST(BanList, MatchingByMaskAndListId) {
    banList::add("10.5.0.0", 0, "", 108);
    banList::add("10.5.1.5", 255, "", 108);
    banList::add("10.5.2.5", 252, "", 108);
    struct Case {
        const char* address;
        int id;
        bool banned;
    } cases[] = {
        {"10.5.0.77", 108, true},  {"10.5.0.0", 108, true},   {"10.5.0.77", 109, false}, {"10.6.0.77", 108, false},
        {"10.5.1.5", 108, true},   {"10.5.1.6", 108, false},  {"10.5.2.3", 108, false},  {"10.5.2.4", 108, true},
        {"10.5.2.7", 108, true},   {"10.5.2.8", 108, false},  {"11.5.2.5", 108, false},
    };
    for (const auto& c : cases) EXPECT_EQ(banList::isBanned(c.address, c.id), c.banned) << c.address << " " << c.id;

    // hasEntry asks for an entry with this very mask, not whether the address is banned. Last byte
    // 9 finds the mask 0 entry when asked with 0, but nothing when asked with 255, although
    // isBanned would match it.
    EXPECT_TRUE(banList::hasEntry("10.5.0.9", 0, 108));
    EXPECT_FALSE(banList::hasEntry("10.5.0.9", 255, 108));
    EXPECT_TRUE(banList::hasEntry("10.5.1.5", 255, 108));
    EXPECT_FALSE(banList::hasEntry("10.5.1.5", 255, 109));
}

// A line break or a semicolon inside an address would corrupt the line format of the ban file, so
// such texts are refused along with values that are no usable address. Masks must lie in 0 to 255.
TEST(BanList, AddRefusesBadAddressesAndMasks) {
    struct Case {
        const char* address;
        int mask;
        const char* error;
    } cases[] = {
        {"0.0.0.0", 255, "Invalid IP"},       {"255.255.255.255", 255, "Invalid IP"},
        {"x", 255, "Invalid IP"},             {"10.7.0.1\n10.8.0.0", 0, "Invalid IP"},
        {"10.7.0.1 ;0", 255, "Invalid IP"},   {"10.7.0.1", 256, "Invalid mask"},
        {"10.7.0.1", -1, "Invalid mask"},
    };
    for (const auto& c : cases) {
        try {
            banList::add(c.address, c.mask, "", 110);
            // Without this, an add that throws nothing would skip the catch block and let the row
            // pass.
            ADD_FAILURE() << c.address << " was added";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error) << c.address;
        }
    }
    // A refused add must leave the list as it was.
    EXPECT_TRUE(entriesOf(110).empty());
}

TEST(BanList, RemoveTakesOneEntryPerCall) {
    banList::add("10.9.0.1", 255, "", 111);
    banList::add("10.9.0.2", 255, "", 111);
    banList::add("10.9.0.3", 0, "", 111);
    banList::add("10.9.0.1", 255, "", 112);

    // Address and mask must both fit: the address is listed, but with mask 255, so asking with 0
    // removes nothing.
    EXPECT_FALSE(banList::remove("10.9.0.1", 0, 111, false));
    EXPECT_FALSE(banList::remove("10.9.000.1", 255, 111, false)); // texts, not addresses
    EXPECT_TRUE(banList::remove("10.9.0.1", 255, 111, false));
    EXPECT_EQ(linesOf(111), "10.9.0.2;255;\n10.9.0.3;0;\n");
    // With true as the last argument the address and mask are ignored and the first entry in the
    // list goes, until an empty list gives false.
    EXPECT_TRUE(banList::remove("", 0, 111, true));
    EXPECT_EQ(linesOf(111), "10.9.0.3;0;\n");
    EXPECT_TRUE(banList::remove("", 0, 111, true));
    EXPECT_FALSE(banList::remove("", 0, 111, true));
    EXPECT_EQ(linesOf(112), "10.9.0.1;255;\n");
}

TEST(BanList, LoadAndSaveFailuresAreLoggedAndReported) {
    testsupport::tempDir dir;
    listLogCapture log;
    EXPECT_FALSE(banList::load("", 113));
    // A missing file is no error: load succeeds and logs nothing, even when the folder is missing
    // too. The failure shows up when save tries to write there.
    EXPECT_TRUE(banList::load(dir.file("missing.ban"), 113));
    std::string unwritable = dir.file("no/such/folder.ban");
    EXPECT_TRUE(banList::load(unwritable, 113));
    banList::add("10.10.0.1", 255, "", 113);
    EXPECT_FALSE(banList::save(unwritable, 113));
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "E [BAN] No ban file (113)",
                              "E [BAN] Could not open ban file `" + unwritable + "' for writing (113)",
                          }));
    // Loading a missing file must not create it.
    EXPECT_FALSE(fileExists(dir.file("missing.ban")));
}

TEST(BanList, ListNeverLoadedFromTheFileLeavesItAlone) {
    testsupport::tempDir dir;
    std::string file = dir.write("kept.ban", "10.11.0.1;255;someone else's\n");
    banList::add("10.11.0.2", 255, "", 114);
    // Save reports success although it writes nothing: list 114 was not loaded from this file, so
    // overwriting it would lose entries the list knows nothing about.
    EXPECT_TRUE(banList::save(file, 114));
    EXPECT_EQ(testsupport::readFile(file), "10.11.0.1;255;someone else's\n");

    // A folder in place of the file cannot be read in full, so it is not bound.
    listLogCapture log;
    EXPECT_FALSE(banList::load(dir.path(), 114));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"E [BAN] I/O error reading ban file"}));
    EXPECT_TRUE(banList::save(dir.path(), 114));
    EXPECT_TRUE(fileExists(file));
}

TEST(BanList, EmptyListRemovesItsFile) {
    testsupport::tempDir dir;
    std::string file = dir.write("empty.ban", "10.12.0.1;255;\n");
    ASSERT_TRUE(banList::load(file, 115));
    ASSERT_TRUE(banList::remove("10.12.0.1", 255, 115, false));
    // Once its last entry is gone, saving a list deletes the file it was loaded from instead of
    // leaving an empty one.
    EXPECT_TRUE(banList::save(file, 115));
    EXPECT_FALSE(fileExists(file));
}

TEST(BanList, SaveKeepsTheModeAndGivesNewFilesAnExplicitOne) {
    testsupport::tempDir dir;
    std::string old = dir.write("mode.ban", "10.13.0.1;255;\n");
    ASSERT_EQ(chmod(old.c_str(), 0600), 0);
    std::string fresh = dir.file("new.ban");
    ASSERT_TRUE(banList::load(old, 116));
    ASSERT_TRUE(banList::load(fresh, 117));
    banList::add("10.13.0.2", 255, "", 116);
    banList::add("10.13.0.3", 255, "", 117);

    // With the umask cleared, the mode of a new file is the one save asks for, so 0644 cannot come
    // from the environment. The umask belongs to the whole process and an ASSERT returns from the
    // test at once, so the results are kept in variables and checked after the old mask is back.
    mode_t before = umask(0);
    bool savedOld = banList::save(old, 116);
    bool savedFresh = banList::save(fresh, 117);
    umask(before);
    ASSERT_TRUE(savedOld);
    ASSERT_TRUE(savedFresh);
    struct stat st;
    ASSERT_EQ(stat(old.c_str(), &st), 0);
    // Masking with 07777 strips the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(testsupport::readFile(old), "10.13.0.1;255;\n10.13.0.2;255;\n");
}

TEST(BanList, TwoListIdsOnOneFileKeepEachOthersEntries) {
    testsupport::tempDir dir;
    std::string file = dir.write("shared.ban", "10.14.0.1;255;both\n\n");
    ASSERT_TRUE(banList::load(file, 118));
    ASSERT_TRUE(banList::load(dir.path() + "/./shared.ban", 119)); // another name, the same file
    banList::add("10.14.0.2", 255, "first only", 118);
    banList::add("10.14.0.3", 255, "second only", 119);

    // The first save already writes the additions of both ids, because both are tied to the same
    // file. The shared entry appears once, the blank line stays, and the second save changes
    // nothing.
    const std::string expected = "10.14.0.1;255;both\n\n10.14.0.2;255;first only\n10.14.0.3;255;second only\n";
    ASSERT_TRUE(banList::save(file, 118));
    EXPECT_EQ(testsupport::readFile(file), expected);
    ASSERT_TRUE(banList::save(file, 119));
    EXPECT_EQ(testsupport::readFile(file), expected);
}

TEST(BanList, ConcurrentCallsSeeEveryEntry) {
    const int perThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // i + 1 runs from 1 to 200 and fits the last byte, and t gives each thread its own
            // third byte, so no two calls add the same address. perThread needs no capture, being
            // a const int with a constant value.
            for (int i = 0; i < perThread; ++i) {
                utf8 address = "10.20." + tos(t) + "." + tos(i + 1);
                banList::add(address, 255, "", 120);
                // Looks the address up while the other threads are still adding, so an entry lost
                // to a clash would show at once.
                EXPECT_TRUE(banList::isBanned(address, 120));
            }
        });
    // The threads have to finish before the entries are counted: 4 * 200 = 800.
    for (auto& th : threads) th.join();
    EXPECT_EQ(entriesOf(120).size(), 4u * perThread);
}

} // namespace
