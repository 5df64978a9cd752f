/*
 * Turns a bound port into a series of microConnection objects. The constructor binds and listens,
 * so a port that cannot be opened raises before the object can be scheduled. From then on each
 * time slice makes one accept attempt and asks to be run again when the socket is readable, or
 * after a pause when resources are short. The mask is not examined here, only passed on to each
 * connection.
 */
#include "core/microServer.h"

#include "base/logger.h"
#include "base/socketOps.h"
#include "config/config.h"
#include "core/handlerHooks.h"
#include "core/microConnection.h"
#include "core/threadedRunner.h"

#include <string>
#include <sys/socket.h>

namespace {

// How long a listening socket rests after an accept failed for lack of
// descriptors or memory: long enough not to spin, short enough that a freed
// descriptor is used soon.
const int shortagePauseMicroseconds = 100000;

void logError(const std::string& text) { QEV_logger::log(QEV_logger::errorMessage(text)); }

} // namespace

microServer::microServer(const utf8& bindAddress, int port, int mask)
    : m_bindAddress(bindAddress), m_port(port), m_mask(mask) {
    open();
}

void microServer::open() {
    QEV_logger::log(QEV_logger::infoMessage("[MICROSERVER] Listening for connection on port " + tos(m_port)));
    try {
        m_socket.reset(socketOps::createTCPSocketTHROW());
        // Must be set before the bind: it lets a restarted server take the port while old
        // connections linger in TIME_WAIT.
        const int on = 1;
        ::setsockopt(m_socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        socketOps::bindTHROW(m_socket.get(), m_port, m_bindAddress.toStdString());
        // A burst of players reconnecting at once must find room in the queue.
        socketOps::listenTHROW(m_socket.get(), SOMAXCONN);
        // A client may give up between the wake-up and the accept; a blocking accept would then
        // hold up the whole network thread.
        socketOps::setNonblockTHROW(m_socket.get(), true);
    } catch (const std::exception& e) {
        m_socket.reset();
        throwRuntimeError("Error opening port " + tos(m_port) + " because " + e.what());
    }
}

timeSliceResult microServer::timeSlice() {
    timeSliceResult result;
    if (exitRequested()) {
        result.m_done = true;
        return result;
    }
    try {
        const int error = acceptConnection();
        if (socketOps::isResourceShortage(error)) {
            if (!m_shortage)
                logError("[MICROSERVER] " + socketOps::acceptErrorText(error) + " (port " + tos(m_port) +
                         "; accepting again as descriptors free up)");
            m_shortage = true;
            // No read() here: the connection not yet accepted stays queued and keeps the socket
            // readable, which would end the wait at once.
            result.timeout(0, shortagePauseMicroseconds);
            return result;
        }
        // Any other outcome re-arms the message, so the next shortage is logged again.
        m_shortage = false;
        if (error) logError("[MICROSERVER] " + socketOps::acceptErrorText(error));
    } catch (const std::exception& e) {
        // A failure while setting up one connection costs only that connection; the listener goes
        // on waiting below.
        logError("[MICROSERVER] " + std::string(e.what()));
    }
    result.read(m_socket.get());
    return result;
}

int microServer::acceptConnection() {
    socketOps::endpoint peer;
    int error = 0;
    // Owned at once: a connection whose set-up fails below is closed again.
    ownedSocket s(socketOps::acceptNonBlocking(m_socket.get(), peer, error));
    if (!s.valid()) return error;
    const std::string& address = peer.address;
    const int port = peer.port;
    std::string host = address;
    if (gOptions.namelookups()) {
        std::string name;
        // A failed or empty lookup leaves the numeric address as the host.
        if (socketOps::reverseResolve(address, port, name) == 0 && !name.empty()) host = name;
    }
    socketOps::setNonblockTHROW(s.get(), true);
    if (gOptions.microserverdebug())
        QEV_logger::log(
            QEV_logger::debugMessage("[MICROSERVER] Connection received from " + address + ":" + tos(port)));
    // The move leaves s invalid, so its destructor no longer closes the connection.
    scheduleOrDelete(new microConnection(std::move(s), host, address, port, m_mask));
    return 0;
}
