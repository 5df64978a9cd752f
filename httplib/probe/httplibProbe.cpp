// httplib_probe: runs the HTTP library from the command line.
//
//   httplib_probe fetch [--method M] [--body TEXT] [--attempts N] [--timeout MS]
//                       [--limit BYTES] [--repeat K] [--trace] <url>
//
// Fetches the URL K times in a row over one client connection on a private runner.
// Standard output gets the bodies, byte for byte; standard error, per response, its
// status line and one "<name>: <value>" line per header, after the result entries
// when tracing. Exit status: 0 after responses of any status, 1 after a failure
// ("error: <text>" on standard error), 2 for bad options.
#include "base/numberText.h"
#include "httplib/httpClientRequest.h"
#include "httplib/httpClientRunner.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

struct fetchOptions {
    std::string method = "GET";
    std::string body;
    int attempts = 1;
    int timeoutMs = 30000;
    uint64_t limit = httpClient_ResponseReader::limits().responseBytes;
    int repeat = 1;
    bool trace = false;
    std::string url;
};

const char* const usage =
    "usage: httplib_probe fetch [--method M] [--body TEXT] [--attempts N] [--timeout MS] [--limit BYTES] "
    "[--repeat K] [--trace] <url>\n";

bool readCount(const char* text, int lowest, int& out) {
    int v = 0;
    if (!numberText::readInteger(std::string(text), v) || v < lowest) return false;
    out = v;
    return true;
}

bool parseOptions(int argc, char** argv, fetchOptions& o) {
    if (argc < 2 || std::strcmp(argv[1], "fetch") != 0) return false;
    int i = 2;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string name = argv[i];
        if (name == "--trace") {
            o.trace = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        bool ok = true;
        if (name == "--method") o.method = value;
        else if (name == "--body") o.body = value;
        else if (name == "--attempts") ok = readCount(value, 1, o.attempts);
        else if (name == "--timeout") ok = readCount(value, 0, o.timeoutMs);
        else if (name == "--repeat") ok = readCount(value, 1, o.repeat);
        else if (name == "--limit") ok = numberText::readDigits(std::string(value), o.limit);
        else ok = false;
        if (!ok) return false;
    }
    if (i + 1 != argc) return false;
    o.url = argv[i];
    return true;
}

void printResponse(const httpClient_RequestResponseEntry& e) {
    std::fprintf(stderr, "%s %d %s\n", e.m_version.c_str(), e.m_statusCode, e.m_text.c_str());
    for (const auto& h : e.m_headers) std::fprintf(stderr, "%s: %s\n", h.first.c_str(), h.second.c_str());
    std::fwrite(e.m_body.data(), 1, e.m_body.size(), stdout);
    std::fflush(stdout);
}

// One request on the connection: its entries as they come, then the response, or
// the text of the failure as a runtime error.
void fetchOnce(httpClient_Connection& connection, refPtr<httpClient_Request> request, bool trace) {
    connection.queueRequest(request);
    for (;;) {
        refPtr<httpClient_RequestResponseEntry> e = request->nextResult();
        if (e->m_kind == httpClient_RequestResponseEntry::errorKind) throw std::runtime_error(e->m_text);
        if (e->m_kind == httpClient_RequestResponseEntry::responseKind) {
            if (trace) std::fprintf(stderr, "response: %d\n", e->m_statusCode);
            printResponse(*e);
            return;
        }
        if (trace) std::fprintf(stderr, "status: %s\n", e->m_text.c_str());
    }
}

int fetch(const fetchOptions& o) {
    std::string host, path;
    int port = 80;
    httpClient_splitUrl(o.url, host, port, path);
    refPtr<httpClient_Request> request(new httpClient_Request(host, port, o.method, path));
    request->m_body = o.body;
    request->m_maxAttempts = o.attempts;
    request->m_timeoutMs = o.timeoutMs;
    request->setResponseLimit(o.limit);
    httpClient_Runner runner{httpClient_Runner::selectTiming()};
    httpClient_Runner::connectionRef connection = runner.createConnection(httpClient_Endpoint(host, port));
    try {
        for (int k = 0; k < o.repeat; ++k) fetchOnce(*connection, request, o.trace);
    } catch (...) {
        runner.removeConnection(connection);
        throw;
    }
    runner.removeConnection(connection);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    fetchOptions o;
    if (!parseOptions(argc, argv, o)) {
        std::fputs(usage, stderr);
        return 2;
    }
    try {
        return fetch(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
