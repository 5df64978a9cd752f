/*
 * Checks which verdict checkAddress gives for an address and a stream number, and which log line
 * logAddressRefusal writes for a verdict. The verdict depends on two process-wide lists, filled by
 * the fixture, and on settings supplied by a streamtest::settings object, so that object has to
 * exist before checkAddress is called. The last test needs neither and compares the captured log.
 */
#include "streams/addressRule.h"

#include "streams/banList.h"
#include "streams/ripList.h"
#include "tests/streams/streamTestSupport.h"
#include "tests/support/logcapture.h"

#include <gtest/gtest.h>

namespace {

// Lists: 10.0.0.1 reserved server-wide, 10.0.0.2 reserved for stream 2 only; the
// subnet 10.0.0.x banned server-wide, 10.0.1.5 banned for stream 2 only.
class addressRuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ripList::add("10.0.0.1", 0);
        ripList::add("10.0.0.2", 2);
        banList::add("10.0.0.0", 0, "subnet", 0);
        banList::add("10.0.1.5", 255, "one", 2);
    }
    void TearDown() override {
        // The lists outlive the fixture, so what SetUp adds is taken out here with the same
        // address, mask and list id. An entry left behind could change verdicts in later tests of
        // the same process.
        ripList::remove("10.0.0.1", 0, false);
        ripList::remove("10.0.0.2", 2, false);
        banList::remove("10.0.0.0", 0, 0, false);
        banList::remove("10.0.1.5", 255, 2, false);
    }
};

TEST_F(addressRuleTest, reservedPassesThenReservedOnlyThenTheBans) {
    const struct {
        const char* address;
        int stream;
        bool reservedOnly;
        addressVerdict verdict;
    } cases[] = {
        {"10.0.0.1", 0, false, addressVerdict::admitted},      // reserved beats the ban
        {"10.0.0.2", 2, false, addressVerdict::admitted},      // its stream's reservation
        {"10.0.0.2", 3, false, addressVerdict::banned},        // not reserved there
        {"10.0.0.9", 1, false, addressVerdict::banned},        // the server-wide subnet
        {"10.0.1.5", 2, false, addressVerdict::banned},        // the stream's own list
        {"10.0.1.5", 1, false, addressVerdict::admitted},
        {"10.0.1.5", 0, false, addressVerdict::admitted},      // no stream: server-wide only
        {"10.0.1.6", 1, true, addressVerdict::notReserved},
        {"10.0.0.1", 1, true, addressVerdict::admitted},
    };
    for (const auto& c : cases) {
        // Built inside the loop, so each row is checked under its own riponly value.
        streamtest::settings options{{"riponly", c.reservedOnly ? "1" : "0"}};
        EXPECT_EQ(c.verdict, checkAddress(c.address, c.stream)) << c.address << " stream " << c.stream;
    }
}

TEST_F(addressRuleTest, aStreamsOwnReservedOnlySettingWins) {
    streamtest::settings options;
    // Stream 4 has its own key set to 0, so an unlisted address is admitted there; stream 5 has no
    // such key and falls back to riponly=1.
    options.load("riponly=1\nstreamriponly_4=0\n");
    EXPECT_EQ(addressVerdict::admitted, checkAddress("10.0.2.1", 4));
    EXPECT_EQ(addressVerdict::notReserved, checkAddress("10.0.2.1", 5));
}

TEST(addressRule, refusalsAreLoggedWithTheAddress) {
    testsupport::logCapture log;
    logAddressRefusal("10.0.0.7", addressVerdict::notReserved);
    logAddressRefusal("10.0.0.8", addressVerdict::banned);
    // An admitted verdict writes nothing, so three calls leave two lines.
    logAddressRefusal("10.0.0.9", addressVerdict::admitted);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"I\tmsg:[10.0.0.7] IP not in rip list. Disconnecting",
                                                     "I\tmsg:[10.0.0.8] IP in ban list. Disconnecting"}));
}

} // namespace
