#include "sources/peltMessageText.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(PeltMessageFromText, FormsTextAndItsZeroByte) {
    uint8_t buffer[16384];
    size_t length = 99;
    peltMessageFromText("NAK:Bad login", 16377, 0x1001, buffer, sizeof(buffer), length);
    ASSERT_EQ(length, 21u);
    std::vector<uint8_t> expected{0x5A, 0x00, 0x10, 0x01, 0x00, 0x0E};
    for (uint8_t b : bytes("NAK:Bad login")) expected.push_back(b);
    expected.push_back(0x00);
    expected.push_back(0x00);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), expected);
}

// The length reported is always that of the frame really in the buffer.
TEST(PeltMessageFromText, ReportsTheFrameReallyFormed) {
    struct limitCase {
        size_t maxPayload;
        size_t bufferSize;
        size_t length;
    };
    const limitCase cases[] = {
        {5, 64, 12},   // payload cut to the stream's largest
        {64, 10, 10},  // payload cut to the buffer
        {0, 64, 0},    // nothing formed: nothing to send
        {64, 6, 0},
        {64, 7, 0},
    };
    for (const limitCase& c : cases) {
        SCOPED_TRACE(c.maxPayload);
        SCOPED_TRACE(c.bufferSize);
        std::vector<uint8_t> buffer(c.bufferSize + 8, 0xEE);
        size_t length = 99;
        peltMessageFromText("ACK:2.1", c.maxPayload, 0x1009, buffer.data(), c.bufferSize, length);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(buffer[c.bufferSize], 0xEE); // nothing beyond the buffer
        if (length) {
            EXPECT_EQ(buffer[5], length - 7);
            EXPECT_EQ(buffer[length - 1], 0x00);
        }
    }
}

} // namespace
