// The listener statistics: one record per admitted listener of every stream, the
// server-wide listener total, the listener limits with reserved places, peaks, hits
// and the figures of the pages and directory reports. One process-wide module over
// static data; every call takes the statistics mutex for its whole length (never a
// stream lock while holding it), so any thread may call. Nothing here fails.
#pragma once

#include "base/utf8.h"

#include <cstdint>
#include <ctime>
#include <vector>

class clientProtocol;

// One admitted listener, as the pages see it.
struct listenerStats {
    time_t connectTime;
    bool longReported; // counted by a marking report as connected past 300 s
    bool newReported;  // counted by a marking report as new
    utf8 address;
    int port;
    utf8 userAgent;
    uint64_t uid; // the listener's id (clientProtocol::clientId), shown on the pages
    bool reserved;
    uint64_t clientID; // the same id; stats::kickClient matches it
    bool kicked;
};

class stats {
public:
    // A stream's own listener limit, 0 for none. Called without any lock held.
    typedef unsigned (*streamLimitReader)(int streamID);
    typedef time_t (*clockReader)();

    // True when the listener is admitted: the metadata pullers and the directory
    // tester always, unrecorded; others while the stream and the server have room,
    // and a reserved listener always, another listener being kicked to make room.
    static bool addClient(int streamID, clientProtocol* client, const utf8& address, int port,
                          const utf8& userAgent, bool reserved);
    // Only for a listener that addClient recorded; a second call changes nothing.
    static void removeClient(int streamID, clientProtocol* client);
    static void kickClient(int streamID, uint64_t uid);
    // Sets the stream's peak and hits to its current number of listeners.
    static void resetPeak(int streamID);
    // Appends copies of the stream's records in id order; the vector is not cleared.
    static void getClientData(int streamID, std::vector<listenerStats>& out);
    // The figures of a stream, all 0 for a stream never seen. With mark set, the
    // listeners counted as new and as long-connected are not counted so again.
    static void getStats(int streamID, int& listeners, int& averageTime, int& longUnreported,
                         int& newUnreported, int& peak, int& unique, int& hits, bool mark);
    // Kicks one listener that is neither reserved nor kicked: of this stream, else
    // (anyStream) of the lowest-numbered stream that has one. True when one was.
    static bool kickAnother(int streamID, bool anyStream);
    // Listeners recorded over all streams.
    static unsigned systemClientTotal();
    // The most listeners a stream may have: its own limit when it has one below the
    // server's, else the server's (maxuser).
    static unsigned listenerLimit(unsigned streamLimit, unsigned maxUser) {
        return streamLimit != 0 && streamLimit < maxUser ? streamLimit : maxUser;
    }

    // A listener id as the admin pages send it: decimal digits only, 1 and up, that
    // fit 64 bits. False for anything else.
    static bool parseClientId(const utf8& text, uint64_t& id);

    // The stream store registers the reader of its streams' limits at start-up;
    // null, the default, reads the stream's streammaxuser setting.
    static void setStreamLimitReader(streamLimitReader reader);
    // The clock of connect times and listen times; null, the default, is time().
    // Tests move it to check the 300-second boundary.
    static void setClock(clockReader clock);
};
