/*
 * Carries a stream's audio and metadata from its source to the buffers that listeners read: one
 * ring of raw ICY bytes and two of Peltonic frames. ICY input is cut into frames for both Peltonic
 * rings; a Peltonic packet goes into them whole while its payload goes to the ICY ring. Metadata
 * frames left pending are put into a Peltonic ring ahead of the next write, and other metadata is
 * filed by the ring position from which it holds. The information record is guarded by m_lock and
 * each metadata list by its own lock. The rings are built in the constructor, before anything can
 * be written.
 */
#include "streams/streamData.h"

#include "base/byteOrder.h"
#include "base/logger.h"
#include "config/config.h"
#include "streams/peltMessage.h"

#include <algorithm>
#include <cstdint>

namespace {

// The largest write a source makes at once; a ring holds four times as much. (Writes
// are published a quarter ring at a time, so a larger one is safe too.)
const uint64_t largestSingleWrite = 32768;
// 131072 bytes, a power of two; _ringSize starts here and only doubles, so every ring size is one
// too.
const uint64_t minimumRingSize = 4 * largestSingleWrite;
// formMessageToBuffer's output: the largest frame there is.
const size_t frameBufferSize = 16384;

// A missing type is treated as MPEG audio, while a type not named here, such as audio/aac, falls
// to otherAudio.
int dataTypeFor(const utf8& contentType) {
    if (contentType.empty() || contentType == "audio/mp3" || contentType == "audio/mpeg") return peltClass::mpegAudio;
    if (contentType == "audio/ogg") return peltClass::oggAudio;
    return peltClass::otherAudio;
}

// Keys count up from 1 and do not repeat within the process, so a stream created again under an
// earlier id still gets a key of its own.
unsigned long long nextDirectoryKey() {
    static std::atomic<unsigned long long> last{0};
    return ++last;
}

} // namespace

streamData::streamData(int streamID, const streamDescription& description, const streamSource& source)
    : m_id(streamID), m_directoryKey(tos(nextDirectoryKey())) {
    {
        // The inner block ends the lock before _setupBuffers, which takes m_lock itself and reads
        // files from disk.
        scopedLock lock(m_lock);
        m_lastDirectoryAction = m_lastReportQueued = _directoryNow();
        _setInfo(description, source);
    }
    _setupBuffers();
    // Done last, when the information record is filled and the rings exist.
    if (gOptions.yp2())
        ypAddV2();
    else
        ypAddV1();
}

streamData::~streamData() {
    if (gOptions.yp2())
        ypRemoveV2();
    else
        ypRemoveV1();
}

void streamData::_debugLog(const utf8& text) {
    if (gOptions.streamdatadebug()) QEV_logger::log(QEV_logger::debugMessage(text));
}

// ---- information record

void streamData::_setInfo(const streamDescription& d, const streamSource& source) {
    m_info.name = d.name;
    m_info.genre = d.genre;
    m_info.url = d.url;
    m_info.irc = d.irc;
    m_info.zeb = d.zeb;
    m_info.qor = d.qor;
    m_info.contentType = d.contentType;
    m_info.bitrate = d.bitrate;
    m_info.avgBitrate = d.avgBitrate;
    m_info.maxBitrate = d.maxBitrate;
    m_info.maxPayloadSize = d.maxPayloadSize;
    m_info.peltType = d.peltType;
    m_info.isPublic = d.isPublic;
    m_info.icyReset = d.icyReset;
    m_info.prebuffer = d.prebuffer;

    m_info.allowPublicRelay = source.allowPublicRelay;
    m_info.maxUsers = source.maxUser;
    m_info.authHash = source.authHash;
    m_info.streamUrl = source.streamUrl;
    m_info.sourceHost = source.host;
    m_info.sourcePort = source.port;
    m_info.relayUrl = source.relayUrl;

    // The configuration can force a stream into or out of the directory.
    const int id = m_id.load();
    // A stream setting that is not empty hides the server-wide one: "never" for the stream wins
    // over "always" for the server. A value other than these two leaves the source's own choice in
    // place.
    utf8 override = toLower(gOptions.streampublicserver(id));
    if (override.empty()) override = toLower(gOptions.publicserver());
    if (override == "always")
        m_info.isPublic = true;
    else if (override == "never")
        m_info.isPublic = false;

    // Derived from the content type here and again in setContentType; the two fields must change
    // together, because framing goes by dataType.
    m_info.dataType = dataTypeFor(m_info.contentType);
    if (m_info.contentType.empty())
        QEV_logger::log(QEV_logger::warningMessage("Content type of stream " + tos(id) +
                                                   " is empty. Intro and backup files may not work."));
}

