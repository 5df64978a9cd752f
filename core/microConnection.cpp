#include "core/microConnection.h"

#include "base/byteOrder.h"
#include "config/config.h"
#include "core/handlerHooks.h"
#include "core/peltConstants.h"
#include "core/socketIo.h"
#include "core/threadedRunner.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace {

const unsigned char rtmpVersion = 0x03;

unsigned bigEndian16(const utf8& bytes, size_t at) { return byteOrder::readBE16(bytes.data() + at); }

} // namespace

microConnection::microConnection(ownedSocket socket, const utf8& host, const utf8& address, int port, int mask)
    : m_host(host), m_address(address), m_port(port), m_socket(std::move(socket)), m_since(::time(nullptr)),
      m_logPrefix(srcLogPrefix(address, port)), m_mask(mask) {}

timeSliceResult microConnection::timeSlice() {
    timeSliceResult result;
    const int limit = gOptions.effectiveAutoDumpSourceTime(1);
    const size_t maxLine = gOptions.maxheaderlinesize();
    const time_t now = raiseWhenIdle(limit, m_since, m_logPrefix, " Timeout waiting for data (");

    const int fd = m_socket.get();
    unsigned char piece[4096];
    while (!exitRequested()) {
        // Look at what is there, decide byte by byte as if each had been read on its
        // own, then take exactly the bytes up to the decision: the rest belongs to
        // the handler. Never more than one byte beyond the line limit.
        const size_t room = m_header.size() <= maxLine ? maxLine + 1 - m_header.size() : 1;
        const ssize_t seen = ::recv(fd, piece, std::min(room, sizeof(piece)), MSG_PEEK);
        if (seen <= 0) {
            const int err = errno;
            if (seen < 0 && err == EINTR) continue;
            if (seen < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
                result.read(fd);
                result.timeout(secondsLeft(limit, m_since, now));
                return result;
            }
            if (seen == 0) throwRuntimeError(m_logPrefix + " Remote socket closed while waiting for data");
            throwRuntimeError(m_logPrefix + " Socket error while waiting for data. " + socketErrorString(err));
        }
        const size_t before = m_header.size();
        verdict v = needMore;
        size_t take = static_cast<size_t>(seen);
        for (size_t i = 0; i < static_cast<size_t>(seen); ++i) {
            m_header.push_back(piece[i]);
            if (m_header.size() > maxLine) throwRuntimeError(m_logPrefix + " protocol header line is too large");
            v = pvt_classify();
            if (v != needMore) {
                take = i + 1;
                break;
            }
        }
        const ssize_t got = ::recv(fd, piece, take, 0);
        if (got > 0 && before == 0) m_since = ::time(nullptr);
        if (got < 0 || static_cast<size_t>(got) != take) {
            // Fewer bytes than were seen: keep what was really taken and look again.
            m_header.resize(before + static_cast<size_t>(std::max<ssize_t>(got, 0)));
            continue;
        }
        if (v != needMore) {
            // A protocol the port does not admit ends the connection without a word:
            // closed with this object, once the thread has let go of the socket.
            runnable* handler = pvt_handler(v);
            if (handler) result.handOver(handler);
            break;
        }
    }
    result.m_done = true;
    return result;
}

microConnection::verdict microConnection::pvt_classify() const {
    const size_t n = m_header.size();
    const unsigned char first = m_header[0];
    if (n == 1 && first == rtmpVersion && (m_mask & protocolMask::rtmpListeners)) return rtmp;
    if (first == peltSyncByte && n >= peltHeaderSize && n == bigEndian16(m_header, 4) + peltFrameOverhead)
        return peltFrame;
    // A Peltonic frame may hold 0x0A in its length or payload: only the frame's own
    // length or the line limit ends it.
    const bool inFrame = n >= 2 && first == peltSyncByte && m_header[1] == 0x00;
    if (!inFrame && m_header[n - 1] == '\n') {
        if (startsWith(m_header, "GET") || startsWith(m_header, "POST")) return requestLine;
        // Broadcast tools ask an HTTP port with "OPTIONS *" whether it offers TLS.
        if ((m_mask & protocolMask::httpAny) && startsWith(m_header, "OPTIONS ")) return requestLine;
        return sourceLine;
    }
    return needMore;
}

runnable* microConnection::pvt_handler(verdict v) {
    handlerFactories& h = handlers();
    runnable* handler = nullptr;
    switch (v) {
    case rtmp:
        handler = h.rtmpClient(std::move(m_socket), m_host, m_address, m_port, rtmpVersion);
        break;
    case peltFrame:
        if (m_mask & protocolMask::peltSources) {
            const bool version20 = bigEndian16(m_header, 2) != peltClass::login21;
            handler = h.pelt2Source(std::move(m_socket), m_host, m_address, m_port, m_header.data(), m_header.size(),
                                    version20);
        }
        break;
    case requestLine:
        if (m_mask & protocolMask::httpAny)
            handler = h.httpStyle(std::move(m_socket), m_host, m_address, m_port, stripWhitespace(m_header), m_mask,
                                  startsWith(m_header, "POST"), m_since);
        break;
    case sourceLine:
        if (m_mask & protocolMask::icySources)
            handler = h.marlowindSource(std::move(m_socket), m_host, m_address, m_port, stripWhitespace(m_header));
        break;
    case needMore:
        break;
    }
    return handler;
}
