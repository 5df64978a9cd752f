// Test helpers for the front end: a protocol_HTTPStyle on the server end of a
// loopback pair, run by the threadedRunner that the test has started, and the
// request sent from the peer end. Each test thread uses its own pairs.
#pragma once

#include "core/threadedRunner.h"
#include "tests/support/tcpPair.h"
#include "web/httpStyle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/socket.h>

namespace webtest {

inline void sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return; // the server end went away; the test looks at what came back
        done += static_cast<size_t>(n);
    }
}

// Hands the server end of a new pair to a handler of the request line, from
// address, on the network thread.
inline std::unique_ptr<testsupport::tcpPair> startHandler(const std::string& line, int mask,
                                                          const std::string& address = "127.0.0.1") {
    auto pair = std::make_unique<testsupport::tcpPair>();
    EXPECT_TRUE(threadedRunner::schedule(new protocol_HTTPStyle(ownedSocket(pair->releaseServer()), "127.0.0.1",
                                                                address, 5000, line, mask,
                                                                line.compare(0, 4, "POST") == 0)));
    return pair;
}

// A whole request: its line, then the rest as the peer sends it; the answer, read
// until the handler closes the connection.
inline std::string exchange(const std::string& line, const std::string& rest, int mask,
                            const std::string& address = "127.0.0.1") {
    auto pair = startHandler(line, mask, address);
    sendAll(pair->peer(), rest);
    return testsupport::receiveUntilClosed(pair->peer());
}

} // namespace webtest
