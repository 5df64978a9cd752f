#include "listeners/streamListener.h"

#include "base/logger.h"
#include "config/config.h"
#include "core/redirectAnswer.h"
#include "core/socketIo.h"
#include "listeners/streamPath.h"
#include "streams/listenerAgents.h"
#include "streams/ripList.h"
#include "streams/stats.h"
#include "streams/w3cLog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <sys/socket.h>

namespace {

const char notListedText[] =
    " (public stream not listed by the directory yet; set publicserver=never or yp2=0 to serve it unlisted)";
const char sendTimeoutText[] = " Timeout waiting to send data (";

// A listener of no stream keeps the time limit of stream 1.
const int streamFreeOptions = 1;

// What the kernel may hold for a player that stops reading: the send buffer is set
// to half of it (the kernel doubles the value for its own bookkeeping). Left to its
// auto-tuning, a stalled player's socket holds megabytes before the send time-out
// can even start; this is still many seconds of any stream's audio.
const int sendBufferBytes = 256 * 1024;

// The socket's send buffer, fixed instead of auto-tuned.
void capSendBuffer(int fd) {
    const int half = sendBufferBytes / 2;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &half, sizeof(half));
}

// A listener logs its resynchronisations at most once in this many seconds.
const uint32_t resyncLineSeconds = 10;

// The pace of the backup file when the stream never told its bit rate.
const int defaultBackupKbps = 128;

void logInfo(const utf8& text) { QEV_logger::log(QEV_logger::infoMessage(text)); }
void logWarning(const utf8& text) { QEV_logger::log(QEV_logger::warningMessage(text)); }
void logError(const utf8& text) { QEV_logger::log(QEV_logger::errorMessage(text)); }

std::string timeText(time_t t) { return tos(static_cast<long long>(t)); }

long long steadyNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void streamListener::sendPlan::add(uint8_t kind, const uint8_t* data, size_t length) {
    iov[count].iov_base = const_cast<uint8_t*>(data);
    iov[count].iov_len = length;
    kinds[count] = kind;
    ++count;
    bytes += length;
}

streamListener::streamListener(const kind& k, ownedSocket socket, const utf8& hostName, const utf8& address,
                               int port, const httpRequestInfo& request)
    : clientProtocol(m_signal), m_kind(k), m_socket(std::move(socket)), m_clientHostName(hostName),
      m_clientAddr(address), m_clientPort(port), m_logPrefix(dstLogPrefix(hostName, port)), m_request(request),
      m_userAgent(mapGet(request.m_httpHeaders, "user-agent", "")), m_lastActivity(::time(nullptr)),
      m_connectTime(m_lastActivity), m_state(&streamListener::state_AttachToStream),
      m_intervalStart(m_lastActivity), m_attaches(true) {
    capSendBuffer(m_socket.get());
    debug(m_kind.className);
}

streamListener::streamListener(const kind& k, ownedSocket socket, const utf8& hostName, const utf8& address,
                               int port)
    : clientProtocol(m_signal), m_kind(k), m_socket(std::move(socket)), m_clientHostName(hostName),
      m_clientAddr(address), m_clientPort(port), m_logPrefix(dstLogPrefix(hostName, port)),
      m_lastActivity(::time(nullptr)), m_connectTime(m_lastActivity), m_intervalStart(m_lastActivity),
      m_attaches(false) {
    capSendBuffer(m_socket.get());
    debug(m_kind.className);
}

streamListener::~streamListener() {
    debug(utf8("~") + m_kind.className);
    if (!m_attaches) return;
    try {
        if (gOptions.logclients())
            logInfo(m_logPrefix + m_kind.logName + " client connection closed (" +
                    timeText(::time(nullptr) - m_connectTime) + m_kind.closedText +
                    tos(static_cast<unsigned long long>(m_totalBytes)) + "] Agent: `" + m_userAgent + "'");
        // Before the signal goes: a kick must never reach a destroyed one.
        if (m_countedInStats) stats::removeClient(m_streamID, this);
        if (m_stream) {
            m_stream->removeWaiter(m_kind.ring, m_signal);
            streamData::releaseStream(m_stream);
            m_stream = nullptr;
            logW3C();
        }
    } catch (const std::exception& e) {
        logError(e.what());
    } catch (...) {
        logError(m_logPrefix + " Unknown exception while closing");
    }
}

