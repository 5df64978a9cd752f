// The HTTP server in this process: adding and removing listeners, the request
// entry, each kind of resource, address matching, and a listener whose socket
// cannot be re-created.
#include "httplib/httpServerRunner.h"

#include "tests/support/icyPeers.h"
#include "tests/support/loopback.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"
#include "tests/support/thrownText.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using testsupport::tcpClient;
using testsupport::thrownText;

typedef httpServer_Runner::listenerRef listenerRef;

// Given for both address lists of a listener. With both empty the loopback client is served, as
// the exchanges below rely on.
const httpServer_AddressList noList;

socketOps::endpoint local(int port) { return socketOps::endpoint{"127.0.0.1", port}; }

// Asks the listener for the port it really has, which a test needs in order to connect after
// asking for port 0.
int boundPort(const listenerRef& listener) {
    socketOps::endpoint bound;
    listener->getBoundEndpoint(bound);
    return bound.port;
}

// Sends one request and takes everything until the server closes.
std::string exchange(int port, const std::string& request) {
    // A failed connect or send gives a marker that equals no expected answer, so a comparison
    // fails with a readable text and a polling caller can simply try again.
    tcpClient client(port);
    if (!client.connected() || !client.send(request)) return "<no connection>";
    return client.receive(1 << 20, 3000);
}

