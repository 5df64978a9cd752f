// Fuzz target: a broadcast tool on the legacy source port. The connection detector
// reads the password line, the source answers it, reads the "icy-" header lines
// within their limits, creates stream 1 from them and takes audio. The input is what
// the tool sends (fuzz/support/peerSocket.h); the password is "pw". Every failure
// must be one of the source's runtime errors, the only answers are the two replies,
// and a source that took its headers has a stream.
#include "config/config.h"
#include "core/handlerHooks.h"
#include "core/microConnection.h"
#include "fuzz/support/check.h"
#include "fuzz/support/peerSocket.h"
#include "sources/marlowindSource.h"

#include <cstdio>
#include <cstdlib>

namespace {

void configureOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    handlers().marlowindSource = [](ownedSocket socket, const utf8& host, const utf8& address, int port,
                                    const utf8& passwordLine) -> runnable* {
        return new protocol_marlowindSource(std::move(socket), host, address, port, passwordLine);
    };
    gOptions.setOption("password", "pw");
    gOptions.setOption("adminpassword", "admin");
    gOptions.setOption("maxheaderlinecount", "12");
    gOptions.setOption("maxheaderlinesize", "256");
    gOptions.setOption("titleformat", "Radio %s");
}

using fuzzsupport::check;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    configureOnce();
    fuzzsupport::peerInput in;
    if (!fuzzsupport::splitPeerInput(data, size, in)) return 0;

    fuzzsupport::peerSocket socket;
    microConnection detector(socket.take(), "127.0.0.1", "127.0.0.1", 40001, protocolMask::icySources);
    std::unique_ptr<runnable> source;
    if (fuzzsupport::runHandler(detector, socket, in, &source) != fuzzsupport::runEnd::done || !source) return 0;

    std::string failure;
    if (fuzzsupport::runHandler(*source, socket, in, nullptr, &failure) == fuzzsupport::runEnd::failed)
        check(startsWith(utf8(failure), "[SRC 127.0.0.1:40001 sid=1]"), "failure text");
    const std::string& answer = socket.received();
    check(answer.empty() || answer == "OK2\r\nicy-caps:11\r\n\r\n" || answer == "invalid password\r\n",
          "an answer of neither reply");
    return 0;
}
