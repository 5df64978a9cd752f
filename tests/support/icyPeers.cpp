/*
 * Plays the peers of a streaming server over loopback TCP: a source that logs in and sends audio
 * at a set rate, and players that read it back. The audio can be a pattern in which the bytes
 * themselves tell their position, so a test can find out where a player joined and whether
 * anything was lost. Received bytes go through icyStreamReader, which separates the response head,
 * the audio and the metadata blocks in between. The remaining helpers build requests, take answers
 * apart and poll until the server or a file reaches a state.
 */
#include "tests/support/icyPeers.h"

#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

typedef std::chrono::steady_clock clock;

// Never negative, because poll takes a negative time-out as waiting without end.
int msLeft(clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Also true when the peer has closed or the connection failed; the recv that follows tells which.
// A closed client's descriptor of -1 is ignored by poll, so it simply times out. An interrupting
// signal starts the wait again with the full time-out.
bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

} // namespace

// The pattern is a 32-bit counter, high byte first, that grows by one every four bytes. Position
// 1030 lies in counter 257, bytes 00 00 01 01, and its offset 2 gives 01. The pattern repeats
// after 2^32 counters, which is 16 GiB.
uint8_t patternByte(uint64_t position) {
    const uint32_t counter = static_cast<uint32_t>(position / 4);
    return static_cast<uint8_t>(counter >> (8 * (3 - position % 4)));
}

std::string patternBytes(uint64_t from, size_t count) {
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>(patternByte(from + i));
    return out;
}

// Finds the position at which data starts in the pattern, or -1. Eight bytes hold at least one
// whole counter at whichever of the four alignments applies.
long long locateInPattern(const std::string& data) {
    if (data.size() < 8) return -1;
    for (size_t align = 0; align < 4; ++align) {
        uint32_t counter = 0;
        for (size_t i = 0; i < 4; ++i) counter = (counter << 8) | static_cast<uint8_t>(data[align + i]);
        // Data taken from position 6 begins 00 01 00 00 00 02: at align 2 the counter reads 2, and
        // 4 * 2 - 2 = 6.
        const long long start = 4LL * counter - static_cast<long long>(align);
        if (start < 0) continue;
        bool all = true;
        // A wrong alignment also yields some number, so the whole of data has to match before the
        // position counts.
        for (size_t i = 0; i < data.size() && all; ++i)
            all = static_cast<uint8_t>(data[i]) == patternByte(static_cast<uint64_t>(start) + i);
        if (all) return start;
    }
    return -1;
}

// ---- tcpClient

tcpClient::tcpClient(int port, const std::string& from, int receiveBuffer, int maxSegment) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0) return;
    const int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Both options are set before connect, because the window scale and the segment size are
    // announced in the handshake.
    if (receiveBuffer > 0) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    if (maxSegment > 0) setsockopt(m_fd, IPPROTO_TCP, TCP_MAXSEG, &maxSegment, sizeof(maxSegment));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (!from.empty()) {
        // The port in sa is still zero here, so the system picks one. The structure is then filled
        // again as the destination.
        sa.sin_addr.s_addr = inet_addr(from.c_str());
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return;
    }
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    socklen_t len = sizeof(sa);
    if (m_connected && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        m_localPort = ntohs(sa.sin_port);
}

tcpClient::~tcpClient() { close(); }

void tcpClient::close() {
    // The descriptor is reset afterwards, so that a later call or the destructor does not close a
    // number the system has since given to something else.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_connected = false;
}

