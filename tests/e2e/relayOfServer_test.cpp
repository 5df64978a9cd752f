// One tw_relx2 relaying another through the real binaries: an upstream server that
// allows no relays refuses the downstream server's relay.
#include "tests/support/icyPeers.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::icySource;
using testsupport::readFile;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::waitForFileText;

const int generousMs = 10000;

std::string downstreamLines(const serverFolder& upstream) {
    return testsupport::streamingLines("relayreconnecttime=2\nrelayconnectretries=3\nautodumpsourcetime=10\n"
                                       "streamid_1=1\nstreamrelayurl_1=http://127.0.0.1:" +
                                       std::to_string(upstream.port()) + "/stream/1/\n");
}

// The upstream's source: logged in with the headers, sending the pattern at 32000
// bytes a second.
std::unique_ptr<icySource> feed(const serverFolder& upstream, const std::vector<std::string>& headers) {
    auto source = std::make_unique<icySource>(upstream.port() + 1);
    if (!source->login("source-pass", headers)) return nullptr;
    source->start(32000);
    return source;
}

TEST(relayOfServer, anUpstreamThatAllowsNoRelaysIsReported) {
    serverFolder up(testsupport::streamingLines("allowrelay=0\n"));
    std::unique_ptr<serverProcess> upServer = up.start();
    ASSERT_TRUE(upServer) << readFile(up.logFile());
    std::unique_ptr<icySource> source = feed(up, testsupport::plainSourceHeaders(128));
    ASSERT_TRUE(source);
    ASSERT_TRUE(testsupport::waitForStream(up.port()));
    serverFolder down(downstreamLines(up));
    std::unique_ptr<serverProcess> downServer = down.start();
    ASSERT_TRUE(downServer) << readFile(down.logFile());
    EXPECT_TRUE(waitForFileText(down.logFile(),
                                "[127.0.0.1:" + std::to_string(up.port()) +
                                    "/stream/1/] Source responded with error [HTTP/1.1 403 Service Forbidden]",
                                generousMs))
        << readFile(down.logFile());
    source->close();
    testsupport::stopServer(*downServer);
    testsupport::stopServer(*upServer);
}

} // namespace
