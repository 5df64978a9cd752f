#include "sources/passwordGuard.h"

#include "tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

using testsupport::logCapture;

// Each test guesses from addresses of its own, at times of its own ahead of the
// clock: the record is process-wide, and the sources' tests use it at the real time.
time_t ahead(time_t seconds) { return ::time(nullptr) + seconds; }

TEST(PasswordGuard, FiveWrongPasswordsAreAnsweredAtOnceThenTheRestWaitWithFoldedLines) {
    const utf8 address = "10.1.0.1";
    const time_t t = ahead(1000);
    for (int i = 0; i < 5; ++i) {
        const passwordGuard::verdict v = passwordGuard::wrongPassword(address, t + i);
        EXPECT_EQ(v.delay, 0) << i;
        EXPECT_TRUE(v.log) << i;
        EXPECT_EQ(passwordGuard::refusalLine("[SRC x] Bad.", v), "[SRC x] Bad.");
    }
    // The sixth within 60 s waits, and its line says so; the next ones within 10 s
    // have none of their own, and the line after them counts them.
    passwordGuard::verdict v = passwordGuard::wrongPassword(address, t + 5);
    EXPECT_EQ(v.delay, 2);
    EXPECT_TRUE(v.log);
    EXPECT_EQ(passwordGuard::refusalLine("[SRC x] Bad.", v),
              "[SRC x] Bad. (1 wrong password from this address since the last line, each answered after 2 seconds)");
    for (int i = 1; i <= 40; ++i) {
        v = passwordGuard::wrongPassword(address, t + 5 + i / 5);
        EXPECT_EQ(v.delay, 2);
        EXPECT_FALSE(v.log) << i;
    }
    v = passwordGuard::wrongPassword(address, t + 15);
    EXPECT_TRUE(v.log);
    EXPECT_EQ(v.count, 41u);
    EXPECT_EQ(passwordGuard::refusalLine("[SRC x] Bad.", v),
              "[SRC x] Bad. (41 wrong passwords from this address since the last line, each answered after 2 seconds)");
    // Quiet for a minute: answered at once again.
    EXPECT_EQ(passwordGuard::wrongPassword(address, t + 15 + 60).delay, 0);
}

TEST(PasswordGuard, AddressesAreCountedApartAndTheWindowSlides) {
    const time_t t = ahead(5000);
    for (int i = 0; i < 5; ++i) passwordGuard::wrongPassword("10.2.0.1", t + 20 * i);
    // Five within 60 s: no; the first four came more than 60 s before the sixth.
    EXPECT_EQ(passwordGuard::wrongPassword("10.2.0.1", t + 100).delay, 0);
    for (int i = 0; i < 5; ++i) passwordGuard::wrongPassword("10.2.0.2", t);
    EXPECT_EQ(passwordGuard::wrongPassword("10.2.0.2", t + 59).delay, 2);
    EXPECT_EQ(passwordGuard::wrongPassword("10.2.0.3", t + 59).delay, 0);
}

// A tool that probes with a wrong password before each login is never slowed.
TEST(PasswordGuard, ARightPasswordStartsTheCountAgain) {
    const utf8 address = "10.3.0.1";
    const time_t t = ahead(9000);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(passwordGuard::wrongPassword(address, t + i).delay, 0) << i;
        passwordGuard::rightPassword(address, t + i);
    }
}

// Wrong passwords of an address that went quiet get their line all the same.
TEST(PasswordGuard, TheCountOfAQuietAddressIsLoggedLater) {
    logCapture log;
    const utf8 address = "10.4.0.1";
    // Later than any other test's time: the sweep that tells it runs once a line's
    // interval after the last one.
    const time_t t = ahead(10000000);
    for (int i = 0; i < 9; ++i) passwordGuard::wrongPassword(address, t);
    passwordGuard::wrongPassword("10.4.0.2", t + 30);
    ASSERT_TRUE(log.waitForText("[SRC 10.4.0.1] (3 wrong passwords from this address since the last line, each answered "
                                "after 2 seconds)"));
}

} // namespace
