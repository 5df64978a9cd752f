/*
 * Makes one receive on a socket and sorts its outcome into data, nothing yet, or a raised error.
 */
#include "sources/streamReceive.h"

#include "core/socketIo.h"

#include <cerrno>
#include <sys/socket.h>

const char streamDataTimeoutText[] = " Timeout waiting for stream data (";

size_t receiveStreamData(socketOps::tSOCKET s, uint8_t* buffer, size_t size, const utf8& logPrefix) {
    while (true) {
        const ssize_t got = ::recv(s, buffer, size, 0);
        if (got > 0) return static_cast<size_t>(got);
        if (got == 0) throwRuntimeError(logPrefix + " Remote socket closed while waiting for stream data");
        // Saved at once, because a later library call may overwrite errno.
        const int err = errno;
        // A signal interrupted the call before any data arrived, so it is repeated.
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return 0;
        throwRuntimeError(logPrefix + " Socket error while waiting for stream data. " + socketErrorString(err));
    }
}
