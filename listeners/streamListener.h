// The base of every listener (streamListener): one player's connection, handed over
// with its socket by the web front end (or, for RTMP, by the connection detector) and
// scheduled on a network thread; from then on only that thread calls it, apart from
// clientProtocol::kick, which any thread may call.
//
// It owns what every listener does. Each time slice first checks the listener time
// limit, a kick and the stream's death. A stream listener then picks its stream
// from the request, is admitted or refused by the statistics (limits, reserved
// places; refused with the kind's answer, or sent on to the stream's backup server),
// sends its answer with the first audio, plays the intro file once, then the ring
// it reads straight from the stream's memory, and the backup file, paced at the
// stream's bit rate, while the source is away. A caught-up listener sleeps until
// listenerWait says; a lapped or overtaken one is resynchronised and says so. It
// counts the audio it sends, writes a W3C line for every title that has ended and
// at its end, and logs its closing line. A listener of no stream (RTMP) uses only
// the time limit of stream 1, the kick, the send step and the close.
//
// A derived listener supplies its kind (names, texts, ring, file form), its answers
// (refusals, and the header block built from the stream's information), and, where
// it has them, what goes between the audio (planAudio with pieceSent) and the bytes
// sent before the data (leadIn). Its own states, if any, are member functions of the
// derived class stored with stateOf().
#pragma once

#include "base/utf8.h"
#include "core/handlerSteps.h"
#include "core/httpRequestInfo.h"
#include "core/ownedSocket.h"
#include "core/runnable.h"
#include "streams/clientProtocol.h"
#include "streams/sharedBytes.h"
#include "streams/streamData.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/uio.h>

class streamListener : public runnable, public clientProtocol {
public:
    // What a listener class says of itself: one constant per class.
    struct kind {
        const char* className;    // name(), and the debug line of its construction
        const char* logName;      // " Marlowind 1": leads "client connection accepted." and the like
        bool (*debugOn)();        // its debug option
        const char* timeLimitText; // " Listener time exceeded."
        const char* kickedText;    // " Kicked"
        streamData::ringKind ring; // the ring it sends
        bool framedFiles;          // intro and backup as Peltonic frames, else raw
        const char* closedText;    // " seconds) [Bytes: ": after the seconds of the closing line
    };

    ~streamListener() override;

    timeSliceResult timeSlice() override;
    utf8 name() const override { return m_kind.className; }

protected:
    typedef timeSliceResult (streamListener::*state)();
    // A state of a derived class, as the base stores it.
    template <typename D>
    static state stateOf(timeSliceResult (D::*s)()) {
        return static_cast<state>(s);
    }

    // An answer the listener sends, with the status its W3C lines report.
    struct answer {
        utf8 text;
        int status;
    };

    // The pieces of one send and what each of them is, so that what the socket took
    // can be booked piece by piece. Audio is counted and moves the read position;
    // control bytes (the answer, bytes before the data) are sent first and counted
    // nowhere; a derived class adds pieces of its own kinds between the audio.
    // owedAudio is stream audio from elsewhere than the read position (the rest of a
    // message a resynchronised listener still owes its player): counted, moving nothing.
    struct sendPlan {
        static const uint8_t control = 0;
        static const uint8_t audio = 1;
        static const uint8_t owedAudio = 2;
        static const uint8_t firstOwnKind = 3;
        static const int maxPieces = 64;

        struct iovec iov[maxPieces];
        uint8_t kinds[maxPieces];
        int count = 0;
        size_t bytes = 0;
        bool cut = false; // more was offered than the plan took: go on at once

        // Room for one more own piece and the audio after it.
        bool full() const { return count > maxPieces - 2; }
        void add(uint8_t kind, const uint8_t* data, size_t length);
    };

    enum audioSource { liveAudio, introAudio, backupAudio };

    // A stream listener, which picks its stream from the request.
    streamListener(const kind& k, ownedSocket socket, const utf8& hostName, const utf8& address, int port,
                   const httpRequestInfo& request);
    // A listener of no stream: the derived class sets the first state.
    streamListener(const kind& k, ownedSocket socket, const utf8& hostName, const utf8& address, int port);

    // The refusals: stream unknown or without source, and stream full.
    virtual answer unavailableAnswer() const = 0;
    virtual answer fullAnswer() const = 0;
    // The header block of an admitted listener, from the stream's information.
    virtual utf8 acceptAnswer(const streamInfo& info) = 0;
    // Called once the answer is ready and readPosition() is where the listener
    // starts, before its first audio: what goes out ahead of it (from planAudio,
    // counted nowhere) is taken here. None by default.
    virtual void leadIn() {}
    // Fills the plan with the audio and whatever goes between it; ringPosition is
    // the ring position of the first byte when the source is live. The default takes
    // the audio as it is. A plan left empty (no audio, nothing of its own) lets the
    // listener wait.
    virtual void planAudio(sendPlan& plan, const ringPieces& audio, uint64_t ringPosition, audioSource source);
    // What the socket took of one piece that is not control (part of its length
    // bytes), in order; audio has been counted already.
    virtual void pieceSent(uint8_t kind, const uint8_t* data, size_t part, size_t length) {
        (void)kind, (void)data, (void)part, (void)length;
    }
    // Called when the listener was lapped or overtaken, before it moves to a new
    // reader's start: a listener whose player must get whole messages keeps the
    // rest of the one it was sending, to plan it ahead of the new audio (owedAudio).
    virtual void resynchronising() {}
    // Where the unit of the backup file (a Peltonic message of a framed file) that
    // holds byte `at` ends; `at` when a unit starts there. A returning source takes
    // over from the backup file only there. Every byte is a unit by default.
    virtual uint64_t backupUnitEnd(const byteVector& file, uint64_t at) const {
        (void)file;
        return at;
    }

