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
//
//   httplib_probe serve [--address A] [--port P] [--content PATH TYPE TEXT]
//                       [--file PATH TYPE FILE] [--app PATH] [--stall PATH]
//                       [--white ADDR] [--black ADDR] [--grace MS] [--idle S]
//                       [--limit BYTES]
//
// Runs one listener (127.0.0.1, port 0 unless given) with these resources and
// address lists on a server runner and prints "port <n>", the bound port. An --app
// path is answered by an application thread with a text/plain echo of the request;
// a --stall path is queued and never answered. SIGTERM or SIGINT stops the runner
// (serving what remains for the grace time) and exits 0. A failure to start prints
// its text on standard error, exit 1; bad options exit 2.
#include "base/numberText.h"
#include "base/socketOps.h"
#include "base/thread.h"
#include "httplib/httpClientRequest.h"
#include "httplib/httpClientRunner.h"
#include "httplib/httpServerRunner.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
    "[--repeat K] [--trace] <url>\n"
    "       httplib_probe serve [--address A] [--port P] [--content PATH TYPE TEXT] [--file PATH TYPE FILE] "
    "[--app PATH] [--stall PATH] [--white ADDR] [--black ADDR] [--grace MS] [--idle S] [--limit BYTES]\n";

bool readCount(const char* text, int lowest, int& out) {
    int v = 0;
    if (!numberText::readInteger(std::string(text), v) || v < lowest) return false;
    out = v;
    return true;
}

bool parseOptions(int argc, char** argv, fetchOptions& o) {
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

struct servedResource {
    std::string path, type, value;
};

struct serveOptions {
    socketOps::endpoint endpoint{"127.0.0.1", 0};
    std::vector<servedResource> contents, files;
    std::vector<std::string> apps, stalls;
    httpServer_AddressList whiteList, blackList;
    int graceMs = 1000;
    int idleSeconds = -1;  // the listener's default
    bool limitGiven = false;
    uint64_t limit = 0;
};

bool parseServeOptions(int argc, char** argv, serveOptions& o) {
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        const int values = name == "--content" || name == "--file" ? 3 : 1;
        if (i + values >= argc) return false;
        const char* value = argv[++i];
        bool ok = true;
        if (name == "--content" || name == "--file") {
            (name == "--content" ? o.contents : o.files).push_back({value, argv[i + 1], argv[i + 2]});
            i += 2;
        } else if (name == "--address") {
            o.endpoint.address = value;
        } else if (name == "--port") {
            ok = numberText::readInteger(std::string(value), o.endpoint.port) && o.endpoint.port >= 0;
        } else if (name == "--app") {
            o.apps.push_back(value);
        } else if (name == "--stall") {
            o.stalls.push_back(value);
        } else if (name == "--white" || name == "--black") {
            socketOps::endpoint entry;
            entry.address = value;
            (name == "--white" ? o.whiteList : o.blackList).push_back(entry);
        } else if (name == "--grace") {
            ok = readCount(value, 0, o.graceMs) && o.graceMs <= 2000000;
        } else if (name == "--idle") {
            ok = readCount(value, 0, o.idleSeconds);
        } else if (name == "--limit") {
            ok = o.limitGiven = numberText::readDigits(std::string(value), o.limit);
        } else {
            ok = false;
        }
        if (!ok) return false;
    }
    return true;
}

enum { echoData = 1, stallData = 2 };

// The request as the application sees it, one line per item, then the body.
std::string echoText(const httpServer_RequestEntry& e) {
    std::string text = "method " + e.m_method + "\npath " + e.m_path + "\n";
    for (const queryPair& q : e.m_query) text += "query " + q.first.toStdString() + "=" + q.second.toStdString() + "\n";
    for (const auto& h : e.m_headers) text += "header " + h.first + ":" + h.second + "\n";
    text += "peer " + e.m_peerAddress + "\nbody\n" + e.m_body;
    return text;
}

// The application thread: echoes every --app request, holds every --stall one.
void answerRequests(httpServer_SocketListener& listener, const std::atomic<bool>& stopping) {
    std::vector<refPtr<httpServer_RequestEntry> > stalled;
    while (!stopping) {
        listener.requestEvent().wait();
        for (refPtr<httpServer_RequestEntry> e = listener.getNextRequest(); e.get(); e = listener.getNextRequest()) {
            if (e->m_userData == stallData) {
                stalled.push_back(e);
                continue;
            }
            const std::string text = echoText(*e);
            e->respond(text.data(), static_cast<unsigned int>(text.size()), "text/plain");
        }
    }
}

int serve(const serveOptions& o) {
    socketOps::raiseDescriptorLimit();
    // Every thread started from here on inherits the blocked signals; this one
    // takes SIGTERM and SIGINT with sigwait.
    blockServiceSignals();
    httpServer_Runner::listenerRef listener(new httpServer_ListenerSlicer(o.endpoint, o.whiteList, o.blackList));
    for (const servedResource& r : o.contents) listener->addContentResource(r.path, r.type, r.value);
    for (const servedResource& r : o.files) listener->addFileResource(r.path, r.type, utf8(r.value));
    for (const std::string& path : o.apps) listener->addApplicationResource(path, echoData);
    for (const std::string& path : o.stalls) listener->addApplicationResource(path, stallData);
    if (o.idleSeconds >= 0) listener->setIdleSeconds(o.idleSeconds);
    if (o.limitGiven) listener->setBodyLimit(o.limit);

    std::unique_ptr<httpServer_Runner> runner(new httpServer_Runner(o.graceMs * 1000));
    runner->addListener(listener);
    socketOps::endpoint bound;
    listener->getBoundEndpoint(bound);
    std::printf("port %d\n", bound.port);
    std::fflush(stdout);

    std::atomic<bool> stopping{false};
    std::thread application(answerRequests, std::ref<httpServer_SocketListener>(*listener), std::cref(stopping));
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    int received = 0;
    sigwait(&stops, &received);
    // The application goes on answering while the runner serves its grace time.
    runner.reset();
    stopping = true;
    listener->requestEvent().set();
    application.join();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 2 ? argv[1] : "";
    fetchOptions f;
    serveOptions s;
    if (mode == "fetch" ? !parseOptions(argc, argv, f) : mode != "serve" || !parseServeOptions(argc, argv, s)) {
        std::fputs(usage, stderr);
        return 2;
    }
    try {
        if (mode == "serve") return serve(s);
        return fetch(f);
    } catch (const std::exception& e) {
        if (mode == "serve")
            std::fprintf(stderr, "%s\n", e.what());
        else
            std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
