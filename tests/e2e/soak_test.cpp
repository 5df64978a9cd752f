// A source that flaps while listeners stay, through the real binary: 50 players of
// stream 1, which has a backup file, and a legacy source that connects, sends one
// second of audio and drops, 100 times. Nothing may leak: every player is still
// connected and has had audio, the server holds exactly the descriptors it held
// before plus the players', its resident memory has grown by less than 5 MiB, and
// it ends cleanly (a sanitized server with its leak check). bench/soak.sh runs the
// longer form.
#include "tests/support/icyPeers.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using testsupport::icySource;
using testsupport::serverFolder;
using testsupport::serverProcess;
using testsupport::tcpClient;

const int players = 50;
const int flaps = 100;
const int bitrateKbps = 128;
const size_t secondOfAudio = bitrateKbps * 1000 / 8;

// Reads every player's connection until stopped, counting audio bytes and closes.
class playerReader {
public:
    explicit playerReader(const std::vector<std::unique_ptr<tcpClient>>& clients)
        : m_clients(clients), m_bytes(clients.size()), m_closed(clients.size()) {
        m_thread = std::thread([this] { run(); });
    }
    ~playerReader() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    uint64_t bytes(size_t i) const { return m_bytes[i].load(); }
    bool closed(size_t i) const { return m_closed[i].load(); }

private:
    void run() {
        std::vector<pollfd> fds;
        for (const auto& c : m_clients) fds.push_back({c->fd(), POLLIN, 0});
        char buffer[65536];
        while (!m_stop) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t got = ::recv(fds[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (got > 0) {
                    m_bytes[i] += static_cast<uint64_t>(got);
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    m_closed[i] = true;
                    fds[i].fd = -1;
                }
            }
        }
    }

    const std::vector<std::unique_ptr<tcpClient>>& m_clients;
    std::vector<std::atomic<uint64_t>> m_bytes;
    std::vector<std::atomic<bool>> m_closed;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One flap's source: login, then one second of audio, all at once.
std::unique_ptr<icySource> connectSource(int port, uint64_t from) {
    auto source = std::make_unique<icySource>(port);
    if (!source->login("source-pass", testsupport::plainSourceHeaders(bitrateKbps))) return nullptr;
    if (!source->client().send(testsupport::patternBytes(from, secondOfAudio))) return nullptr;
    return source;
}

TEST(soak, aFlappingSourceLeaksNothingWhileListenersStay) {
    serverFolder folder(testsupport::streamingLines("backupfile=backup.mp3\n"));
    std::string backup;
    while (backup.size() < secondOfAudio) backup += "\xEE\xDD backup audio \xCC";
    folder.write("backup.mp3", backup);
    std::unique_ptr<serverProcess> server = folder.start();
    ASSERT_TRUE(server);
    const std::string log = folder.logFile();
    const std::string gone = " Remote socket closed while waiting for stream data";
    const int descriptorsBefore = testsupport::descriptorsOf(server->pid());
    const long residentBefore = testsupport::residentKiBOf(server->pid());
    ASSERT_GT(descriptorsBefore, 0);
    ASSERT_GT(residentBefore, 0);

    // The first source stays until the players are in: they join a live stream.
    std::unique_ptr<icySource> source = connectSource(folder.port() + 1, 0);
    ASSERT_TRUE(source);
    // The login is answered before the stream exists; a page request is no listener.
    ASSERT_TRUE(testsupport::waitForSourceStatus(folder.port()));
    std::vector<std::unique_ptr<tcpClient>> clients;
    for (int i = 0; i < players; ++i) {
        clients.emplace_back(new tcpClient(folder.port()));
        ASSERT_TRUE(clients.back()->send(testsupport::playerRequest("/stream/1/", false)));
        ASSERT_EQ(clients.back()->receiveUntil("\r\n\r\n", 4096).compare(0, 12, "ICY 200 OK\r\n"), 0) << i;
    }
    playerReader reader(clients);
    for (int flap = 1; flap <= flaps; ++flap) {
        if (flap > 1) {
            source = connectSource(folder.port() + 1, flap * secondOfAudio);
            ASSERT_TRUE(source) << flap;
        }
        source->close();
        // The next source may come once the server has let this one go: its line is
        // logged before the stream is released, and the source's socket is closed
        // only after, so the descriptors tell when a new source would be taken.
        ASSERT_TRUE(testsupport::waitForFileCount(log, gone, static_cast<size_t>(flap))) << flap;
        ASSERT_TRUE(testsupport::waitForDescriptors(server->pid(), descriptorsBefore + players, 5000)) << flap;
    }
    source.reset();

    std::vector<uint64_t> before(players);
    for (int i = 0; i < players; ++i) before[i] = reader.bytes(i);
    // The backup file goes on after the last flap.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    reader.stop();
    for (int i = 0; i < players; ++i) {
        EXPECT_FALSE(reader.closed(i)) << "player " << i;
        EXPECT_GT(before[i], secondOfAudio) << "player " << i;
        EXPECT_GT(reader.bytes(i), before[i]) << "player " << i;
    }
    EXPECT_TRUE(testsupport::waitForDescriptors(server->pid(), descriptorsBefore + players, 5000))
        << testsupport::descriptorsOf(server->pid()) << " descriptors, " << descriptorsBefore << " before";
    const long grown = testsupport::residentKiBOf(server->pid()) - residentBefore;
#ifndef TW_SANITIZED_SERVER
    // A sanitized server's memory says little: its runtime holds freed blocks back
    // and shadows every page. Its leak check at the end below says more.
    EXPECT_LT(grown, 5 * 1024) << "resident memory grew by " << grown << " KiB";
#endif
    (void)grown;
    for (auto& c : clients) c->close();
    ASSERT_TRUE(server->signal(SIGTERM));
    ASSERT_TRUE(server->waitExit(20000));
    EXPECT_EQ(server->exitStatus(), 0) << server->stderrText();
}

} // namespace
