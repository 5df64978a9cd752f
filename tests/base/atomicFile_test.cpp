#include "base/atomicFile.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::readFile;
using testsupport::tempDir;

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A process killed half-way through a write leaves its temporary file: the next
// write of the same file takes its place instead of leaving one more beside it.
TEST(AtomicFile, TheNextWriteReplacesALeftoverTemporaryFile) {
    tempDir dir;
    const std::string target = dir.write("tw.ban", "old\n");
    dir.write("tw.ban.new", "half a list");
    ASSERT_TRUE(writeFileAtomically(target, "10.0.0.1;255;\n", 0644));
    EXPECT_EQ(readFile(target), "10.0.0.1;255;\n");
    EXPECT_FALSE(exists(dir.file("tw.ban.new")));
}

// A link planted under the temporary name is removed, not written through.
TEST(AtomicFile, ALinkInPlaceOfTheTemporaryFileIsNotFollowed) {
    tempDir dir;
    const std::string target = dir.write("tw.conf", "a=1\n");
    const std::string victim = dir.write("other", "untouched");
    ASSERT_EQ(symlink(victim.c_str(), dir.file("tw.conf.new").c_str()), 0);
    ASSERT_TRUE(writeFileAtomically(target, "a=2\n", 0600));
    EXPECT_EQ(readFile(target), "a=2\n");
    EXPECT_EQ(readFile(victim), "untouched");
    EXPECT_FALSE(exists(dir.file("tw.conf.new")));
}

} // namespace
