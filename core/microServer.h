// A listening socket (microServer): accepts connections, one per time slice, and
// hands each to a microConnection that finds out its protocol. Created by the main
// body at start-up and owned from then on by the network thread it is scheduled
// on; it ends once the exit flag is raised. Runs on that thread only.
#pragma once

#include "core/ownedSocket.h"
#include "core/runnable.h"

class microServer : public runnable {
public:
    // Opens the socket at once; raises "Error opening port <port> because <reason>".
    // An empty address listens on every local address.
    microServer(const utf8& bindAddress, int port, int mask);

    timeSliceResult timeSlice() override;
    utf8 name() const override { return "microServer"; }

private:
    void open();
    // One connection, when one is waiting. Returns the error number of a failed
    // accept, 0 otherwise; a lack of descriptors is no exception, so that handling
    // it needs none (see socketOps::acceptNonBlocking).
    int acceptConnection();

    ownedSocket m_socket;
    utf8 m_bindAddress;
    int m_port;
    int m_mask;
    // Set while accepts fail for lack of descriptors or memory: the failure is
    // logged once, and the socket rests for a moment instead of waking the thread
    // again at once.
    bool m_shortage = false;
};
