/*
 * Checks the two forms in which a special file is held, its raw bytes and the same bytes cut into
 * frames, and the cases in which it ends up holding nothing. Data comes in by loading a named file
 * or by handing over bytes; both take the largest payload per frame and the class to write into
 * each frame. The frame tests walk the framed buffer by its own length fields, so a wrong length
 * throws off every check after it.
 */
#include "streams/specialFile.h"

#include "config/config.h"
#include "tests/support/logcapture.h"
#include "tests/streams/streamTestSupport.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// High byte first: 0x3F, 0xF9 gives 0x3FF9, which is 16377.
size_t be16(const uint8_t* p) { return (size_t(p[0]) << 8) | p[1]; }

// The payload sizes of consecutive frames of the given class; fails on a bad frame.
std::vector<size_t> framePayloads(const byteVector& framed, int type) {
    std::vector<size_t> sizes;
    for (size_t at = 0; at < framed.size();) {
        EXPECT_GE(framed.size() - at, 7u);
        EXPECT_EQ(framed[at], 0x5A);
        EXPECT_EQ(framed[at + 1], 0x00);
        EXPECT_EQ(be16(&framed[at + 2]), size_t(type));
        size_t n = be16(&framed[at + 4]);
        EXPECT_EQ(framed[at + 6 + n], 0x00);
        sizes.push_back(n);
        // Six bytes of header, n of payload and one closing zero, so a payload of 3 bytes makes a
        // frame of 10.
        at += n + 7;
    }
    return sizes;
}

TEST(SpecialFile, LoadsWithTheBitrateInPlaceOfTheFirstPercentD) {
    testsupport::tempDir dir;
    dir.write("intro128.mp3", "abc");
    dir.write("intro128_%d.mp3", "abcd");
    testsupport::logCapture log;

    specialFile f("intro");
    f.loadFromFile(utf8(dir.file("intro%d.mp3")), 128, 16377, 0x7000);
    EXPECT_TRUE(f.isLoaded());
    EXPECT_EQ(*f.rawData(), (byteVector{'a', 'b', 'c'}));
    EXPECT_EQ(*f.framedData(), (byteVector{0x5A, 0, 0x70, 0, 0, 3, 'a', 'b', 'c', 0}));

    // Just the first %d gives way to the bitrate. The second stays in the name, which is why a
    // file called intro128_%d.mp3 was written above.
    f.loadFromFile(utf8(dir.file("intro%d_%d.mp3")), 128, 16377, 0x7000);
    EXPECT_EQ(f.rawData()->size(), 4u);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "intro loadFromFileintro file " + dir.file("intro128.mp3") + " loaded. 3 bytes.",
                               "intro loadFromFileintro file " + dir.file("intro128_%d.mp3") + " loaded. 4 bytes.",
                           }));
    EXPECT_EQ(log.lines()[0].substr(0, 2), "I\t");
}

TEST(SpecialFile, RefusedFilesAreLoggedAndLeaveItEmpty) {
    testsupport::tempDir dir;
    // The limit itself is still allowed: 10 bytes load, 11 are refused, and so are 0.
    streamtest::settings options{{"maxspecialfilesize", "10"}};
    dir.write("ten", std::string(10, 'x'));
    dir.write("eleven", std::string(11, 'x'));
    dir.write("empty", "");

    specialFile f("backup");
    // Starts with a good file, so that the first refusal has to clear data that was really held.
    f.loadFromFile(utf8(dir.file("ten")), 0, 16377, 0x7000);
    ASSERT_TRUE(f.isLoaded());

    testsupport::logCapture log;
    struct Case {
        std::string file, error;
    } cases[] = {
        {dir.file("eleven"), "backup loadFromFile backup " + dir.file("eleven") + " has bad size (11)."},
        {dir.file("empty"), "backup loadFromFile backup " + dir.file("empty") + " has bad size (0)."},
        {dir.file("missing"), "backup loadFromFile Could not open backup file " + dir.file("missing")},
    };
    for (const Case& c : cases) {
        f.loadFromFile(utf8(c.file), 0, 16377, 0x7000);
        EXPECT_FALSE(f.isLoaded()) << c.file;
        EXPECT_TRUE(f.rawData()->empty());
        EXPECT_TRUE(f.framedData()->empty());
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back(), "E\tmsg:" + c.error);
    }
    // No name, no file: nothing to say.
    log.clear();
    f.loadFromFile("", 0, 16377, 0x7000);
    EXPECT_TRUE(log.lines().empty());
}

TEST(SpecialFile, FramesCarryTheMaximumPayloadButTheLast) {
    specialFile f("intro");
    byteVector bytes(40000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
    f.replaceData(bytes, 16377, 0x8003);
    const byteVector& framed = *f.framedData();
    // 40000 bytes are 16377 + 16377 + 7246, and three frames add 7 bytes each, 21 in all.
    EXPECT_EQ(framed.size(), 40021u);
    EXPECT_EQ(framePayloads(framed, 0x8003), (std::vector<size_t>{16377, 16377, 7246}));
    byteVector payloads;
    for (size_t at = 0; at < framed.size(); at += be16(&framed[at + 4]) + 7)
        payloads.insert(payloads.end(), framed.begin() + at + 6, framed.begin() + at + 6 + be16(&framed[at + 4]));
    EXPECT_EQ(payloads, bytes);
}

TEST(SpecialFile, UploadReplacesWholeAndOldBuffersStayIntact) {
    specialFile f("intro");
    f.replaceData(byteVector(100, 1), 64, 0x7000);
    // These shared pointers keep the first buffers alive. The next call must put new buffers in
    // place and not write into these.
    sharedBytes heldRaw = f.rawData(), heldFramed = f.framedData();
    f.replaceData(byteVector(10, 2), 64, 0x8004);
    // A listener still sending the old file keeps it whole.
    EXPECT_EQ(*heldRaw, byteVector(100, 1));
    EXPECT_EQ(framePayloads(*heldFramed, 0x7000), (std::vector<size_t>{64, 36}));
    EXPECT_EQ(framePayloads(*f.framedData(), 0x8004), (std::vector<size_t>{10}));

    // Empty data is a way to unload the file, not an error.
    f.replaceData(byteVector(), 64, 0x8004);
    EXPECT_FALSE(f.isLoaded());
    EXPECT_TRUE(f.rawData()->empty());
}

TEST(SpecialFile, PayloadSizeZeroFormsNothingAndEnds) {
    specialFile f("intro");
    // A frame without room for payload would never use up the 5 bytes, so cutting must give up and
    // leave the object unloaded.
    f.replaceData(byteVector(5, 1), 0, 0x7000);
    EXPECT_FALSE(f.isLoaded());
    EXPECT_TRUE(f.framedData()->empty());
}

} // namespace
