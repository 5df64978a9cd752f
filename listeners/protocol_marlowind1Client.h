// The ICY listener (protocol_marlowind1Client): one player that asked for a stream
// over HTTP and not for the Peltonic form. On the listener base (streamListener.h)
// it adds what is ICY: the "ICY 200 OK" header block and the ICY refusals, and a
// title block after every metaint bytes of audio when the player sent
// "icy-metadata" (the stream's title in force at the block's ring position, "" while
// the intro or backup file plays; an unchanged title is the single byte 0). A block
// that starts with a new title ends the W3C line of the one before.
// The web front end builds it with the socket and a copy of the request and hands its
// connection over to it; from then on only the network thread it is scheduled on
// calls it, apart from clientProtocol::kick, which any thread may call.
#pragma once

#include "listeners/streamListener.h"
#include "streams/streamInfo.h"

#include <cstdint>
#include <vector>

class protocol_marlowind1Client : public streamListener {
public:
    // hostName is the client's host text (its address unless name look-ups are on),
    // address its dotted address (reserved-address checks, statistics, W3C line).
    protocol_marlowind1Client(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                              const httpRequestInfo& request);

private:
    // Pieces of a send beside the audio: a block that repeats the title in force,
    // and the one block of a send that carries text.
    static const uint8_t unchangedBlock = sendPlan::firstOwnKind;
    static const uint8_t textBlock = sendPlan::firstOwnKind + 1;

    answer unavailableAnswer() const override;
    answer fullAnswer() const override;
    utf8 acceptAnswer(const streamInfo& info) override;
    void planAudio(sendPlan& plan, const ringPieces& audio, uint64_t ringPosition, audioSource source) override;
    void pieceSent(uint8_t kind, const uint8_t* data, size_t part, size_t length) override;

    bool m_wantsMetadata = false;
    uint32_t m_metaInterval = 0;
    uint32_t m_bytesSinceMetadata = 0;
    utf8 m_lastMetadata;                  // text of the last block that carried text
    std::vector<uint8_t> m_metadataBlock; // the one block of a send that carries text
    utf8 m_blockTitle;                    // its text, in force once it starts going out
    icyMetadataCursor m_lookup;           // the title in force where it sends
};
