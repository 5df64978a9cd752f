// Fuzz target: admin.cgi's authentication and mode table with the handler each row
// runs. The input is a request as the front end hands it over: its first line the
// method, its second the query (the pairs after "?"), every other line a header
// "name: value". It runs against a configuration with passwords of the server's and
// of a stream's own, one live stream (made again after a kick or a reload ended it),
// a ban entry and a log file. Every request must end with one answer that starts with
// a status line, whatever it asks for.
#include "base/utf8.h"
#include "config/config.h"
#include "core/httpRequestInfo.h"
#include "core/ownedSocket.h"
#include "streams/banList.h"
#include "streams/streamData.h"
#include "web/admin/protocol_admincgi.h"
#include "web/requestLine.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The source's reference, held for the whole run: a plain pointer outlives the
// registry's static containers, so the leak check at exit still finds the stream.
streamData* s_stream = nullptr;

void feedStream() {
    streamDescription d;
    d.name = "fuzz <stream>";
    d.contentType = "audio/mpeg";
    d.setKbps(128);
    d.maxPayloadSize = 64;
    streamSource source;
    source.host = "127.0.0.1";
    s_stream = streamData::createStream(1, d, source);
    if (!s_stream) abort();
}

void setUp() {
    char folder[] = "/tmp/fuzz_admin_XXXXXX";
    if (!mkdtemp(folder)) abort();
    const std::string dir = folder;
    std::ofstream(dir + "/tw.log") << "2026-01-01 00:00:00\tI\tmsg:[MAIN] <started> & '\"\n";
    std::ofstream(dir + "/tw.conf") << "password=source-pass\nadminpassword=admin-pass\nlogfile=" << dir
                                    << "/tw.log\nstreamid_1=1\nstreamid_2=2\nstreampassword_2=two-pass\n"
                                       "streamadminpassword_2=two-admin\nstreamrelayurl_3=http://h:1/\n";
    if (!gOptions.load(utf8(dir + "/tw.conf"))) abort();
    gOptions.prepareCredentials(gOptions.getStreamConfigs());
    banList::add("10.1.2.3", 255, "fuzz <ban>", 0);
    feedStream();
}

std::string nextLine(const std::string& text, size_t& at) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (setUp(), true);
    (void)ready;
    if (s_stream->isDead()) {
        streamData::releaseSource(s_stream);
        feedStream();
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    const std::string method = nextLine(text, at);
    const std::string query = nextLine(text, at);
    httpRequestInfo request;
    if (!parseRequestLine(method + " /admin.cgi?" + query + " HTTP/1.1", request)) return 0;
    while (at < text.size()) {
        const std::string line = nextLine(text, at);
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        request.m_httpHeaders[toLower(stripWhitespace(line.substr(0, colon)))] =
            stripWhitespace(line.substr(colon + 1));
    }

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) abort();
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    std::string answer;
    {
        protocol_admincgi handler(ownedSocket(ends[0]), "127.0.0.1", 5000, request);
        char buffer[65536];
        for (int slice = 0; slice < 100000; ++slice) {
            const timeSliceResult r = handler.timeSlice();
            ssize_t n;
            while ((n = recv(ends[1], buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) answer.append(buffer, n);
            if (r.m_done) break;
            // A log view that has shown the whole file waits for it to grow.
            if (!r.m_runAgain && r.m_writeSet.empty()) break;
        }
    }
    ssize_t n;
    char buffer[65536];
    while ((n = recv(ends[1], buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) answer.append(buffer, n);
    close(ends[1]);
    if (answer.compare(0, 7, "HTTP/1.") != 0) abort();
    return 0;
}
