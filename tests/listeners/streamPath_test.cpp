/*
 * Checks which stream a player's request gets, from its URL path, its sid parameter and the
 * configured stream paths. A table of requests runs against one fixed set of three streams, and
 * two further tests cover an empty configuration and overlapping paths. A configured path comes
 * before a number in the path, that before the sid, and stream 1 is the fallback.
 */
#include "listeners/streamPath.h"

#include <gtest/gtest.h>

#include <string>

namespace {

streamConfig configWithPath(unsigned id, const char* path) {
    return streamConfig(id, "", path, "", 0, "", "", "", true, true);
}

// A null sid leaves the parameter out, while an empty one is present without a value.
httpRequestInfo request(const std::string& url, const char* sid = nullptr) {
    httpRequestInfo r;
    r.m_method = "GET";
    r.m_url = url;
    if (sid) r.m_queryParameters["sid"] = sid;
    return r;
}

struct pathCase {
    const char* url;
    const char* sid; // null: no sid parameter
    int streamID;
    // True for each row with /stream/ in its path, even the one a configured path answers, and for
    // a sid that reads as a number other than 0.
    bool byNumber;
};

class streamPathTest : public ::testing::TestWithParam<pathCase> {};

TEST_P(streamPathTest, picksTheStreamThePathOrQueryNames) {
    streamConfigMap configs;
    configs[4] = configWithPath(4, "/live");
    // Stream 5 claims the path that would otherwise mean stream 2, so the answer shows which rule
    // came first.
    configs[5] = configWithPath(5, "/stream/2");
    configs[6] = configWithPath(6, "radio"); // no leading slash in the file
    const pathCase& c = GetParam();
    requestedStream chosen = streamFromRequest(request(c.url, c.sid), configs);
    EXPECT_EQ(c.streamID, chosen.streamID) << c.url << " sid=" << (c.sid ? c.sid : "(none)");
    EXPECT_EQ(c.byNumber, chosen.byNumber) << c.url << " sid=" << (c.sid ? c.sid : "(none)");
}

// A number that cannot be a stream ID gives stream 0, not the default: 2147483647 is the largest
// int, and one more gives 0. A configured path must end at the end of the URL, a slash or a
// semicolon, so /lively does not match /live.
INSTANTIATE_TEST_SUITE_P(
    requests, streamPathTest,
    ::testing::Values(pathCase{"/stream/2/", nullptr, 5, true}, // the configured path /stream/2 matches first
                      pathCase{"/stream/3/", nullptr, 3, true}, pathCase{"/stream/3;", nullptr, 3, true},
                      pathCase{"/x/stream/7", nullptr, 7, true}, pathCase{"/stream/x", nullptr, 0, true},
                      pathCase{"/stream/0/", nullptr, 0, true}, pathCase{"/stream/-3/", nullptr, 0, true},
                      pathCase{"/stream/2147483647/", nullptr, 2147483647, true},
                      pathCase{"/stream/2147483648/", nullptr, 0, true},
                      pathCase{"/stream/99999999999999999999/", nullptr, 0, true},
                      pathCase{"/", nullptr, 1, false}, pathCase{"/live", nullptr, 4, false},
                      pathCase{"/live;", nullptr, 4, false}, pathCase{"/live/", nullptr, 4, false},
                      pathCase{"/live/any", nullptr, 4, false}, pathCase{"/lively", nullptr, 1, false},
                      pathCase{"/radio", nullptr, 6, false}, pathCase{"radio", nullptr, 1, false},
                      // The query counts only when the path names no stream.
                      pathCase{"/", "3", 3, true}, pathCase{"/;", "12", 12, true},
                      pathCase{"/stream/3/", "9", 3, true}, pathCase{"/live", "9", 4, false},
                      pathCase{"/", "0", 1, false}, pathCase{"/", "", 1, false}, pathCase{"/", "abc", 1, false},
                      pathCase{"/", "-2", 0, true}, pathCase{"/", "99999999999", 0, true}));

TEST(streamPath, withoutConfiguredStreamsTheDefaultIsStreamOne) {
    requestedStream chosen = streamFromRequest(request("/anything"), streamConfigMap());
    EXPECT_EQ(1, chosen.streamID);
    EXPECT_FALSE(chosen.byNumber);
}

// For /a/b both paths match. Stream 9 is entered first, so the order of entry does not decide;
// /a/c matches only /a.
TEST(streamPath, theLowestConfiguredIdWinsWhenTwoPathsMatch) {
    streamConfigMap configs;
    configs[9] = configWithPath(9, "/a");
    configs[8] = configWithPath(8, "/a/b");
    EXPECT_EQ(8, streamFromRequest(request("/a/b"), configs).streamID);
    EXPECT_EQ(9, streamFromRequest(request("/a/c"), configs).streamID);
}

} // namespace
