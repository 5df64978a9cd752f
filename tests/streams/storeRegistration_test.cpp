/*
 * Runs changes of the configuration against the real ban list, reserved list and listener log, to
 * see that the registered hooks carry them through. The fixture registers the hooks before each
 * test and takes them away afterwards. Each test loads a live configuration, applies one stream's
 * entry from a second one and then looks at the lists or the log file.
 */
#include "streams/storeRegistration.h"

#include "config/config.h"
#include "streams/banList.h"
#include "streams/ripList.h"
#include "streams/stats.h"
#include "streams/w3cLog.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The configuration reload reaches the real lists and logs through the hooks the
// stream store registers.
class StoreRegistration : public ::testing::Test {
protected:
    void SetUp() override { registerStreamStoreHooks(); }
    // Options, hooks and limit reader are process-wide, so they are cleared here to keep later
    // tests from running with them.
    void TearDown() override {
        gOptions.reset();
        config::setStreamListHooks(config::streamListHooks());
        stats::setStreamLimitReader(nullptr);
    }
    testsupport::tempDir m_dir;
};

size_t banEntries(int id) {
    std::vector<banEntry> v;
    banList::getEntries(v, id);
    return v.size();
}

size_t ripEntries(int id) {
    std::vector<ripEntry> v;
    ripList::getEntries(v, id);
    return v.size();
}

TEST_F(StoreRegistration, ADroppedListFileTakesEveryEntryOfTheStreamAlong) {
    const std::string ban = m_dir.write("two.ban", "10.0.0.1;255;a\n10.0.0.2;255;b\n10.0.0.3;0;c\n");
    const std::string rip = m_dir.write("two.rip", "10.0.0.1\n10.0.0.2\n");
    const std::string other = m_dir.write("three.ban", "10.0.9.9;255;x\n");
    // Filled by hand under the ids and file names that the live configuration gives, so the update
    // has entries to remove.
    ASSERT_TRUE(banList::load(ban, 2));
    ASSERT_TRUE(ripList::load(rip, 2));
    ASSERT_TRUE(banList::load(other, 3));
    ASSERT_TRUE(gOptions.load(utf8(m_dir.write(
        "live.conf", "streamid_2=2\nstreambanfile_2=" + ban + "\nstreamripfile_2=" + rip + "\n"))));

    config reloaded;
    // The same stream without its two file settings: the update sees both as dropped and returns
    // one flag for each.
    ASSERT_TRUE(reloaded.load(utf8(m_dir.write("new.conf", "streamid_2=2\n"))));
    EXPECT_EQ(gOptions.updateStreamConfig(reloaded, reloaded.getStreamConfigs().at(2)),
              streamConfigChanges::banFile | streamConfigChanges::ripFile);
    EXPECT_EQ(banEntries(2), 0u);
    EXPECT_EQ(ripEntries(2), 0u);
    // Stream 3 is not part of the update, so its list must stay as it was.
    EXPECT_EQ(banEntries(3), 1u);
}

TEST_F(StoreRegistration, AStreamLogOpenedByTheReloadTakesItsListeners) {
    const std::string log = m_dir.file("two_w3c.log");
    ASSERT_TRUE(gOptions.load(utf8(m_dir.write("live.conf", "streamid_1=1\n"))));
    config reloaded;
    ASSERT_TRUE(reloaded.load(utf8(m_dir.write("new.conf", "streamid_1=1\nstreamid_2=2\nstreamw3clog_2=" + log +
                                                               "\npassword=x\n"))));
    // Stream 2 is missing from the live configuration, so its log is opened by this call and not
    // by the load above.
    gOptions.addStreamConfig(reloaded, reloaded.getStreamConfigs().at(2));
    w3cLog::log(2, "10.0.0.1", "host", "Title", "Player", 10, 1, 0);
    gOptions.removeStreamConfig(2u);
    // The stream has been removed by now, so this entry must not reach the file.
    w3cLog::log(2, "10.0.0.1", "host", "Later", "Player", 10, 1, 0);
    const std::string text = testsupport::readFile(log);
    EXPECT_NE(text.find("/stream?title=Title"), std::string::npos) << text;
    EXPECT_EQ(text.find("Later"), std::string::npos) << text;
}

} // namespace
