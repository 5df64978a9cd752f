// The ICY listener (protocol_marlowind1Client): one player that asked for a stream
// over HTTP. It picks the stream from the request, registers with the statistics,
// answers "ICY 200 OK" (or a refusal), then sends the stream's raw audio straight
// from the stream's ring, with a title block every metaint bytes when asked for,
// the intro file before it and the backup file while the source is away.
// The web front end builds it with the socket and a copy of the request and hands it
// to threadedRunner::schedule; from then on only that network thread calls it, apart
// from clientProtocol::kick, which any thread may call.
// The backup file, which no source paces, goes out no faster than the stream's bit
// rate once a new listener's start-up backlog is out.
#pragma once

#include "base/utf8.h"
#include "core/httpRequestInfo.h"
#include "core/ownedSocket.h"
#include "core/runnable.h"
#include "streams/clientProtocol.h"
#include "streams/sharedBytes.h"
#include "streams/streamInfo.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

class streamData;
struct ringPieces;

class protocol_marlowind1Client : public runnable, public clientProtocol {
public:
    // hostName is the client's host text (its address unless name look-ups are on),
    // address its dotted address (reserved-address checks, statistics, W3C line).
    protocol_marlowind1Client(ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                              const httpRequestInfo& request);
    ~protocol_marlowind1Client() override;

    timeSliceResult timeSlice() override;
    utf8 name() const override;

    // The metadata text between the first "itle='" and the first "';" after it;
    // empty when either is missing.
    static utf8 extractStreamTitle(const utf8& metadataText);

private:
    typedef timeSliceResult (protocol_marlowind1Client::*state)();

    // What a send left to do, as the states see it.
    enum sendOutcome { nothingToSend, sentAll, sentAllOfferedMoreWaiting, socketFull };

    timeSliceResult state_AttachToStream();
    timeSliceResult state_Send();
    timeSliceResult state_InitiateStream();
    timeSliceResult state_SendIntroFile();
    timeSliceResult state_SendStreamData();
    timeSliceResult state_SendBackupFile();
    timeSliceResult state_Close();

    void pvt_refuse(const utf8& answer, int status);
    void pvt_buildResponse();
    void resetReadPtr();
    void resetCounters();
    void refillIntroFile();
    void refillBackupFile();
    void logW3C();

    // One sendmsg of the pending answer or block remainder, then the audio (from the
    // ring when live, else from the intro or backup buffer) cut at every metadata
    // point by its block. Audio that went out advances position.
    sendOutcome pvt_send(const ringPieces& audio, uint64_t ringPosition, bool live, uint64_t& position);
    // Fills m_metadataBlock with the block that carries text.
    void pvt_buildBlock(const utf8& text);
    void pvt_titleStarted();
    void pvt_checkTimeout(int limit) const;
    timeSliceResult pvt_waitWritable(int limit);
    // Registers as a waiter; sourceConnected is what the caller last saw.
    timeSliceResult pvt_waitForData(bool sourceConnected);
    timeSliceResult pvt_runAgain();
    // The backup file is paced: the start-up backlog of a new listener at once, then
    // no faster than the stream's bit rate, counted from when the loop began.
    void pvt_startBackupPace();
    uint64_t pvt_backupDue(long long nowUs) const; // bytes that may have gone out by then
    timeSliceResult pvt_waitForBackupPace(long long nowUs, uint64_t due);
    timeSliceResult pvt_afterSend(sendOutcome outcome, int limit);
    // Refreshes the options every slice needs, at most once a second: the config
    // lock is shared by every network thread.
    void pvt_readOptions();
    bool pvt_listenerTimeExceeded() const;
    void pvt_debug(const utf8& text) const;

    ownedSocket m_socket;
    pipeDrivenSignal<QEV_namespace::mutex> m_signal;
    const utf8 m_clientHostName;
    const utf8 m_clientAddr;
    const int m_clientPort;
    utf8 m_logPrefix;
    const httpRequestInfo m_request;
    const utf8 m_userAgent;

    time_t m_lastActivity;
    const time_t m_connectTime;
    time_t m_intervalStart;
    uint64_t m_intervalBytes = 0;
    uint64_t m_totalBytes = 0;
    int m_status = 200; // what the player was answered, for the W3C lines

    // As pvt_readOptions last read them, for m_optionsStream in second m_optionsRead.
    time_t m_optionsRead = 0;
    int m_optionsStream = -1;
    uint64_t m_listenerMinutes = 0;
    int m_dataTimeout = 0; // the stream's silence limit in seconds; 0: none

    // The refusal being sent by state_Send.
    const uint8_t* m_sendPtr = nullptr;
    size_t m_sendRemaining = 0;
    utf8 m_response; // the answer header block, freed once sent

    // Bytes that must go out before any audio: the rest of the answer header, or the
    // rest of a metadata block that the socket took only part of.
    const uint8_t* m_pendingPtr = nullptr;
    size_t m_pendingRemaining = 0;
    bool m_pendingIsBlock = false;

    utf8 m_lastMetadata;                 // text of the last block that carried text
    std::vector<uint8_t> m_metadataBlock; // the one block of a send that carries text
    utf8 m_blockTitle;                   // its text, in force once it starts going out
    icyMetadataCursor m_lookup;          // the title in force where it sends

    int m_streamID = 0;
    bool m_streamByNumber = false;
    uint64_t m_readPtr = 0;
    bool m_countedInStats = false;
    bool m_wantsMetadata = false;
    uint32_t m_metaInterval = 0;
    uint32_t m_bytesSinceMetadata = 0;

    sharedBytes m_introData;
    uint64_t m_introSent = 0;
    sharedBytes m_backupData;
    uint64_t m_backupSent = 0;
    uint64_t m_backupBacklog = 0;
    uint64_t m_backupBytesPerSecond = 0;
    long long m_backupStartUs = 0; // steady clock
    uint64_t m_backupPaced = 0;    // backup audio sent since then, every loop counted

    state m_state;
    state m_nextState = nullptr;
    streamData* m_stream = nullptr;
};