bool tcpClient::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error and so into false, where SIGPIPE would end the test
        // process.
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool tcpClient::sendByteByByte(const std::string& bytes) {
    // TCP_NODELAY from the constructor lets single bytes go out without waiting for more, and the
    // pause gives the server time to read them apart.
    for (char c : bytes) {
        if (!send(std::string(1, c))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// idleMs limits each wait, not the whole call, so a slow but steady sender can keep it going much
// longer. A result shorter than n means silence, a close or an error.
std::string tcpClient::receive(size_t n, int idleMs) {
    std::string out;
    char buffer[65536];
    while (out.size() < n && readable(m_fd, idleMs)) {
        // No more than the missing bytes are asked for, so what follows them stays in the socket
        // for the next call.
        const ssize_t got = ::recv(m_fd, buffer, std::min(sizeof(buffer), n - out.size()), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

// Returns whatever one recv delivers; an empty string stands for time-out, close and error alike.
std::string tcpClient::receiveSome(int idleMs) {
    char buffer[65536];
    while (readable(m_fd, idleMs)) {
        const ssize_t got = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        return std::string(buffer, static_cast<size_t>(got));
    }
    return std::string();
}

// Reads one byte at a time so that nothing after the end marker is taken from the socket. The
// result includes the marker, unless the limit, silence or a close came first.
std::string tcpClient::receiveUntil(const std::string& end, size_t limit, int idleMs) {
    std::string out;
    while (out.size() < limit && readable(m_fd, idleMs)) {
        char c;
        const ssize_t got = ::recv(m_fd, &c, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out += c;
        if (out.size() >= end.size() && out.compare(out.size() - end.size(), end.size(), end) == 0) break;
    }
    return out;
}

// If data arrives instead of a close, the answer is false and one byte of that data has been
// consumed.
bool tcpClient::closedByServer(int timeoutMs) {
    if (!readable(m_fd, timeoutMs)) return false;
    char c;
    const ssize_t n = ::recv(m_fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Here the time-out covers the whole call, so a server that keeps sending cannot extend it.
bool tcpClient::drainUntilClosed(int timeoutMs) {
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    while (readable(m_fd, msLeft(deadline))) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0 && errno != EINTR) return false;
    }
    return false;
}

// ---- icySource

std::string icySource::sendPassword(const std::string& password, const std::string& lineEnd) {
    if (!m_client.send(password + lineEnd)) return std::string();
    const std::string accepted = "OK2\r\nicy-caps:11\r\n\r\n";
    // Waits for the blank line that ends an acceptance, the last four characters of that text. A
    // different answer is returned too, after a close, silence or 1024 bytes, and it is for the
    // caller to compare.
    return m_client.receiveUntil(accepted.substr(accepted.size() - 4), 1024);
}

bool icySource::sendHeaders(const std::vector<std::string>& lines, const std::string& lineEnd) {
    std::string block;
    for (const std::string& line : lines) block += line + lineEnd;
    return m_client.send(block + lineEnd);
}

bool icySource::login(const std::string& password, const std::vector<std::string>& headers,
                      const std::string& lineEnd) {
    // The headers are sent only after exactly the accepting answer.
    return sendPassword(password, lineEnd) == "OK2\r\nicy-caps:11\r\n\r\n" && sendHeaders(headers, lineEnd);
}

void icySource::start(int bytesPerSecond, audioMaker audio, uint64_t limit) {
    // A std::thread that is still joinable must not be assigned to, or the program terminates.
    // stop also raises m_stop, so the flag is cleared after it.
    stop();
    m_stop = false;
    m_thread = std::thread([this, bytesPerSecond, audio, limit] {
        const auto begin = clock::now();
        // Pacing starts from what was sent before, so a restart neither repeats audio nor makes up
        // for the pause. At 16000 bytes per second with 32000 already sent, 40000 are due after
        // half a second, and the 8000 from position 32000 are fetched. limit counts from the very
        // first byte as well.
        const uint64_t base = m_sent.load();
        while (!m_stop.load()) {
            const double seconds = std::chrono::duration<double>(clock::now() - begin).count();
            uint64_t due = base + static_cast<uint64_t>(seconds * bytesPerSecond);
            if (limit && due > limit) due = limit;
            const uint64_t at = m_sent.load();
            if (due > at) {
                const std::string piece = audio(at, static_cast<size_t>(due - at));
                if (piece.empty()) return;
                // Counted before it goes: a player may read it before send returns.
                m_sent += piece.size();
                if (!m_client.send(piece)) {
                    // Lets waitSent give up at once instead of waiting out its time.
                    m_failed = true;
                    return;
                }
            }
            if (limit && m_sent.load() >= limit) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

void icySource::stop() {
    // The thread sees the flag on its next round, so the join may wait for a send in progress. A
    // thread that ended by itself still has to be joined.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

// Bytes are counted before they are sent, so success means they were about to go out, not that the
// server has them.
bool icySource::waitSent(uint64_t n, int timeoutMs) const {
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_sent.load() < n) {
        if (clock::now() >= deadline || m_failed.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> plainSourceHeaders(int bitrateKbps) {
    return {"icy-name:e2e station", "icy-genre:Test", "icy-url:http://example.org/", "icy-pub:0",
            "icy-br:" + std::to_string(bitrateKbps), "content-type:audio/mpeg"};
}

// ---- icyStreamReader

void icyStreamReader::feed(const char* data, size_t n) {
    // The input may be cut at any point, even within the head or a block, because the progress is
    // kept in members from call to call. What follows the head in the same piece goes straight on
    // to the second loop.
    size_t i = 0;
    while (!m_headDone && i < n) {
        m_head += data[i++];
        if (m_head.size() >= 4 && m_head.compare(m_head.size() - 4, 4, "\r\n\r\n") == 0) {
            m_headDone = true;
            const size_t at = m_head.find("\r\nicy-metaint:");
            // 14 is the length of the searched text, line break included, so the number begins
            // right behind the colon.
            if (at != std::string::npos) m_metaint = static_cast<unsigned>(std::stoul(m_head.substr(at + 14)));
        }
    }
    while (i < n) {
        // A nonzero size means a metadata block is partly read; it is collected first, and audio
        // resumes once it is complete.
        if (m_blockSize) {
            const size_t take = std::min(n - i, m_blockSize - m_block.size());
            m_block.append(data + i, take);
            i += take;
            if (m_block.size() == m_blockSize) pvt_block();
            continue;
        }
        if (m_metaint && m_sinceBlock == m_metaint) {
            m_block.assign(1, data[i]);
            // The length byte counts units of 16 and is itself part of the block: 2 gives 33 bytes
            // in all, and 0 gives 1, a block without text that is complete at once.
            m_blockSize = 1 + 16 * static_cast<uint8_t>(data[i]);
            ++i;
            if (m_blockSize == 1) pvt_block();
            continue;
        }
        size_t take = n - i;
        // Stops the audio where the next length byte is due, which would otherwise be taken for
        // sound.
        if (m_metaint) take = std::min<size_t>(take, m_metaint - m_sinceBlock);
        m_audio.append(data + i, take);
        m_audioTotal += take;
        m_sinceBlock += static_cast<unsigned>(take);
        i += take;
    }
}

void icyStreamReader::pvt_block() {
    ++m_blocks;
    // Reset before the early return, since a block without text also starts a new stretch of
    // audio.
    m_sinceBlock = 0;
    m_blockSize = 0;
    if (m_block.size() == 1) return;
    const size_t textEnd = m_block.find('\0', 1);
    const std::string text = m_block.substr(1, textEnd == std::string::npos ? std::string::npos : textEnd - 1);
    const size_t units = static_cast<uint8_t>(m_block[0]);
    bool padding = textEnd != std::string::npos;
    for (size_t k = textEnd; padding && k < m_block.size(); ++k) padding = m_block[k] == '\0';
    // The text needs at least one zero after it and no more units than that takes: 15 characters
    // give (15 + 16) / 16 = 1 unit, 16 give 2. Only the first fault is kept.
    if (m_fault.empty() && (!padding || text.empty() || units != (text.size() + 16) / 16))
        m_fault = "bad block after " + std::to_string(m_audioTotal) + " audio bytes: length " +
                  std::to_string(units) + ", text [" + text + "]";
    m_texts.push_back(text);
}

std::string icyStreamReader::takeAudio() {
    // The swap empties the collected audio, while the running total stays, and readAudio goes by
    // that total.
    std::string out;
    out.swap(m_audio);
    return out;
}

// Counts audio only, so the head and the metadata blocks do not bring the target closer. The last
// piece may carry the reader past it.
bool readAudio(tcpClient& player, icyStreamReader& reader, uint64_t audioBytes, int idleMs) {
    const uint64_t target = reader.audioTotal() + audioBytes;
    while (reader.audioTotal() < target) {
        const std::string got = player.receiveSome(idleMs);
        if (got.empty()) return false;
        reader.feed(got);
    }
    return true;
}

std::string playerRequest(const std::string& path, bool metadata, const std::string& userAgent) {
    return "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: " + userAgent + "\r\n" +
           (metadata ? "Icy-MetaData: 1\r\n" : "") + "\r\n";
}

std::string streamingLines(const std::string& extra) {
    return "screenlog=0\npublicserver=never\nmaxuser=2000\n" + extra;
}

// Each line in headers must bring its own line end. The text returned when there is no connection
// has no blank line, so bodyOf makes an empty string of it.
std::string httpGet(int port, const std::string& target, const std::string& headers) {
    tcpClient c(port);
    if (!c.connected() || !c.send("GET " + target + " HTTP/1.1\r\n" + headers + "\r\n")) return "(no connection)";
    return c.receive(1 << 20);
}

std::string bodyOf(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string redirectAnswerTo(const std::string& location) {
    std::string link;
    // The ampersand is escaped only in the HTML link; the Location header carries the address as
    // it is.
    for (char c : location) link += c == '&' ? std::string("&amp;") : std::string(1, c);
    return "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:" + location +
           "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" + link +
           "\">HERE</a> for redirect.</body></html>";
}

bool waitForSourceStatus(int port, int sid, int timeoutMs) {
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    while (httpGet(port, "/stats?sid=" + std::to_string(sid)).find("<STREAMSTATUS>1</STREAMSTATUS>") ==
           std::string::npos) {
        if (clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Each try is a real player connection, closed when probe goes out of scope, so the server sees
// the probes as listeners.
bool waitForStream(int port, const std::string& path, int timeoutMs) {
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        tcpClient probe(port);
        if (probe.connected() && probe.send(playerRequest(path, false, "e2e-probe/1.0")) &&
            probe.receiveUntil("\r\n", 256, msLeft(deadline)) == "ICY 200 OK\r\n")
            return true;
        if (clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Moves on by one character after a match, so overlapping ones count: "aa" occurs twice in "aaa".
size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool waitForFileCount(const std::string& path, const std::string& text, size_t count, int timeoutMs) {
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    while (countOf(readFile(path), text) < count) {
        if (clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void readEpollClients(int epoll, int ms, const std::function<int(uint32_t)>& fdOf,
                      const std::function<void(uint32_t, const char*, size_t)>& received,
                      const std::function<void(uint32_t)>& ended) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    epoll_event events[256];
    char buffer[65536];
    while (std::chrono::steady_clock::now() < until) {
        // The wait is cut to 50 ms so that the end time is noticed even when nothing arrives. An
        // error returns -1, and the loop over the events is skipped.
        const int n = epoll_wait(epoll, events, 256, 50);
        for (int i = 0; i < n; ++i) {
            // The index is what the caller stored with the descriptor when registering it; fdOf
            // turns it back into the descriptor.
            const uint32_t index = events[i].data.u32;
            const int fd = fdOf(index);
            for (;;) {
                const ssize_t got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (got > 0) {
                    received(index, buffer, static_cast<size_t>(got));
                    continue;
                }
                if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // Removed before ended is called, because that callback may close the
                    // descriptor, after which its number could belong to another connection.
                    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                    ended(index);
                }
                break;
            }
        }
    }
}

} // namespace testsupport