void streamListener::debug(const utf8& text) const {
    if (m_kind.debugOn()) QEV_logger::log(QEV_logger::debugMessage(text));
}

void streamListener::pvt_readOptions() {
    const time_t now = ::time(nullptr);
    const int id = m_attaches ? m_streamID : streamFreeOptions;
    if (now == m_optionsRead && id == m_optionsStream) return;
    m_optionsRead = now;
    m_optionsStream = id;
    m_listenerMinutes = gOptions.streamlistenertime_isSet(id) ? gOptions.streamlistenertime(id)
                                                               : gOptions.listenertime();
    m_dataTimeout = gOptions.effectiveAutoDumpSourceTime(id);
}

bool streamListener::pvt_listenerTimeExceeded() const {
    const uint64_t minutes = m_listenerMinutes;
    if (minutes == 0) return false;
    time_t connected = ::time(nullptr) - m_connectTime;
    return connected > 0 && static_cast<uint64_t>(connected) > minutes * 60;
}

timeSliceResult streamListener::timeSlice() {
    pvt_readOptions();
    if (pvt_listenerTimeExceeded()) {
        logInfo(m_logPrefix + m_kind.timeLimitText);
        return state_Close();
    }
    if (isKicked()) {
        logInfo(m_logPrefix + m_kind.kickedText);
        return state_Close();
    }
    if (m_stream && m_stream->isDead()) return state_Close();
    return (this->*m_state)();
}

// ---- attaching

timeSliceResult streamListener::state_AttachToStream() {
    debug("state_AttachToStream");
    requestedStream requested = streamFromRequest(m_request);
    m_streamID = requested.streamID;
    m_streamByNumber = requested.byNumber;
    m_logPrefix = dstLogPrefixSid(m_clientHostName, m_clientPort, static_cast<unsigned>(m_streamID));
    pvt_readOptions();

    bool sourceConnected = false;
    m_stream = m_streamID > 0 ? streamData::accessStreamForListener(m_streamID, sourceConnected) : nullptr;
    const bool logClients = gOptions.logclients();

    if (!m_stream || !sourceConnected) {
        pvt_refuse(unavailableAnswer());
        // A fed stream that counts as unavailable is a public one the directory has
        // not listed yet: say so, or a new station never learns why.
        const bool unlisted = m_stream && streamData::isSourceConnected(m_stream);
        if (logClients)
            logError(m_logPrefix + m_kind.logName + " client connection rejected. Stream not available. " +
                     m_userAgent + (unlisted ? notListedText : ""));
        return waitWritable(m_dataTimeout);
    }

    const bool reserved = ripList::isReserved(m_clientAddr, m_streamByNumber ? m_streamID : 0);
    if (!stats::addClient(m_streamID, this, m_clientAddr, m_clientPort, m_userAgent, reserved)) {
        const utf8 backupServer = withoutLineBreaks(m_stream->backupServer());
        if (backupServer.empty()) {
            pvt_refuse(fullAnswer());
            if (logClients)
                logError(m_logPrefix + m_kind.logName + " client connection rejected. Max users reached. " +
                         m_userAgent);
        } else {
            pvt_refuse(answer{redirectAnswer(backupServer, redirectPage::upperCase), 302});
            if (logClients)
                logWarning(m_logPrefix + m_kind.logName +
                           " client connection rejected. Max users reached. Redirecting to " + backupServer + ". " +
                           m_userAgent);
        }
        return waitWritable(m_dataTimeout);
    }

    m_countedInStats = !isUncountedAgent(m_userAgent);
    streamInfo info;
    streamData::getStreamInfoCopy(m_stream, info);
    m_response = acceptAnswer(info);
    debug(m_logPrefix + " Sending [" + m_response + "]");
    m_state = &streamListener::state_InitiateStream;
    if (logClients) logInfo(m_logPrefix + m_kind.logName + " client connection accepted. " + m_userAgent);
    return runAgain();
}

void streamListener::pvt_refuse(const answer& a) {
    m_response = a.text;
    m_status = a.status;
    m_send.point(m_response);
    m_state = &streamListener::state_Send;
    m_nextState = &streamListener::state_Close;
}

timeSliceResult streamListener::state_Send() {
    timeSliceResult result;
    if (sendStep(m_socket.get(), m_send, m_lastActivity, m_logPrefix, result)) {
        m_state = m_nextState;
        return result;
    }
    result.wakeOn(m_signal);
    return result;
}

