/*
 * Checks the file helpers: splitting and numbering names, globbing, reading, sizes, removal and
 * opening. Tests that touch the disk work in a tempDir of their own. Those that depend on the
 * working directory enter it through inDirectory, which is declared after the tempDir and so steps
 * back out before that object is destroyed.
 */
#include "base/file.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs a test body in another working directory and comes back.
class inDirectory {
public:
    // The old directory is saved in the initializer list, before chdir changes it.
    explicit inDirectory(const std::string& dir) : m_saved(currentDirectory()) {
        if (chdir(dir.c_str()) != 0) throw std::runtime_error("chdir " + dir);
    }
    ~inDirectory() {
        // A destructor must not throw, so a failed return is reported as a test failure instead.
        if (chdir(m_saved.c_str()) != 0) ADD_FAILURE() << "chdir back failed";
    }

private:
    std::string m_saved;
};

// Lets a comparison ignore the order in which globList returns its matches.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Gives the message of the exception, or an empty text when nothing was thrown, so expecting a
// message also proves the throw.
std::string errorText(const std::string& name) {
    try {
        readWholeFile(name);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The split is at the last dot of the whole path, even inside a directory name:
// "/var/log.d/server" has the extension "d/server". The number goes before that dot, and a name
// without one gains a trailing dot, as in "README_1.".
TEST(FileNames, ExtensionArithmetic) {
    struct Case {
        const char* path;
        const char* stem;
        const char* extension;
        int n;
        const char* numbered;
    } cases[] = {
        {"archive.tar.gz", "archive.tar", "gz", 2, "archive.tar_2.gz"},
        {"README", "README", "", 1, "README_1."},
        {"/var/log.d/server", "/var/log", "d/server", 1, "/var/log_1.d/server"},
        {"/tmp/tw_relx.log", "/tmp/tw_relx", "log", 5, "/tmp/tw_relx_5.log"},
        {".hidden", "", "hidden", 3, "_3.hidden"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stripExtension(utf8(c.path)), c.stem) << c.path;
        EXPECT_EQ(fileExtension(utf8(c.path)), c.extension) << c.path;
        EXPECT_EQ(fileExtension(std::string(c.path)), c.extension) << c.path;
        EXPECT_EQ(numberedFileName(utf8(c.path), c.n), c.numbered) << c.path;
    }
    EXPECT_EQ(afterLast("a::b::c", "::"), "c");
    // A missing separator gives an empty text, not the whole input.
    EXPECT_EQ(afterLast("abc", "x"), "");
}

TEST(FileNames, ToForwardSlashes) {
    utf8 p("a\\b\\c");
    // The result tells whether anything was replaced; the text is changed in place.
    EXPECT_TRUE(toForwardSlashes(p));
    EXPECT_EQ(p, "a/b/c");
    utf8 q("a/b");
    EXPECT_FALSE(toForwardSlashes(q));
    EXPECT_EQ(q, "a/b");
}

TEST(FileGlob, RelativePatternsAreMatchedBelowTheCurrentDirectory) {
    testsupport::tempDir dir;
    dir.write("b.ini", "");
    dir.write("a.ini", "");
    dir.write("c.conf", "");
    inDirectory here(dir.path());
    // A bare pattern comes back with "./" in front; one that already starts with "./" does not get
    // a second.
    EXPECT_EQ(sorted(globList("*.ini")), (std::vector<std::string>{"./a.ini", "./b.ini"}));
    EXPECT_EQ(globList("./c.conf"), (std::vector<std::string>{"./c.conf"}));
    EXPECT_TRUE(globList("*.none").empty());
    EXPECT_TRUE(globList("").empty());
}

TEST(FileGlob, AnchoredPatternsAreLeftAlone) {
    testsupport::tempDir dir;
    dir.write("x.conf", "");
    EXPECT_EQ(globList(dir.path() + "/*.conf"), (std::vector<std::string>{dir.file("x.conf")}));
    // Splits the path so that the directory can be named from inside itself: "/tmp/abc" gives the
    // parent "/tmp" and the leaf "abc", hence "../abc/x.conf".
    std::string parent = dir.path().substr(0, dir.path().rfind('/'));
    std::string leaf = dir.path().substr(parent.size() + 1);
    inDirectory here(dir.path());
    EXPECT_EQ(globList("../" + leaf + "/x.conf"), (std::vector<std::string>{"../" + leaf + "/x.conf"}));
}

TEST(FileGlob, ExistsByGlob) {
    testsupport::tempDir dir;
    // A pattern without wildcards is a plain existence test, and directories count.
    EXPECT_TRUE(existsByGlob(dir.path()));
    EXPECT_FALSE(existsByGlob(dir.file("missing")));
    dir.write("f.log", "");
    EXPECT_TRUE(existsByGlob(dir.path() + "/*.log"));
}

TEST(FileSystem, CurrentDirectoryEndsInSlash) {
    testsupport::tempDir dir;
    {
        inDirectory here(dir.path());
        EXPECT_EQ(currentDirectory(), dir.path() + "/");
    }
    inDirectory root("/");
    // The root already ends in its slash, so none is added.
    EXPECT_EQ(currentDirectory(), "/");
}

TEST(FileSystem, ReadWholeFile) {
    testsupport::tempDir dir;
    // The explicit length is needed: without it the string would end at the zero byte. The blank,
    // CR LF and 0xff cases show that reading translates nothing.
    std::string bytes("a\0b\r\n\xff", 6);
    EXPECT_EQ(readWholeFile(dir.write("f", bytes)), bytes);
    EXPECT_EQ(errorText(""), "File name is empty");
    EXPECT_EQ(errorText(dir.file("missing")), "Failed to open " + dir.file("missing"));
}

TEST(FileSystem, ExistenceSizeAndRemoval) {
    testsupport::tempDir dir;
    utf8 missing(dir.file("missing"));
    EXPECT_FALSE(fileExists(missing));
    EXPECT_FALSE(fileExists(missing.toStdString()));
    // A missing file reports 0, just like an empty one, so the size alone does not prove
    // existence.
    EXPECT_EQ(fileSize(missing), 0);

    utf8 f(dir.write("five", "12345"));
    EXPECT_TRUE(fileExists(f));
    EXPECT_EQ(fileSize(f), 5);
    unlinkFile(f);
    EXPECT_FALSE(fileExists(f));
}

TEST(FileSystem, SizesBeyondFourGigabytes) {
    testsupport::tempDir dir;
    std::string path = dir.file("sparse");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // 5 GiB + 7 is 5368709127; cut to 32 bits it would read 1073741831. The cast comes before the
    // shift because 5 << 30 does not fit an int.
    const off_t size = (static_cast<off_t>(5) << 30) + 7;
    int r = ftruncate(fd, size);
    close(fd);
    // Checked after close, so that skipping leaves no descriptor open.
    if (r != 0) GTEST_SKIP() << "no sparse files here";
    EXPECT_EQ(fileSize(utf8(path)), static_cast<int64_t>(size));
}

TEST(FileSystem, OpenFile) {
    testsupport::tempDir dir;
    FILE* f = openFile(utf8(dir.file("new")), "w");
    ASSERT_NE(f, nullptr);
    fputs("line\n", f);
    fclose(f);
    EXPECT_EQ(testsupport::readFile(dir.file("new")), "line\n");
    // Failure to open is a null result, not an exception.
    EXPECT_EQ(openFile(utf8(dir.file("no/such/dir")), "r"), nullptr);
}

} // namespace
