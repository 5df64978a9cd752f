// The transfer steps every network object runs on its own non-blocking socket
// (sendDataBuffer, readHeaderLine, recvDataBuffer) with their shared time-out rule,
// the bracketed log prefixes that lead a connection's log and error texts, and two
// small text helpers. Stateless: any thread may call them, each on a socket that
// only it uses. The transfer steps read the configuration (its lock, briefly) and
// never block; their failures raise runtime errors led by the caller's log prefix.
#pragma once

#include "base/socketOps.h"
#include "base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

utf8 hostPortString(const utf8& host, int port);                  // host:port
utf8 srcLogPrefix(const utf8& host, int port);                    // [SRC host:port]
utf8 srcLogPrefixSid(const utf8& host, int port, unsigned sid);   // [SRC host:port sid=n]
utf8 dstLogPrefix(const utf8& host, int port);                    // [DST host:port]
utf8 dstLogPrefixSid(const utf8& host, int port, unsigned sid);   // [DST host:port sid=n]

// "err=<system text>(<number>)"
std::string socketErrorString(int err);

// What the transfer steps return while the socket would block and no time-out is
// set: a wait without time-out (a time-out of zero or less means none).
const int waitWithoutTimeout = -1;

// The time-out rule of every connection: T seconds (T > 0) of no progress since
// lastActivity. raiseWhenIdle raises the prefix, what, the current time, lastActivity
// and their difference ("<prefix><what><now> <last>[<difference>] )") once the
// connection has been idle that long, and otherwise returns the current time.
time_t raiseWhenIdle(int limit, time_t lastActivity, const utf8& logPrefix, const char* what);
// The wait a blocked connection asks for: the seconds left of its time-out, at least 1
// and at most the limit (a last activity ahead of now means the clock went back), or
// waitWithoutTimeout when the limit is 0 or less.
int secondsLeft(int limit, time_t lastActivity, time_t now);

// Results of the three transfer steps: 0 once the transfer is complete. Otherwise
// the socket would block and the caller waits on it (write set for sends, read set
// for receives) with the result as its time-out in seconds: the seconds left of the
// time-out, or waitWithoutTimeout when none is set. Never 0 before completion; what
// has arrived or gone out so far is kept, and the next call goes on from there.
// Every call first raises the time-out when the connection has been idle for T
// seconds or more (T > 0); each transfer sets lastActivity to the current time.

// Sends the rest of a buffer, advancing data and remaining; T is autodumpsourcetime.
int sendDataBuffer(socketOps::tSOCKET s, const uint8_t*& data, size_t& remaining, time_t& lastActivity,
                   const utf8& logPrefix);
// Appends to line until it ends with a line feed (kept, as is any CR); never reads
// past the line feed. The caller empties line before the next one. A line longer
// than maxheaderlinesize raises. T is the time-out of stream 1.
int readHeaderLine(socketOps::tSOCKET s, utf8& line, time_t& lastActivity, const utf8& logPrefix);
// The same with the time-out T given (a relay passes its own stream's).
int readHeaderLine(socketOps::tSOCKET s, utf8& line, time_t& lastActivity, const utf8& logPrefix, int timeLimit);
// Receives remaining bytes into buffer from offset on, lowering remaining by what
// arrives; the caller moves its offset on by that drop. T is the time-out of stream 1.
int recvDataBuffer(socketOps::tSOCKET s, unsigned char* buffer, size_t offset, int& remaining,
                   time_t& lastActivity, const utf8& logPrefix);
int recvDataBuffer(socketOps::tSOCKET s, unsigned char* buffer, size_t offset, int& remaining,
                   time_t& lastActivity, const utf8& logPrefix, int timeLimit);

// True for a user agent that contains "marlowind" in any case, except exactly
// "marlowind directory tester".
bool isRelayUserAgent(const utf8& userAgent);

// 0 for a null pointer, else the bytes before the terminating NUL.
int cStringLength(const char* text);
