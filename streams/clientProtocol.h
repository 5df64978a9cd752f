// The part that every listener class shares (second base beside runnable): the
// listener's id in the statistics and its kicked flag. The listener owns the object
// and the wake-up signal it is given. kick() may come from any thread, with the
// statistics mutex held; everything else belongs to the listener's own thread.
#pragma once

#include "core/runnable.h"

#include <atomic>
#include <cstdint>

class clientProtocol {
public:
    // The signal is the listener's own wake-up signal, usually a member of the
    // derived class: it is only bound here, never used before kick(). The listener
    // leaves the statistics (stats::removeClient) in its own destructor, before the
    // signal is destroyed, so a kick never reaches a dead signal.
    explicit clientProtocol(pipeDrivenSignalBase& wakeUp);
    virtual ~clientProtocol() {}
    clientProtocol(const clientProtocol&) = delete;
    clientProtocol& operator=(const clientProtocol&) = delete;

    // Sets the kicked flag, then the wake-up signal, so that the listener's network
    // thread runs it at once and it ends. Never fails.
    void kick();
    bool isKicked() const { return m_kicked.load(std::memory_order_acquire); }

    // Unique for the life of the process, counted from 1; the statistics key and the
    // id that the admin pages kick by.
    uint64_t clientId() const { return m_clientId; }

protected:
    std::atomic<bool> m_kicked{false};

private:
    const uint64_t m_clientId;
    pipeDrivenSignalBase& m_wakeUp;
};
