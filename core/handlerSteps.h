// The generic steps of every handler's state machine: send the rest of an outbound
// buffer, read one line, receive a fixed amount. Each runs one non-blocking step of
// the transfer helpers (socketIo.h) on the handler's own socket and fills the
// slice's result: run again once the step is complete, else wait on the socket for
// the seconds left of its time-out. The calling state then moves on to its next
// state. Called by the handler's own network thread; they hold no state of their own.
#pragma once

#include "base/utf8.h"
#include "core/runnable.h"
#include "core/socketIo.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

// What a handler still has to send: a view into bytes that it keeps alive itself
// (a reply constant, its answer text, a frame buffer).
struct outboundBuffer {
    const uint8_t* data = nullptr;
    size_t remaining = 0;

    void point(const void* bytes, size_t length) {
        data = static_cast<const uint8_t*>(bytes);
        remaining = length;
    }
    void point(const utf8& text) { point(text.data(), text.size()); }
    bool empty() const { return remaining == 0; }
};

// Sends what is left of out (sendDataBuffer). True when all of it has gone.
bool sendStep(socketOps::tSOCKET s, outboundBuffer& out, time_t& lastActivity, const utf8& logPrefix,
              timeSliceResult& result);
// Reads line on until it ends with a line feed (readHeaderLine). True when it does.
bool readLineStep(socketOps::tSOCKET s, utf8& line, time_t& lastActivity, const utf8& logPrefix,
                  timeSliceResult& result);
// The same with the time-out T given.
bool readLineStep(socketOps::tSOCKET s, utf8& line, time_t& lastActivity, const utf8& logPrefix, int timeLimit,
                  timeSliceResult& result);
// Receives the remaining bytes into buffer from offset on (recvDataBuffer). True when
// none remain.
bool receiveStep(socketOps::tSOCKET s, unsigned char* buffer, size_t offset, int& remaining, time_t& lastActivity,
                 const utf8& logPrefix, timeSliceResult& result);
bool receiveStep(socketOps::tSOCKET s, unsigned char* buffer, size_t offset, int& remaining, time_t& lastActivity,
                 const utf8& logPrefix, int timeLimit, timeSliceResult& result);
