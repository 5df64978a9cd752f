// One stream of the server (streamData) and the process-wide registry of streams.
// A source creates or reattaches a stream by id and writes audio into its three
// rings; listeners, pages and the admin interface take references and read. Objects
// belong to the registry and are reference counted under the stream mutex; the last
// reference destroys one, and a killed stream lives on in the dead pool until then.
// Any thread may call any member. Lock order: the stream mutex, then a stream's
// object lock, then one ring, list or file of that stream (never two at once; each
// keeps its own locks inside), then a listener's signal lock. Ring bytes are read
// without any lock.
#pragma once

#include "base/sync.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/runnable.h"
#include "streams/streamDescription.h"
#include "streams/positionList.h"
#include "streams/sharedBytes.h"
#include "streams/specialFile.h"
#include "streams/streamInfo.h"
#include "streams/streamRing.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>

class streamData {
public:
    // Registry. A source creates the stream of its id from its description, or gets
    // the existing one back when the description has the same format (its listeners
    // read on; the description and source replace the old ones); a stream whose
    // source returns with another format is killed and replaced. The source gets one
    // reference and the attachment. Null when a source is already attached to the id
    // or the server is stopping (the exit flag is raised).
    static streamData* createStream(int streamID, const streamDescription& description, const streamSource& source);
    // The live stream of the id with a reference taken, or null.
    static streamData* accessStream(int streamID);
    // As accessStream; sourceConnected tells whether a source feeds the stream (with
    // directory protocol 2 on, a public stream counts only once it is listed).
    static streamData* accessStreamForListener(int streamID, bool& sourceConnected);
    static void releaseStream(streamData* stream);
    // The source's end: its reference goes, the stream is no longer attached (and is
    // killed when the autodump setting applies), and every waiting reader is woken.
    static void releaseSource(streamData* stream);
    static void moveStreamToDeadPool(int streamID);
    // Kills every stream, live or dead, and empties the id map. Shutdown then waits
    // for totalStreams() to reach 0 as the holders let go.
    static void killAllStreams();
    static int totalStreams(); // live and dead
    // The id of the n-th live stream in ascending id order; 0 when there is none.
    static int getStreamIdByIndex(unsigned n);
    static bool isRelay(int streamID);
    static utf8 contentTypeById(int streamID);
    static bool isSourceConnectedById(int streamID);
    static bool isSourceConnected(const streamData* stream);
    // An id without a live stream leaves both flags false and the record untouched.
    static void getStreamInfo(int streamID, bool& sourceConnected, bool& directoryListed, streamInfo& out);
    static void getStreamInfoCopy(const streamData* stream, streamInfo& out);

    // The id, or 0 once the stream is dead. Sources, relays and listeners end at their
    // next time slice once isDead() is true. Neither takes a lock.
    int ID() const { return m_dead.load() ? 0 : m_id.load(); }
    bool isDead() const { return m_dead.load(); }

    // Copies of the information record, each under the object lock.
    bool isPublic() const;
    utf8 contentType() const;
    // Sets the frame class that follows from the type with it; the intro and backup
    // files are framed again when the class changes.
    void setContentType(const utf8& contentType);
    utf8 name() const;
    utf8 genre() const;
    utf8 url() const;
    int bitrate() const;    // kbps
    int avgBitrate() const; // bits per second
    int maxBitrate() const;
    int maxPayloadSize() const;
    int dataType() const; // class of the audio frames: 0x7000, 0x8003 or 0x8004
    bool allowPublicRelay() const;
    int maxUsers() const;
    bool icyReset() const;
    utf8 backupServer() const;

    specialFile& introFile() { return m_introFile; }
    specialFile& backupFile() { return m_backupFile; }