timeSliceResult streamListener::state_Close() {
    debug("state_Close");
    timeSliceResult result;
    result.m_done = true;
    return result;
}

// ---- streaming

timeSliceResult streamListener::state_InitiateStream() {
    debug("state_InitiateStream");
    pvt_resetReadPtr();
    leadIn();
    // The answer goes out with the first audio, in the same send.
    m_pendingPtr = m_response.data();
    m_pendingRemaining = m_response.size();
    m_pendingIsInterleaved = false;
    pvt_refillIntroFile();
    m_state = m_introData->empty() ? &streamListener::state_SendStreamData : &streamListener::state_SendIntroFile;
    pvt_resetCounters();
    return runAgain();
}

void streamListener::pvt_resetReadPtr() { m_readPtr = m_stream->startReadPtr(m_kind.ring); }

void streamListener::pvt_resetCounters() {
    m_intervalBytes = 0;
    m_intervalStart = ::time(nullptr);
}

sharedBytes streamListener::pvt_fileBytes(specialFile& file) const {
    return m_kind.framedFiles ? file.framedData() : file.rawData();
}

void streamListener::pvt_refillIntroFile() {
    m_introData = pvt_fileBytes(m_stream->introFile());
    m_introSent = 0;
}

void streamListener::pvt_refillBackupFile() {
    m_backupData = pvt_fileBytes(m_stream->backupFile());
    m_backupSent = 0;
}

timeSliceResult streamListener::state_SendStreamData() {
    const int limit = m_dataTimeout;
    ringBuffer ring = m_stream->ring(m_kind.ring);
    if (ring.lapped(m_readPtr)) {
        // The writer may be overwriting what this listener would send next: start
        // again where a new listener would, before anything goes out.
        uint64_t behind = ring.writePosition - m_readPtr;
        pvt_resynchronise(" Fell behind the stream by " + tos(static_cast<unsigned long long>(behind)) +
                          " bytes, resynchronising");
        ring = m_stream->ring(m_kind.ring);
    }
    ringPieces audio;
    if (!ring.readable(m_readPtr, SIZE_MAX, audio)) return runAgain();

    pvt_checkTimeout(limit);
    const uint64_t start = m_readPtr;
    sendOutcome outcome = pvt_send(audio, start, liveAudio, m_readPtr);
    if (outcome == nothingToSend) {
        const bool sourceConnected = streamData::isSourceConnected(m_stream);
        if (!sourceConnected) {
            // The source's last write may have landed after the ring was read: its
            // bytes go out before the backup file does.
            if (m_stream->ring(m_kind.ring).writePosition != m_readPtr) return runAgain();
            pvt_refillBackupFile();
            if (!m_backupData->empty()) {
                pvt_startBackupPace();
                m_state = &streamListener::state_SendBackupFile;
                return runAgain();
            }
        }
        return pvt_waitForData(sourceConnected);
    }
    if (ring.overtaken(start)) {
        pvt_resynchronise(" Overtaken by the source while sending, resynchronising");
        return runAgain();
    }
    if (outcome == sentAll) {
        // Caught up: wait for the next stretch right away rather than in another slice.
        if (streamData::isSourceConnected(m_stream)) return pvt_waitForData(true);
        return runAgain();
    }
    return pvt_afterSend(outcome, limit);
}

void streamListener::pvt_resynchronise(const utf8& what) {
    resynchronising();
    pvt_resetReadPtr();
    ++m_resyncsUnlogged;
    // A source far faster than real time would have every listener log each time.
    const uint32_t age = static_cast<uint32_t>(std::max<time_t>(0, ::time(nullptr) - m_connectTime)) + 1;
    if (m_resyncLineAt != 0 && age - m_resyncLineAt < resyncLineSeconds) return;
    utf8 line = m_logPrefix + what;
    if (m_resyncsUnlogged > 1)
        line += " (" + tos(m_resyncsUnlogged) + " times since the last line)";
    logWarning(line);
    m_resyncLineAt = age;
    m_resyncsUnlogged = 0;
}

timeSliceResult streamListener::state_SendIntroFile() {
    const int limit = m_dataTimeout;
    const uint64_t left = m_introData->size() - m_introSent;
    if (left == 0) {
        m_introData = emptyBytes();
        m_state = &streamListener::state_SendStreamData;
        pvt_resetReadPtr();
        return runAgain();
    }
    pvt_checkTimeout(limit);
    ringPieces audio;
    audio.first = m_introData->data() + m_introSent;
    audio.firstLength = static_cast<size_t>(left);
    return pvt_afterSend(pvt_send(audio, 0, introAudio, m_introSent), limit);
}