// Copies just the five format fields into a temporary description, so the comparison itself runs
// after the lock is released.
bool streamData::sameFormat(const streamDescription& description) const {
    streamDescription current;
    {
        // Compared as stored: a content type set later counts.
        scopedLock lock(m_lock);
        current.contentType = m_info.contentType;
        current.peltType = m_info.peltType;
        current.maxPayloadSize = m_info.maxPayloadSize;
        current.avgBitrate = m_info.avgBitrate;
        current.maxBitrate = m_info.maxBitrate;
    }
    return current.sameFormat(description);
}

// One lock covers the whole copy, so the fields in out belong to the same moment, which a series
// of separate getter calls could not promise.
void streamData::getStreamInfoCopy(const streamData* stream, streamInfo& out) {
    scopedLock lock(stream->m_lock);
    out = stream->m_info;
}

bool streamData::isPublic() const {
    scopedLock lock(m_lock);
    return m_info.isPublic;
}

utf8 streamData::contentType() const {
    scopedLock lock(m_lock);
    return m_info.contentType;
}

void streamData::setContentType(const utf8& contentType) {
    int maxPayload, type;
    bool changed;
    {
        scopedLock lock(m_lock);
        m_info.contentType = contentType;
        type = dataTypeFor(contentType);
        // Going from audio/mp3 to audio/mpeg keeps the class, so the frames already cut for the
        // intro and backup files stay valid and are not cut again.
        changed = type != m_info.dataType;
        m_info.dataType = type;
        maxPayload = m_info.maxPayloadSize;
    }
    // Framing a large file takes a while: not under the lock that every reader takes.
    if (changed) {
        m_introFile.reframe(maxPayload, type);
        m_backupFile.reframe(maxPayload, type);
    }
}

utf8 streamData::name() const {
    scopedLock lock(m_lock);
    return m_info.name;
}

utf8 streamData::genre() const {
    scopedLock lock(m_lock);
    return m_info.genre;
}

utf8 streamData::url() const {
    scopedLock lock(m_lock);
    return m_info.url;
}

int streamData::bitrate() const {
    scopedLock lock(m_lock);
    return m_info.bitrate;
}

int streamData::avgBitrate() const {
    scopedLock lock(m_lock);
    return m_info.avgBitrate;
}

int streamData::maxBitrate() const {
    scopedLock lock(m_lock);
    return m_info.maxBitrate;
}

int streamData::maxPayloadSize() const {
    scopedLock lock(m_lock);
    return m_info.maxPayloadSize;
}

int streamData::dataType() const {
    scopedLock lock(m_lock);
    return m_info.dataType;
}

bool streamData::allowPublicRelay() const {
    scopedLock lock(m_lock);
    return m_info.allowPublicRelay;
}

int streamData::maxUsers() const {
    scopedLock lock(m_lock);
    return m_info.maxUsers;
}

bool streamData::icyReset() const {
    scopedLock lock(m_lock);
    return m_info.icyReset;
}

utf8 streamData::backupServer() const {
    scopedLock lock(m_lock);
    return m_info.backupServer;
}

// ---- buffers

