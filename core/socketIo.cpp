/*
 * Sends a buffer, reads one header line or receives a buffer over non-blocking sockets, in steps
 * that can be resumed. A call first raises if the connection has been idle for its limit, then
 * moves data until the work is complete, which returns 0, or the socket would block, which returns
 * the time the caller may wait before calling again. Progress is kept in the caller's variables,
 * passed by reference. Socket errors and a closed peer leave as runtime errors that begin with the
 * log prefix.
 */
#include "core/socketIo.h"

#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace {

const char sendTimeoutText[] = " Timeout waiting to send data (";
const char receiveTimeoutText[] = " Timeout waiting for data (";
const char receiveClosedText[] = " Remote socket closed while waiting for data";
const char receiveErrorText[] = " Socket error while waiting for data. ";

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A result of 0 from recv means that the peer closed its side, and errno says nothing then; only a
// negative result is reported with its error text.
[[noreturn]] void raiseReceiveFailure(ssize_t result, int err, const utf8& logPrefix) {
    if (result == 0) throwRuntimeError(logPrefix + receiveClosedText);
    throwRuntimeError(logPrefix + receiveErrorText + socketErrorString(err));
}

// The kind brings the opening bracket and sid its own leading blank: "[DST ", host, 8000 and "
// sid=2" give "[DST host:8000 sid=2]".
utf8 prefix(const char* kind, const utf8& host, int port, const std::string& sid) {
    return kind + hostPortString(host, port) + sid + "]";
}

} // namespace

// A limit of zero or less turns the check off. With limit 30 and the last activity at 1000, a call
// at 1029 passes and one at 1030 raises. The time read is returned so that the caller can hand the
// same value to secondsLeft.
time_t raiseWhenIdle(int limit, time_t lastActivity, const utf8& logPrefix, const char* what) {
    const time_t now = ::time(nullptr);
    if (limit > 0 && now - lastActivity >= limit)
        throwRuntimeError(logPrefix + what + tos(static_cast<long long>(now)) + " " +
                          tos(static_cast<long long>(lastActivity)) + "[" +
                          tos(static_cast<long long>(now - lastActivity)) + "] )");
    return now;
}

int secondsLeft(int limit, time_t lastActivity, time_t now) {
    if (limit <= 0) return waitWithoutTimeout;
    const long long left = static_cast<long long>(limit) + lastActivity - now;
    // Limit 30, last activity 1000 and now 1012 give 18. The result is at least 1 because the
    // transfer functions return 0 for finished work. It is at most the limit because lastActivity
    // can be later than now, which was read before the transfer: 1003 against 1000 would give 33
    // and becomes 30.
    return static_cast<int>(std::max(1LL, std::min(left, static_cast<long long>(limit))));
}

utf8 hostPortString(const utf8& host, int port) { return host + ":" + tos(port); }

utf8 srcLogPrefix(const utf8& host, int port) { return prefix("[SRC ", host, port, ""); }

utf8 srcLogPrefixSid(const utf8& host, int port, unsigned sid) {
    return prefix("[SRC ", host, port, " sid=" + tos(sid));
}

utf8 dstLogPrefix(const utf8& host, int port) { return prefix("[DST ", host, port, ""); }

utf8 dstLogPrefixSid(const utf8& host, int port, unsigned sid) {
    return prefix("[DST ", host, port, " sid=" + tos(sid));
}

std::string socketErrorString(int err) { return "err=" + socketOps::errMsg(err) + "(" + tos(err) + ")"; }

// data and remaining move together: with 1000 bytes to send and 400 taken, the next call starts
// 400 bytes further on with 600 left. The bytes must therefore stay in place until 0 is returned.
int sendDataBuffer(socketOps::tSOCKET s, const uint8_t*& data, size_t& remaining, time_t& lastActivity,
                   const utf8& logPrefix) {
    const int limit = gOptions.autodumpsourcetime();
    const time_t now = raiseWhenIdle(limit, lastActivity, logPrefix, sendTimeoutText);
    while (remaining > 0) {
        // MSG_NOSIGNAL makes a send to a closed connection fail with an error instead of raising
        // SIGPIPE.
        const ssize_t sent = ::send(s, data, remaining, MSG_NOSIGNAL);
        if (sent < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (wouldBlock(err)) return secondsLeft(limit, lastActivity, now);
            throwRuntimeError(logPrefix + " Socket error while waiting to send data. " + socketErrorString(err));
        }
        if (sent == 0) throwRuntimeError(logPrefix + " Remote socket closed while sending data");
        if (static_cast<size_t>(sent) > remaining)
            throwRuntimeError(logPrefix + " Impossible socket error. Sent more than requested.");
        data += sent;
        remaining -= static_cast<size_t>(sent);
        // The limit counts from the last bytes that moved, not from the start of the transfer, so
        // a slow but steady peer is not timed out.
        lastActivity = ::time(nullptr);
    }
    return 0;
}

