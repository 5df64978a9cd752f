// Test peers of the real server over loopback: a blocking TCP client with bounded
// waits, a legacy ICY source that logs in and then sends audio from a thread of its
// own at a steady rate, a reader of what an ICY player receives (answer head, audio,
// metadata blocks), and the counting byte pattern that the test sources send, so
// that a player can prove its audio is an exact stretch of it. Built on raw POSIX
// calls, independent of the code under test. One test thread uses each object; an
// icySource's sending thread is its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The counting pattern: byte p is byte (p % 4) of the big-endian 32-bit number
// p / 4, so every stretch of eight bytes or more tells where it lies.
uint8_t patternByte(uint64_t position);
std::string patternBytes(uint64_t from, size_t count);
// The position in the pattern where data starts, or -1 when data (at least eight
// bytes) is no stretch of the pattern.
long long locateInPattern(const std::string& data);

// A client of 127.0.0.1:port. from: a loopback address to bind first ("127.0.0.2");
// receiveBuffer and maxSegment: SO_RCVBUF and TCP_MAXSEG set before connecting (0
// leaves the default). A small segment size keeps the server's send buffer for the
// connection small: loopback's large segments let it grow to megabytes.
class tcpClient {
public:
    explicit tcpClient(int port, const std::string& from = "", int receiveBuffer = 0, int maxSegment = 0);
    ~tcpClient();
    tcpClient(const tcpClient&) = delete;
    tcpClient& operator=(const tcpClient&) = delete;

    bool connected() const { return m_connected; }
    int fd() const { return m_fd; }
    int localPort() const { return m_localPort; }

    // Sends every byte; false when the connection failed.
    bool send(const std::string& bytes);
    // Sends one byte per segment, with a short pause between them.
    bool sendByteByByte(const std::string& bytes);
    // Up to n bytes: fewer when the server closes or nothing comes for idleMs.
    std::string receive(size_t n, int idleMs = 10000);
    // What one receive brings once something is there; empty after idleMs of
    // silence or when the server closed.
    std::string receiveSome(int idleMs = 10000);
    // Bytes up to and including end (or what came before a close, the limit or
    // idleMs of silence).
    std::string receiveUntil(const std::string& end, size_t limit = 65536, int idleMs = 10000);
    // True when the server ends the connection within timeoutMs and sent nothing
    // more: an orderly close, or a reset (it closed with bytes of ours unread).
    bool closedByServer(int timeoutMs = 10000);
    // Reads and drops what comes until the server closes; false when it does not
    // within timeoutMs.
    bool drainUntilClosed(int timeoutMs = 10000);
    void close();

private:
    int m_fd = -1;
    bool m_connected = false;
    int m_localPort = 0;
};

// A legacy ICY source: the password line, header lines, an empty line, then audio
// sent by a thread of its own at a steady rate.
class icySource {
public:
    // The audio: count bytes from stream position from on.
    typedef std::function<std::string(uint64_t from, size_t count)> audioMaker;

    explicit icySource(int port) : m_client(port) {}
    ~icySource() { stop(); }
    icySource(const icySource&) = delete;
    icySource& operator=(const icySource&) = delete;

    tcpClient& client() { return m_client; }
    // Sends the password line and reads the answer: the 20 bytes of the accepted
    // login, or whatever came before the server closed.
    std::string sendPassword(const std::string& password, const std::string& lineEnd = "\r\n");
    // The header lines and the empty line that ends them.
    bool sendHeaders(const std::vector<std::string>& lines, const std::string& lineEnd = "\r\n");
    // Password and headers; true when the server took the password.
    bool login(const std::string& password, const std::vector<std::string>& headers,
               const std::string& lineEnd = "\r\n");

    // Starts sending bytesPerSecond of audio (the pattern by default), in a piece
    // every 10 ms, until stop, until limit bytes (0: no limit) or until a send fails.
    void start(int bytesPerSecond, audioMaker audio = patternBytes, uint64_t limit = 0);
    // Stops the sending thread; the connection stays open.
    void stop();
    // Everything handed to the connection so far (counted just before each send,
    // so that nothing a player has read is missing from it).
    uint64_t sent() const { return m_sent.load(); }
    bool failed() const { return m_failed.load(); }
    // Waits until at least n bytes were handed over.
    bool waitSent(uint64_t n, int timeoutMs = 10000) const;
    void close() {
        stop();
        m_client.close();
    }

private:
    tcpClient m_client;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::atomic<uint64_t> m_sent{0};
};

