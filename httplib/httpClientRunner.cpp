/*
 * Slices client connections on a background thread and offers a plain URL fetch beside it. A pass
 * holds the list lock from the first slice to the end of the wait, so removeConnection cannot
 * close a socket that is being polled. Callers that change the list take the gate lock and then
 * the list lock; the loop takes the gate alone after releasing the list, which lets a waiting
 * caller in.
 */
#include "httplib/httpClientRunner.h"

#include "base/utf8.h"
#include "httplib/httpClientRequest.h"
#include "httplib/socketWait.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

httpClient_Runner::httpClient_Runner(const selectTiming& timing)
    : m_maxTimeoutMicros(timing.maxTimeoutMicros), m_minTimeoutMicros(timing.minTimeoutMicros),
      m_stepMicros(timing.stepMicros), m_waitMicros(timing.minTimeoutMicros) {
    // The thread starts after the initializers have run, since run() reads the timing members and
    // m_waitMicros from its first pass.
    start();
}

httpClient_Runner::~httpClient_Runner() {
    {
        scopedLock l(m_stopLock);
        m_stop = true;
    }
    // The stop lock is released before the join, because run() takes it to read m_stop and would
    // otherwise block forever.
    joinUnchecked();
}

httpClient_Runner::connectionRef httpClient_Runner::createConnection(const httpClient_Endpoint& endpoint) {
    connectionRef connection(new httpClient_ConnectionSlicer(endpoint));
    addConnection(connection);
    return connection;
}

void httpClient_Runner::addConnection(connectionRef connection) {
    scopedLock gate(m_gateLock);
    scopedLock l(m_connectionsLock);
    connection->resetSocket();
    m_connections.push_back(connection);
}

void httpClient_Runner::removeConnection(connectionRef connection) {
    scopedLock gate(m_gateLock);
    scopedLock l(m_connectionsLock);
    std::vector<connectionRef>::iterator i = std::find(m_connections.begin(), m_connections.end(), connection);
    if (i == m_connections.end()) {
        const httpClient_Endpoint& e = connection->endpoint();
        throw std::logic_error(
            "void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<httpClient_Connection, trigger> >)"
            " Connection for " +
            e.host + ":" + tos(e.port) + " does not exist");
    }
    connection->closeSocket();
    m_connections.erase(i);
}

// One pass: slice every connection (again at once, up to five times, while it asks
// to), drop the finished ones, wait on the sockets the others named; then let a
// caller that waits to change the list in before the next pass.
int httpClient_Runner::run() {
    for (;;) {
        {
            scopedLock l(m_stopLock);
            if (m_stop) return 0;
        }
        {
            scopedLock l(m_connectionsLock);
            std::vector<int> readSockets, writeSockets;
            std::vector<size_t> finished;
            for (size_t i = 0; i < m_connections.size(); ++i) {
                trigger t = m_connections[i]->timeSlice();
                // The count starts at 1 for the slice above, so four more make five. A connection
                // still asking then names no sockets and is sliced again in the next pass.
                for (int slices = 1; !t.done && t.runAgain && slices < 5; ++slices) t = m_connections[i]->timeSlice();
                if (t.done) {
                    finished.push_back(i);
                } else if (!t.runAgain) {
                    readSockets.insert(readSockets.end(), t.readSockets.begin(), t.readSockets.end());
                    writeSockets.insert(writeSockets.end(), t.writeSockets.begin(), t.writeSockets.end());
                }
            }
            // From the back, so the remaining indices stay right: with 1 and 3 finished, 3 goes
            // first and 1 still names its connection.
            for (std::vector<size_t>::reverse_iterator i = finished.rbegin(); i != finished.rend(); ++i)
                m_connections.erase(m_connections.begin() + static_cast<std::ptrdiff_t>(*i));
            waitForSockets(readSockets, writeSockets);
        }
        scopedLock gate(m_gateLock);
    }
}

// Activity shortens the next wait to the minimum; a quiet pass lengthens it by a
// step up to the maximum.
void httpClient_Runner::waitForSockets(const std::vector<int>& readSockets, const std::vector<int>& writeSockets) {
    // With 100, 100 and 1000 as minimum, step and maximum, quiet passes wait 100, 200, 300 and so
    // on, then stay at 1000.
    if (httplib_waitForSockets(readSockets, writeSockets, m_waitMicros) != 0)
        m_waitMicros = m_minTimeoutMicros;
    else
        m_waitMicros = std::min(m_maxTimeoutMicros, m_waitMicros + m_stepMicros);
}

void httpClient_splitUrl(const std::string& url, std::string& host, int& port, std::string& path) {
    const std::string prefix = "http://";
    if (url.compare(0, prefix.size(), prefix) != 0) throwRuntimeError("Not an http url");
    std::string rest = url.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        rest += "/";
        slash = rest.find('/');
    }
    host = rest.substr(0, slash);
    path = rest.substr(slash);
    port = 80;
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
        port = parseInt(host.substr(colon + 1));
        host = host.substr(0, colon);
    }
    if (host.empty()) throwRuntimeError("Address is blank");
}

void httpClient_fetchUrl(const std::string& url, int& statusCode, std::string& body) {
    std::string host, path;
    int port = 80;
    httpClient_splitUrl(url, host, port, path);
    refPtr<httpClient_Request> request(new httpClient_Request(host, port, path));
    request->fetch(statusCode, body);
}
