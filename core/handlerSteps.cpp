/*
 * Turns one transfer attempt on a socket into what the time slice should do next. Each step calls
 * the matching buffer or line routine and passes the number it returns to finish, which either
 * asks for another run or registers the wait. A true result means the transfer is complete and the
 * caller can go on to its next state.
 */
#include "core/handlerSteps.h"

namespace {

// A transfer step's verdict into the slice's result.
bool finish(int left, socketOps::tSOCKET s, bool sending, timeSliceResult& result) {
    // 0 means done, so the slice asks to run again instead of waiting. Any other value is the
    // time-out: 12 makes the slice wait for the socket with timeout(12) and returns false.
    if (left == 0) {
        result.m_runAgain = true;
        return true;
    }
    if (sending)
        result.write(s);
    else
        result.read(s);
    result.timeout(left);
    return false;
}

} // namespace

bool sendStep(socketOps::tSOCKET s, outboundBuffer& out, time_t& lastActivity, const utf8& logPrefix,
              timeSliceResult& result) {
    return finish(sendDataBuffer(s, out.data, out.remaining, lastActivity, logPrefix), s, true, result);
}

bool readLineStep(socketOps::tSOCKET s, utf8& line, time_t& lastActivity, const utf8& logPrefix,
                  timeSliceResult& result) {
    return finish(readHeaderLine(s, line, lastActivity, logPrefix), s, false, result);
}

bool receiveStep(socketOps::tSOCKET s, unsigned char* buffer, size_t offset, int& remaining, time_t& lastActivity,
                 const utf8& logPrefix, timeSliceResult& result) {
    return finish(recvDataBuffer(s, buffer, offset, remaining, lastActivity, logPrefix), s, false, result);
}

bool readLineStep(socketOps::tSOCKET s, utf8& line, time_t& lastActivity, const utf8& logPrefix, int timeLimit,
                  timeSliceResult& result) {
    return finish(readHeaderLine(s, line, lastActivity, logPrefix, timeLimit), s, false, result);
}

bool receiveStep(socketOps::tSOCKET s, unsigned char* buffer, size_t offset, int& remaining, time_t& lastActivity,
                 const utf8& logPrefix, int timeLimit, timeSliceResult& result) {
    return finish(recvDataBuffer(s, buffer, offset, remaining, lastActivity, logPrefix, timeLimit), s, false, result);
}