    // Writers: the stream's source or relay, one thread at a time.
    // Raw audio: as is into the ICY ring, framed (pending metadata first) into both
    // Peltonic rings; wakes the waiters that are due, then (once a second) checks
    // the directory report.
    void writeIcyData(const uint8_t* data, size_t length);
    // One whole Peltonic audio frame: its payload into the ICY ring, the frame into
    // both Peltonic rings; then as writeIcyData.
    void writePeltPacket(const byteVector& frame);
    // One pass-through metadata frame (0x5000 up to 0x7000) into both Peltonic rings.
    void writePassThruMetadata(const byteVector& frame);

    // Readers. ring records follow the reading rule of ringBuffer. A reader names
    // its ring by what it reads: the raw audio, or the Peltonic frames with 0x3901
    // or with 0x3902 metadata between them.
    enum ringKind { icyAudio, frames3901, frames3902 };
    ringBuffer ring(ringKind kind) const { return _ring(kind).record(); }
    uint64_t startReadPtr(ringKind kind) const { return _ring(kind).startPosition(); }
    ringBuffer icyRing() const { return ring(icyAudio); }
    ringBuffer ring3901() const { return ring(frames3901); }
    ringBuffer ring3902() const { return ring(frames3902); }
    uint64_t startReadPtrIcy() const { return startReadPtr(icyAudio); }
    uint64_t startReadPtr3901() const { return startReadPtr(frames3901); }
    uint64_t startReadPtr3902() const { return startReadPtr(frames3902); }

    // What was in force at a ring position: the newest entry recorded at or before
    // it (empty when none); UINT64_MAX asks for the newest.
    icyMetadata icyMetadataAt(uint64_t icyPosition) const;
    // The same through a reader's cursor: looked up again (under the list's lock,
    // reusing the cursor's storage) only when the stream recorded or cleared a title
    // since, or the position left the stretch the copy holds for. A title that
    // another thread records meanwhile may then reach this reader one metadata point
    // later, as if recorded a moment later.
    const icyMetadata& icyMetadataAt(uint64_t icyPosition, icyMetadataCursor& cursor) const;
    sharedBytes cachedMetadata3901At(uint64_t position3901) const;
    sharedBytes cachedMetadata3902At(uint64_t position3902) const;
    sharedBytes cachedStreamAlbumArtAt(uint64_t position3902) const;
    sharedBytes cachedPlayingAlbumArtAt(uint64_t position3902) const;

    // A reader that has caught up registers its signal (one-shot; see waiterSet),
    // then tests isDead() and isSourceConnected() (so that neither is missed), and
    // puts wait.timeoutMs into its time-slice result. Killing the stream or losing
    // its source wakes every waiter. A reader removes its signal before destroying it.
    void addWaiter(ringKind kind, pipeDrivenSignal<QEV_namespace::mutex>& signal, const readerWait& wait) {
        _ring(kind).addWaiter(signal, wait.duePosition);
    }
    void removeWaiter(ringKind kind, pipeDrivenSignal<QEV_namespace::mutex>& signal) {
        _ring(kind).removeWaiter(signal);
    }
    void addIcyWaiter(pipeDrivenSignal<QEV_namespace::mutex>& s, const readerWait& w) { addWaiter(icyAudio, s, w); }
    void add3901Waiter(pipeDrivenSignal<QEV_namespace::mutex>& s, const readerWait& w) { addWaiter(frames3901, s, w); }
    void add3902Waiter(pipeDrivenSignal<QEV_namespace::mutex>& s, const readerWait& w) { addWaiter(frames3902, s, w); }
    void removeIcyWaiter(pipeDrivenSignal<QEV_namespace::mutex>& s) { removeWaiter(icyAudio, s); }
    void remove3901Waiter(pipeDrivenSignal<QEV_namespace::mutex>& s) { removeWaiter(frames3901, s); }
    void remove3902Waiter(pipeDrivenSignal<QEV_namespace::mutex>& s) { removeWaiter(frames3902, s); }

