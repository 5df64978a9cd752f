// httpServer_Runner: the HTTP server's thread of its own, which time-slices its
// listeners (and through them their connections) and between passes waits on the
// sockets they name, at most a second, so that retries and idle time-outs run when
// all is quiet. Application threads add and remove listeners; each change wakes the
// runner and gets in between two passes. Its destruction is the stop: every listener
// is told to stop, and the remaining connections are served for the grace time.
// addListener, removeListener and the destructor must not run on the runner thread
// (in a handler of a request, say).
#pragma once

#include "base/socketOps.h"
#include "base/sync.h"
#include "base/thread.h"
#include "httplib/httpServerListener.h"
#include "httplib/refCount.h"

#include <vector>

class httpServer_Runner : public Tthread<vthread_stub> {
public:
    typedef refPtr<httpServer_ListenerSlicer> listenerRef;

    // shutdownTime: the grace time of the stop, in microseconds (compared in whole
    // milliseconds). Starts the thread; a pipe or a thread that cannot be made throws.
    explicit httpServer_Runner(const int& shutdownTime);
    ~httpServer_Runner() override;

    // Opens the listener's socket here, in the caller's thread, then adds it. A
    // listener for the same endpoint (address text and port) throws a logic error;
    // a socket error passes through; either way nothing is added.
    void addListener(listenerRef listener);
    listenerRef addListener(const socketOps::endpoint& endpoint, const httpServer_AddressList& whiteList,
                            const httpServer_AddressList& blackList);
    // Closes the listener's socket and drops it; its connections go when it does.
    // One that is not there throws a logic error.
    void removeListener(listenerRef listener);
    void removeListener(const socketOps::endpoint& endpoint);

private:
    int run() override;
    template <typename Change>
    void pvt_change(Change change);

    int m_donePipe[2] = {-1, -1};
    int m_unlockPipe[2] = {-1, -1};
    QEV_namespace::mutex m_stopLock;
    bool m_stop = false;
    QEV_namespace::mutex m_listenersLock; // the runner holds it for each whole pass
    QEV_namespace::mutex m_gateLock;      // taken before m_listenersLock, to get in between passes
    std::vector<listenerRef> m_listeners;
    const int m_shutdownTime;
};
