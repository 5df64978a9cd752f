// Fuzz support: a handler run over a socket pair as a peer would meet it. The fuzz
// input's first byte chooses the piece size (1 to 64) and whether the peer closes its
// side after its last byte; the rest is what the peer sends, written one piece each
// time the handler waits to read. The handler's slices run on the calling thread
// until it is done, fails or waits with nothing more to come; what it sends is read
// and kept. Header-only; one fuzz program uses it from its one thread.
#pragma once

#include "core/ownedSocket.h"
#include "core/runnable.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace fuzzsupport {

struct peerInput {
    size_t piece = 1;
    bool closes = false;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
};

// False for an empty input.
inline bool splitPeerInput(const uint8_t* data, size_t size, peerInput& in) {
    if (size == 0) return false;
    in.piece = (data[0] & 0x3F) + 1;
    in.closes = (data[0] & 0x40) != 0;
    in.bytes = data + 1;
    in.length = size - 1;
    return true;
}

class peerSocket {
public:
    // The handler's end is non-blocking; the peer's end is this object's.
    peerSocket() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
            perror("socketpair");
            abort();
        }
        m_handlerEnd = pair[0];
        m_peer = pair[1];
    }
    ~peerSocket() {
        if (m_handlerEnd >= 0) ::close(m_handlerEnd);
        ::close(m_peer);
    }
    peerSocket(const peerSocket&) = delete;
    peerSocket& operator=(const peerSocket&) = delete;

    // The handler's end, for its constructor; taken once.
    ownedSocket take() {
        ownedSocket s(m_handlerEnd);
        m_handlerEnd = -1;
        return s;
    }
    int peer() const { return m_peer; }

    // Writes the next piece; false when nothing is left (after closing the peer's
    // side once, when the input asks for it).
    bool feed(peerInput& in) {
        if (m_fed < in.length) {
            size_t n = in.length - m_fed < in.piece ? in.length - m_fed : in.piece;
            const ssize_t sent = ::send(m_peer, in.bytes + m_fed, n, MSG_NOSIGNAL);
            if (sent <= 0) return false; // the handler closed, or its buffer is full
            m_fed += static_cast<size_t>(sent);
            return true;
        }
        if (in.closes && !m_shut) {
            ::shutdown(m_peer, SHUT_WR);
            m_shut = true;
            return true;
        }
        return false;
    }
    // Everything sent by the handler so far.
    const std::string& received() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(m_peer, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) m_received.append(buffer, n);
        return m_received;
    }
    size_t fed() const { return m_fed; }

private:
    int m_handlerEnd = -1;
    int m_peer = -1;
    size_t m_fed = 0;
    bool m_shut = false;
    std::string m_received;
};

// How a handler's run ended.
enum class runEnd { done, failed, waiting };

// Runs the handler's slices: a slice that asks to run again runs again, one that
// waits to read gets the next piece, one that waits to write has its output read.
// A handler that asks for more slices than its input can justify is stuck in a loop:
// that aborts, as a sanitizer report would. The successor of a hand-over is kept in
// successor, not run.
inline runEnd runHandler(runnable& handler, peerSocket& socket, peerInput& in,
                         std::unique_ptr<runnable>* successor = nullptr, std::string* failure = nullptr) {
    const size_t sliceLimit = 64 + 8 * (in.length + 2);
    for (size_t slices = 0; slices < sliceLimit; ++slices) {
        timeSliceResult r;
        try {
            r = handler.timeSlice();
        } catch (const std::runtime_error& e) {
            if (failure) *failure = e.what();
            return runEnd::failed;
        }
        if (r.m_done) {
            if (successor) *successor = std::move(r.m_successor);
            return runEnd::done;
        }
        if (r.m_runAgain) continue;
        socket.received();
        if (!r.m_writeSet.empty()) continue;
        if (r.m_readSet.empty() || !socket.feed(in)) return runEnd::waiting;
    }
    fprintf(stderr, "handler %s asked for %zu slices on %zu input bytes\n", handler.name().hideAsString(), sliceLimit,
            in.length);
    abort();
}

} // namespace fuzzsupport
