// relayFeed: what the ICY relay and the Peltonic relay share. Each takes over the
// connection the relay connector opened and read the answer's head from, feeds
// the configured stream as its source, ends quietly once the stream is killed, and
// when its connection fails gives the stream up and starts a new connector (unless
// the server is stopping or another relay feeds the stream). A derived relay
// supplies its states through runState. Owned by the network thread that runs it.
#pragma once

#include "base/sync.h"
#include "base/utf8.h"
#include "config/streamConfig.h"
#include "core/ownedSocket.h"
#include "core/runnable.h"
#include "streams/streamDescription.h"

#include <ctime>

class streamData;

class relayFeed : public runnable {
public:
    timeSliceResult timeSlice() final;

    relayFeed(const relayFeed&) = delete;
    relayFeed& operator=(const relayFeed&) = delete;

protected:
    // lostText: logged after the prefix when the relay gives its stream up.
    relayFeed(ownedSocket socket, const streamConfig& config, const utf8& host, int port, const utf8& path,
              const utf8Map& headers, const char* lostText);
    // Gives the stream back and closes the socket.
    ~relayFeed() override;

    // The relay's current state.
    virtual timeSliceResult runState() = 0;

    // Creates the stream of the configured id from the description, or gets it back
    // when it has the same format. Raises "<prefix> Could not create stream, a source
    // is probably already connected." when something else feeds it.
    void attachStream(const streamDescription& description);
    // Gives the stream up (with the lost text) and closes the socket; once.
    void disconnect();
    // T: the stream's data time-out, 0 for none.
    int timeLimit() const;
    // Waits until the socket is readable or the stream is killed, at most what is left
    // of the time-out since the last activity.
    void awaitData(timeSliceResult& result, time_t now);
    // Makes the slice's result also end its wait when the stream is killed.
    void wakeWhenKilled(timeSliceResult& result) { result.wakeOn(m_streamEnded); }

    ownedSocket m_socket;
    const streamConfig m_streamConfig;
    const utf8 m_host;
    const int m_port;
    const utf8 m_path;
    utf8Map m_responseHeaders;
    const utf8 m_logPrefix;
    streamData* m_stream = nullptr;
    time_t m_lastActivity;

private:
    const char* const m_lostText;
    bool m_refusedForRelay = false; // another relay held the stream
    // Registered with the stream so that killing it wakes a silent relay at once.
    pipeDrivenSignal<QEV_namespace::mutex> m_streamEnded;
};