// The exact bytes of a good answer, without a blank after the header colons. The length comes from
// the body: "first" gives 5.
std::string okText(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

TEST(HttpServerRunner, ASecondListenerForOneEndpointIsRefusedAndTheFirstServesOn) {
    httpServer_Runner runner(0);
    const listenerRef first = runner.addListener(local(0), noList, noList);
    first->addContentResource("/x", "text/plain", "first");
    EXPECT_EQ(thrownText<std::logic_error>([&] { runner.addListener(local(0), noList, noList); }),
              "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)"
              " -  Listener for 127.0.0.1:0 already exists");
    EXPECT_EQ(exchange(boundPort(first), "GET /x HTTP/1.0\r\n\r\n"), okText("first"));
}

TEST(HttpServerRunner, RemovingAListenerThatIsNotThereIsRefused) {
    httpServer_Runner runner(0);
    const listenerRef added = runner.addListener(local(0), noList, noList);
    // Built directly and never given to the runner, so the runner has no entry for it.
    const listenerRef never = listenerRef(new httpServer_ListenerSlicer(local(1234), noList, noList));
    EXPECT_EQ(thrownText<std::logic_error>([&] { runner.removeListener(never); }),
              "void httpServer_Runner::removeListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> "
              ">) -  Listener for 127.0.0.1:1234 does not exist");
    EXPECT_EQ(thrownText<std::logic_error>([&] { runner.removeListener(local(1234)); }),
              "void httpServer_Runner::removeListener(const socketOps::endpoint&) -  Listener for 127.0.0.1:1234 does "
              "not exist");
    // Read while the listener is still there, because afterwards the connection attempt needs the
    // real port and not the 0 asked for.
    const int port = boundPort(added);
    runner.removeListener(local(0));
    EXPECT_FALSE(tcpClient(port).connected()) << "a removed listener's socket is closed";
    // It was removed by endpoint and is now removed by reference: both overloads work on the same
    // set of listeners.
    EXPECT_EQ(thrownText<std::logic_error>([&] { runner.removeListener(added); }),
              "void httpServer_Runner::removeListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> "
              ">) -  Listener for 127.0.0.1:0 does not exist")
        << "removed twice";
}

TEST(HttpServerRunner, ABusyPortFailsWithTheBindErrorAndAddsNothing) {
    httpServer_Runner runner(0);
    int port = 0;
    {
        // Holds the port until the block ends, so the bind inside fails and the one after it can
        // succeed.
        testsupport::loopbackSocket busy;
        port = busy.port();
        EXPECT_EQ(thrownText([&] { runner.addListener(local(port), noList, noList); }),
                  "Could not bind to 127.0.0.1:" + std::to_string(port) + " because Address already in use");
    }
    // The same endpoint is accepted now, so the failed attempt left no entry that would make this
    // a duplicate. The listener has no resources, so any path gets the default page, which goes
    // out with status 200.
    const listenerRef later = runner.addListener(local(port), noList, noList);
    EXPECT_EQ(exchange(port, "GET /none HTTP/1.0\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length:90\r\n\r\n" + httpServer_notFoundPage());
}

TEST(HttpServerRequestEntry, RespondsWithLengthAndTypeOnlyAndFindsLowerCaseNames) {
    httpServer_RequestEntry e;
    e.respond("", 0, "text/plain");
    EXPECT_EQ(e.m_response, "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:0\r\n\r\n");
    // The length given decides, not the first NUL, so binary bodies go out whole.
    e.respond("a\0b", 3, "x/y");
    EXPECT_EQ(e.m_response, "HTTP/1.1 200 OK\r\nContent-Type:x/y\r\nContent-Length:3\r\n\r\n" + std::string("a\0b", 3));
    // Names are looked up exactly as stored, so a handler must ask in lower case. A missing name
    // gives a reference to an empty string that all misses share, which is why the addresses are
    // compared.
    e.m_headers["host"] = "h";
    EXPECT_EQ(e.getHeader("host"), "h");
    EXPECT_EQ(e.getHeader("Host"), "");
    EXPECT_FALSE(e.hasHeader("Host"));
    EXPECT_EQ(&e.getHeader("Host"), &e.getHeader("other")) << "one shared empty string";
}

// Each of the four parts must be equal as text, or the entry's part must be a lone star. "010" is
// therefore not "10", and "1*" is no pattern for 1. The ports, 1 and 2 here, differ in every row
// and do not count.
TEST(HttpServerListener, MatchesFourPartsAsTextWithStars) {
    struct Case {
        const char* peer;
        const char* entry;
        bool matches;
    } cases[] = {
        {"192.168.1.7", "192.168.1.7", true},   {"192.168.1.7", "192.168.1.*", true},
        {"192.168.1.8", "192.168.1.7", false},  {"10.0.0.1", "*.*.*.*", true},
        {"10.1.2.3", "10.1.*.*", true},         {"10.2.2.3", "10.1.*.*", false},
        {"10.0.0.1", "010.0.0.1", false},       {"10.0.0.1", "10.0.0.1*", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(httpServer_SocketListener::matchAddress({c.peer, 1}, {c.entry, 2}), c.matches)
            << c.peer << " against " << c.entry;
    // A wrong number of parts throws instead of counting as no match, and the text tells a bad
    // list entry from a bad peer address.
    EXPECT_EQ(thrownText([] { httpServer_SocketListener::matchAddress({"1.2.3.4", 0}, {"1.2.3", 0}); }),
              "Bad address format in white or black list.");
    EXPECT_EQ(thrownText([] { httpServer_SocketListener::matchAddress({"1.2.3", 0}, {"1.2.3.4", 0}); }),
              "Bad address format being tested against white or black list.");
    // A bad entry is already refused when the listener is built, before any peer has to be matched
    // against it.
    const httpServer_AddressList threeParts{{"192.168.1", 0}};
    EXPECT_EQ(thrownText([&] { httpServer_ListenerSlicer listener(local(0), noList, threeParts); }),
              "Bad address format in white or black list.");
}

// Atomic because the handler runs on another thread than the test, which is blocked in its
// exchange meanwhile. Nothing resets them, so the expected count of 2 covers every call in the
// process.
std::atomic<int> handlerCalls{0};
std::atomic<int> handlerUserData{0};

// Returning false means no answer yet, and the listener calls again for the same request. One PUT
// thus takes two calls, and only the second fills in the response.
bool answerFromHandler(refPtr<httpServer_RequestEntry> e) {
    handlerUserData = e->m_userData;
    // Not ready on the first call: asked again at once.
    if (++handlerCalls == 1) return false;
    const std::string body = "handled " + e->m_method;
    e->respond(body.data(), static_cast<unsigned int>(body.size()), "text/plain");
    return true;
}

// The socket is this function's to close. It writes bare text, so the client sees no HTTP head,
// and the close is what ends the client's read. MSG_NOSIGNAL keeps a client that has already gone
// from killing the process with SIGPIPE.
void takeSocket(refPtr<httpServer_RequestEntry> e, socketOps::tSOCKET s) {
    const std::string text = "socket for " + e->m_path + " " + std::to_string(e->m_userData);
    [[maybe_unused]] const ssize_t n = ::send(s, text.data(), text.size(), MSG_NOSIGNAL);
    socketOps::shutdownAndClose(s);
}

TEST(HttpServerListener, EachKindOfResourceAnswersAndTheDefaultCanChange) {
    testsupport::tempDir folder;
    const std::string file = folder.write("f.txt", "file bytes");
    httpServer_Runner runner(0);
    const listenerRef listener = runner.addListener(local(0), noList, noList);
    listener->addHandlerResource("/h", answerFromHandler, 7);
    listener->addSocketResource("/s", takeSocket, 9);
    listener->addFileResource("/f", "text/plain", utf8(file));
    // An empty file is answered like one that cannot be found, with the not-found response and not
    // with a body of length 0.
    listener->addFileResource("/empty", "text/plain", utf8(folder.write("empty", "")));
    listener->addContentResource("/gone", "text/plain", "soon gone");
    // Once removed, the path falls through to the default, so the same request gets the not-found
    // page first and later whatever default has been set.
    listener->removeResource("/gone");
    const int port = boundPort(listener);

    EXPECT_EQ(exchange(port, "PUT /h HTTP/1.0\r\n\r\n"), okText("handled PUT"));
    EXPECT_EQ(handlerCalls.load(), 2);
    EXPECT_EQ(handlerUserData.load(), 7);
    EXPECT_EQ(exchange(port, "GET /s HTTP/1.1\r\n\r\n"), "socket for /s 9");
    EXPECT_EQ(exchange(port, "GET /f HTTP/1.0\r\n\r\n"), okText("file bytes"));
    EXPECT_EQ(exchange(port, "GET /empty HTTP/1.0\r\n\r\n"), httpServer_notFoundResponse());
    const std::string notFoundPage =
        "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length:90\r\n\r\n" + httpServer_notFoundPage();
    EXPECT_EQ(exchange(port, "GET /gone HTTP/1.0\r\n\r\n"), notFoundPage);
    listener->setDefaultToContent("text/plain", "anything else");
    EXPECT_EQ(exchange(port, "GET /gone HTTP/1.0\r\n\r\n"), okText("anything else"));
    // A default file that does not exist gives the not-found response, unlike the built-in default
    // page with its status 200.
    listener->setDefaultToFile("text/plain", folder.file("missing"));
    EXPECT_EQ(exchange(port, "GET /other HTTP/1.0\r\n\r\n"), httpServer_notFoundResponse());
}

// The descriptor of this process's socket that listens on 127.0.0.1:port, or -1.
int listeningSocketOn(int port) {
    // Every entry here is named after an open descriptor. If the folder cannot be opened the loop
    // does not run and the result is -1.
    DIR* d = opendir("/proc/self/fd");
    int found = -1;
    while (dirent* e = d ? readdir(d) : nullptr) {
        const int fd = atoi(e->d_name);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int listening = 0;
        socklen_t size = sizeof listening;
        // The dot entries must be skipped, as atoi would turn them into descriptor 0. getsockname
        // fails for what is not a socket, and SO_ACCEPTCONN leaves out accepted connections, which
        // have the same local port as their listener.
        if (e->d_name[0] != '.' && getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
            sa.sin_family == AF_INET && ntohs(sa.sin_port) == port &&
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
            found = fd;
    }
    if (d) closedir(d);
    return found;
}

// A socket of this test that listens on the port, or -1 when the port is taken.
int listenOn(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    // Lets the bind succeed although old connections on the port are still in TIME_WAIT. On Linux
    // it still fails while another socket listens there, which is how a lost race shows.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, 4) == 0) return fd;
    close(fd);
    return -1;
}

TEST(HttpServerListener, ASocketThatCannotBeRecreatedIsRetriedAboutOnceASecondWhileAnotherServes) {
    httpServer_Runner runner(0);
    const listenerRef serving = runner.addListener(local(0), noList, noList);
    serving->addContentResource("/a", "text/plain", "a");
    // The listener and the socket that later takes its place must name the same port, so a free
    // one is picked first and released at the end of the block.
    int port = 0;
    {
        testsupport::loopbackSocket pick;
        port = pick.port();
    }
    const listenerRef failing = runner.addListener(local(port), noList, noList);
    failing->addContentResource("/b", "text/plain", "b");
    ASSERT_EQ(exchange(port, "GET /b HTTP/1.0\r\n\r\n"), okText("b"));

    // Its socket stops listening; a socket of ours takes the port before the
    // listener gets it back (it may win a round: then again).
    int holder = -1;
    // A round finds the listener's socket, stops it and tries to bind at once. If the listener was
    // faster, listenOn gives -1 and the next round stops the new socket. If it has no socket at
    // that moment, the loop waits 1 ms and looks again.
    for (int round = 0; round < 100 && holder < 0; ++round) {
        const int fd = listeningSocketOn(port);
        if (fd >= 0) {
            shutdown(fd, SHUT_RDWR);
            holder = listenOn(port);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_GE(holder, 0) << "could not take the port";

    // The three rounds below take at least 1.5 seconds. A thread retrying without a pause would
    // use about that much processor time, well over the 0.5 allowed, while the other listener must
    // go on answering.
    const double cpuBefore = testsupport::cpuSecondsOf(getpid());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exchange(boundPort(serving), "GET /a HTTP/1.0\r\n\r\n"), okText("a"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_LT(testsupport::cpuSecondsOf(getpid()) - cpuBefore, 0.5) << "the failing listener spins";
    // Both sockets belong to this process, so the search would also find the listener's if it had
    // got the port back.
    EXPECT_EQ(listeningSocketOn(port), holder) << "the port is still ours";

    close(holder);
    const auto freed = std::chrono::steady_clock::now();
    std::string answer;
    // The loop waits up to 4 seconds although 2 is the limit checked below, so a late recovery
    // shows as a wrong time and not as a missing answer. Until the socket is back, exchange gives
    // its no-connection marker. The expected "b" also shows that the resource survived the new
    // socket.
    while (answer != okText("b") && std::chrono::steady_clock::now() - freed < std::chrono::seconds(4)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        answer = exchange(port, "GET /b HTTP/1.0\r\n\r\n");
    }
    EXPECT_EQ(answer, okText("b"));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - freed).count(), 2.0)
        << "retried at least once a second";
}

} // namespace
