// Test helpers for the listeners: a source that keeps what it wrote, a player at the
// peer end of a loopback pair that reads the answer, the audio and the title blocks,
// and a fixture with a runner, a W3C log and a stream. Each test uses its own.
#pragma once

#include "listeners/protocol_marlowind1Client.h"

#include "base/socketOps.h"
#include "config/config.h"
#include "core/threadedRunner.h"
#include "sources/streamDescriptions.h"
#include "streams/streamData.h"
#include "streams/w3cLog.h"
#include "tests/streams/streamTestSupport.h"
#include "tests/support/logcapture.h"
#include "tests/support/tcpPair.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <linux/sockios.h>
#include <memory>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace listenertest {

// An ICY source's header lines: its content type and bit rate.
inline utf8Map icyHeaders(const char* contentType = "audio/mpeg", const char* bitrate = "128") {
    utf8Map h;
    h["content-type"] = contentType;
    h["icy-br"] = bitrate;
    return h;
}

// Random bytes, the live audio in 0x00-0x7F and the intro and backup files in
// 0x80-0xFF, so that a stretch of one can never be mistaken for the other.
inline std::string randomBytes(size_t n, bool high, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>((rng() & 0x7F) | (high ? 0x80 : 0));
    return out;
}

// The stream's source as the tests drive it: every byte it writes is kept, in order,
// so what a player receives can be placed in it.
class testWriter {
public:
    explicit testWriter(streamData* s) : m_stream(s), m_rng(7) {}
    void write(size_t n, size_t chunk = 4096) {
        std::string bytes = next(n);
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            size_t piece = std::min(chunk, bytes.size() - at);
            m_stream->writeIcyData(reinterpret_cast<const uint8_t*>(bytes.data() + at), piece);
        }
        m_written += bytes;
    }
    const std::string& written() const { return m_written; }
    void attach(streamData* s) { m_stream = s; }

private:
    std::string next(size_t n) {
        std::string out(n, '\0');
        for (auto& c : out) c = static_cast<char>(m_rng() & 0x7F);
        return out;
    }

    streamData* m_stream;
    std::mt19937 m_rng;
    std::string m_written;
};

// Where audio lies in what was written: npos when its first 64 bytes are nowhere, else
// the offset, with exact set when every byte matches from there on.
inline size_t placeIn(const std::string& written, const std::string& audio, bool& exact) {
    exact = false;
    size_t at = written.find(audio.substr(0, 64));
    if (at == std::string::npos) return at;
    exact = written.compare(at, audio.size(), audio) == 0;
    return at;
}

// The number of stretches of audio that each match a run of what was written.
inline int matchingStretches(const std::string& written, const std::string& audio) {
    int stretches = 0;
    size_t i = 0;
    while (i < audio.size()) {
        size_t probe = std::min<size_t>(64, audio.size() - i);
        size_t at = written.find(audio.substr(i, probe));
        if (at == std::string::npos) return -1;
        ++stretches;
        while (i < audio.size() && at < written.size() && audio[i] == written[at]) ++i, ++at;
    }
    return stretches;
}

struct block {
    size_t audioBefore; // audio bytes received before the block
    int units;
    std::string raw; // the whole block, length byte included
    std::string text() const {
        std::string t = raw.substr(1);
        return t.substr(0, t.find('\0'));
    }
};

