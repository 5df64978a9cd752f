/*
 * Runs one source connection as a chain of states, each doing one step and returning what the
 * runner should wait for next. The password is checked first and answered through state_Send; on
 * success, header lines are read one by one and stored until an empty line, which applies the
 * formats, claims the stream and starts the copying of audio. The send and receive states are
 * shared and know nothing of their successor, so whoever enters them must have set m_nextState.
 * Failures in the headers or in claiming the stream are thrown, not answered, and leave the
 * cleanup to the destructor.
 */
#include "sources/marlowindSource.h"

#include "base/logger.h"
#include "config/config.h"
#include "core/handlerSteps.h"
#include "sources/sourceRules.h"
#include "sources/passwordGuard.h"
#include "sources/streamDescriptions.h"
#include "sources/streamReceive.h"
#include "streams/streamData.h"

#include <cstdint>

namespace {

// This protocol cannot name a stream: it always feeds stream 1.
const int icySourceStream = 1;

const char okReply[] = "OK2\r\nicy-caps:11\r\n\r\n";
const char badPasswordReply[] = "invalid password\r\n";

const char connectionText[] = " Marlowind 1 source connection.";
const char badPasswordText[] = " connection denied. Bad password.";
const char tooManyHeadersText[] = " Max icy header lines exceeded";
const char badHeaderText[] = " connection rejected. Bad icy header string [";
const char notConfiguredText[] = " Source rejected. Stream ";
const char notConfiguredTailText[] = " must be defined in config file";
const char streamRefusedText[] = " Could not create stream, a source is probably already connected.";

// The keys whose value may be empty, as sent (case counts), and what an empty one
// stands for. Tools built on the common streaming library send their AIM and ICQ
// contacts empty when none is set, so those two are taken like ZEB and QOR.
struct emptyValueRule {
    const char* key;
    const char* value;
};
const emptyValueRule emptyValueRules[] = {
    {"icy-irc", "N/A"}, {"icy-zeb", "N/A"}, {"icy-aim", "N/A"}, {"icy-qor", "0"}, {"icy-icq", "0"},
};

} // namespace

// The password line has been read before this object exists, so the first state checks it without
// touching the socket. The idle clock starts here.
protocol_marlowindSource::protocol_marlowindSource(ownedSocket socket, const utf8& hostName, const utf8& address,
                                                   int port, const utf8& passwordLine)
    : m_socket(std::move(socket)), m_clientHostName(hostName), m_clientAddr(address), m_clientPort(port),
      m_logPrefix(srcLogPrefixSid(address, port, icySourceStream)), m_password(passwordLine),
      m_lastActivity(::time(nullptr)), m_state(&protocol_marlowindSource::state_ConfirmPassword) {
    QEV_logger::log(QEV_logger::infoMessage(m_logPrefix + connectionText));
}

protocol_marlowindSource::~protocol_marlowindSource() {
    // m_stream is null unless pvt_attachStream got a stream, so a connection that failed earlier
    // releases nothing. The signal is unregistered first because it is a member of this object and
    // must not stay known to a stream that outlives it.
    if (m_stream) {
        m_stream->removeIcyWaiter(m_streamEnded);
        streamData::releaseSource(m_stream);
        m_stream = nullptr;
    }
}

timeSliceResult protocol_marlowindSource::timeSlice() {
    // Tested before the state runs, so that state_StreamData is not entered with a stream that was
    // killed between two slices.
    if (m_stream && m_stream->isDead()) {
        timeSliceResult result;
        result.m_done = true;
        return result;
    }
    return (this->*m_state)();
}

timeSliceResult protocol_marlowindSource::state_ConfirmPassword() {
    timeSliceResult result;
    if (!sourcePasswordMatches(icySourceStream, m_password)) {
        // An address that keeps guessing is answered slowly, its lines folded.
        const time_t now = ::time(nullptr);
        const passwordGuard::verdict v = passwordGuard::wrongPassword(m_clientAddr, now);
        if (v.log)
            QEV_logger::log(QEV_logger::errorMessage(passwordGuard::refusalLine(m_logPrefix + badPasswordText, v)));
        // The reply and the state after it are set before the delay is looked at, so the delayed
        // path can later go to state_Send with nothing more to prepare. The minus one keeps the
        // terminating zero off the wire.
        m_send.point(badPasswordReply, sizeof(badPasswordReply) - 1);
        m_nextState = &protocol_marlowindSource::state_Close;
        if (v.delay > 0) {
            // This path returns before the common clear below, so it empties the password itself.
            // A refusal decided at second 100 with a delay of 2 falls due at second 102, and the
            // result asks for the time-out only, not for the socket.
            m_password.clear();
            m_refusalDue = now + v.delay;
            m_state = &protocol_marlowindSource::state_DelayRefusal;
            result.timeout(v.delay);
            return result;
        }
    } else {
        passwordGuard::rightPassword(m_clientAddr, ::time(nullptr));
        m_send.point(okReply, sizeof(okReply) - 1);
        m_nextState = &protocol_marlowindSource::state_WaitForIcyHeaders;
    }
    m_password.clear();
    m_state = &protocol_marlowindSource::state_Send;
    result.write(m_socket.get());
    return result;
}

timeSliceResult protocol_marlowindSource::state_DelayRefusal() {
    timeSliceResult result;
    // The check puts the remaining time into the result, so waking too early just leads to another
    // wait.
    if (passwordGuard::refusalPending(m_refusalDue, result)) return result;
    m_state = &protocol_marlowindSource::state_Send;
    result.write(m_socket.get());
    return result;
}

