/*
 * Picks the listener for a connection by scanning a fixed table in order and returning the first
 * row that fits, with the factory to call. The rows have static storage, so the returned pointer
 * stays valid and is not to be freed.
 */
#include "listeners/listenerTable.h"

#include "core/handlerHooks.h"
#include "listeners/protocol_marlowind1Client.h"
#include "listeners/protocol_marlowind2Client.h"

namespace {

const char peltListenerName[] = "protocol_marlowind2Client";

runnable* makePeltListener(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                           const httpRequestInfo& request) {
    return new protocol_marlowind2Client(std::move(socket), hostName, address, port, request);
}

runnable* makeIcyListener(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                          const httpRequestInfo& request) {
    return new protocol_marlowind1Client(std::move(socket), hostName, address, port, request);
}

// Order matters: on a port with both bits, an agent containing "peltonic/2.1" must meet its own
// row before the last one, which takes any agent.
const listenerRow listenerRows[] = {
    // A server of this kind relaying another always speaks Peltonic.
    {peltListenerName, protocolMask::peltListeners, "tw_relx2", &makePeltListener},
    {peltListenerName, protocolMask::icyListeners | protocolMask::peltListeners, "peltonic/2.1", &makePeltListener},
    {"protocol_marlowind1Client", protocolMask::icyListeners, nullptr, &makeIcyListener},
};

} // namespace

const listenerRow* chooseListener(int protocolMask, const utf8& lowerCaseAgent) {
    for (const listenerRow& row : listenerRows) {
        // All of the row's bits must be set, not just one of them.
        if ((protocolMask & row.portBits) != row.portBits) continue;
        if (row.agentPart && lowerCaseAgent.find(utf8(row.agentPart)) == utf8::npos) continue;
        return &row;
    }
    return nullptr;
}
