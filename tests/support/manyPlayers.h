// Test helpers for end-to-end tests with many players at once: each player holds a
// client (a pointer to a tcpClient), a reader that is fed what arrives (fault() and
// head()), a follow() that checks what the reader took against the pattern, its
// own fault text, the pattern position of its next byte (next) and a closed flag.
// One test thread uses them.
#pragma once

#include "tests/support/icyPeers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {

// Reads for up to ms whatever arrives on the players added to epoll (each with its
// index as data.u32), feeding and following each.
template <typename Player>
void readFollowingPlayers(int epoll, std::vector<Player>& players, int ms) {
    readEpollClients(
        epoll, ms, [&](uint32_t i) { return players[i].client->fd(); },
        [&](uint32_t i, const char* data, size_t n) {
            players[i].reader.feed(data, n);
            players[i].follow();
        },
        [&](uint32_t i) { players[i].closed = true; });
}

// Every player is still connected, got an answer starting with head, found no
// fault, and is within slack bytes of live (the first few failures are named).
template <typename Player>
void expectPlayersKeptUp(const std::vector<Player>& players, const std::string& head, long long live,
                         long long slack) {
    int behind = 0, faults = 0, closed = 0;
    for (size_t i = 0; i < players.size(); ++i) {
        const Player& p = players[i];
        if (p.closed) ++closed;
        if (!p.fault.empty() || !p.reader.fault().empty() || p.reader.head().compare(0, head.size(), head) != 0) {
            if (++faults <= 5) ADD_FAILURE() << "player " << i << ": " << p.fault << p.reader.fault();
        }
        if (p.next < live - slack) {
            if (++behind <= 5) ADD_FAILURE() << "player " << i << " at " << p.next << ", the source at " << live;
        }
    }
    EXPECT_EQ(0, closed);
    EXPECT_EQ(0, faults);
    EXPECT_EQ(0, behind);
}

} // namespace testsupport