// One player at the peer end of a loopback pair.
class player {
public:
    explicit player(bool smallBuffers = false) : m_pair(true) {
        if (smallBuffers) {
            int size = 4096;
            setsockopt(m_pair.server(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
            setsockopt(m_pair.peer(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        }
        std::string address;
        socketOps::getsockname(m_pair.peer(), address, m_port);
    }

    // The listener the front end would build for the request.
    typedef runnable* (*listenerFactory)(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                                         const httpRequestInfo& request);

    void connect(const std::string& url, bool metadata, const std::string& agent = "TestPlayer/1.0") {
        connectTo(&icyListener, url, metadata, agent);
    }
    void connectTo(listenerFactory make, const std::string& url, bool metadata,
                   const std::string& agent = "TestPlayer/1.0") {
        httpRequestInfo request;
        request.m_method = "GET";
        request.m_url = url;
        request.m_protocolAndVersion = "HTTP/1.1";
        request.m_protocol = "HTTP";
        request.m_version = "1.1";
        request.m_httpHeaders["user-agent"] = agent;
        if (metadata) request.m_httpHeaders["icy-metadata"] = "1";
        m_listenerEnd = m_pair.releaseServer();
        ASSERT_TRUE(threadedRunner::schedule(make(ownedSocket(m_listenerEnd), "127.0.0.1", "127.0.0.1", m_port,
                                                  request)));
    }

    // Bytes the listener has sent that this player has not read: what waits in its
    // receive queue and in the listener's send queue. Only while the listener lives.
    size_t unreadBytes() const {
        int inQueue = 0, outQueue = 0;
        ::ioctl(m_pair.peer(), FIONREAD, &inQueue);
        ::ioctl(m_listenerEnd, SIOCOUTQ, &outQueue);
        return static_cast<size_t>(inQueue) + static_cast<size_t>(outQueue);
    }

    int port() const { return m_port; }
    std::string prefix(int sid) const { return "[DST 127.0.0.1:" + std::to_string(m_port) + " sid=" + std::to_string(sid) + "]"; }

    std::string readHeader() {
        std::string header;
        while (header.size() < 4096 && (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0)) {
            std::string c = m_pair.peerReceive(1);
            if (c.empty()) break;
            header += c;
        }
        return header;
    }
    // Up to n bytes; fewer when nothing arrives for idleMs or the server closes.
    std::string receive(size_t n, int idleMs = 5000) {
        std::string out;
        char buffer[65536];
        while (out.size() < n) {
            pollfd p{m_pair.peer(), POLLIN, 0};
            if (::poll(&p, 1, idleMs) <= 0) break;
            ssize_t got = ::recv(m_pair.peer(), buffer, std::min(sizeof(buffer), n - out.size()), 0);
            if (got <= 0) break;
            out.append(buffer, static_cast<size_t>(got));
        }
        return out;
    }
    // Everything until the server closes the connection.
    std::string receiveToEnd() { return receive(SIZE_MAX); }
    // Reads audio and blocks with the given interval until the audio holds n bytes,
    // or nothing came for idleMs.
    void readStream(uint32_t metaint, size_t n, int idleMs = 5000) {
        while (audio.size() < n) {
            size_t want = std::min<size_t>(metaint - m_sinceBlock, n - audio.size());
            std::string a = receive(want, idleMs);
            audio += a;
            m_sinceBlock += a.size();
            if (a.size() < want) return;
            if (m_sinceBlock == metaint) {
                std::string length = receive(1, idleMs);
                if (length.empty()) return;
                int units = static_cast<unsigned char>(length[0]);
                blocks.push_back(block{audio.size(), units, length + receive(16 * units, idleMs)});
                m_sinceBlock = 0;
            }
        }
    }

    std::string audio;
    std::vector<block> blocks;

private:
    static runnable* icyListener(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                                 const httpRequestInfo& request) {
        return new protocol_marlowind1Client(std::move(socket), hostName, address, port, request);
    }

    testsupport::tcpPair m_pair;
    int m_port = 0;
    int m_listenerEnd = -1;
    size_t m_sinceBlock = 0;
};

// "d" in the shape stands for any digit; every other character for itself.
inline bool matchesShape(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    return true;
}

inline std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string f;
    while (in >> f) fields.push_back(f);
    return fields;
}

// A runner, a W3C log, the settings of a test and the stream its writer feeds, for
// the tests of every listener kind.
class listenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Small rings make laps cheap; version 1 directory hooks do nothing in tests.
        options.load("fixedbuffersize=131072\nyp2=0\n" + extraOptions());
        w3cLog::open(utf8(dir.file("w3c.log")), 0);
        runner = std::make_unique<threadedRunner>();
        runner->start();
    }
    void TearDown() override {
        runner.reset(); // deletes the listeners, which give their references back
        if (stream) streamData::releaseSource(stream);
        w3cLog::close(0);
    }
    virtual std::string extraOptions() { return ""; }

    void startStream(const utf8Map& headers = icyHeaders(), int id = 1, bool allowPublicRelay = true) {
        streamSource source = streamtest::localSource();
        source.allowPublicRelay = allowPublicRelay;
        stream = streamData::createStream(id, describeIcyStream(headers), source);
        ASSERT_NE(nullptr, stream);
        writer = std::make_unique<testWriter>(stream);
    }

    // The W3C file's lines once it holds at least `wanted` of them (or after 10 s):
    // the listener writes a line after its send returns, so the player may see the
    // bytes first.
    std::vector<std::string> w3cLines(size_t wanted = 1) {
        std::vector<std::string> lines;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            lines.clear();
            std::istringstream in(testsupport::readFile(dir.file("w3c.log")));
            std::string line;
            while (std::getline(in, line)) lines.push_back(line);
            if (lines.size() >= wanted) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < deadline);
        return lines;
    }

    bool waitFor(const std::string& text) { return log.waitForText(text, 10000); }

    // The closing line of the listener with that prefix, once it is logged.
    std::string closingLine(const std::string& prefix, const std::string& logName = " Marlowind 1") {
        const std::string start = prefix + logName + " client connection closed (";
        if (!waitFor(start)) return "";
        for (const auto& t : log.texts())
            if (t.compare(0, start.size(), start) == 0) return t;
        return "";
    }

    bool hasLine(const std::string& line) {
        for (const auto& l : log.lines())
            if (l == line) return true;
        return false;
    }

    testsupport::logCapture log;
    testsupport::tempDir dir;
    streamtest::settings options;
    std::unique_ptr<threadedRunner> runner;
    streamData* stream = nullptr;
    std::unique_ptr<testWriter> writer;
};

} // namespace listenertest
