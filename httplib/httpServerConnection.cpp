/*
 * Runs one accepted server connection as a state machine. Reading states feed the request reader
 * until it reports a complete request; requestCompleteState then answers from a resource,
 * sendResponseState writes the answer out, and the request's version and Connection header choose
 * between another request and closing. Each state returns a trigger that asks for another slice,
 * names the sockets to wait on or reports done. The work of reading, answering and sending goes
 * through pvt_guarded, which turns an exception into errorState and from there closeState.
 */
#include "httplib/httpServerConnection.h"

#include "base/file.h"
#include "base/utf8.h"
#include "httplib/httpServerListener.h"
#include "httplib/monotonicClock.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <sys/socket.h>

namespace {

const size_t receiveMost = 32768;

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS || e == EINTR; }

std::string signatureOf(const char* stateName) {
    return std::string("trigger httpServer_Connection::") + stateName + "(const httpServer_Connection::message_t&)";
}

// The file's bytes behind a 200 head; a file that is missing, empty or unreadable
// (or that shrank to nothing since its size was taken) is not found.
std::string fileResponse(const httpServer_Resource& resource) {
    const utf8 path(resource.m_content);
    const int64_t size = fileExists(path) ? fileSize(path) : 0;
    FILE* f = size > 0 ? openFile(path, "rb") : nullptr;
    if (!f) return httpServer_notFoundResponse();
    std::string data(static_cast<size_t>(size), '\0');
    // The response is built from the count read, so its length fits even if the file shrank after
    // its size was taken. A file that grew is cut at the earlier size.
    const size_t got = std::fread(&data[0], 1, data.size(), f);
    std::fclose(f);
    if (got == 0) return httpServer_notFoundResponse();
    return httpServer_okResponse(resource.m_contentType, data.data(), got);
}

} // namespace

// Widening the seconds before the multiplication keeps it in 64 bits: 30 becomes 30000 ms. If this
// constructor throws, its destructor does not run, so the socket is not closed here.
httpServer_Connection::httpServer_Connection(socketOps::tSOCKET socket, httpServer_SocketListener& listener)
    : m_socket(socket), m_listener(listener), m_limits(listener.requestLimits()),
      m_idleMs(static_cast<uint64_t>(listener.idleSeconds()) * 1000u), m_lastActivityMs(monotonicMs()) {
    if (m_socket == socketOps::invalidSocket)
        throw std::logic_error("httpServer_Connection::httpServer_Connection(socketOps::tSOCKET, "
                               "httpServer_SocketListener&) - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_socket, true);
}

httpServer_Connection::~httpServer_Connection() { closeSocket(); }

void httpServer_Connection::closeSocket() {
    if (m_socket != socketOps::invalidSocket) {
        socketOps::setNonblock(m_socket, false);
        socketOps::shutdownAndClose(m_socket);
    }
    // The invalid value makes a later call, such as the destructor's after closeState, do nothing.
    m_socket = socketOps::invalidSocket;
}

void httpServer_Connection::pvt_setState(state next) { fsmOf<trigger>(*this).setState(next); }

void httpServer_Connection::pvt_fail(const char* stateName, const char* what) {
    m_lastError = signatureOf(stateName) + " - " + what;
    pvt_setState(&httpServer_Connection::errorState);
}

// Zero switches the check off. With 30000 and a last activity at 5000, the connection counts as
// idle from 35000 on.
bool httpServer_Connection::pvt_idle() const { return m_idleMs != 0 && monotonicMs() - m_lastActivityMs >= m_idleMs; }

trigger httpServer_Connection::initialState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.code == fsmMessage::run) pvt_setState(&httpServer_Connection::readRequestLineState);
    return t;
}

// The run of a working state: its work, and any failure closes the connection
// without a response. Failures come also while the process has no descriptor to
// spare, which the sanitizers' check of the exception's type would need.
TW_NO_VPTR_CHECK trigger httpServer_Connection::pvt_guarded(const char* stateName, trigger t, work run) {
    try {
        (this->*run)(t);
        return t;
    } catch (const std::exception& e) {
        pvt_fail(stateName, e.what());
    } catch (...) {
        pvt_fail(stateName, "Unknown exception");
    }
    // The work may have left sockets in t; a fresh trigger drops them, so the error is handled in
    // the next slice without a wait.
    trigger failed;
    failed.runAgain = true;
    return failed;
}

// Every reading state: wait for the socket to become readable unless the request
// moves on.
trigger httpServer_Connection::pvt_reading(const message_t& m, const char* stateName) {
    trigger t;
    // Named before any work is done: pvt_read sets runAgain when the request moves on, and
    // otherwise this socket is what the connection waits for.
    t.readSockets.push_back(m_socket);
    if (m.code != fsmMessage::run) return t;
    return pvt_guarded(stateName, t, &httpServer_Connection::pvt_read);
}