uint64_t streamData::_ringSize(int bitrate) const {
    const utf8 prefix = tos(static_cast<long long>(reinterpret_cast<intptr_t>(this)));
    uint64_t size = gOptions.fixedbuffersize();
    // A bitrate of 0 would give a size of 0, so the fixed setting is used in that case even when
    // sizing by time is chosen.
    if (gOptions.buffertype() == 1 && bitrate != 0) {
        _debugLog(prefix + " _setupBuffers Calculating buffer size from time");
        // As an example, 10 seconds at 128 kbps give 10 * 128 * 1024 * 0.125 = 163840 bytes. If
        // the hard limit allows that much, the ring doubles once from 131072 to 262144.
        double seconds = gOptions.adaptivebuffersize();
        // The bit rate is clamped already (streamDescription::normalised).
    double bytes = seconds * bitrate * 1024 * 0.125;
        // A negative, huge or NaN setting must not reach the conversion.
        size = bytes > 0 ? static_cast<uint64_t>(std::min<double>(bytes, UINT32_MAX)) : 0;
    }
    // Caps the request and not the final ring: a limit of 200000 can still end in a ring of 262144
    // through the doubling below, and the minimum ring size holds even under a smaller limit.
    size = std::min<uint64_t>(size, gOptions.bufferhardlimit());
    _debugLog(prefix + " _setupBuffers Requested fixed size of " + tos(static_cast<unsigned long long>(size)));
    // The size is at most 2^32 - 1 here, so the doubling ends at 2^32.
    uint64_t ring = minimumRingSize;
    while (ring < size) ring *= 2;
    _debugLog(prefix + " _setupBuffers Using fixed buffer size of " + tos(static_cast<unsigned long long>(ring)));
    return ring;
}

void streamData::_setupBuffers() {
    const int id = m_id.load();
    int bitrate, maxPayload, type;
    {
        scopedLock lock(m_lock);
        bitrate = m_info.bitrate;
        maxPayload = m_info.maxPayloadSize;
        type = m_info.dataType;
    }
    // What decides is whether the stream's setting is set, not whether it is empty: an empty name
    // set for the stream gives it no intro file even when the server has one.
    utf8 intro = gOptions.streamintrofile_isSet(id) ? gOptions.streamintrofile(id) : gOptions.introfile();
    utf8 backup = gOptions.streambackupfile_isSet(id) ? gOptions.streambackupfile(id) : gOptions.backupfile();
    m_introFile.loadFromFile(intro, bitrate, maxPayload, type);
    m_backupFile.loadFromFile(backup, bitrate, maxPayload, type);

    uint64_t size = _ringSize(bitrate);
    // All three rings get the same size, so the Peltonic ones hold somewhat less audio, as each
    // frame's overhead takes room too.
    m_icyRing = std::make_unique<streamRing>(size);
    m_ring3901 = std::make_unique<streamRing>(size);
    m_ring3902 = std::make_unique<streamRing>(size);
}

// ---- writers

void streamData::writeIcyData(const uint8_t* data, size_t length) {
    m_icyRing->write(data, length, true);
    // Without new bytes there is nothing to wake ICY waiters for, but the call below still
    // matters: it sends out any pending metadata frames.
    if (length) m_icyRing->wakeDue();
    _writeIcyDataToPeltRings(data, length);
    _reportToDirectory();
}

sharedBytes streamData::_takePending(framesList& list) {
    scopedLock lock(list.lock);
    sharedBytes frames = std::move(list.pending);
    // The move leaves a null pointer behind, and callers dereference the result without a test, so
    // the empty buffer has to take its place. Taking and resetting under one lock means that a set
    // of frames is handed out only once.
    list.pending = emptyBytes();
    return frames;
}