    // Titles and metadata, from the stream's source or relay and from the admin
    // interface. Nothing raises: a title or document that cannot be converted is
    // logged as an error line and the caller goes on, so a bad title never ends a
    // source. Each form is recorded at its ring's current position and goes into
    // the Peltonic rings in front of the next audio.
    void updateSongTitle(const utf8& title);
    // type: the Peltonic class of a complete metadata item. 0x3901 and 0x3902 are
    // converted into the other forms and enter the song history; a class with bit
    // 0x4000 is album art (bit 0x0100: the playing song's, else the station's; the
    // low byte the picture code), written into the 3902 ring at once, so only the
    // stream's writer may send it. Any other class is logged and ignored.
    void addMetadataPacket(int type, const byteVector& payload);
    // Forgets every recorded title and cached frame, pending ones included, and
    // both pictures.
    void clearCachedMetadata();
    // Drops the oldest titles beyond streamsonghistory (when the stream has one of
    // its own) or songhistory.
    void trimSongHistory();
    // A reload of the stream's configuration. A changed hash takes the stream out of
    // the directory and registers it again under the new one. Takes the stream mutex.
    void updateAuthHashAndMaxUsers(const utf8& authHash, int maxUser);

    // Copies of the pictures and their codes (0 JPEG, 1 PNG, 2 BMP, 3 GIF).
    byteVector streamAlbumArt() const;
    byteVector playingAlbumArt() const;
    int streamAlbumArtType() const;
    int playingAlbumArtType() const;

    // The listener limit of the live stream of that id; 0 (none of its own) when
    // there is no such stream. The statistics read it when a listener arrives.
    static int maxUsersById(int streamID);

    // Directory hooks, run by the stream itself: the additions when it is created
    // (and again after a hash change), the reports checked by the first audio write
    // of each second (sent at most once per ypminreportinterval), the removals when
    // it is killed or destroyed.
    // The plain forms take the object lock, the "_" forms expect it held.
    void ypAddV1();
    void ypAddV2();
    void ypReportV1();
    void ypReportV2();
    void ypRemoveV1();
    void ypRemoveV2();
    // Takes no stream lock: the directory client answers for its latest request.
    bool isYpV1Listed() const;

    // The clock of the directory timing; null, the default, is time(). Tests move it
    // across ypminreportinterval and the touch interval.
    typedef time_t (*clockReader)();
    static void setDirectoryClock(clockReader clock);

    streamData(const streamData&) = delete;
    streamData& operator=(const streamData&) = delete;

private:
    friend class streamDataTestPeer;

    // The lists of cached Peltonic frames; the first two are keyed by the 3901 and
    // 3902 rings, the album-art lists by the 3902 ring.
    enum packetList { list3901, list3902, listStationArt, listPlayingArt, packetListCount };

    struct icyList {
        mutable QEV_namespace::mutex lock;
        positionList<icyMetadata> entries;
        // Raised under the lock at every change of entries, so that readers' cursors
        // can tell their copies still hold without taking it.
        std::atomic<uint64_t> changes{1};
    };

    struct framesList {
        mutable QEV_namespace::mutex lock;
        positionList<sharedBytes> entries;
        // 3901 and 3902: frames not yet in their ring, written in front of the next
        // audio; album art: the latest frames of that kind.
        sharedBytes pending = emptyBytes();
    };

    streamData(int streamID, const streamDescription& description, const streamSource& source);
    ~streamData();

    static streamData* _accessStream(int streamID);          // stream mutex held
    static streamData* _reduceReferenceCount(streamData* s); // stream mutex held; null when destroyed
    void _moveEntryToDeadPool();                             // stream mutex held
    void _dumpStream();                                      // stream mutex held
    void _killStream();

    // Takes the object lock. description is normalised.
    bool sameFormat(const streamDescription& description) const;
    // Object lock held; description is normalised.
    void _setInfo(const streamDescription& description, const streamSource& source);
    void _setupBuffers();
    uint64_t _ringSize(int bitrate) const;

