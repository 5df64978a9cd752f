#include "listeners/listenerTable.h"

#include "core/handlerHooks.h"
#include "core/handlerSteps.h"
#include "core/socketIo.h"
#include "listeners/protocol_marlowind1Client.h"

namespace {

const char peltListenerName[] = "protocol_marlowind2Client";

// Stands in for the Peltonic-over-HTTP listener until it is built: answers 404 and
// closes, as the front end's pages that are still to come do.
class peltListenerStandIn : public runnable {
public:
    peltListenerStandIn(ownedSocket socket, const utf8& hostName, int port)
        : m_socket(std::move(socket)), m_logPrefix(dstLogPrefix(hostName, port)), m_lastActivity(::time(nullptr)) {
        m_send.point(notFound, sizeof(notFound) - 1);
    }

    timeSliceResult timeSlice() override {
        timeSliceResult r;
        if (sendStep(m_socket.get(), m_send, m_lastActivity, m_logPrefix, r)) {
            r.clear();
            r.m_done = true;
        }
        return r;
    }
    utf8 name() const override { return peltListenerName; }

private:
    static constexpr char notFound[] = "HTTP/1.1 404 Not Found\r\n\r\n";

    ownedSocket m_socket;
    const utf8 m_logPrefix;
    time_t m_lastActivity;
    outboundBuffer m_send;
};

runnable* makePeltListener(ownedSocket socket, const utf8& hostName, const utf8&, int port,
                           const httpRequestInfo&) {
    return new peltListenerStandIn(std::move(socket), hostName, port);
}

runnable* makeIcyListener(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                          const httpRequestInfo& request) {
    return new protocol_marlowind1Client(std::move(socket), hostName, address, port, request);
}

const listenerRow listenerRows[] = {
    // A server of this kind relaying another always speaks Peltonic.
    {peltListenerName, protocolMask::peltListeners, "tw_relx2", &makePeltListener},
    {peltListenerName, protocolMask::icyListeners | protocolMask::peltListeners, "peltonic/2.1", &makePeltListener},
    {"protocol_marlowind1Client", protocolMask::icyListeners, nullptr, &makeIcyListener},
};

} // namespace

const listenerRow* chooseListener(int protocolMask, const utf8& lowerCaseAgent) {
    for (const listenerRow& row : listenerRows) {
        if ((protocolMask & row.portBits) != row.portBits) continue;
        if (row.agentPart && lowerCaseAgent.find(utf8(row.agentPart)) == utf8::npos) continue;
        return &row;
    }
    return nullptr;
}
