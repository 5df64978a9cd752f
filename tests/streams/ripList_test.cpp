/*
 * Exercises the reserved-address list through its static calls, from loading a file to saving it
 * again. Contents are read back as one text, so order and count are checked in one comparison. Log
 * lines come from a capture whose take() hands over what has gathered since the last take. A list
 * writes to a file only after a load from that file, even one that found nothing there, so the
 * saving tests load first.
 */
#include "streams/ripList.h"

#include "base/file.h"
#include "tests/streams/listLogCapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

// The list is one process-wide object, so every test works on list ids of its own.
namespace {

// Ends each address with a newline, so a list without entries gives an empty text.
std::string linesOf(int id) {
    std::vector<ripEntry> v;
    ripList::getEntries(v, id);
    std::string out;
    for (const ripEntry& e : v) out += e.ip.toStdString() + "\n";
    return out;
}

TEST(RipList, LoadLogsBadLinesAndTheCount) {
    testsupport::tempDir dir;
    std::string file = dir.write("a.rip", "10.0.0.1\n"
                                          "not an address\n"
                                          "\n"
                                          "\xEF\xBB\xBF"
                                          " 10.0.0.2 \r\n"
                                          "10.0.0.1\n"
                                          "255.255.255.255\n");
    listLogCapture log;
    EXPECT_TRUE(ripList::load(file, 201));
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "W [RIP] Line 2 of rip list has been ignored (bad IP)",
                              "W [RIP] Line 3 of rip list has been ignored (bad IP)",
                              "W [RIP] Line 6 of rip list has been ignored (bad IP)",
                              "I [RIP] Reserved 2 IP's (201)",
                          }));
    EXPECT_EQ(linesOf(201), "10.0.0.1\n10.0.0.2\n");

    EXPECT_TRUE(ripList::load(file, 201));
    std::vector<std::string> again = log.take();
    // The count covers newly added entries, not the size of the list: both good addresses are
    // still there from the first load.
    EXPECT_EQ(again.back(), "I [RIP] Reserved 0 IP's (201)");
    std::string one = dir.write("one.rip", "10.0.0.9\n");
    EXPECT_TRUE(ripList::load(one, 202));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"I [RIP] Reserved 1 IP (202)"}));
}

TEST(RipList, ReservedComparesTexts) {
    ripList::add("10.1.0.1", 203);
    EXPECT_TRUE(ripList::isReserved("10.1.0.1", 203));
    // The same address as a number, but matching goes by text.
    EXPECT_FALSE(ripList::isReserved("10.1.000.1", 203));
    EXPECT_FALSE(ripList::isReserved("10.1.0.1", 204));
}

TEST(RipList, AddRefusesBadAddresses) {
    for (const char* bad : {"0.0.0.0", "255.255.255.255", "x", "", "10.1.0.1\n10.9.9.9"}) {
        try {
            ripList::add(bad, 205);
            ADD_FAILURE() << bad << " was added";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid IP") << bad;
        }
    }
    EXPECT_EQ(linesOf(205), "");
}

TEST(RipList, RemoveTakesOneEntryPerCall) {
    ripList::add("10.2.0.1", 206);
    ripList::add("10.2.0.2", 206);
    ripList::add("10.2.0.3", 206);
    EXPECT_TRUE(ripList::remove("10.2.0.2", 206, false));
    EXPECT_FALSE(ripList::remove("10.2.0.2", 206, false));
    EXPECT_TRUE(ripList::remove("", 206, true));
    EXPECT_EQ(linesOf(206), "10.2.0.3\n");
}

TEST(RipList, SaveRoundTripAndEmptyList) {
    testsupport::tempDir dir;
    const std::string contents = "10.3.0.1\n10.3.0.2\n10.3.0.3\n";
    std::string file = dir.write("round.rip", contents);
    ASSERT_TRUE(ripList::load(file, 207));
    ASSERT_TRUE(ripList::save(file, 207));
    EXPECT_EQ(testsupport::readFile(file), contents);

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ripList::remove("", 207, true));
    EXPECT_TRUE(ripList::save(file, 207));
    // Saving an emptied list deletes its file instead of leaving one of zero bytes.
    EXPECT_FALSE(fileExists(file));
}

TEST(RipList, FailuresAreLoggedAndReported) {
    testsupport::tempDir dir;
    listLogCapture log;
    EXPECT_FALSE(ripList::load("", 208));
    std::string unwritable = dir.file("no/such/folder.rip");
    // A missing file counts as an empty list and logs nothing. The load still ties the path to
    // list 208, so the save below really tries to write and fails on the missing folder.
    EXPECT_TRUE(ripList::load(unwritable, 208));
    ripList::add("10.4.0.1", 208);
    EXPECT_FALSE(ripList::save(unwritable, 208));
    EXPECT_FALSE(ripList::load(dir.path(), 209));
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "E [RIP] No rip file (208)",
                              "E [RIP] Could not open rip file `" + unwritable + "' for writing (208)",
                              "E [RIP] I/O error reading rip file",
                          }));
}

TEST(RipList, SharedFileAndNeverLoadedList) {
    testsupport::tempDir dir;
    std::string file = dir.write("shared.rip", "10.5.0.1\n");
    ripList::add("10.5.0.9", 212);
    EXPECT_TRUE(ripList::save(file, 212)); // never loaded from it: untouched
    EXPECT_EQ(testsupport::readFile(file), "10.5.0.1\n");

    ASSERT_TRUE(ripList::load(file, 210));
    ASSERT_TRUE(ripList::load(file, 211));
    ripList::add("10.5.0.2", 210);
    ripList::add("10.5.0.3", 211);
    ASSERT_TRUE(ripList::save(file, 211));
    EXPECT_EQ(testsupport::readFile(file), "10.5.0.1\n10.5.0.2\n10.5.0.3\n");
}

} // namespace