    void _writeIcyDataToPeltRings(const uint8_t* data, size_t length);
    void _writePeltPacketToPeltRing(streamRing& ring, framesList& pendingList, const byteVector& frame);
    sharedBytes _takePending(framesList& list);
    void _reportToDirectory();
    static void _debugLog(const utf8& text); // when streamdatadebug is on
    void _wakeAllWaiters();

    // Recording at the current ring position, for the title and metadata updates.
    void _recordIcyMetadataAt(const icyMetadata& metadata);
    void _recordPacketsAt(packetList list, const sharedBytes& frames);
    void _setPendingPackets(packetList list, const sharedBytes& frames);
    streamRing& ringOf(packetList list) const;
    streamRing& _ring(ringKind kind) const {
        return kind == icyAudio ? *m_icyRing : kind == frames3901 ? *m_ring3901 : *m_ring3902;
    }
    sharedBytes _packetsAt(packetList list, uint64_t position) const;

    // Titles (streamTitles.cpp).
    void _addMetadataPacket(int type, const byteVector& payload);
    void _addAlbumArt(int type, const byteVector& payload);
    void _recordTitleForms(const icyMetadata& icy, const sharedBytes& frames3901, const sharedBytes& frames3902);
    void _addToSongHistory(const utf8& title, size_t historyLength); // object lock held

    // Directory (streamDirectory.cpp); object lock held.
    static time_t _directoryNow();
    void _ypAddV1();
    void _ypAddV2();
    void _ypRemoveV1();
    void _ypRemoveV2();
    int _ypV2State();
    bool _isYpV2Listed();
    int _directoryListenerFigure() const;
    // The plain title in force where a new listener of the ICY ring starts.
    icyMetadata _metadataForReport() const;

    mutable QEV_namespace::mutex m_lock; // the object lock
    streamInfo m_info;
    std::atomic<int> m_id;
    std::atomic<bool> m_dead{false};
    // Registry state, changed under the stream mutex; the flag is read without it.
    int m_referenceCount = 0;
    std::atomic<bool> m_sourceAttached{false};

    // Directory state (object lock). The last action gates every report check to
    // one per ypminreportinterval; the touch interval counts from the last report
    // really queued.
    time_t m_lastDirectoryAction = 0;
    // The second of the last report check: the writers' own, under no lock.
    std::atomic<time_t> m_lastDirectoryCheck{0};
    time_t m_lastReportQueued = 0;
    int m_touchInterval = 0;
    bool m_ypV1Registered = false;
    bool m_ypV1Removed = false;
    utf8 m_lastTitleReported;
    int m_ypV2Handle = 0;
    // Names the stream to the protocol 1 client; a counter, never an address.
    const utf8 m_directoryKey;

    // Album art (object lock): the pictures and their codes.
    byteVector m_stationArt;
    byteVector m_playingArt;
    int m_stationArtType = 0;
    int m_playingArtType = 0;

    specialFile m_introFile{"intro"};
    specialFile m_backupFile{"backup"};

    std::unique_ptr<streamRing> m_icyRing;
    std::unique_ptr<streamRing> m_ring3901;
    std::unique_ptr<streamRing> m_ring3902;

    icyList m_icyMetadata;
    framesList m_packetLists[packetListCount];
};

// One reference to the live stream of an id for the length of a scope: taken when
// made (accessStream), given back however the scope is left (releaseStream). Null
// when no live stream has the id. Belongs to the thread that made it.
class streamReference {
public:
    explicit streamReference(int streamID) : m_stream(streamData::accessStream(streamID)) {}
    ~streamReference() {
        if (m_stream) streamData::releaseStream(m_stream);
    }
    streamReference(const streamReference&) = delete;
    streamReference& operator=(const streamReference&) = delete;

    streamData* get() const { return m_stream; }
    streamData* operator->() const { return m_stream; }
    explicit operator bool() const { return m_stream != nullptr; }

private:
    streamData* const m_stream;
};