// Bytes already here are parsed first, so pipelined requests and a request that
// came before the peer's half-close are read without receiving (or failing on) more.
void httpServer_Connection::pvt_read(trigger& t) {
    const httpServer_RequestReader::part before = m_reader.current();
    if (m_reader.read(false) == before) {
        char buffer[receiveMost];
        const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (n < 0) {
            const int e = errno;
            if (!wouldBlock(e)) throwRuntimeError(socketOps::errMsg(e));
        } else {
            // Only received bytes renew the idle clock. Zero bytes mean that the peer has closed
            // its sending side, which the reader is told through the argument below.
            if (n > 0) {
                m_reader.append(buffer, static_cast<size_t>(n));
                m_lastActivityMs = monotonicMs();
            }
            m_reader.read(n == 0);
        }
        // Reached also after a receive that found nothing. The idle time is tested just here, so a
        // slice in which the request moves on does not time out.
        if (m_reader.current() == before) {
            if (pvt_idle()) throwRuntimeError("Timeout");
            return;
        }
    }
    switch (m_reader.current()) {
    case httpServer_RequestReader::requestLine: pvt_setState(&httpServer_Connection::readRequestLineState); break;
    case httpServer_RequestReader::headerLines: pvt_setState(&httpServer_Connection::readHeaderLineState); break;
    case httpServer_RequestReader::identityBody: pvt_setState(&httpServer_Connection::readBodyState); break;
    case httpServer_RequestReader::chunkedBody: pvt_setState(&httpServer_Connection::readBodyChunkedState); break;
    case httpServer_RequestReader::chunkSize: pvt_setState(&httpServer_Connection::readBodyChunkedSizeState); break;
    case httpServer_RequestReader::chunkData: pvt_setState(&httpServer_Connection::readBodyChunkedContentState); break;
    case httpServer_RequestReader::trailerLines:
        pvt_setState(&httpServer_Connection::readBodyChunkedTrailersState);
        break;
    case httpServer_RequestReader::complete: pvt_setState(&httpServer_Connection::requestCompleteState); break;
    }
    t.runAgain = true;
}

// A connection between requests ends at once when its listener shuts down.
trigger httpServer_Connection::readRequestLineState(const message_t& m) {
    // Tested on every message, before a new entry is made. The socket is not closed here but by
    // the destructor. A request already under way goes on, because betweenRequests must hold too.
    if (m_closeRequested && m_reader.betweenRequests()) {
        trigger t;
        t.done = true;
        return t;
    }
    if (m.code == fsmMessage::enter) {
        // A new entry for each request, since a handler or application may still hold a reference
        // to the last one.
        m_entry = refPtr<httpServer_RequestEntry>(new httpServer_RequestEntry);
        socketOps::getpeername(m_socket, m_entry->m_peerAddress, m_entry->m_peerPort);
        m_reader.start(*m_entry, m_limits);
    }
    return pvt_reading(m, "readRequestLineState");
}

trigger httpServer_Connection::readHeaderLineState(const message_t& m) { return pvt_reading(m, "readHeaderLineState"); }

trigger httpServer_Connection::readBodyState(const message_t& m) { return pvt_reading(m, "readBodyState"); }

trigger httpServer_Connection::readBodyChunkedState(const message_t& m) {
    return pvt_reading(m, "readBodyChunkedState");
}

trigger httpServer_Connection::readBodyChunkedSizeState(const message_t& m) {
    return pvt_reading(m, "readBodyChunkedSizeState");
}

trigger httpServer_Connection::readBodyChunkedContentState(const message_t& m) {
    return pvt_reading(m, "readBodyChunkedContentState");
}

trigger httpServer_Connection::readBodyChunkedTrailersState(const message_t& m) {
    return pvt_reading(m, "readBodyChunkedTrailersState");
}

// The resource is looked up once per request, so a table changed meanwhile cannot
// turn a request queued for an application into another kind of answer.
trigger httpServer_Connection::requestCompleteState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.code == fsmMessage::enter) {
        m_entry->m_response.clear();
        m_entry->m_bytesSent = 0;
        httpServer_ResourceTable& table = m_listener.resourceTable();
        m_resource = table.lookup(m_entry->m_path);
        if (m_resource.m_kind == httpServer_Resource::resourceNone) m_resource = table.getDefault();
        m_entry->m_userData = m_resource.m_userData;
    }
    if (m.code != fsmMessage::run) return t;
    return pvt_guarded("requestCompleteState", t, &httpServer_Connection::pvt_answer);
}

// t arrives asking for another slice. The file, content and not-found cases build the whole
// response and reach the last line; the handler case may stay in this state, and the application
// case clears runAgain while it waits.
void httpServer_Connection::pvt_answer(trigger& t) {
    httpServer_RequestEntry& e = *m_entry;
    switch (m_resource.m_kind) {
    case httpServer_Resource::resourceApplication: pvt_awaitApplication(t); return;
    case httpServer_Resource::resourceHandler:
        // false: asked again at once, until the handler has its response.
        if (m_resource.m_requestHandler(m_entry)) pvt_setState(&httpServer_Connection::sendResponseState);
        return;
    case httpServer_Resource::resourceFile: e.m_response = fileResponse(m_resource); break;
    case httpServer_Resource::resourceContent:
        e.m_response =
            httpServer_okResponse(m_resource.m_contentType, m_resource.m_content.data(), m_resource.m_content.size());
        break;
    case httpServer_Resource::resourceSocket: {
        const socketOps::tSOCKET s = m_socket;
        // Cleared before the call, so that neither closeState nor a throw from the handler closes
        // a socket already given away.
        m_socket = socketOps::invalidSocket; // the handler's from here on
        m_resource.m_socketHandler(m_entry, s);
        pvt_setState(&httpServer_Connection::closeState);
        return;
    }
    default: e.m_response = httpServer_notFoundResponse(); break;
    }
    pvt_setState(&httpServer_Connection::sendResponseState);
}