void streamData::_writeIcyDataToPeltRings(const uint8_t* data, size_t length) {
    sharedBytes pending3901 = _takePending(m_packetLists[list3901]);
    sharedBytes pending3902 = _takePending(m_packetLists[list3902]);
    // These remember whether a ring received anything in this call, so that a ring without new
    // data wakes nobody.
    bool written3901 = !pending3901->empty(), written3902 = !pending3902->empty();
    if (written3901) m_ring3901->write(pending3901->data(), pending3901->size(), false);
    if (written3902) m_ring3902->write(pending3902->data(), pending3902->size(), false);

    size_t maxPayload;
    peltMessageType type;
    {
        scopedLock lock(m_lock);
        // Copied out so that the framing and the ring writes run without m_lock, with one payload
        // size and type for the whole call even if setContentType comes in between.
        maxPayload = m_info.maxPayloadSize > 0 ? static_cast<size_t>(m_info.maxPayloadSize) : 0;
        type = static_cast<peltMessageType>(m_info.dataType);
    }
    // Both rings get the same audio frames: form each once.
    uint8_t frame[frameBufferSize];
    while (length > 0) {
        // The result is what was not taken: 10000 bytes with full payloads of 4000 go out in
        // passes of 4000, 4000 and 2000.
        size_t left = formMessageToBuffer(data, length, maxPayload, type, frame, sizeof(frame));
        size_t taken = length - left;
        if (taken == 0) break; // a payload size of 0 forms nothing
        m_ring3901->write(frame, taken + peltFrameOverhead, true);
        m_ring3902->write(frame, taken + peltFrameOverhead, true);
        written3901 = written3902 = true;
        data += taken;
        length = left;
    }
    // Woken once after the loop rather than after every frame, so a long write does not wake the
    // same waiters again and again.
    if (written3901) m_ring3901->wakeDue();
    if (written3902) m_ring3902->wakeDue();
}

void streamData::writePeltPacket(const byteVector& frame) {
    // The payload, as far as the frame really holds it.
    if (frame.size() >= 6) {
        // The payload length stands at offset 4 as two big-endian bytes, and the payload starts at
        // offset 6. In a frame of 107 bytes a length of 100 passes, since 107 - 6 is 101, while a
        // length of 200 is refused because the read would run past the end. The size test above
        // keeps the subtraction from wrapping.
        size_t length = byteOrder::readBE16(frame.data() + 4);
        if (length > 0 && length <= frame.size() - 6) {
            m_icyRing->write(frame.data() + 6, length, true);
            m_icyRing->wakeDue();
        }
    }
    // The frame goes on whole to both Peltonic rings even when its payload was not fit for the ICY
    // ring.
    _writePeltPacketToPeltRing(*m_ring3901, m_packetLists[list3901], frame);
    _writePeltPacketToPeltRing(*m_ring3902, m_packetLists[list3902], frame);
    _reportToDirectory();
}

void streamData::writePassThruMetadata(const byteVector& frame) {
    _writePeltPacketToPeltRing(*m_ring3901, m_packetLists[list3901], frame);
    _writePeltPacketToPeltRing(*m_ring3902, m_packetLists[list3902], frame);
}

void streamData::_writePeltPacketToPeltRing(streamRing& ring, framesList& pendingList, const byteVector& frame) {
    // Must come before _takePending, which would otherwise use up the pending frames; this way
    // they wait for the next real packet.
    if (frame.empty()) return;
    sharedBytes pending = _takePending(pendingList);
    if (!pending->empty()) ring.write(pending->data(), pending->size(), false);
    ring.write(frame.data(), frame.size(), true);
    ring.wakeDue();
}

void streamData::_reportToDirectory() {
    // The check takes the object lock and a configuration lock. Its intervals count
    // whole seconds of the directory clock, so the first write of each second finds
    // all that any later write of that second would.
    const time_t now = _directoryNow();
    if (m_lastDirectoryCheck.load(std::memory_order_relaxed) == now) return;
    // Stored before the report is made, so writes that arrive while it runs return early. Relaxed
    // order is enough, as the value guards no other data.
    m_lastDirectoryCheck.store(now, std::memory_order_relaxed);
    if (gOptions.yp2())
        ypReportV2();
    else
        ypReportV1();
}

// ---- metadata by ring position

streamRing& streamData::ringOf(packetList list) const { return list == list3901 ? *m_ring3901 : *m_ring3902; }

void streamData::_recordIcyMetadataAt(const icyMetadata& metadata) {
    scopedLock lock(m_icyMetadata.lock);
    // Read under the list lock, so that entries stay in position order whichever
    // thread records them.
    uint64_t w = m_icyRing->writePosition();
    uint64_t size = m_icyRing->size();
    // The last argument is the oldest position still in the ring: at write position 300000 with a
    // ring of 131072 it is 168928. Until the ring has filled once it is 0, because the unsigned
    // subtraction would wrap.
    m_icyMetadata.entries.record(w, metadata, w > size ? w - size : 0);
    // Tells the cursors of icyMetadataAt that their remembered answer may be out of date. It is
    // raised under the list lock, after the entry is in place, so a cursor that then takes the
    // lock finds the new entry.
    m_icyMetadata.changes.fetch_add(1, std::memory_order_release);
}