timeSliceResult streamListener::state_SendBackupFile() {
    const int limit = m_dataTimeout;
    uint64_t allowed;
    if (streamData::isSourceConnected(m_stream)) {
        // The rest of the unit the player is in goes out first, at once.
        allowed = backupUnitEnd(*m_backupData, m_backupSent) - m_backupSent;
        if (allowed == 0) {
            m_backupData = emptyBytes();
            pvt_resetReadPtr();
            m_state = &streamListener::state_SendStreamData;
            return runAgain();
        }
    } else {
        const uint64_t left = m_backupData->size() - m_backupSent;
        if (left == 0) {
            // From the start again, with whatever file the stream holds now.
            pvt_refillBackupFile();
            if (m_backupData->empty()) {
                pvt_resetReadPtr();
                m_state = &streamListener::state_SendStreamData;
            }
            return runAgain();
        }
        const long long now = steadyNowUs();
        const uint64_t due = pvt_backupDue(now);
        if (m_backupPaced >= due) return pvt_waitForBackupPace(now, due);
        allowed = std::min<uint64_t>(left, due - m_backupPaced);
    }
    pvt_checkTimeout(limit);
    ringPieces audio;
    audio.first = m_backupData->data() + m_backupSent;
    audio.firstLength = static_cast<size_t>(allowed);
    const uint64_t before = m_backupSent;
    const sendOutcome outcome = pvt_send(audio, 0, backupAudio, m_backupSent);
    m_backupPaced += m_backupSent - before;
    return pvt_afterSend(outcome, limit);
}

void streamListener::pvt_startBackupPace() {
    // What a listener joining now would get at once from the ring.
    m_backupBacklog = m_stream->ring(m_kind.ring).writePosition - m_stream->startReadPtr(m_kind.ring);
    const int kbps = m_stream->bitrate();
    m_backupBytesPerSecond = static_cast<uint64_t>(kbps > 0 ? kbps : defaultBackupKbps) * 1000 / 8;
    m_backupStartUs = steadyNowUs();
    m_backupPaced = 0;
}

uint64_t streamListener::pvt_backupDue(long long nowUs) const {
    const long long elapsedUs = std::max(0LL, nowUs - m_backupStartUs);
    // In milliseconds, so that months of backup at any bit rate stay far from overflow.
    return m_backupBacklog + static_cast<uint64_t>(elapsedUs / 1000) * m_backupBytesPerSecond / 1000;
}

timeSliceResult streamListener::pvt_waitForBackupPace(long long nowUs, uint64_t due) {
    // The live listener's wake rule: until a send's worth has come due, or its
    // longest wait, whichever is sooner.
    const readerWait rule = listenerWait(0);
    const uint64_t missing = m_backupPaced + rule.duePosition - due;
    const uint64_t untilDueMs = (missing * 1000 + m_backupBytesPerSecond - 1) / m_backupBytesPerSecond;
    const int waitMs = static_cast<int>(std::min<uint64_t>(untilDueMs, static_cast<uint64_t>(rule.timeoutMs)));
    // Due at the next live byte, so that a returning source ends the wait at once.
    m_stream->addWaiter(m_kind.ring, m_signal, readerWait{m_stream->ring(m_kind.ring).writePosition + 1, waitMs});
    if (m_stream->isDead() || streamData::isSourceConnected(m_stream)) return runAgain();
    timeSliceResult result;
    result.wakeOn(m_signal);
    const long long us = timeoutOnWaitGrid(waitMs, nowUs);
    result.timeout(static_cast<int>(us / 1000000), static_cast<int>(us % 1000000));
    return result;
}

timeSliceResult streamListener::pvt_afterSend(sendOutcome outcome, int limit) {
    if (outcome == socketFull) return waitWritable(limit);
    return runAgain();
}

void streamListener::planAudio(sendPlan& plan, const ringPieces& audio, uint64_t, audioSource) {
    if (audio.firstLength) plan.add(sendPlan::audio, audio.first, audio.firstLength);
    if (audio.secondLength) plan.add(sendPlan::audio, audio.second, audio.secondLength);
}

