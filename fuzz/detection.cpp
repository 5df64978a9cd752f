// Fuzz target: the first bytes of a connection on a listening socket. The detector
// reads them until they name a protocol the socket's mask admits and hands over the
// socket with the RTMP version byte, the whole first Peltonic frame or the first
// line. Input: byte 0 chooses the piece size and the close (fuzz/support/peerSocket.h),
// byte 1 the mask; the rest is what the peer sends. A hand-over must carry exactly
// the bytes read, those bytes must be what the rule names, and nothing after them
// may have been read.
#include "base/byteOrder.h"
#include "config/config.h"
#include "core/handlerHooks.h"
#include "core/microConnection.h"
#include "core/stubRunnable.h"
#include "fuzz/support/check.h"
#include "fuzz/support/peerSocket.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>

namespace {

struct handed {
    std::string kind;
    std::string bytes;    // the byte, the frame or the stripped line
    std::string rest;     // what the socket still held
};

handed* current = nullptr;

using fuzzsupport::check;

runnable* record(const char* kind, const std::string& bytes, ownedSocket& socket) {
    current->kind = kind;
    current->bytes = bytes;
    char buffer[8192];
    const ssize_t n = ::recv(socket.get(), buffer, sizeof(buffer), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) current->rest.assign(buffer, static_cast<size_t>(n));
    return new stubRunnable("recorded");
}

void configureOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    gOptions.setOption("maxheaderlinesize", "1024");
    handlerFactories& h = handlers();
    h.rtmpClient = [](ownedSocket s, const utf8&, const utf8&, int, uint8_t first) {
        return record("rtmp", std::string(1, static_cast<char>(first)), s);
    };
    h.pelt2Source = [](ownedSocket s, const utf8&, const utf8&, int, const uint8_t* frame, size_t length, bool) {
        return record("pelt", std::string(reinterpret_cast<const char*>(frame), length), s);
    };
    h.httpStyle = [](ownedSocket s, const utf8&, const utf8&, int, const utf8& line, int, bool, time_t) {
        return record("http", line.toStdString(), s);
    };
    h.marlowindSource = [](ownedSocket s, const utf8&, const utf8&, int, const utf8& line) {
        return record("source", line.toStdString(), s);
    };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    configureOnce();
    if (size < 2) return 0;
    const int mask = data[1] & protocolMask::all;
    fuzzsupport::peerInput in;
    fuzzsupport::splitPeerInput(data, size, in);
    in.bytes = data + 2;
    in.length = size - 2;
    const std::string input(reinterpret_cast<const char*>(in.bytes), in.length);

    handed h;
    current = &h;
    fuzzsupport::peerSocket socket;
    microConnection detector(socket.take(), "127.0.0.1", "127.0.0.1", 40002, mask);
    std::unique_ptr<runnable> handler;
    fuzzsupport::runHandler(detector, socket, in, &handler);
    current = nullptr;
    if (!handler) return 0;

    // The peer's bytes split into what the detector took and what it left.
    const size_t fed = socket.fed();
    check(h.rest.size() <= fed, "more left than was sent");
    const size_t taken = fed - h.rest.size();
    check(h.rest == input.substr(taken, h.rest.size()), "the bytes left are not the input after those taken");
    const std::string prefix = input.substr(0, taken);
    if (h.kind == "rtmp") {
        check(taken == 1 && prefix[0] == 0x03 && (mask & protocolMask::rtmpListeners), "rtmp");
    } else if (h.kind == "pelt") {
        check(prefix == h.bytes && taken >= 7 && prefix[0] == 0x5A, "frame bytes");
        check(taken == byteOrder::readBE16(reinterpret_cast<const uint8_t*>(prefix.data()) + 4) + 7u, "frame length");
        check(mask & protocolMask::peltSources, "frame on a port without Peltonic sources");
    } else {
        check(!prefix.empty() && prefix.back() == '\n', "a line that does not end at its line feed");
        check(prefix.find('\n') == taken - 1 || (prefix.size() >= 2 && prefix[0] == 0x5A && prefix[1] == 0x00),
              "a line read past its first line feed");
        check(utf8(h.bytes) == stripWhitespace(utf8(prefix)), "the line handed over is not the line read");
        check(h.kind == "http" ? (mask & protocolMask::httpAny) != 0 : (mask & protocolMask::icySources) != 0,
              "a line on a port that does not admit it");
    }
    return 0;
}
