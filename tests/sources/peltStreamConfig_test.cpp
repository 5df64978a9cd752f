/*
 * Checks the text form of a stream configuration: one name=value line per field in a fixed order,
 * with no line feed after the last. The type is written as a name, the numbers as they are.
 */
#include "sources/peltStreamConfig.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

namespace {

TEST(PeltStreamConfig, LogStringOfFreshRecord) {
    EXPECT_EQ(peltStreamConfig().toLogString(),
              "type=Marlowind 2\nmimeType=\nmaxPayloadSize=0\navgBitrate=0\nmaxBitrate=0\ndesiredBufferSize=0\n"
              "minimumBufferSize=0\nicyName=\nicyGenre=\nicyURL=\nicyPub=0");
}

TEST(PeltStreamConfig, LogStringOfFilledRecord) {
    peltStreamConfig c;
    c.type = 1;
    c.mimeType = "audio/aacp";
    c.maxPayloadSize = 16377;
    c.avgBitrate = 128000;
    c.maxBitrate = 192000;
    c.desiredBufferSize = 65536;
    // A negative size is printed with its sign.
    c.minimumBufferSize = -1;
    c.icyName = "Name";
    c.icyGenre = "Genre";
    c.icyURL = "http://example.org/";
    c.icyPub = 1;
    EXPECT_EQ(c.toLogString(),
              "type=Peltonic\nmimeType=audio/aacp\nmaxPayloadSize=16377\navgBitrate=128000\nmaxBitrate=192000\n"
              "desiredBufferSize=65536\nminimumBufferSize=-1\nicyName=Name\nicyGenre=Genre\n"
              "icyURL=http://example.org/\nicyPub=1");
    // Type 2 gets the same name as a fresh record.
    c.type = 2;
    EXPECT_EQ(c.toLogString().substr(0, 17), "type=Marlowind 2\n");
}

} // namespace
