/*
 * Checks how filenameMetadata splits a file name into tag values by a pattern. A pattern is set
 * first, then parse matches a name against it and fills a map keyed by frame id, which getTokens
 * returns; either step reports trouble by throwing. The tables go through a helper that uses a
 * fresh object for each row, while the later tests keep one object to see what survives from one
 * call to the next.
 */
#include "streams/filenameMetadata.h"

#include "base/unicode.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

typedef filenameMetadata::tokenMap tokens;

struct outcome {
    tokens values;
    std::string error; // empty on success
};

// Errors from setPattern and from parse end up in the same string, so a table row need not say
// which step failed. On failure the token map comes back empty.
outcome run(const utf8& pattern, const utf8& name) {
    filenameMetadata m;
    try {
        m.setPattern(pattern);
        m.parse(name);
        return {m.getTokens(), ""};
    } catch (const std::runtime_error& e) {
        return {{}, e.what()};
    }
}

// Text that could go to two symbols goes to the earlier one: "One - Two - Three" splits at the
// last " - ", and "abc" under %A%N gives "ab" and "c". %Y takes four digits, leaving "Song12" from
// "Song123456". Values are trimmed, a blank one gives no token, and an optional part that does not
// fit is passed over.
TEST(FilenameMetadata, PatternTable) {
    struct Case {
        const char* pattern;
        utf8 name;
        tokens values;
    } cases[] = {
        {"%R - %N", "Artist - Title", {{"TPE1", "Artist"}, {"TIT2", "Title"}}},
        {"%R - %N", "One - Two - Three", {{"TPE1", "One - Two"}, {"TIT2", "Three"}}},
        {"%R - %N (%Y)", "Band - Song (1999)", {{"TPE1", "Band"}, {"TIT2", "Song"}, {"TYER", "1999"}}},
        {"%R - %N[ (%Y)]", "Band - Song (1999)", {{"TPE1", "Band"}, {"TIT2", "Song"}, {"TYER", "1999"}}},
        {"%R - %N[ (%Y)]", "Band - Song", {{"TPE1", "Band"}, {"TIT2", "Song"}}},
        {"%N[ %Y]", "Song 19 99", {{"TIT2", "Song 19 99"}}},
        {"%N", "  Title  ", {{"TIT2", "Title"}}},
        {"%N", " \t ", {}},
        {"%N", "AC/DC - T.N.T.", {{"TIT2", "AC/DC - T.N.T."}}},
        {"%A%N", "abc", {{"TALB", "ab"}, {"TIT2", "c"}}},
        {"%N 100%%", "Gain 100%", {{"TIT2", "Gain"}}},
        {"* - %N", "ignored - kept", {{"TIT2", "kept"}}},
        {"%# %N", "07 Track", {{"TIT2", "Track"}}},
        {"%G/%R/%A/%N.mp3", "Rock/Band/Album/Song.mp3",
         {{"TCON", "Rock"}, {"TPE1", "Band"}, {"TALB", "Album"}, {"TIT2", "Song"}}},
        {"%N%Y", "Song123456", {{"TIT2", "Song12"}, {"TYER", "3456"}}},
        {"%R - %N", "\xC3\x89mile - Caf\xC3\xA9", {{"TPE1", "\xC3\x89mile"}, {"TIT2", "Caf\xC3\xA9"}}},
    };
    for (const auto& c : cases) {
        outcome o = run(c.pattern, c.name);
        EXPECT_EQ(o.error, "") << c.pattern << " / " << c.name.toStdString();
        EXPECT_EQ(o.values, c.values) << c.pattern << " / " << c.name.toStdString();
    }
}

// Matching runs from the right end, and the messages quote what was left over on the left. For
// "Song (123456)" the ")" and 3456 are used up, leaving the pattern "%TIT2 (" against "Song (12".
TEST(FilenameMetadata, MatchErrors) {
    struct Case {
        const char* pattern;
        const char* name;
        const char* error;
    } cases[] = {
        {"%N", "", "Premature end of data (%TIT2)"},
        {"%R - %N", "Title", "Premature end of data (%TPE1 - )"},
        {"%N.mp3", "Song.mp3.bak", "Parse error, data skipped to find symbol (%TIT2.mp3) (Song.mp3.bak)"},
        {"- %N", "X - Song", "Data extends beyond pattern (X )"},
        {"%N (%Y)", "Song (abcd)", "Parse error, symbol not found (%TIT2 (%YEAR) (Song (abcd)"},
        {"%N (%Y)", "Song (123456)", "Parse error, data skipped to find symbol (%TIT2 () (Song (12)"},
        {"[x%#]%N", "", "Premature end of data ([x%#]%TIT2)"},
        {"", "left", "Data extends beyond pattern (left)"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.pattern, c.name).error, c.error) << c.pattern;
}

// The symbol letters are case-sensitive. A character that is not shown as itself appears as its
// decimal code point: 32 for a space, 233 for U+00E9.
TEST(FilenameMetadata, PatternErrors) {
    struct Case {
        utf8 pattern;
        const char* error;
    } cases[] = {
        {"%N%", "Bad pattern. Trailing %"},
        {"%x", "Unknown symbol %x"},
        {"% ", "Unknown symbol %32"},
        {"%\xC3\xA9", "Unknown symbol %233"},
        {"%n", "Unknown symbol %n"},
        {"a]", "Unmatched ']' in pattern"},
        {"[a[b]]", "Optional sequences cannot be nested in pattern"},
        {"%N[ (%Y)", "Unterminated optional sequence in pattern"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.pattern, "x").error, c.error) << c.pattern.toStdString();
}

TEST(FilenameMetadata, FailedParseKeepsEarlierTokens) {
    filenameMetadata m;
    m.setPattern("%R - %N");
    m.parse("A - B");
    EXPECT_THROW(m.parse("nothing"), std::runtime_error);
    EXPECT_EQ(m.getTokens(), (tokens{{"TPE1", "A"}, {"TIT2", "B"}}));
    // A rejected pattern leaves the tokens alone as well, so the count is still 2.
    EXPECT_THROW(m.setPattern("%q"), std::runtime_error);
    EXPECT_EQ(m.countTokens(), 2u);
    m["TALB"] = "X";
    m.deleteToken("TPE1");
    EXPECT_EQ(m.getTokens(), (tokens{{"TIT2", "B"}, {"TALB", "X"}}));
}

TEST(FilenameMetadata, OptionalValuesDoNotLeakIntoLaterParses) {
    filenameMetadata m;
    m.setPattern("%N[ (%Y)]");
    m.parse("Song (1999)");
    EXPECT_EQ(m.getTokens(), (tokens{{"TIT2", "Song"}, {"TYER", "1999"}}));
    // A successful parse replaces the whole map, so the year of the first name must be gone.
    m.parse("Other");
    EXPECT_EQ(m.getTokens(), (tokens{{"TIT2", "Other"}}));
}

TEST(FilenameMetadata, BadUtf8IsRefused) {
    filenameMetadata m;
    m.setPattern("%N");
    // A lone E9 byte opens a three-byte UTF-8 sequence that never comes. The utf8 object is built
    // inside the macro, so a throw from its construction would count too.
    EXPECT_THROW(m.parse(utf8("caf\xE9")), uniString::badUnicodeData);
}

} // namespace