void streamListener::setInterleavedPending(const uint8_t* data, size_t length) {
    m_pendingPtr = data;
    m_pendingRemaining = length;
    m_pendingIsInterleaved = true;
}

streamListener::sendOutcome streamListener::pvt_send(const ringPieces& audio, uint64_t ringPosition,
                                                     audioSource source, uint64_t& position) {
    sendPlan plan;
    if (m_pendingRemaining) plan.add(sendPlan::control, m_pendingPtr, m_pendingRemaining);
    planAudio(plan, audio, ringPosition, source);
    if (plan.count == 0) return nothingToSend;

    struct msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_iov = plan.iov;
    message.msg_iovlen = static_cast<size_t>(plan.count);
    ssize_t sent;
    do {
        sent = ::sendmsg(m_socket.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return socketFull;
        throwRuntimeError(m_logPrefix + " Socket error while waiting to send data. " + socketErrorString(err));
    }
    if (sent == 0) throwRuntimeError(m_logPrefix + " Remote socket closed while sending data");
    m_lastActivity = ::time(nullptr);

    // Book what the socket took, piece by piece, in order.
    size_t taken = static_cast<size_t>(sent);
    for (int i = 0; i < plan.count && taken > 0; ++i) {
        const size_t length = plan.iov[i].iov_len;
        const size_t part = std::min(length, taken);
        taken -= part;
        const uint8_t* data = static_cast<const uint8_t*>(plan.iov[i].iov_base);
        if (plan.kinds[i] == sendPlan::control) {
            m_pendingPtr += part;
            m_pendingRemaining -= part;
            if (m_pendingRemaining == 0) {
                if (!m_pendingIsInterleaved) utf8().swap(m_response); // the answer is out
                m_pendingIsInterleaved = false;
            }
            continue;
        }
        if (plan.kinds[i] == sendPlan::audio || plan.kinds[i] == sendPlan::owedAudio) {
            m_intervalBytes += part;
            m_totalBytes += part;
            if (plan.kinds[i] == sendPlan::audio) position += part;
        }
        pieceSent(plan.kinds[i], data, part, length);
    }
    if (static_cast<size_t>(sent) < plan.bytes) return socketFull;
    return plan.cut ? sentAllOfferedMoreWaiting : sentAll;
}

void streamListener::logW3C() {
    if (!gOptions.w3cenable()) return;
    long seconds = static_cast<long>(::time(nullptr) - m_intervalStart);
    if (seconds < 0) seconds = 0;
    uint64_t rate = seconds == 0 ? 0 : (m_intervalBytes * 8) / static_cast<uint64_t>(seconds);
    w3cLog::log(m_streamID, m_clientAddr, m_clientHostName, m_w3cTitle, m_userAgent, m_intervalBytes, seconds,
                static_cast<int>(std::min<uint64_t>(rate, INT_MAX)), m_status);
    pvt_resetCounters();
}

// ---- results

void streamListener::pvt_checkTimeout(int limit) const {
    raiseWhenIdle(limit, m_lastActivity, m_logPrefix, sendTimeoutText);
}

timeSliceResult streamListener::waitWritable(int limit) {
    if (m_stream) {
        // Due at no write position: only the stream's end (or the loss of its
        // source) wakes it. A player that reads nothing must not keep a dead stream,
        // or a server that is stopping, waiting for its send time-out.
        m_stream->addWaiter(m_kind.ring, m_signal, readerWait{UINT64_MAX, 0});
        if (m_stream->isDead()) return runAgain();
    }
    timeSliceResult result;
    result.write(m_socket.get());
    result.timeout(secondsLeft(limit, m_lastActivity, ::time(nullptr)));
    result.wakeOn(m_signal);
    return result;
}

timeSliceResult streamListener::pvt_waitForData(bool sourceConnected) {
    readerWait wait = listenerWait(m_readPtr);
    m_stream->addWaiter(m_kind.ring, m_signal, wait);
    // Losing the source or the stream wakes every waiter; a loss just before this
    // listener registered is caught here instead.
    if (m_stream->isDead() || (sourceConnected && !streamData::isSourceConnected(m_stream))) return runAgain();
    timeSliceResult result;
    result.wakeOn(m_signal);
    const long long us = timeoutOnWaitGrid(wait.timeoutMs, steadyNowUs());
    result.timeout(static_cast<int>(us / 1000000), static_cast<int>(us % 1000000));
    return result;
}

timeSliceResult streamListener::runAgain() {
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}