// Waiting for an application is not timed: the application answers when it can.
void httpServer_Connection::pvt_awaitApplication(trigger& t) {
    httpServer_RequestEntry& e = *m_entry;
    t.runAgain = false;
    if (!e.m_queued) {
        if (!e.openResponsePipe()) {
            // Without a free descriptor the request waits for the next pass.
            if (socketOps::isResourceShortage(errno)) return;
            throwRuntimeError("httpServer_RequestEntry error creating response pipe");
        }
        // The pipe and m_queued are in place before queueRequest, because another thread may take
        // the entry and answer it as soon as it is listed. m_queued also keeps later slices from
        // queueing the entry twice.
        e.m_queued = true;
        t.readSockets.push_back(e.responseWakeUp());
        m_listener.queueRequest(m_entry);
        return;
    }
    // 1 means that the response is there, 0 that it is still awaited; the pipe is then named
    // again, since each slice starts with an empty trigger. Any other value ends the connection
    // through errorState.
    switch (e.takeResponseSignal()) {
    case 1:
        pvt_setState(&httpServer_Connection::sendResponseState);
        t.runAgain = true;
        return;
    case 0: t.readSockets.push_back(e.responseWakeUp()); return;
    default: throwRuntimeError("Event object abandonded");
    }
}

trigger httpServer_Connection::sendResponseState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.code == fsmMessage::enter) {
        m_entry->m_bytesSent = 0;
        m_lastActivityMs = monotonicMs(); // the wait before the response was not timed
    }
    if (m.code != fsmMessage::run) return t;
    // A slice that cannot finish waits for the socket to take more; pvt_send sets runAgain itself
    // once everything is out.
    t.runAgain = false;
    t.writeSockets.push_back(m_socket);
    return pvt_guarded("sendResponseState", t, &httpServer_Connection::pvt_send);
}

void httpServer_Connection::pvt_send(trigger& t) {
    httpServer_RequestEntry& e = *m_entry;
    const std::string& response = e.m_response;
    // m_bytesSent survives between slices: if 60000 of 100000 bytes go out before the send would
    // block, the next slice goes on with the remaining 40000. An empty response counts as sent at
    // once.
    while (e.m_bytesSent < response.size()) {
        const size_t rest = response.size() - e.m_bytesSent;
        // MSG_NOSIGNAL: a peer that is gone must not raise SIGPIPE in the process.
        const ssize_t n = ::send(m_socket, response.data() + e.m_bytesSent, rest, MSG_NOSIGNAL);
        if (n < 0) {
            const int error = errno;
            if (!wouldBlock(error)) throwRuntimeError(socketOps::errMsg(error));
            // Only a blocked send is checked, and each successful one restarts the clock, so a
            // slow peer that keeps taking bytes is not cut off.
            if (pvt_idle()) throwRuntimeError("Timeout");
            return;
        }
        if (static_cast<size_t>(n) > rest) throwRuntimeError("Impossible socket send() error");
        e.m_bytesSent += static_cast<size_t>(n);
        m_lastActivityMs = monotonicMs();
    }
    pvt_setState(pvt_afterResponse());
    t.runAgain = true;
}

// Only the request decides; the response carries no Connection header.
httpServer_Connection::state httpServer_Connection::pvt_afterResponse() const {
    const httpServer_RequestEntry& e = *m_entry;
    const bool hasConnection = e.hasHeader("connection");
    const std::string connection = toLower(e.getHeader("connection"));
    // The whole value is compared in lower case and keep-alive is tested first, so HTTP/1.0 with
    // "Keep-Alive" stays open. Without the header, HTTP/1.0 closes and other versions read on.
    if (hasConnection && connection == "keep-alive") return &httpServer_Connection::readRequestLineState;
    if (e.m_version == "HTTP/1.0") return &httpServer_Connection::closeState;
    if (hasConnection && connection == "close") return &httpServer_Connection::closeState;
    return &httpServer_Connection::readRequestLineState;
}

trigger httpServer_Connection::errorState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.code == fsmMessage::run) pvt_setState(&httpServer_Connection::closeState);
    return t;
}

trigger httpServer_Connection::closeState(const message_t& m) {
    trigger t;
    t.runAgain = true;
    if (m.code != fsmMessage::run) return t;
    // After the socket was handed over there is nothing left to close, and this run just reports
    // done.
    closeSocket();
    t.done = true;
    t.runAgain = false;
    return t;
}
