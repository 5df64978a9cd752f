/*
 * Runs the server under test in a folder of its own: picks two free ports in a row, writes a
 * configuration with them, starts the process and waits until it is ready. The ports are let go
 * before the server binds them, so another process can still take one; start then picks new ports
 * and tries again. Readiness is read from the log and the kernel's socket table, so no probing
 * connection reaches the server.
 */
#include "tests/support/serverFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <chrono>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

// Binds 127.0.0.1:port (0: the kernel's choice); -1 on failure, else the socket,
// with the port it got.
int bindLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(sa);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(fd);
        return -1;
    }
    // Read back from the socket, because for port 0 only the kernel knows which one was bound.
    port = ntohs(sa.sin_port);
    return fd;
}

bool listensOn(const char* table, int port) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || state != "0A") continue;
        if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
    return false;
}

// The first port the kernel hands out for outgoing connections and port-0 binds.
int ephemeralLow() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return in >> low ? low : 0;
}

} // namespace

int freePortPair() {
    // Below the ephemeral range no client connection of a parallel test can take
    // the port between its choice and the server's bind.
    const int lowest = 10000;
    // Two below the range, so that the second port stays outside it as well: with a range from
    // 32768 the highest pair is 32766 and 32767.
    const int highest = ephemeralLow() - 2;
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        // With no room below the range, or when it could not be read and ephemeralLow gave 0, port
        // 0 leaves the choice to the kernel.
        int low = highest > lowest ? std::uniform_int_distribution<int>(lowest, highest)(pick) : 0;
        const int a = bindLoopback(low);
        if (a < 0) continue;
        // The first socket is still open while the second is bound, so both ports were free at the
        // same moment. Port 65535 has no successor, and such a try counts as failed.
        int high = low + 1;
        const int b = high <= 65535 ? bindLoopback(high) : -1;
        ::close(a);
        if (b >= 0) {
            ::close(b);
            return low;
        }
    }
    throw std::runtime_error("freePortPair: no two free ports in a row");
}

bool waitForListening(int port, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The table is read before the clock, so even a timeout of 0 gets one check.
    while (!listensOn("/proc/net/tcp", port)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

serverFolder::serverFolder(const std::string& extraLines) : m_extra(extraLines) { pickNewPorts(); }

// The configuration names the port, so it has to be written again after each pick.
void serverFolder::pickNewPorts() {
    m_port = freePortPair();
    writeConf();
}

void serverFolder::writeConf() {
    m_conf = m_dir.write("tw.conf", "password=source-pass\nadminpassword=admin-pass\nlogfile=" + logFile() +
                                        "\nportbase=" + std::to_string(m_port) +
                                        "\nsrcip=127.0.0.1\ndstip=127.0.0.1\nw3clog=" + file("tw_w3c.log") +
                                        "\nbanfile=" + file("tw.ban") + "\nripfile=" + file("tw.rip") + "\n" +
                                        m_extra);
}

// timeoutMs holds for each of up to five attempts. Arguments given by the caller are reused as
// they are, so new ports reach the server only if those name the configuration file rewritten
// here.
std::unique_ptr<serverProcess> serverFolder::start(const std::vector<std::string>& args, int timeoutMs) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A log left by an earlier run could already hold the ready line, or the port error
        // checked below.
        unlink(logFile().c_str());
        auto server = std::make_unique<serverProcess>(args.empty() ? std::vector<std::string>{m_conf} : args, path());
        const std::string ready = "[MICROSERVER] Listening for connection on port " + std::to_string(m_port + 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (server->running() && std::chrono::steady_clock::now() < deadline) {
            // Both are required: the line shows that this run got that far, the table that the
            // port is really listening.
            if (readFile(logFile()).find(ready) != std::string::npos && listensOn("/proc/net/tcp", m_port + 1))
                return server;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Only a server that exited with a port error in its log is worth another attempt; one
        // that hangs, or exits for another reason, gives null at once.
        if (server->running() || readFile(logFile()).find("Error opening port ") == std::string::npos) return nullptr;
        pickNewPorts();
    }
    return nullptr;
}

// A failed ASSERT returns from this function only, so the caller goes on after it with the failure
// recorded.
void stopServer(serverProcess& server) {
    ASSERT_TRUE(server.signal(SIGTERM));
    ASSERT_TRUE(server.waitExit(10000));
    EXPECT_EQ(0, server.exitStatus());
}

bool xmllintAccepts(const std::string& xmllint, const serverFolder& folder, const std::string& document) {
    std::string out, errors;
    const bool ok = runToEnd(xmllint, {"--noout", folder.write("document.xml", document)}, folder.path(), 60000, out,
                             errors);
    // Anything in errors fails the test and prints the document, while the result reports only how
    // the run went.
    EXPECT_EQ("", errors) << document;
    return ok;
}

// One name=1 line for each option, in the form writeConf appends extra lines.
std::string everyDebugOption() {
    static const char* const names[] = {"webclientdebug",        "yp1debug",         "yp2debug",
                                        "marlowindsourcedebug",  "pelt2sourcedebug", "streamdatadebug",
                                        "microserverdebug",      "httpstyledebug",   "marlowind1clientdebug",
                                        "marlowind2clientdebug", "relaydebug",       "relaymarlowinddebug",
                                        "relaypeltdebug",        "statsdebug",       "threadrunnerdebug",
                                        "rtmpclientdebug"};
    std::string lines;
    for (const char* name : names) lines += std::string(name) + "=1\n";
    return lines;
}

} // namespace testsupport
