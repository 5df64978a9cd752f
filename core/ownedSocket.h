// The one owner of a connected socket: closes it when destroyed. A handler that is
// given a connection takes an ownedSocket by value as its constructor's first
// parameter and moves it into its first member, so the socket is owned before the
// constructor's first instruction and closed even when that constructor throws:
//     protocol_x(ownedSocket socket, ...) : m_socket(std::move(socket)) ...
//     new protocol_x(std::move(m_socket), ...);  // the giver is left invalid
// Move-only; used by the thread that runs its owner.
#pragma once

#include "base/socketOps.h"

class ownedSocket {
public:
    ownedSocket() {}
    explicit ownedSocket(socketOps::tSOCKET s) : m_socket(s) {}
    ownedSocket(ownedSocket&& other) noexcept : m_socket(other.release()) {}
    ownedSocket& operator=(ownedSocket&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ownedSocket(const ownedSocket&) = delete;
    ownedSocket& operator=(const ownedSocket&) = delete;
    ~ownedSocket() { socketOps::closeSocket(m_socket); }

    socketOps::tSOCKET get() const { return m_socket; }
    bool valid() const { return m_socket != socketOps::invalidSocket; }
    // Gives the socket up without closing it.
    socketOps::tSOCKET release() {
        socketOps::tSOCKET s = m_socket;
        m_socket = socketOps::invalidSocket;
        return s;
    }
    // Closes the socket held, if any, and takes s.
    void reset(socketOps::tSOCKET s = socketOps::invalidSocket) {
        if (s == m_socket) return;
        socketOps::closeSocket(m_socket);
        m_socket = s;
    }

private:
    socketOps::tSOCKET m_socket = socketOps::invalidSocket;
};
