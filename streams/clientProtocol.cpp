#include "streams/clientProtocol.h"

namespace {

std::atomic<uint64_t> s_lastClientId{0};

} // namespace

clientProtocol::clientProtocol(pipeDrivenSignalBase& wakeUp)
    : m_clientId(s_lastClientId.fetch_add(1, std::memory_order_relaxed) + 1), m_wakeUp(wakeUp) {}

void clientProtocol::kick() {
    // The flag is stored before the signal is set, so the time slice that the
    // signal causes is sure to see it.
    m_kicked.store(true, std::memory_order_release);
    m_wakeUp.set();
}