// The standard header lines of a test source: name, genre, URL, public flag, bit
// rate and content type.
std::vector<std::string> plainSourceHeaders(int bitrateKbps = 128);

// What an ICY player receives, fed as it arrives: the answer head up to the empty
// line, then audio with a metadata block after every metaint audio bytes when the
// head carries "icy-metaint:". Every block is checked as it is split off.
class icyStreamReader {
public:
    void feed(const char* data, size_t n);
    void feed(const std::string& bytes) { feed(bytes.data(), bytes.size()); }

    bool headComplete() const { return m_headDone; }
    const std::string& head() const { return m_head; }
    unsigned metaint() const { return m_metaint; }
    // Audio so far, blocks removed. takeAudio hands it over and empties it.
    const std::string& audio() const { return m_audio; }
    std::string takeAudio();
    uint64_t audioTotal() const { return m_audioTotal; }
    // Blocks seen, the single zero byte included, and the texts of those that carried one.
    size_t blockCount() const { return m_blocks; }
    const std::vector<std::string>& blockTexts() const { return m_texts; }
    // Empty while everything had the block layout; else what was wrong first.
    const std::string& fault() const { return m_fault; }

private:
    void pvt_block();

    bool m_headDone = false;
    std::string m_head;
    unsigned m_metaint = 0;
    std::string m_audio;
    uint64_t m_audioTotal = 0;
    unsigned m_sinceBlock = 0;
    std::string m_block; // the block being split off, its length byte first
    size_t m_blockSize = 0;
    size_t m_blocks = 0;
    std::vector<std::string> m_texts;
    std::string m_fault;
};

// Reads from the client into the reader until the reader holds at least
// audioBytes of audio, the server closes, or idleMs pass with nothing.
bool readAudio(tcpClient& player, icyStreamReader& reader, uint64_t audioBytes, int idleMs = 10000);

// The request of an ICY player for path, asking for titles when metadata is set.
std::string playerRequest(const std::string& path = "/stream/1/", bool metadata = true,
                          const std::string& userAgent = "e2e-player/1.0");

// The configuration lines of a streaming test: no directory listing, a listener
// limit far above what a test connects, and the console quiet; extra follows, so
// it may override them.
std::string streamingLines(const std::string& extra = "");
// Waits until a player of path on port gets "ICY 200 OK", that is until a source
// feeds the stream.
bool waitForStream(int port, const std::string& path = "/stream/1/", int timeoutMs = 10000);

// A GET of target (path and query) as a browser sends its first request, with more
// header lines (each ending in CR LF); all that comes back until the server closes,
// or "(no connection)".
std::string httpGet(int port, const std::string& target, const std::string& headers = "");
// What follows the empty line that ends an answer's head; empty without one.
std::string bodyOf(const std::string& answer);
// The "302 Found" answer of the web pages and admin.cgi that sends a browser on to
// location, byte for byte; the link in its page is XML-escaped.
std::string redirectAnswerTo(const std::string& location);
// Waits until the statistics of the stream say a source feeds it. Unlike a player's
// request, a page request is no listener: the figures stay as they are.
bool waitForSourceStatus(int port, int sid = 1, int timeoutMs = 10000);

// Many players at once: for up to ms, reads whatever arrives on the clients added
// to epoll (each with its index as data.u32; fdOf gives its descriptor) and hands
// every piece to received(index, data, n). A client the server closed leaves the
// set and goes to ended(index).
void readEpollClients(int epoll, int ms, const std::function<int(uint32_t)>& fdOf,
                      const std::function<void(uint32_t, const char*, size_t)>& received,
                      const std::function<void(uint32_t)>& ended);

// How many times part occurs in text.
size_t countOf(const std::string& text, const std::string& part);
// Waits until the file holds text at least count times.
bool waitForFileCount(const std::string& path, const std::string& text, size_t count, int timeoutMs = 10000);

} // namespace testsupport
