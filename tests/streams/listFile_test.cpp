/*
 * Checks how lines from several ids merge into one text, how a write treats a symbolic link, and
 * when two paths count as the same file. The merge cases work in memory; the others use a
 * temporary directory.
 */
#include "streams/listFile.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A key comes out as often as the id holding the most copies of it has it. In the last case id 2
// has x once and id 1 twice, so id 2's text fills the first place and id 1's second copy the next.
TEST(ListFile, MergeWritesSharedLinesOnceAndKeepsRepeatsOfOneId) {
    struct Case {
        std::vector<listFile::line> in;
        utf8 out;
    } cases[] = {
        {{}, ""},
        {{{1, "a", "A"}, {1, "k", ""}, {1, "k", ""}, {1, "b", "B"}}, "A\n\n\nB\n"},
        // A second id loaded from the same file repeats every line of the first.
        {{{1, "a", "A"}, {1, "k", ""}, {2, "a", "A"}, {2, "k", ""}, {2, "c", "C"}}, "A\n\nC\n"},
        // The first writer's text wins when keys agree.
        {{{2, "x", "x;255;two"}, {1, "x", "x;255;one"}, {1, "x", "x;255;one"}}, "x;255;two\nx;255;one\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(listFile::merge(c.in), c.out);
}

TEST(ListFile, ReplaceWritesThroughASymbolicLink) {
    testsupport::tempDir dir;
    std::string target = dir.write("target.ban", "old\n");
    std::string link = dir.file("link.ban");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(listFile::replace(link, "new\n"), listFile::written);
    struct stat st;
    // lstat examines the link itself; stat would follow it and could not tell if the link had been
    // replaced by a plain file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(testsupport::readFile(target), "new\n");
    EXPECT_EQ(listFile::identity(link), listFile::identity(target));
}

TEST(ListFile, IdentityOfAFileNotYetWritten) {
    testsupport::tempDir dir;
    EXPECT_EQ(listFile::identity(dir.file("x.rip")), listFile::identity(dir.path() + "/../" +
                                                                        dir.path().substr(dir.path().rfind('/') + 1) +
                                                                        "/x.rip"));
    EXPECT_NE(listFile::identity(dir.file("x.rip")), listFile::identity(dir.file("y.rip")));
}

} // namespace
