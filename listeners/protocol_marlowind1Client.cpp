#include "listeners/protocol_marlowind1Client.h"

#include "base/logger.h"
#include "config/config.h"
#include "core/redirectAnswer.h"
#include "core/socketIo.h"
#include "listeners/streamPath.h"
#include "streams/metadata.h"
#include "streams/ripList.h"
#include "streams/stats.h"
#include "streams/streamData.h"
#include "streams/w3cLog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

const char className[] = "protocol_marlowind1Client";

// The player's web page, linked from the first notice line.
const char playerLink[] = "<a href=\"https://www.strova.example/\">Strova</a>";

const char answer401[] = "ICY 401 Service Unavailable\r\nicy-notice1:<BR>Marlowind Vrakhouse/posix(linux x86) v^<BR>\r\n"
                         "icy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n";
const char answer503[] = "ICY 503 Server Full\r\nicy-notice1:<BR>Marlowind Vrakhouse/posix(linux x86) v^<BR>\r\n"
                         "icy-notice2:This server has reached its user limit<BR>\r\n\r\n";

const char notListedText[] =
    " (public stream not listed by the directory yet; set publicserver=never or yp2=0 to serve it unlisted)";

const char* const uncountedAgents[] = {"peltonic metadata puller", "marlowind metadata puller",
                                       "marlowind directory tester"};

// Blocks never fall closer together than this many audio bytes.
const uint32_t minimumMetaInterval = 256;

// Pieces of one send: with a short metadata interval a large backlog would need
// more; the rest then goes in the next send of the same wake-up.
const int maxSendPieces = 64;

const uint8_t unchangedBlock = 0;

// What the blocks carry while the intro or the backup file plays.
const utf8& emptyTitle() {
    static const utf8 text("StreamTitle='';");
    return text;
}

utf8 withVersion(const char* answer) {
    utf8 text(answer);
    size_t at = text.find('^');
    if (at != utf8::npos) text.replace(at, 1, config::versionString());
    return text;
}

// Header values come from sources and directories: a CR or LF in them would end
// the line early and let the peer add lines of its own.
utf8 headerValue(const utf8& text) {
    utf8 out;
    out.reserve(text.size());
    for (unsigned char c : text)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

bool isUncountedAgent(const utf8& agent) {
    for (const char* a : uncountedAgents)
        if (agent == a) return true;
    return false;
}

void logInfo(const utf8& text) { QEV_logger::log(QEV_logger::infoMessage(text)); }
void logWarning(const utf8& text) { QEV_logger::log(QEV_logger::warningMessage(text)); }
void logError(const utf8& text) { QEV_logger::log(QEV_logger::errorMessage(text)); }

std::string timeText(time_t t) { return tos(static_cast<long long>(t)); }

long long steadyNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The pace of the backup file when the stream never told its bit rate.
const int defaultBackupKbps = 128;

// The pieces of one sendmsg and what each of them is, so that what the socket took
// can be booked piece by piece.
struct sendPlan {
    enum kind : uint8_t { control, audio, unchanged, block };

    struct iovec iov[maxSendPieces];
    kind kinds[maxSendPieces];
    int count = 0;
    size_t bytes = 0;

    bool full() const { return count > maxSendPieces - 2; } // room for a block and its audio
    void add(kind k, const uint8_t* data, size_t length) {
        iov[count].iov_base = const_cast<uint8_t*>(data);
        iov[count].iov_len = length;
        kinds[count] = k;
        ++count;
        bytes += length;
    }
};

} // namespace

protocol_marlowind1Client::protocol_marlowind1Client(ownedSocket socket, const utf8& hostName, const utf8& address,
                                                     int port, const httpRequestInfo& request)
    : clientProtocol(m_signal), m_socket(std::move(socket)), m_clientHostName(hostName), m_clientAddr(address),
      m_clientPort(port), m_logPrefix(dstLogPrefix(hostName, port)), m_request(request),
      m_userAgent(mapGet(request.m_httpHeaders, "user-agent", "")), m_lastActivity(::time(nullptr)),
      m_connectTime(m_lastActivity), m_intervalStart(m_lastActivity),
      m_state(&protocol_marlowind1Client::state_AttachToStream) {
    pvt_debug(className);
}