void streamData::_recordPacketsAt(packetList list, const sharedBytes& frames) {
    framesList& l = m_packetLists[list];
    const streamRing& ring = ringOf(list);
    scopedLock lock(l.lock);
    // Read under the list lock, as in _recordIcyMetadataAt, to keep the entries in position order.
    uint64_t w = ring.writePosition();
    l.entries.record(w, frames, w > ring.size() ? w - ring.size() : 0);
}

void streamData::_setPendingPackets(packetList list, const sharedBytes& frames) {
    framesList& l = m_packetLists[list];
    scopedLock lock(l.lock);
    // Replaces frames that have not gone out yet, so only the newest set is written. It must not
    // be null, since the writers dereference it; emptyBytes() stands for nothing pending.
    l.pending = frames;
}

icyMetadata streamData::icyMetadataAt(uint64_t icyPosition) const {
    scopedLock lock(m_icyMetadata.lock);
    const icyMetadata* found = m_icyMetadata.entries.at(icyPosition);
    // Copied while the lock is held, because a later record may overwrite or drop the entry.
    return found ? *found : icyMetadata();
}

// The lookup for a reader that moves along the ring and asks again and again. The cursor belongs
// to one reader at a time, and the returned reference points into it, so its content changes with
// the next lookup through the same cursor.
const icyMetadata& streamData::icyMetadataAt(uint64_t icyPosition, icyMetadataCursor& cursor) const {
    // Answers without the lock while nothing has been recorded since and the position lies in the
    // remembered range: with a range of [5000, 9000), positions 5000 to 8999 are served from the
    // cursor and 9000 goes to the list.
    if (m_icyMetadata.changes.load(std::memory_order_acquire) == cursor.changes && icyPosition >= cursor.from &&
        icyPosition < cursor.until)
        return cursor.metadata;
    scopedLock lock(m_icyMetadata.lock);
    // Relaxed order is enough here: the recording side raises the count under this same lock, so
    // the count and the entries read below match.
    cursor.changes = m_icyMetadata.changes.load(std::memory_order_relaxed);
    const icyMetadata* found = m_icyMetadata.entries.at(icyPosition, cursor.from, cursor.until);
    icyMetadata& out = cursor.metadata;
    if (found) {
        // Copied into the cursor because found points into the list and must not be used once the
        // lock is released.
        out.streamTitle.assign(found->streamTitle);
        out.extension.assign(found->extension);
    } else {
        // No entry is in force here, so the title left from an earlier lookup has to be wiped.
        out.streamTitle.clear();
        out.extension.clear();
    }
    return out;
}

sharedBytes streamData::_packetsAt(packetList list, uint64_t position) const {
    const framesList& l = m_packetLists[list];
    scopedLock lock(l.lock);
    const sharedBytes* found = l.entries.at(position);
    // Returns a shared pointer, so the frames stay alive for the caller even after the entry has
    // been trimmed from the list.
    return found ? *found : emptyBytes();
}

sharedBytes streamData::cachedMetadata3901At(uint64_t position3901) const { return _packetsAt(list3901, position3901); }
sharedBytes streamData::cachedMetadata3902At(uint64_t position3902) const { return _packetsAt(list3902, position3902); }
// Takes a position in the 3902 ring, the ring that ringOf assigns to both album art lists; a
// position from another ring would pick the wrong entry.
sharedBytes streamData::cachedStreamAlbumArtAt(uint64_t position3902) const {
    return _packetsAt(listStationArt, position3902);
}
sharedBytes streamData::cachedPlayingAlbumArtAt(uint64_t position3902) const {
    return _packetsAt(listPlayingArt, position3902);
}

// ---- waiters

void streamData::_wakeAllWaiters() {
    // Each ring has waiters of its own, so all three have to be woken.
    m_icyRing->wakeAll();
    m_ring3901->wakeAll();
    m_ring3902->wakeAll();
}
