/*
 * Drives one outgoing relay connection as a state machine: each time slice runs the state in
 * m_state, which picks its successor and says in its result whether to run again at once or wait
 * for the socket. The path is resolve, connect, send the request, read the head line by line, then
 * hand the socket to a relay or start over at a redirect's target. Failures travel as exceptions
 * to timeSlice, which turns them into a delayed restart until the retry limit is reached. The
 * sending and receiving states share m_buffer, so it must be emptied between uses.
 */
#include "sources/relay.h"

#include "base/logger.h"
#include "config/config.h"
#include "core/handlerHooks.h"
#include "core/serverIdentity.h"
#include "core/threadedRunner.h"
#include "sources/icyRelay.h"
#include "sources/peltRelay.h"

#include <algorithm>
#include <cerrno>
#include <exception>

namespace {

void logInfo(const utf8& text) { QEV_logger::log(QEV_logger::infoMessage(text)); }

// A delay of 0 would retry a failing server without a pause.
int reconnectDelay() { return std::max(1, gOptions.relayreconnecttime()); }

} // namespace

// The URL is kept twice: m_streamConfig may be changed by a redirect, while
// m_configuredStreamConfig stays what a retry and the later relay go back to. Setting m_retryStart
// here makes afterFailure delay the first attempt as well.
protocol_relay::protocol_relay(const streamConfig& config, bool afterFailure)
    : m_streamConfig(config), m_configuredStreamConfig(config), m_lastActivity(::time(nullptr)),
      m_retryPending(afterFailure), m_retryStart(std::chrono::steady_clock::now()),
      m_state(&protocol_relay::state_Initial) {
    if (gOptions.relaydebug()) QEV_logger::log(QEV_logger::debugMessage("protocol_relay"));
}

protocol_relay::~protocol_relay() {
    if (gOptions.relaydebug()) QEV_logger::log(QEV_logger::debugMessage("~protocol_relay"));
}

void protocol_relay::pvt_debugState(const char* name) const {
    if (gOptions.relaydebug()) QEV_logger::log(QEV_logger::debugMessage(name));
}

int protocol_relay::pvt_timeLimit() const {
    return gOptions.effectiveAutoDumpSourceTime(static_cast<int>(m_configuredStreamConfig.streamID));
}

// Fetches the configuration afresh on each call so that a reload is noticed. It compares the
// configured URL, not the one in m_streamConfig, because a followed redirect would otherwise look
// like a changed configuration.
bool protocol_relay::pvt_stillWanted() const {
    if (exitRequested()) return false;
    const streamConfigMap configs = gOptions.getStreamConfigs();
    const auto it = configs.find(m_configuredStreamConfig.streamID);
    return it != configs.end() && it->second.relayUrl.url() == m_configuredStreamConfig.relayUrl.url();
}

timeSliceResult protocol_relay::timeSlice() {
    timeSliceResult result;
    if (exitRequested()) {
        result.m_done = true;
        return result;
    }
    // The flag stays set after the first failure; once the delay has run out pvt_delayLeft returns
    // false and the states run, until pvt_failed moves m_retryStart forward again.
    if (m_retryPending && pvt_delayLeft(result)) return result;
    try {
        return (this->*m_state)();
    } catch (const std::exception& e) {
        return pvt_failed(e);
    }
}

bool protocol_relay::pvt_delayLeft(timeSliceResult& result) const {
    using namespace std::chrono;
    const auto left = m_retryStart + seconds(reconnectDelay()) - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return false;
    // The cast cuts off fractions of a microsecond, so one is added to keep the wait from ending
    // early: 2.5 s left becomes 2500001 us, that is 2 s and 500001 us.
    const long long us = duration_cast<microseconds>(left).count() + 1;
    result.timeout(static_cast<int>(us / 1000000), static_cast<int>(us % 1000000));
    return true;
}

// Either arranges another attempt or throws out of timeSlice, which ends the retries. With a limit
// of 3 the first two failures lead to a restart and the third throws; a limit below 1 makes the
// first failure final. The count covers the connector's whole life, since no state resets it.
timeSliceResult protocol_relay::pvt_failed(const std::exception& e) {
    m_socket.reset();
    ++m_retryCount;
    const int limit = gOptions.relayconnectretries();
    if (gOptions.relaydebug())
        QEV_logger::log(
            QEV_logger::debugMessage("timeSlice m_retryCount:" + tos(m_retryCount) + " retryLimit:" + tos(limit)));
    if (m_retryCount >= limit || limit < 1) throwRuntimeError(m_logPrefix + e.what());
    QEV_logger::log(QEV_logger::errorMessage(e.what()));
    m_retryPending = true;
    m_state = &protocol_relay::state_Initial;
    m_streamConfig = m_configuredStreamConfig; // a redirect is forgotten; its count is not
    m_retryStart = std::chrono::steady_clock::now();
    timeSliceResult result;
    pvt_delayLeft(result);
    return result;
}

