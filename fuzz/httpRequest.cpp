// Fuzz target: a request as a browser or player sends it to a listener port. The
// connection detector reads the first line, the front end the header lines (and a
// POST's body) within their limits, then parses the request line, applies the access
// checks for the stream the path names and answers or hands the connection to a
// listener. The input is what the peer sends (fuzz/support/peerSocket.h). Every
// failure must be one of the handlers' runtime errors, an answer must be an HTTP
// answer, and the request line is also parsed on its own, with the stream it names.
#include "config/config.h"
#include "core/handlerHooks.h"
#include "core/microConnection.h"
#include "fuzz/support/check.h"
#include "fuzz/support/peerSocket.h"
#include "listeners/streamPath.h"
#include "web/httpStyle.h"
#include "web/requestLine.h"

#include <cstdio>
#include <cstdlib>

namespace {

const int webAndListeners = protocolMask::httpAny;

void configureOnce() {
    static bool done = false;
    if (done) return;
    done = true;
    handlers().httpStyle = &createHttpStyle;
    // Limits a short input can reach, and configured paths for the stream choice.
    gOptions.setOption("maxheaderlinecount", "12");
    gOptions.setOption("maxheaderlinesize", "256");
    gOptions.setOption("streamid_2", "2");
    gOptions.setOption("streampath_2", "/live");
    gOptions.setOption("streamid_3", "3");
    gOptions.setOption("streampath_3", "radio");
}

using fuzzsupport::check;

void parseLineAlone(const uint8_t* bytes, size_t length) {
    size_t end = 0;
    while (end < length && bytes[end] != '\n') ++end;
    const std::string line = stripWhitespace(utf8(reinterpret_cast<const char*>(bytes), end)).toStdString();
    httpRequestInfo request;
    if (!parseRequestLine(line, request)) return;
    check(request.m_protocolAndVersion == request.m_protocol + "/" + request.m_version, "protocol and version");
    const requestedStream stream = streamFromRequest(request);
    check(stream.streamID >= 0, "negative stream");
    try {
        makeDispatchContext(request);
    } catch (const std::runtime_error&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    configureOnce();
    fuzzsupport::peerInput in;
    if (!fuzzsupport::splitPeerInput(data, size, in)) return 0;
    parseLineAlone(in.bytes, in.length);

    fuzzsupport::peerSocket socket;
    microConnection detector(socket.take(), "127.0.0.1", "127.0.0.1", 40000, webAndListeners);
    std::unique_ptr<runnable> frontEnd;
    if (fuzzsupport::runHandler(detector, socket, in, &frontEnd) != fuzzsupport::runEnd::done || !frontEnd) return 0;

    std::unique_ptr<runnable> listener;
    std::string failure;
    const fuzzsupport::runEnd end = fuzzsupport::runHandler(*frontEnd, socket, in, &listener, &failure);
    if (end == fuzzsupport::runEnd::failed) check(startsWith(utf8(failure), "[DST 127.0.0.1:40000]"), "failure text");
    const std::string& answer = socket.received();
    if (!answer.empty()) check(answer.compare(0, 9, "HTTP/1.1 ") == 0, "answer is no HTTP answer");
    check(!(listener && !answer.empty()), "an answer and a hand-over");
    return 0;
}
