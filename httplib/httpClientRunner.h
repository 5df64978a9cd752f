// httpClient_Runner: a thread of its own that time-slices client connections, up to
// five slices of each per pass, and between passes waits (poll, any descriptor
// number) on the sockets they name, from minTimeoutMicros after activity growing by
// stepMicros per quiet pass up to maxTimeoutMicros. Any thread may add and remove
// connections, except the runner's own (callbacks run there, holding the list lock).
// httpClient_fetchUrl fetches an http URL on a private runner.
#pragma once

#include "base/sync.h"
#include "base/thread.h"
#include "httplib/httpClientConnection.h"

#include <string>
#include <vector>

class httpClient_Runner : public Tthread<vthread_stub> {
public:
    struct selectTiming {
        int maxTimeoutMicros = 1000;
        int minTimeoutMicros = 100;
        int stepMicros = 100;
    };
    typedef refPtr<httpClient_ConnectionSlicer> connectionRef;

    // Starts the thread; its failure propagates.
    explicit httpClient_Runner(const selectTiming& timing);
    // Stops the thread after its current pass, joins it, then releases the connections.
    ~httpClient_Runner() override;

    // A new connection with a fresh non-blocking socket, already added.
    connectionRef createConnection(const httpClient_Endpoint& endpoint);
    // Starts the connection over with a fresh socket; no check for duplicates.
    void addConnection(connectionRef connection);
    // Closes its socket and drops it; its queued requests get no callback. A
    // connection this runner does not hold: logic error "... does not exist".
    void removeConnection(connectionRef connection);

private:
    int run() override;
    void waitForSockets(const std::vector<int>& readSockets, const std::vector<int>& writeSockets);

    QEV_namespace::mutex m_stopLock;
    bool m_stop = false;
    const int m_maxTimeoutMicros;
    const int m_minTimeoutMicros;
    const int m_stepMicros;
    int m_waitMicros; // the runner thread's alone
    std::vector<connectionRef> m_connections;
    QEV_namespace::mutex m_connectionsLock; // held by the runner for each whole pass
    QEV_namespace::mutex m_gateLock;        // taken before m_connectionsLock, to get in between passes
};

// Splits "http://host[:port][/path]": port 80 unless given (a port text that is no
// number gives 0), path "/" unless given, a query left in the path. Throws "Not an
// http url" or "Address is blank".
void httpClient_splitUrl(const std::string& url, std::string& host, int& port, std::string& path);

// GETs the URL on a private runner: the status and body of any response; a runtime
// error for a bad URL or a failed request.
void httpClient_fetchUrl(const std::string& url, int& statusCode, std::string& body);