// Entered at the start, after a redirect and after a failure, so host, port, path and log prefix
// are derived again from m_streamConfig each time. This is the one place that asks whether the
// relay is still wanted; a reload during an attempt takes effect only at the next pass through
// here.
timeSliceResult protocol_relay::state_Initial() {
    pvt_debugState("state_Initial");
    timeSliceResult result;
    if (!pvt_stillWanted()) {
        result.m_done = true;
        return result;
    }
    m_host = m_streamConfig.relayUrl.host();
    m_port = m_streamConfig.relayUrl.port();
    m_path = m_streamConfig.relayUrl.path();
    m_logPrefix = "[" + m_host + ":" + tos(m_port) + m_path + "]";
    m_state = &protocol_relay::state_ResolveServer;
    result.m_runAgain = true;
    return result;
}

timeSliceResult protocol_relay::state_ResolveServer() {
    pvt_debugState("state_ResolveServer");
    // Each attempt needs a new socket, as a failure or redirect has given up the previous one. It
    // is made non-blocking before the connect so that state_Connect does not hold up the network
    // thread.
    m_socket.reset(socketOps::createTCPSocketTHROW());
    socketOps::setNonblockTHROW(m_socket.get(), true);
    m_address = socketOps::resolve(m_host.hideAsString(), m_port);
    if (m_address.empty()) throwRuntimeError(m_logPrefix + " Could not resolve host address");
    m_state = &protocol_relay::state_Connect;
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

timeSliceResult protocol_relay::state_Connect() {
    pvt_debugState("state_Connect");
    logInfo(m_logPrefix + " Connecting as relay.");
    if (socketOps::connect(m_socket.get(), m_address, m_port) == socketOps::socketError) {
        // Saved at once, before a later call can overwrite errno. EINPROGRESS is the usual answer
        // of a non-blocking connect, and after EINTR the connect also carries on in the
        // background, so both proceed to state_ConnectWait.
        const int err = errno;
        // A refusal on this machine comes at once, not through the connect's status.
        if (err != EINPROGRESS && err != EINTR) throwRuntimeError(m_logPrefix + " " + socketOps::errMsg(err));
    }
    m_lastActivity = ::time(nullptr);
    m_state = &protocol_relay::state_ConnectWait;
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

timeSliceResult protocol_relay::state_ConnectWait() {
    pvt_debugState("state_ConnectWait");
    const int limit = pvt_timeLimit();
    const time_t now = ::time(nullptr);
    // m_lastActivity was set when the connect began. With a limit of 30 and a start at 100 this
    // throws from 130 on; a limit of 0 switches the check off.
    if (limit > 0 && now - m_lastActivity >= limit) throwRuntimeError(m_logPrefix + " Connect timeout");
    std::string error;
    timeSliceResult result;
    switch (socketOps::connectStatus(m_socket.get(), error)) {
    // Still connecting: the state stays as it is, and the next slice asks for the status again
    // after a socket event or the time-out.
    case 1:
        result.read(m_socket.get());
        result.write(m_socket.get());
        result.timeout(secondsLeft(limit, m_lastActivity, now));
        return result;
    case 2:
        m_lastActivity = now;
        m_state = &protocol_relay::state_SendGreeting;
        result.m_runAgain = true;
        return result;
    case 0:
        throwRuntimeError(m_logPrefix + " " + error);
    default:
        throwRuntimeError(m_logPrefix + " Unknown non-blocking connect state.");
    }
}

timeSliceResult protocol_relay::state_SendGreeting() {
    pvt_debugState("state_SendGreeting");
    // Drops the head of an earlier answer, whose status line and headers would otherwise mix with
    // those of the next server after a redirect or retry.
    m_response.clear();
    m_buffer = "GET " + m_path + " HTTP/1.1\r\nHost:" + m_host + "\r\nUser-Agent:" + userAgent() +
               " \r\nPeltonic transport type:TCP\r\nAccept:*/*\r\nicy-metadata:1\r\n\r\n";
    if (gOptions.relaydebug()) QEV_logger::log(QEV_logger::debugMessage(m_logPrefix + " Sending request\n" + m_buffer));
    m_send.point(m_buffer);
    m_state = &protocol_relay::state_Send;
    m_nextState = &protocol_relay::state_WaitForResponse;
    m_lastActivity = ::time(nullptr);
    timeSliceResult result;
    result.write(m_socket.get());
    result.timeout(secondsLeft(pvt_timeLimit(), m_lastActivity, m_lastActivity));
    return result;
}

timeSliceResult protocol_relay::state_Send() {
    timeSliceResult result;
    // The state is left only when sendStep returns true. The request is then cleared from m_buffer
    // because state_RecvLine collects the answer's first line in the same buffer.
    if (sendStep(m_socket.get(), m_send, m_lastActivity, m_logPrefix, result)) {
        m_buffer.clear();
        m_state = m_nextState;
    }
    return result;
}

timeSliceResult protocol_relay::state_WaitForResponse() {
    m_state = &protocol_relay::state_RecvLine;
    m_nextState = &protocol_relay::state_GotResponseLine;
    m_lastActivity = ::time(nullptr);
    timeSliceResult result;
    result.read(m_socket.get());
    result.timeout(secondsLeft(pvt_timeLimit(), m_lastActivity, m_lastActivity));
    return result;
}

timeSliceResult protocol_relay::state_RecvLine() {
    timeSliceResult result;
    if (readLineStep(m_socket.get(), m_buffer, m_lastActivity, m_logPrefix, pvt_timeLimit(), result))
        m_state = m_nextState;
    return result;
}

timeSliceResult protocol_relay::state_GotResponseLine() {
    m_lastActivity = ::time(nullptr);
    timeSliceResult result;
    // True means the empty line that ends the head has arrived. Until then m_buffer is emptied
    // after each line, so that the next one does not start with old text, and state_RecvLine runs
    // again.
    if (m_response.addLine(m_buffer, gOptions.maxheaderlinecount(), m_logPrefix)) {
        m_state = &protocol_relay::state_DetermineProtocol;
        result.m_runAgain = true;
        return result;
    }
    m_buffer.clear();
    m_state = &protocol_relay::state_RecvLine;
    m_nextState = &protocol_relay::state_GotResponseLine;
    result.read(m_socket.get());
    result.timeout(secondsLeft(pvt_timeLimit(), m_lastActivity, m_lastActivity));
    return result;
}

timeSliceResult protocol_relay::state_DetermineProtocol() {
    pvt_debugState("state_DetermineProtocol");
    const relayAnswer answer = readRelayAnswer(m_response, m_logPrefix);
    timeSliceResult result;
    if (answer.what == relayAnswer::redirect) {
        QEV_logger::log(QEV_logger::warningMessage(m_logPrefix + " Received redirect to " + answer.location));
        // Counted before the comparison: with a maximum of 3 the fourth redirect fails. The
        // redirects of all this connector's attempts add up.
        if (++m_redirectCount > gOptions.maxhttpredirects()) throwRuntimeError(m_logPrefix + " Max redirects exceeded");
        // Only the working copy changes; state_Initial then reads the new host, port and path from
        // it. A location that cannot be used raises and counts as a failed attempt.
        m_streamConfig.relayUrl = redirectTarget(answer.location);
        m_socket.reset();
        m_state = &protocol_relay::state_Initial;
        result.m_runAgain = true;
        return result;
    }
    const utf8Map& headers = m_response.headers();
    if (gOptions.relaydebug()) {
        utf8 text = m_logPrefix + " Received headers\n";
        for (const auto& h : headers) text += h.first + ": " + h.second + "\n";
        QEV_logger::log(QEV_logger::debugMessage(text));
    }
    // The relay gets the configured stream, so that after a lost connection it starts again from
    // the configured URL, while host, port and path name the server actually reached, perhaps
    // through redirects. Any answer that is neither a redirect nor Peltonic goes to the ICY relay.
    if (answer.what == relayAnswer::peltStream)
        result.handOver(new protocol_relay_pelt(answer.pelt20, std::move(m_socket), m_configuredStreamConfig, m_host,
                                                m_port, m_path, headers));
    else
        result.handOver(new protocol_relay_marlowind(std::move(m_socket), m_configuredStreamConfig, m_host, m_port,
                                                     m_path, headers));
    return result;
}

// The new connector starts with fresh retry and redirect counts and, through the true argument,
// waits the reconnect delay before its first attempt.
void reconnectRelay(const streamConfig& config, bool anotherRelayFeedsStream) {
    if (exitRequested() || anotherRelayFeedsStream) return;
    scheduleOrDelete(new protocol_relay(config, true));
}