int readHeaderLine(socketOps::tSOCKET s, utf8& line, time_t& lastActivity, const utf8& logPrefix) {
    return readHeaderLine(s, line, lastActivity, logPrefix, gOptions.effectiveAutoDumpSourceTime(1));
}

// Appends to line, which holds the partial text between calls, so the caller empties it before a
// new line. On 0 it ends with its line feed, and a carriage return before that is kept.
int readHeaderLine(socketOps::tSOCKET s, utf8& line, time_t& lastActivity, const utf8& logPrefix, int limit) {
    const time_t now = raiseWhenIdle(limit, lastActivity, logPrefix, receiveTimeoutText);
    const size_t maxLine = gOptions.maxheaderlinesize();
    unsigned char piece[4096];
    while (true) {
        // Look first, then take the bytes up to the line feed only: what follows it
        // belongs to whoever reads the connection next. Never more than one byte
        // beyond the limit, so an endless line is refused as soon as it is too long.
        const size_t room = line.size() <= maxLine ? maxLine + 1 - line.size() : 1;
        // With maxLine 100 and 40 bytes already held, room is 61. The fallback of 1 for a line
        // already too long avoids an unsigned wrap-around and a zero-length read, whose result of
        // 0 would look like a closed peer.
        const ssize_t seen = ::recv(s, piece, std::min(room, sizeof(piece)), MSG_PEEK);
        if (seen <= 0) {
            const int err = errno;
            if (seen < 0 && err == EINTR) continue;
            if (seen < 0 && wouldBlock(err)) return secondsLeft(limit, lastActivity, now);
            raiseReceiveFailure(seen, err, logPrefix);
        }
        const unsigned char* lineFeed = static_cast<const unsigned char*>(memchr(piece, '\n', seen));
        // If "ab\ncd" was seen, the line feed is at index 2, so three bytes are taken and "cd"
        // stays in the socket.
        const size_t wanted = lineFeed ? static_cast<size_t>(lineFeed - piece) + 1 : static_cast<size_t>(seen);
        const ssize_t got = ::recv(s, piece, wanted, 0);
        if (got <= 0) {
            const int err = errno;
            // Going round again repeats the look, which returns the waiting time if there is
            // nothing to read.
            if (got < 0 && (err == EINTR || wouldBlock(err))) continue;
            raiseReceiveFailure(got, err, logPrefix);
        }
        lastActivity = ::time(nullptr);
        line.append(piece, static_cast<size_t>(got));
        // The line feed counts too: with maxLine 100, 99 characters and the line feed still pass.
        if (line.size() > maxLine) throwRuntimeError(logPrefix + " protocol header line is too large");
        if (line.back() == '\n') return 0;
    }
}

int recvDataBuffer(socketOps::tSOCKET s, unsigned char* buffer, size_t offset, int& remaining,
                   time_t& lastActivity, const utf8& logPrefix) {
    return recvDataBuffer(s, buffer, offset, remaining, lastActivity, logPrefix,
                          gOptions.effectiveAutoDumpSourceTime(1));
}

// remaining is updated for the caller but offset is not. If 60 of 100 bytes arrive at offset 0,
// remaining becomes 40 and the next call must be given offset 60.
int recvDataBuffer(socketOps::tSOCKET s, unsigned char* buffer, size_t offset, int& remaining,
                   time_t& lastActivity, const utf8& logPrefix, int limit) {
    const time_t now = raiseWhenIdle(limit, lastActivity, logPrefix, receiveTimeoutText);
    unsigned char* at = buffer + offset;
    while (remaining > 0) {
        const ssize_t got = ::recv(s, at, static_cast<size_t>(remaining), 0);
        if (got <= 0) {
            const int err = errno;
            if (got < 0 && err == EINTR) continue;
            if (got < 0 && wouldBlock(err)) return secondsLeft(limit, lastActivity, now);
            raiseReceiveFailure(got, err, logPrefix);
        }
        at += got;
        remaining -= static_cast<int>(got);
        lastActivity = ::time(nullptr);
    }
    return 0;
}

bool isRelayUserAgent(const utf8& userAgent) {
    // The word has a capital in userAgentPrefix, hence the lower-casing before the search. The
    // directory tester's name contains it too and is excluded by an exact comparison.
    return toLower(userAgent).find(utf8("marlowind")) != utf8::npos && userAgent != "marlowind directory tester";
}

// A null pointer counts as length 0, since strlen may not be given one.
int cStringLength(const char* text) { return text ? static_cast<int>(strlen(text)) : 0; }