protocol_marlowind1Client::~protocol_marlowind1Client() {
    pvt_debug("~protocol_marlowind1Client");
    try {
        if (gOptions.logclients())
            logInfo(m_logPrefix + " Marlowind 1 client connection closed (" +
                    timeText(::time(nullptr) - m_connectTime) + " seconds) [Bytes: " +
                    tos(static_cast<unsigned long long>(m_totalBytes)) + "] Agent: `" + m_userAgent + "'");
        // Before the signal goes: a kick must never reach a destroyed one.
        if (m_countedInStats) stats::removeClient(m_streamID, this);
        if (m_stream) {
            m_stream->removeIcyWaiter(m_signal);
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

utf8 protocol_marlowind1Client::name() const { return className; }

void protocol_marlowind1Client::pvt_debug(const utf8& text) const {
    if (gOptions.marlowind1clientdebug()) QEV_logger::log(QEV_logger::debugMessage(text));
}

utf8 protocol_marlowind1Client::extractStreamTitle(const utf8& metadataText) {
    const utf8 open("itle='");
    size_t start = metadataText.find(open);
    if (start == utf8::npos) return utf8();
    start += open.size();
    size_t end = metadataText.find(utf8("';"), start);
    if (end == utf8::npos) return utf8();
    return metadataText.substr(start, end - start);
}

void protocol_marlowind1Client::pvt_readOptions() {
    const time_t now = ::time(nullptr);
    if (now == m_optionsRead && m_streamID == m_optionsStream) return;
    m_optionsRead = now;
    m_optionsStream = m_streamID;
    m_listenerMinutes = gOptions.streamlistenertime_isSet(m_streamID) ? gOptions.streamlistenertime(m_streamID)
                                                                       : gOptions.listenertime();
    m_dataTimeout = gOptions.effectiveAutoDumpSourceTime(m_streamID);
}

bool protocol_marlowind1Client::pvt_listenerTimeExceeded() const {
    const uint64_t minutes = m_listenerMinutes;
    if (minutes == 0) return false;
    time_t connected = ::time(nullptr) - m_connectTime;
    return connected > 0 && static_cast<uint64_t>(connected) > minutes * 60;
}

timeSliceResult protocol_marlowind1Client::timeSlice() {
    pvt_readOptions();
    if (pvt_listenerTimeExceeded()) {
        logInfo(m_logPrefix + " Listener time exceeded.");
        return state_Close();
    }
    if (isKicked()) {
        logInfo(m_logPrefix + " Kicked");
        return state_Close();
    }
    if (m_stream && m_stream->isDead()) return state_Close();
    return (this->*m_state)();
}

// ---- attaching

timeSliceResult protocol_marlowind1Client::state_AttachToStream() {
    pvt_debug("state_AttachToStream");
    requestedStream requested = streamFromRequest(m_request);
    m_streamID = requested.streamID;
    m_streamByNumber = requested.byNumber;
    m_logPrefix = dstLogPrefixSid(m_clientHostName, m_clientPort, static_cast<unsigned>(m_streamID));
    pvt_readOptions();

    bool sourceConnected = false;
    m_stream = m_streamID > 0 ? streamData::accessStreamForListener(m_streamID, sourceConnected) : nullptr;
    const bool logClients = gOptions.logclients();

    if (!m_stream || !sourceConnected) {
        pvt_refuse(withVersion(answer401), 401);
        // A fed stream that counts as unavailable is a public one the directory has
        // not listed yet: say so, or a new station never learns why.
        const bool unlisted = m_stream && streamData::isSourceConnected(m_stream);
        if (logClients)
            logError(m_logPrefix + " Marlowind 1 client connection rejected. Stream not available. " + m_userAgent +
                     (unlisted ? notListedText : ""));
        return pvt_waitWritable(m_dataTimeout);
    }

    const bool reserved = ripList::isReserved(m_clientAddr, m_streamByNumber ? m_streamID : 0);
    if (!stats::addClient(m_streamID, this, m_clientAddr, m_clientPort, m_userAgent, reserved)) {
        const utf8 backupServer = headerValue(m_stream->backupServer());
        if (backupServer.empty()) {
            pvt_refuse(withVersion(answer503), 503);
            if (logClients)
                logError(m_logPrefix + " Marlowind 1 client connection rejected. Max users reached. " + m_userAgent);
        } else {
            pvt_refuse(redirectAnswer(backupServer, redirectPage::upperCase), 302);
            if (logClients)
                logWarning(m_logPrefix + " Marlowind 1 client connection rejected. Max users reached. Redirecting to " +
                           backupServer + ". " + m_userAgent);
        }
        return pvt_waitWritable(m_dataTimeout);
    }

    m_countedInStats = !isUncountedAgent(m_userAgent);
    m_wantsMetadata = mapGetBool(m_request.m_httpHeaders, "icy-metadata", false);
    // A value that does not fit (a negative one) counts as too small, like 0.
    int interval = gOptions.metainterval();
    m_metaInterval = interval < static_cast<int>(minimumMetaInterval) ? minimumMetaInterval
                                                                      : static_cast<uint32_t>(interval);
    pvt_buildResponse();
    pvt_debug(m_logPrefix + " Sending [" + m_response + "]");
    // The answer goes out with the first audio, in the same send.
    m_pendingPtr = m_response.data();
    m_pendingRemaining = m_response.size();
    m_pendingIsBlock = false;
    m_state = &protocol_marlowind1Client::state_InitiateStream;
    if (logClients) logInfo(m_logPrefix + " Marlowind 1 client connection accepted. " + m_userAgent);
    return pvt_runAgain();
}

void protocol_marlowind1Client::pvt_buildResponse() {
    streamInfo info;
    streamData::getStreamInfoCopy(m_stream, info);
    m_response = "ICY 200 OK\r\n";
    m_response += utf8("icy-notice1:<BR>This stream requires ") + playerLink + "<BR>\r\n";
    m_response += withVersion("icy-notice2:Marlowind Vrakhouse/posix(linux x86) v^<BR>\r\n");
    m_response += "icy-name:" + headerValue(info.name) + "\r\n";
    m_response += "icy-genre:" + headerValue(info.genre) + "\r\n";
    m_response += "icy-url:" + headerValue(info.url) + "\r\n";
    m_response += "content-type:" + headerValue(info.contentType) + "\r\n";
    if (isRelayUserAgent(m_userAgent) && !info.allowPublicRelay)
        m_response += "icy-pub:0\r\n";
    else
        m_response += std::string("icy-pub:") + (info.isPublic ? "1" : "0") + "\r\n";
    if (m_wantsMetadata) m_response += "icy-metaint:" + tos(m_metaInterval) + "\r\n";
    m_response += "icy-br:" + tos(info.bitrate) + "\r\n";
    m_response += "\r\n";
}

void protocol_marlowind1Client::pvt_refuse(const utf8& answer, int status) {
    m_response = answer;
    m_status = status;
    m_sendPtr = m_response.data();
    m_sendRemaining = m_response.size();
    m_state = &protocol_marlowind1Client::state_Send;
    m_nextState = &protocol_marlowind1Client::state_Close;
}

timeSliceResult protocol_marlowind1Client::state_Send() {
    int left = sendDataBuffer(m_socket.get(), m_sendPtr, m_sendRemaining, m_lastActivity, m_logPrefix);
    if (left != 0) {
        timeSliceResult result;
        result.write(m_socket.get());
        result.timeout(left);
        result.wakeOn(m_signal);
        return result;
    }
    m_state = m_nextState;
    return pvt_runAgain();
}

timeSliceResult protocol_marlowind1Client::state_Close() {
    pvt_debug("state_Close");
    timeSliceResult result;
    result.m_done = true;
    return result;
}

// ---- streaming

timeSliceResult protocol_marlowind1Client::state_InitiateStream() {
    pvt_debug("state_InitiateStream");
    m_bytesSinceMetadata = 0;
    resetReadPtr();
    refillIntroFile();
    m_state = m_introData->empty() ? &protocol_marlowind1Client::state_SendStreamData
                                   : &protocol_marlowind1Client::state_SendIntroFile;
    resetCounters();
    return pvt_runAgain();
}

void protocol_marlowind1Client::resetReadPtr() { m_readPtr = m_stream->startReadPtrIcy(); }

void protocol_marlowind1Client::resetCounters() {
    m_intervalBytes = 0;
    m_intervalStart = ::time(nullptr);
}

void protocol_marlowind1Client::refillIntroFile() {
    m_introData = m_stream->introFile().rawData();
    m_introSent = 0;
}

void protocol_marlowind1Client::refillBackupFile() {
    m_backupData = m_stream->backupFile().rawData();
    m_backupSent = 0;
}

timeSliceResult protocol_marlowind1Client::state_SendStreamData() {
    const int limit = m_dataTimeout;
    ringBuffer ring = m_stream->icyRing();
    if (ring.lapped(m_readPtr)) {
        // The writer may be overwriting what this listener would send next: start
        // again where a new listener would, before anything goes out.
        uint64_t behind = ring.writePosition - m_readPtr;
        resetReadPtr();
        logWarning(m_logPrefix + " Fell behind the stream by " + tos(static_cast<unsigned long long>(behind)) +
                   " bytes, resynchronising");
        ring = m_stream->icyRing();
    }
    ringPieces audio;
    if (!ring.readable(m_readPtr, SIZE_MAX, audio)) return pvt_runAgain();

    if (audio.total() == 0 && m_pendingRemaining == 0) {
        pvt_checkTimeout(limit);
        const bool sourceConnected = streamData::isSourceConnected(m_stream);
        if (!sourceConnected) {
            refillBackupFile();
            if (!m_backupData->empty()) {
                pvt_startBackupPace();
                m_state = &protocol_marlowind1Client::state_SendBackupFile;
                return pvt_runAgain();
            }
        }
        return pvt_waitForData(sourceConnected);
    }

    pvt_checkTimeout(limit);
    const uint64_t start = m_readPtr;
    sendOutcome outcome = pvt_send(audio, start, true, m_readPtr);
    if (ring.overtaken(start)) {
        resetReadPtr();
        logWarning(m_logPrefix + " Overtaken by the source while sending, resynchronising");
        return pvt_runAgain();
    }
    if (outcome == sentAll) {
        // Caught up: wait for the next stretch right away rather than in another slice.
        if (streamData::isSourceConnected(m_stream)) return pvt_waitForData(true);
        return pvt_runAgain();
    }
    return pvt_afterSend(outcome, limit);
}

timeSliceResult protocol_marlowind1Client::state_SendIntroFile() {
    const int limit = m_dataTimeout;
    const uint64_t left = m_introData->size() - m_introSent;
    if (left == 0) {
        m_introData = emptyBytes();
        m_state = &protocol_marlowind1Client::state_SendStreamData;
        resetReadPtr();
        return pvt_runAgain();
    }
    pvt_checkTimeout(limit);
    ringPieces audio;
    audio.first = m_introData->data() + m_introSent;
    audio.firstLength = static_cast<size_t>(left);
    return pvt_afterSend(pvt_send(audio, 0, false, m_introSent), limit);
}

timeSliceResult protocol_marlowind1Client::state_SendBackupFile() {
    const int limit = m_dataTimeout;
    if (streamData::isSourceConnected(m_stream)) {
        m_backupData = emptyBytes();
        resetReadPtr();
        m_state = &protocol_marlowind1Client::state_SendStreamData;
        return pvt_runAgain();
    }
    const uint64_t left = m_backupData->size() - m_backupSent;
    if (left == 0) {
        // From the start again, with whatever file the stream holds now.
        refillBackupFile();
        if (m_backupData->empty()) {
            resetReadPtr();
            m_state = &protocol_marlowind1Client::state_SendStreamData;
        }
        return pvt_runAgain();
    }
    const long long now = steadyNowUs();
    const uint64_t due = pvt_backupDue(now);
    if (m_backupPaced >= due) return pvt_waitForBackupPace(now, due);
    pvt_checkTimeout(limit);
    ringPieces audio;
    audio.first = m_backupData->data() + m_backupSent;
    audio.firstLength = static_cast<size_t>(std::min<uint64_t>(left, due - m_backupPaced));
    const uint64_t before = m_backupSent;
    const sendOutcome outcome = pvt_send(audio, 0, false, m_backupSent);
    m_backupPaced += m_backupSent - before;
    return pvt_afterSend(outcome, limit);
}

void protocol_marlowind1Client::pvt_startBackupPace() {
    // What a listener joining now would get at once from the ring.
    m_backupBacklog = m_stream->icyRing().writePosition - m_stream->startReadPtrIcy();
    const int kbps = m_stream->bitrate();
    m_backupBytesPerSecond = static_cast<uint64_t>(kbps > 0 ? kbps : defaultBackupKbps) * 1000 / 8;
    m_backupStartUs = steadyNowUs();
    m_backupPaced = 0;
}

uint64_t protocol_marlowind1Client::pvt_backupDue(long long nowUs) const {
    const long long elapsedUs = std::max(0LL, nowUs - m_backupStartUs);
    // In milliseconds, so that months of backup at any bit rate stay far from overflow.
    return m_backupBacklog + static_cast<uint64_t>(elapsedUs / 1000) * m_backupBytesPerSecond / 1000;
}

timeSliceResult protocol_marlowind1Client::pvt_waitForBackupPace(long long nowUs, uint64_t due) {
    // The live listener's wake rule: until a send's worth has come due, or its
    // longest wait, whichever is sooner.
    const readerWait rule = listenerWait(0);
    const uint64_t missing = m_backupPaced + rule.duePosition - due;
    const uint64_t untilDueMs = (missing * 1000 + m_backupBytesPerSecond - 1) / m_backupBytesPerSecond;
    const int waitMs = static_cast<int>(std::min<uint64_t>(untilDueMs, static_cast<uint64_t>(rule.timeoutMs)));
    // Due at the next live byte, so that a returning source ends the wait at once.
    m_stream->addIcyWaiter(m_signal, readerWait{m_stream->icyRing().writePosition + 1, waitMs});
    if (m_stream->isDead() || streamData::isSourceConnected(m_stream)) return pvt_runAgain();
    timeSliceResult result;
    result.wakeOn(m_signal);
    const long long us = timeoutOnWaitGrid(waitMs, nowUs);
    result.timeout(static_cast<int>(us / 1000000), static_cast<int>(us % 1000000));
    return result;
}

timeSliceResult protocol_marlowind1Client::pvt_afterSend(sendOutcome outcome, int limit) {
    if (outcome == socketFull) return pvt_waitWritable(limit);
    return pvt_runAgain();
}

protocol_marlowind1Client::sendOutcome protocol_marlowind1Client::pvt_send(const ringPieces& audio,
                                                                           uint64_t ringPosition, bool live,
                                                                           uint64_t& position) {
    sendPlan plan;
    if (m_pendingRemaining) plan.add(sendPlan::control, m_pendingPtr, m_pendingRemaining);
    // One block buffer per listener: a second block with new text in the same send
    // waits for the next one.
    bool blockTaken = m_pendingRemaining && m_pendingIsBlock;
    const utf8* inForce = &m_lastMetadata;
    uint32_t since = m_bytesSinceMetadata;
    uint64_t at = ringPosition;
    bool cut = false;

    const uint8_t* pieces[2] = {audio.first, audio.second};
    size_t lengths[2] = {audio.firstLength, audio.secondLength};
    for (int k = 0; k < 2 && !cut; ++k) {
        const uint8_t* data = pieces[k];
        size_t left = lengths[k];
        while (left > 0) {
            if (plan.full()) {
                cut = true;
                break;
            }
            if (m_wantsMetadata && since >= m_metaInterval) {
                const utf8& text = live ? m_stream->icyMetadataAt(at, m_lookup).streamTitle : emptyTitle();
                if (text == *inForce) {
                    plan.add(sendPlan::unchanged, &unchangedBlock, 1);
                } else if (blockTaken) {
                    cut = true;
                    break;
                } else {
                    pvt_buildBlock(text);
                    m_blockTitle.assign(text);
                    inForce = &m_blockTitle;
                    plan.add(sendPlan::block, m_metadataBlock.data(), m_metadataBlock.size());
                    blockTaken = true;
                }
                since = 0;
            }
            size_t n = left;
            if (m_wantsMetadata) n = std::min<size_t>(n, m_metaInterval - since);
            plan.add(sendPlan::audio, data, n);
            data += n;
            left -= n;
            since += static_cast<uint32_t>(n);
            at += n;
        }
    }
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
        switch (plan.kinds[i]) {
        case sendPlan::control:
            m_pendingPtr += part;
            m_pendingRemaining -= part;
            if (m_pendingRemaining == 0) {
                if (!m_pendingIsBlock) utf8().swap(m_response); // the answer header is out
                m_pendingIsBlock = false;
            }
            break;
        case sendPlan::audio:
            m_intervalBytes += part;
            m_totalBytes += part;
            m_bytesSinceMetadata += static_cast<uint32_t>(part);
            position += part;
            break;
        case sendPlan::unchanged:
            m_bytesSinceMetadata = 0;
            break;
        case sendPlan::block:
            pvt_titleStarted();
            m_bytesSinceMetadata = 0;
            if (part < length) {
                m_pendingPtr = m_metadataBlock.data() + part;
                m_pendingRemaining = length - part;
                m_pendingIsBlock = true;
            }
            break;
        }
    }
    if (static_cast<size_t>(sent) < plan.bytes) return socketFull;
    return cut ? sentAllOfferedMoreWaiting : sentAll;
}

void protocol_marlowind1Client::pvt_buildBlock(const utf8& text) {
    const utf8* carried = &text;
    utf8 capped;
    if (text.size() > metadata::maxIcyMetadataText) {
        // The length byte cannot describe more; keep the title, cut to fit.
        capped = metadata::icyTitle(extractStreamTitle(text));
        carried = &capped;
    }
    const size_t n = carried->size();
    const size_t units = n == 0 ? 0 : (n + 16) / 16;
    m_metadataBlock.assign(16 * units + 1, 0);
    m_metadataBlock[0] = static_cast<uint8_t>(units);
    if (n) memcpy(m_metadataBlock.data() + 1, carried->data(), n);
}

void protocol_marlowind1Client::pvt_titleStarted() {
    // The line describes the title that has just ended.
    if (!m_lastMetadata.empty()) logW3C();
    m_lastMetadata.swap(m_blockTitle);
}

void protocol_marlowind1Client::logW3C() {
    if (!gOptions.w3cenable()) return;
    long seconds = static_cast<long>(::time(nullptr) - m_intervalStart);
    if (seconds < 0) seconds = 0;
    uint64_t rate = seconds == 0 ? 0 : (m_intervalBytes * 8) / static_cast<uint64_t>(seconds);
    w3cLog::log(m_streamID, m_clientAddr, m_clientHostName, extractStreamTitle(m_lastMetadata), m_userAgent,
                m_intervalBytes, seconds, static_cast<int>(std::min<uint64_t>(rate, INT_MAX)), m_status);
    resetCounters();
}

// ---- results

void protocol_marlowind1Client::pvt_checkTimeout(int limit) const {
    if (limit <= 0) return;
    const time_t now = ::time(nullptr);
    if (now - m_lastActivity >= limit)
        throwRuntimeError(m_logPrefix + " Timeout waiting to send data (" + timeText(now) + " " +
                          timeText(m_lastActivity) + "[" + timeText(now - m_lastActivity) + "] )");
}

timeSliceResult protocol_marlowind1Client::pvt_waitWritable(int limit) {
    if (m_stream) {
        // Due at no write position: only the stream's end (or the loss of its
        // source) wakes it. A player that reads nothing must not keep a dead stream,
        // or a server that is stopping, waiting for its send time-out.
        m_stream->addIcyWaiter(m_signal, readerWait{UINT64_MAX, 0});
        if (m_stream->isDead()) return pvt_runAgain();
    }
    timeSliceResult result;
    result.write(m_socket.get());
    if (limit > 0) {
        long long left = static_cast<long long>(limit) - (::time(nullptr) - m_lastActivity);
        result.timeout(static_cast<int>(std::max(1LL, std::min(left, static_cast<long long>(limit)))));
    }
    result.wakeOn(m_signal);
    return result;
}

timeSliceResult protocol_marlowind1Client::pvt_waitForData(bool sourceConnected) {
    readerWait wait = listenerWait(m_readPtr);
    m_stream->addIcyWaiter(m_signal, wait);
    // Losing the source or the stream wakes every waiter; a loss just before this
    // listener registered is caught here instead.
    if (m_stream->isDead() || (sourceConnected && !streamData::isSourceConnected(m_stream))) return pvt_runAgain();
    timeSliceResult result;
    result.wakeOn(m_signal);
    const long long us = timeoutOnWaitGrid(wait.timeoutMs, steadyNowUs());
    result.timeout(static_cast<int>(us / 1000000), static_cast<int>(us % 1000000));
    return result;
}

timeSliceResult protocol_marlowind1Client::pvt_runAgain() {
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}
