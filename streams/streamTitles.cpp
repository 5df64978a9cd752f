// The titles half of streamData: plain titles and metadata documents turned into the
// three forms listeners need (ICY title, 0x3901 and 0x3902 frames), recorded at the
// current ring positions; the song history; album art.
#include "streams/streamData.h"

#include "base/logger.h"
#include "config/config.h"
#include "streams/metadata.h"
#include "streams/peltMessage.h"

#include <algorithm>
#include <exception>
#include <sstream>

namespace {

// Turns each incoming title or metadata document into the forms listeners read and stores album
// art by kind. Every packet is converted, framed to the stream's payload size, recorded at the
// current ring positions and set as pending. Conversion and framing run outside m_lock, which is
// held just for short copies to and from m_info and the art fields. A form that fails to convert
// or frame comes out empty and is skipped, so the others still go through. The public title and
// packet methods log standard exceptions rather than pass them to the source.
const int albumArtBit = 0x4000;
const int playingArtBit = 0x0100;
const uint16_t itemId = 1;

const char* const extensionOpen = "<extension>";
const char* const extensionClose = "</extension>";

void logError(const utf8& text) { QEV_logger::log(QEV_logger::errorMessage(text)); }

// The stream's own setting wins over the general one. A negative length becomes 0, which would
// otherwise turn into a huge size_t.
size_t songHistoryLength(int streamID) {
    int n = gOptions.streamsonghistory_isSet(streamID) ? gOptions.streamsonghistory(streamID) : gOptions.songhistory();
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// The frames of one metadata item; none for an empty text or when framing fails.
sharedBytes framedItem(peltMessageType type, const uint8_t* data, size_t length, int maxPayload) {
    // Callers take an empty result to mean there is nothing to record, so empty input and failed
    // framing need no separate handling.
    if (length == 0) return emptyBytes();
    byteVector frames;
    try {
        formMultiPartMessage(data, length, type, maxPayload > 0 ? static_cast<size_t>(maxPayload) : 0, frames,
                             itemId);
    } catch (const std::exception& e) {
        logError(e.what());
        return emptyBytes();
    }
    return makeSharedBytes(std::move(frames));
}

sharedBytes framedText(peltMessageType type, const utf8& text, int maxPayload) {
    return framedItem(type, text.data(), text.size(), maxPayload);
}

// A conversion whose failure leaves its form empty, logged with the document.
template <typename F>
utf8 converted(F conversion, const utf8& text, const char* what, const char* documentTag) {
    // The failure is caught here, for one form, so that the document's other forms are still
    // recorded.
    try {
        return conversion(text);
    } catch (const std::exception& e) {
        logError(utf8(what) + " metadata conversion error. " + e.what() + " " + documentTag + "=" + text);
        return utf8();
    }
}

std::string hexClass(int type) {
    std::ostringstream o;
    o << std::hex << static_cast<unsigned>(type);
    return o.str();
}

} // namespace

// The caller holds m_lock. The new entry goes in front and the oldest fall off the back; with a
// length of 0 the new entry is dropped again at once.
void streamData::_addToSongHistory(const utf8& title, size_t historyLength) {
    std::deque<songHistoryEntry>& history = m_info.songHistory;
    history.push_front(songHistoryEntry{title, ::time(nullptr)});
    while (history.size() > historyLength) history.pop_back();
}

// Applies a shortened limit without waiting for the next title.
void streamData::trimSongHistory() {
    const size_t n = songHistoryLength(m_id.load());
    scopedLock lock(m_lock);
    while (m_info.songHistory.size() > n) m_info.songHistory.pop_back();
}

// An empty form is skipped, so nothing is recorded for it and its pending packets stay as they
// are.
void streamData::_recordTitleForms(const icyMetadata& icy, const sharedBytes& frames3901,
                                   const sharedBytes& frames3902) {
    if (!icy.streamTitle.empty()) _recordIcyMetadataAt(icy);
    if (!frames3901->empty()) _recordPacketsAt(list3901, frames3901);
    if (!frames3902->empty()) _recordPacketsAt(list3902, frames3902);
    if (!frames3901->empty()) _setPendingPackets(list3901, frames3901);
    if (!frames3902->empty()) _setPendingPackets(list3902, frames3902);
}

// The history entry is made first, so it stays even if a conversion then throws. The payload size
// is copied out under the lock, and the framing is done after the lock is released.
void streamData::updateSongTitle(const utf8& title) {
    try {
        const size_t historyLength = songHistoryLength(m_id.load());
        int maxPayload;
        {
            scopedLock lock(m_lock);
            _addToSongHistory(title, historyLength);
            maxPayload = m_info.maxPayloadSize;
        }
        // A plain title has no extension, so that half is left empty.
        const icyMetadata icy{metadata::icyTitle(title), utf8()};
        _recordTitleForms(icy, framedText(peltClass::metadata3901, metadata::plainTitleTo3901(title), maxPayload),
                          framedText(peltClass::metadata3902, metadata::plainTitleTo3902(title), maxPayload));
    } catch (const std::exception& e) {
        logError(e.what());
    }
}

void streamData::addMetadataPacket(int type, const byteVector& payload) {
    try {
        _addMetadataPacket(type, payload);
    } catch (const std::exception& e) {
        logError(e.what());
    }
}

void streamData::_addMetadataPacket(int type, const byteVector& payload) {
    // An empty payload is handled apart, so that no possibly null data pointer reaches the utf8
    // constructor.
    const utf8 text(payload.empty() ? utf8() : utf8(reinterpret_cast<const char*>(payload.data()), payload.size()));
    utf8 text3901, text3902;
    icyMetadata icy;
    if (type == peltClass::metadata3901) {
        text3901 = text;
        // Each conversion stands alone: if this one fails, the 0x3901 frames and perhaps the ICY
        // title are still recorded, but the song history gets no entry.
        text3902 = converted(&metadata::convert3901To3902, text, "3901 => 3902", "3901");
        icy.streamTitle = converted(&metadata::icyTitleFrom3901, text, "3901 => Marlowind", "3901");
    } else if (type == peltClass::metadata3902) {
        text3902 = text;
        // These read the document first: one that is not XML stops here, with
        // nothing recorded and the stream's description unchanged.
        const utf8 encoder = metadata::tencFrom3902(text);
        std::vector<utf8> nextTitles = metadata::nextTitlesFrom3902(text);
        bool hasExtension = false;
        utf8 soon;
        // Both tags are needed, and the closing one is searched for after the opening one. With
        // the opening tag at 20, its 11 characters put the start at 31; a closing tag at 50 then
        // gives 19 bytes of content.
        const size_t open = text.find(utf8(extensionOpen));
        if (open != utf8::npos) {
            const size_t start = open + utf8(extensionOpen).size();
            const size_t close = text.find(utf8(extensionClose), start);
            if (close != utf8::npos) {
                hasExtension = true;
                soon = metadata::soonFrom3902(text);
                icy.extension = "\t" + stripWhitespace(text.substr(start, close - start));
            }
        }
        {
            // Everything was parsed before the lock is taken, so the fields change together. The
            // encoder and next titles are replaced by each document, while soon keeps its old
            // value when there is no complete extension.
            scopedLock lock(m_lock);
            m_info.encoder = encoder;
            m_info.nextTitles = std::move(nextTitles);
            if (hasExtension) m_info.soon = soon;
        }
        // The 0x3902 text is recorded as it came, whether or not these two conversions succeed.
        text3901 = converted(&metadata::convert3902To3901, text, "3902 => 3901", "3902");
        icy.streamTitle = converted(&metadata::icyTitleFrom3902, text, "3902 => Marlowind", "3902");
    } else if (type >= 0 && type <= 0xFFFF && (type & albumArtBit)) {
        _addAlbumArt(type, payload);
        return;
    } else {
        // Reached by types outside 0 to 0xFFFF as well as by those without the art bit; nothing
        // has been stored by then.
        logError("Unsupported metadata class 0x" + hexClass(type));
        return;
    }

    int maxPayload;
    {
        scopedLock lock(m_lock);
        maxPayload = m_info.maxPayloadSize;
    }
    _recordTitleForms(icy, framedText(peltClass::metadata3901, text3901, maxPayload),
                      framedText(peltClass::metadata3902, text3902, maxPayload));

    // A 0x3901 document that could not be converted has already been reported; it
    // has no title for the history.
    if (text3902.empty()) return;
    // Both document types take their history title from the 0x3902 form, so one extraction serves
    // for both.
    const utf8 title = metadata::titleFrom3902(text3902);
    const size_t historyLength = songHistoryLength(m_id.load());
    scopedLock lock(m_lock);
    _addToSongHistory(title, historyLength);
}

// The type carries the kind and a sub-type: 0x4102 has playingArtBit set and is stored as playing
// art with type 2, while 0x4002 is station art with type 2. The frames keep the full type. The
// in-band write is not marked as a packet start, so no new reader is sent to begin at a picture.
void streamData::_addAlbumArt(int type, const byteVector& payload) {
    const bool playing = (type & playingArtBit) != 0;
    int maxPayload;
    {
        scopedLock lock(m_lock);
        maxPayload = m_info.maxPayloadSize;
        (playing ? m_playingArt : m_stationArt) = payload;
        (playing ? m_playingArtType : m_stationArtType) = type & 0xFF;
    }
    const sharedBytes frames =
        framedItem(static_cast<peltMessageType>(type), payload.data(), payload.size(), maxPayload);
    if (frames->empty()) return;
    const packetList list = playing ? listPlayingArt : listStationArt;
    _recordPacketsAt(list, frames);
    _setPendingPackets(list, frames);
    // Listeners already reading get the picture in-band. A picture too large for the
    // ring's guard band would lap them all, so it only waits for new listeners.
    if (frames->size() <= m_ring3902->size() / 4) m_ring3902->write(frames->data(), frames->size(), false);
}

// The locks are taken one after another and not nested. The description and song history in m_info
// are left alone.
void streamData::clearCachedMetadata() {
    {
        scopedLock lock(m_icyMetadata.lock);
        m_icyMetadata.entries.clear();
        // Readers keep their own copy of the title for as long as this count stands still; raising
        // it makes them look again instead of using a cleared title.
        m_icyMetadata.changes.fetch_add(1, std::memory_order_release);
    }
    for (framesList& list : m_packetLists) {
        scopedLock lock(list.lock);
        list.entries.clear();
        // Pending becomes an empty buffer rather than a null pointer.
        list.pending = emptyBytes();
    }
    scopedLock lock(m_lock);
    m_stationArt.clear();
    m_playingArt.clear();
    m_stationArtType = 0;
    m_playingArtType = 0;
}

// Returns a copy made under the lock, so the caller can use it while a new picture arrives. It is
// empty when no picture is held.
byteVector streamData::streamAlbumArt() const {
    scopedLock lock(m_lock);
    return m_stationArt;
}

byteVector streamData::playingAlbumArt() const {
    scopedLock lock(m_lock);
    return m_playingArt;
}

int streamData::streamAlbumArtType() const {
    scopedLock lock(m_lock);
    return m_stationArtType;
}

int streamData::playingAlbumArtType() const {
    scopedLock lock(m_lock);
    return m_playingArtType;
}
