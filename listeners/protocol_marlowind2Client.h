// The Peltonic-over-HTTP listener (protocol_marlowind2Client): one player that asked
// for a stream in the framed Peltonic form. On the listener base (streamListener.h)
// it adds what is Peltonic: the "HTTP/1.1 200 OK" block of Peltonic-* headers and
// the HTTP refusals; the cached 0x3902 metadata and pictures in force where it
// starts, ahead of the data; then the intro and backup files as frames and ring 3,
// which holds the stream as whole messages with its 0x3902 titles between them.
// Every message goes out whole, so that a peer reading by the length fields never
// loses step: a listener that the source laps or overtakes in the middle of a
// message first sends the rest of it (still in the ring, inside the guard band),
// and one whose bytes were written over while it sent them ends with an error
// line. A returning source takes over from the backup file at a message's end.
// The W3C title is the one of the cached 0x3902 metadata in force where it sends.
// The web front end builds it with the socket and a copy of the request and hands its
// connection over to it; from then on only the network thread it is scheduled on
// calls it, apart from clientProtocol::kick, which any thread may call.
#pragma once

#include "listeners/streamListener.h"
#include "streams/sharedBytes.h"
#include "streams/streamInfo.h"

#include <cstdint>
#include <vector>

class protocol_marlowind2Client : public streamListener {
public:
    // hostName is the client's host text (its address unless name look-ups are on),
    // address its dotted address (reserved-address checks, statistics, W3C line).
    protocol_marlowind2Client(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                              const httpRequestInfo& request);

private:
    // The cached metadata and pictures sent ahead of the data, counted nowhere.
    static const uint8_t cachedMessages = sendPlan::firstOwnKind;

    answer unavailableAnswer() const override;
    answer fullAnswer() const override;
    utf8 acceptAnswer(const streamInfo& info) override;
    void leadIn() override;
    void planAudio(sendPlan& plan, const ringPieces& audio, uint64_t ringPosition, audioSource source) override;
    void pieceSent(uint8_t kind, const uint8_t* data, size_t part, size_t length) override;
    void resynchronising() override;
    uint64_t backupUnitEnd(const byteVector& file, uint64_t at) const override;

    // Follows the message headers across what went out of the ring, as far as the
    // plan's bytes reach.
    void pvt_followMessages();
    // The W3C line of the title that ends where the cached metadata in force changes.
    void pvt_checkTitle(uint64_t ringPosition);
    [[noreturn]] void pvt_dataLost() const;

    bool m_w3cEnabled = false;
    sharedBytes m_lastMetadataPackets = emptyBytes(); // the cached 0x3902 messages in force when it last looked

    // The cached messages still to go out ahead of the data, in order, and how much
    // of the first of them went.
    std::vector<sharedBytes> m_cached;
    size_t m_cachedSent = 0;

    // Where the player is in ring 3's messages: m_cursor is the read position as this
    // class last saw it (a different read position means the base moved to a new
    // reader's start, which is always a message start); m_nextMessage is where the
    // next message starts, or, below m_cursor, the start of one whose header is not
    // all published yet.
    bool m_following = false;
    uint64_t m_cursor = 0;
    uint64_t m_nextMessage = 0;
    // The plan being sent: the ring as read for it, where its bytes end, and the
    // first position it read from.
    ringBuffer m_ring;
    uint64_t m_planEnd = 0;
    uint64_t m_planFrom = 0;
    bool m_planLive = false;

    // The rest of the message the player was in when the listener was resynchronised:
    // ring positions, sent ahead of the new audio.
    uint64_t m_restFrom = 0;
    uint64_t m_restEnd = 0;
};