    // The states every listener shares.
    timeSliceResult state_AttachToStream();
    timeSliceResult state_Send(); // m_send, then m_nextState
    timeSliceResult state_InitiateStream();
    timeSliceResult state_SendIntroFile();
    timeSliceResult state_SendStreamData();
    timeSliceResult state_SendBackupFile();
    timeSliceResult state_Close();

    // Bytes that must go out before any further audio: the rest of a piece of the
    // derived class that the socket took only part of. interleavedPending() tells
    // whether such a rest is waiting.
    void setInterleavedPending(const uint8_t* data, size_t length);
    bool interleavedPending() const { return m_pendingRemaining && m_pendingIsInterleaved; }

    // The W3C line of the interval that ends now, for the title set last (empty:
    // "Unknown"); the next interval starts.
    void logW3C();
    void setW3cTitle(const utf8& plainTitle) { m_w3cTitle = plainTitle; }

    void debug(const utf8& text) const;
    timeSliceResult runAgain();
    timeSliceResult waitWritable(int limit);
    int dataTimeout() const { return m_dataTimeout; }
    uint64_t readPosition() const { return m_readPtr; }

    const kind& m_kind;
    ownedSocket m_socket;
    pipeDrivenSignal<QEV_namespace::mutex> m_signal;
    const utf8 m_clientHostName;
    const utf8 m_clientAddr;
    const int m_clientPort;
    int m_streamID = 0;
    utf8 m_logPrefix;
    const httpRequestInfo m_request;
    const utf8 m_userAgent;
    time_t m_lastActivity;
    const time_t m_connectTime;

    outboundBuffer m_send; // what state_Send sends
    state m_state = nullptr;
    state m_nextState = nullptr;
    streamData* m_stream = nullptr;

private:
    // What a send left to do, as the states see it.
    enum sendOutcome { nothingToSend, sentAll, sentAllOfferedMoreWaiting, socketFull };

    void pvt_refuse(const answer& a);
    void pvt_resetReadPtr();
    void pvt_resetCounters();
    void pvt_refillIntroFile();
    void pvt_refillBackupFile();
    sharedBytes pvt_fileBytes(specialFile& file) const;
    // One sendmsg of the pending bytes, then the audio (from the ring when live,
    // else from the intro or backup buffer) as planAudio lays it out. Audio that
    // went out advances position.
    sendOutcome pvt_send(const ringPieces& audio, uint64_t ringPosition, audioSource source, uint64_t& position);
    void pvt_checkTimeout(int limit) const;
    // Registers as a waiter; sourceConnected is what the caller last saw.
    timeSliceResult pvt_waitForData(bool sourceConnected);
    // The backup file is paced: the start-up backlog of a new listener at once, then
    // no faster than the stream's bit rate, counted from when the loop began.
    void pvt_startBackupPace();
    uint64_t pvt_backupDue(long long nowUs) const; // bytes that may have gone out by then
    timeSliceResult pvt_waitForBackupPace(long long nowUs, uint64_t due);
    timeSliceResult pvt_afterSend(sendOutcome outcome, int limit);
    // Before the listener moves to a new reader's start: what the derived class
    // does then, the move, and the line that says so (at most one per
    // resyncLineSeconds, with the count since the last one).
    void pvt_resynchronise(const utf8& what);
    // Refreshes the options every slice needs, at most once a second: the config
    // lock is shared by every network thread.
    void pvt_readOptions();
    bool pvt_listenerTimeExceeded() const;

    time_t m_intervalStart;
    uint64_t m_intervalBytes = 0;
    uint64_t m_totalBytes = 0;
    utf8 m_w3cTitle;

    // As pvt_readOptions last read them, for m_optionsStream in second m_optionsRead.
    time_t m_optionsRead = 0;
    uint64_t m_listenerMinutes = 0;
    int m_optionsStream = -1;
    int m_dataTimeout = 0; // the stream's silence limit in seconds; 0: none
    int m_status = 200;    // what the player was answered, for the W3C lines
    // Resynchronisations are logged at most once per resyncLineSeconds: when the last
    // line went out (seconds after m_connectTime, plus 1; 0: none yet), and how many
    // came since without one.
    uint32_t m_resyncLineAt = 0;
    uint32_t m_resyncsUnlogged = 0;
    const bool m_attaches; // a stream listener
    bool m_streamByNumber = false;
    bool m_countedInStats = false;
    bool m_pendingIsInterleaved = false; // the pending bytes are not the answer

    utf8 m_response; // the refusal, or the answer and lead-in until they are out

    // Bytes that must go out before any audio: the rest of the answer, or of a
    // derived class's piece that the socket took only part of.
    const uint8_t* m_pendingPtr = nullptr;
    size_t m_pendingRemaining = 0;

    uint64_t m_readPtr = 0;

    sharedBytes m_introData;
    uint64_t m_introSent = 0;
    sharedBytes m_backupData;
    uint64_t m_backupSent = 0;
    uint64_t m_backupBacklog = 0;
    uint64_t m_backupBytesPerSecond = 0;
    long long m_backupStartUs = 0; // steady clock
    uint64_t m_backupPaced = 0;    // backup audio sent since then, every loop counted
};
