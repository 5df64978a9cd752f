/*
 * Drives the listeners from one thread and lets other threads change the list between its passes.
 * A pass holds m_listenersLock while it slices the listeners and sleeps on the sockets they
 * report, so a change first writes to the unlock pipe to end that sleep, then takes m_gateLock and
 * m_listenersLock. Destruction writes to the other pipe, sets m_stop and joins while run goes
 * through its stop and grace phases; the pipes are closed after that, since the thread polls them
 * until it ends.
 */
#include "httplib/httpServerRunner.h"

#include "base/utf8.h"
#include "httplib/monotonicClock.h"
#include "httplib/socketWait.h"

#include <algorithm>
#include <fcntl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int longestWaitMicros = 1000000;
const char wakeByte = 19;

const char* const addSignature =
    "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)";
const char* const removeSignature =
    "void httpServer_Runner::removeListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)";
const char* const removeEndpointSignature = "void httpServer_Runner::removeListener(const socketOps::endpoint&)";

std::string listenerText(const char* signature, const socketOps::endpoint& e, const char* what) {
    return std::string(signature) + " -  Listener for " + socketOps::endpointText(e) + what;
}

// Marks each end -1, so a second call cannot close a descriptor number that has since been reused.
void closePipe(int (&ends)[2]) {
    for (int& fd : ends) {
        if (fd != -1) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
        fd = -1;
    }
}

void wake(int writeEnd) { [[maybe_unused]] const ssize_t n = ::write(writeEnd, &wakeByte, 1); }

} // namespace

httpServer_Runner::httpServer_Runner(const int& shutdownTime) : m_shutdownTime(shutdownTime) {
    if (::pipe2(m_donePipe, O_CLOEXEC) != 0) throwRuntimeError("httpServer_Runner error creating 'done' pipe");
    // The modifier reads its own byte back; non-blocking, so that a byte that did
    // not get written cannot hold it.
    if (::pipe2(m_unlockPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        closePipe(m_donePipe);
        throwRuntimeError("httpServer_Runner error creating 'unlock' pipe");
    }
    // The thread starts last because run uses the pipes at once. A constructor that throws gets no
    // destructor call, so a failed start has to close both pipes here.
    try {
        start();
    } catch (...) {
        closePipe(m_donePipe);
        closePipe(m_unlockPipe);
        throw;
    }
}

httpServer_Runner::~httpServer_Runner() {
    // The byte stays in the pipe, so a runner that wakes before m_stop is set finds its next wait
    // ending at once and soon sees the flag.
    wake(m_donePipe[1]);
    {
        scopedLock l(m_stopLock);
        m_stop = true;
    }
    joinUnchecked();
    closePipe(m_donePipe);
    closePipe(m_unlockPipe);
}

// Wakes a runner that waits, then gets in between two of its passes.
template <typename Change>
void httpServer_Runner::pvt_change(Change change) {
    wake(m_unlockPipe[1]);
    // Holding the gate stops the runner at the end of its pass, before it can retake
    // m_listenersLock. The runner never holds both locks, so waiting for the second one here
    // cannot deadlock with it.
    scopedLock gate(m_gateLock);
    scopedLock l(m_listenersLock);
    char byte;
    // Takes a byte back, or the runner's later waits would keep ending at once; done before the
    // change, which may throw.
    [[maybe_unused]] const ssize_t n = ::read(m_unlockPipe[0], &byte, 1);
    change();
}

void httpServer_Runner::addListener(listenerRef listener) {
    pvt_change([&] {
        const socketOps::endpoint& e = listener->getEndpoint();
        for (const listenerRef& l : m_listeners)
            if (l->getEndpoint() == e) throw std::logic_error(listenerText(addSignature, e, " already exists"));
        listener->recreateSocket();
        m_listeners.push_back(listener);
    });
}

httpServer_Runner::listenerRef httpServer_Runner::addListener(const socketOps::endpoint& endpoint,
                                                              const httpServer_AddressList& whiteList,
                                                              const httpServer_AddressList& blackList) {
    listenerRef listener(new httpServer_ListenerSlicer(endpoint, whiteList, blackList));
    addListener(listener);
    return listener;
}

void httpServer_Runner::removeListener(listenerRef listener) {
    pvt_change([&] {
        // refPtr compares pointers, so another listener on the same endpoint is no match.
        const std::vector<listenerRef>::iterator i = std::find(m_listeners.begin(), m_listeners.end(), listener);
        if (i == m_listeners.end())
            throw std::logic_error(listenerText(removeSignature, listener->getEndpoint(), " does not exist"));
        (*i)->closeSocket();
        m_listeners.erase(i);
    });
}

void httpServer_Runner::removeListener(const socketOps::endpoint& endpoint) {
    pvt_change([&] {
        const std::vector<listenerRef>::iterator i = std::find_if(
            m_listeners.begin(), m_listeners.end(), [&](const listenerRef& l) { return l->getEndpoint() == endpoint; });
        if (i == m_listeners.end())
            throw std::logic_error(listenerText(removeEndpointSignature, endpoint, " does not exist"));
        (*i)->closeSocket();
        // If the list held the last reference, the listener is deleted here, on the calling thread
        // with both locks held.
        m_listeners.erase(i);
    });
}

// Serve until stopped: pass, wait, let a waiting change in. Then stop every
// listener and serve what remains for the grace time. The stop byte is never read
// back, so the grace passes leave the stop pipe out of their wait and wait for the
// sockets (or the rest of the grace time) instead of spinning.
int httpServer_Runner::run() {
    for (;;) {
        {
            scopedLock l(m_stopLock);
            if (m_stop) break;
        }
        {
            scopedLock l(m_listenersLock);
            trigger wanted;
            wanted.readSockets = {m_donePipe[0], m_unlockPipe[0]};
            sliceEach(m_listeners, wanted);
            httplib_waitForSockets(wanted.readSockets, wanted.writeSockets, longestWaitMicros);
        }
        // Taken and dropped at once: it pauses the runner while a change holds the gate.
        scopedLock gate(m_gateLock);
    }
    {
        scopedLock l(m_listenersLock);
        std::vector<listenerRef> going;
        for (const listenerRef& listener : m_listeners)
            if (!listener->deliver(fsmMessage(httpServer_SocketListener::stopMessage)).done) going.push_back(listener);
        m_listeners.swap(going);
    }
    // Whole milliseconds: 2500 gives 2, while 999 or a negative value gives 0 and ends run before
    // any grace pass.
    const uint64_t graceMs = static_cast<uint64_t>(std::max(m_shutdownTime, 0) / 1000);
    const uint64_t start = monotonicMs();
    for (;;) {
        const uint64_t elapsed = monotonicMs() - start;
        if (elapsed >= graceMs) return 0;
        {
            scopedLock l(m_listenersLock);
            trigger wanted;
            wanted.readSockets = {m_unlockPipe[0]};
            sliceEach(m_listeners, wanted);
            if (m_listeners.empty()) return 0;
            // elapsed is below graceMs here, so this cannot wrap. With 2500 ms left the wait is
            // capped at 1000000, which also fits the int.
            const uint64_t leftMicros = (graceMs - elapsed) * 1000;
            httplib_waitForSockets(wanted.readSockets, wanted.writeSockets,
                                   static_cast<int>(std::min<uint64_t>(leftMicros, longestWaitMicros)));
        }
        scopedLock gate(m_gateLock);
    }
}