timeSliceResult protocol_marlowindSource::state_Send() {
    timeSliceResult result;
    // Until the step reports the reply as sent, m_state stays and the next slice goes on with the
    // rest.
    if (sendStep(m_socket.get(), m_send, m_lastActivity, m_logPrefix, result)) m_state = m_nextState;
    return result;
}

timeSliceResult protocol_marlowindSource::state_WaitForIcyHeaders() { return pvt_readAgain(); }

// Each caller arrives with m_lineBuffer empty: nothing has been read before the first header, and
// each stored header clears it.
timeSliceResult protocol_marlowindSource::pvt_readAgain() {
    m_state = &protocol_marlowindSource::state_RecvLine;
    m_nextState = &protocol_marlowindSource::state_GotIcyHeaderLine;
    timeSliceResult result;
    result.read(m_socket.get());
    return result;
}

timeSliceResult protocol_marlowindSource::state_RecvLine() {
    timeSliceResult result;
    if (readLineStep(m_socket.get(), m_lineBuffer, m_lastActivity, m_logPrefix, result)) m_state = m_nextState;
    return result;
}

timeSliceResult protocol_marlowindSource::state_GotIcyHeaderLine() {
    // Counted before the line is looked at, so the empty line that ends a full map
    // is refused too.
    if (m_headers.size() >= gOptions.maxheaderlinecount()) throwRuntimeError(m_logPrefix + tooManyHeadersText);
    m_lineBuffer = stripWhitespace(m_lineBuffer);
    if (!m_lineBuffer.empty()) {
        pvt_storeHeader();
        m_lineBuffer.clear();
        return pvt_readAgain();
    }

    // The formats come before the debug lines and before pvt_attachStream, so that both the log
    // and the stream's description show the final name and URL.
    pvt_applyFormats();
    if (gOptions.marlowindsourcedebug())
        for (const auto& header : m_headers)
            QEV_logger::log(
                QEV_logger::debugMessage(m_logPrefix + " icy header [" + header.first + ":" + header.second + "]"));
    pvt_attachStream();
    m_state = &protocol_marlowindSource::state_StreamData;
    // At once: a tool that sends its headers and then nothing must meet the silence
    // limit, which that state's result carries.
    return state_StreamData();
}

void protocol_marlowindSource::pvt_storeHeader() {
    // Only the first colon separates, so a value may hold more of them: "icy-name: News: Live"
    // gives the key icy-name and the value "News: Live".
    const size_t colon = m_lineBuffer.find(':');
    if (colon == utf8::npos) throwRuntimeError(m_logPrefix + badHeaderText + m_lineBuffer + "]");
    const utf8 key = stripWhitespace(m_lineBuffer.substr(0, colon));
    utf8 value = stripWhitespace(m_lineBuffer.substr(colon + 1));
    if (key.empty()) throwRuntimeError(m_logPrefix + badHeaderText + m_lineBuffer + "]");
    if (value.empty()) {
        // The key is compared before it is lower-cased: "icy-irc:" is stored as N/A, while
        // "ICY-IRC:" matches no rule, stays empty and is refused below.
        for (const emptyValueRule& rule : emptyValueRules)
            if (key == rule.key) value = rule.value;
        if (value.empty()) throwRuntimeError(m_logPrefix + badHeaderText + m_lineBuffer + "]");
    }
    // A key sent again, in whatever case, replaces the earlier value.
    m_headers[toLower(key)] = value;
}

void protocol_marlowindSource::pvt_applyFormats() {
    const utf8 titleFormat = gOptions.titleformat();
    // A configured format yields an icy-name even when the tool sent none, as the format is then
    // applied to an empty text.
    if (!titleFormat.empty()) m_headers["icy-name"] = applyFormat(titleFormat, mapGet(m_headers, "icy-name", ""));
    const utf8 urlFormat = gOptions.urlformat();
    if (!urlFormat.empty()) m_headers["icy-url"] = applyFormat(urlFormat, mapGet(m_headers, "icy-url", ""));
}

// Both refusals throw while m_stream is still null, so the destructor has nothing to give back.
void protocol_marlowindSource::pvt_attachStream() {
    streamSource source;
    if (!configuredStreamSource(icySourceStream, m_clientAddr, m_clientPort, source))
        throwRuntimeError(m_logPrefix + notConfiguredText + tos(icySourceStream) + notConfiguredTailText);
    m_stream = streamData::createStream(icySourceStream, describeIcyStream(m_headers), source);
    if (!m_stream) throwRuntimeError(m_logPrefix + streamRefusedText);
    // Due at no write position: only a kill (or this source's own release) sets it.
    m_stream->addIcyWaiter(m_streamEnded, readerWait{UINT64_MAX, 0});
}

timeSliceResult protocol_marlowindSource::state_StreamData() {
    const int limit = gOptions.effectiveAutoDumpSourceTime(icySourceStream);
    const time_t now = raiseWhenIdle(limit, m_lastActivity, m_logPrefix, streamDataTimeoutText);

    uint8_t buffer[streamReceiveSize];
    // The bounded count hands the network thread back even when the source sends without pause; a
    // receive that brings nothing ends the loop early.
    for (int i = 0; i < streamReceivesPerSlice; ++i) {
        const size_t got = receiveStreamData(m_socket.get(), buffer, sizeof(buffer), m_logPrefix);
        if (got == 0) break;
        m_lastActivity = ::time(nullptr);
        m_stream->writeIcyData(buffer, got);
    }

    timeSliceResult result;
    // The next slice comes with new data, with the end of the stream, or when the idle limit runs
    // out, whichever is first.
    result.read(m_socket.get());
    result.wakeOn(m_streamEnded);
    result.timeout(secondsLeft(limit, m_lastActivity, now));
    return result;
}

timeSliceResult protocol_marlowindSource::state_Close() {
    timeSliceResult result;
    result.m_done = true;
    return result;
}
