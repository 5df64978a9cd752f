/*
 * Collects the numbered fragments of metadata items and joins them in index order once a set is
 * whole. add checks a fragment, finds or opens its entry, restarts the entry if the fragment
 * contradicts what it holds, makes room, stores the bytes and, on the last one, hands the item out
 * and erases the entry. m_bytes must equal the sum of the bytes of the open entries, so whatever
 * empties or erases one also subtracts its share. takeCacheableFrame feeds one frame through this
 * and passes a finished item on to the stream.
 */
#include "sources/metadataAssembly.h"

#include "base/byteOrder.h"
#include "base/logger.h"
#include "sources/peltFrameReader.h"
#include "streams/streamData.h"

namespace {

const char badlyFormedText[] = " Badly formed metadata packet type=";

void logDebug(bool debug, const utf8& logPrefix, const char* text) {
    if (debug && text) QEV_logger::log(QEV_logger::debugMessage(logPrefix + text));
}

} // namespace

void metadataAssembly::reset() {
    // Fresh vectors, not emptied ones: a restarted entry must not keep the memory
    // of the fragments it dropped.
    for (metadataFragment& f : fragments) f = metadataFragment();
    received = 0;
    bytes = 0;
}

// Class 0x3001 with id 5 gives 0x30010005; pvt_dropOldest splits the key again for its log line.
uint32_t metadataCacheKey(peltMessageType type, uint16_t id) { return (static_cast<uint32_t>(type) << 16) | id; }

bool metadataFragmentCache::add(peltMessageType type, const uint8_t* payload, size_t length, const utf8& logPrefix,
                                bool debug, metadataItem& complete) {
    logDebug(debug, logPrefix, m_texts.fragmentDebug);
    if (length < peltPartHeaderSize) {
        QEV_logger::log(QEV_logger::errorMessage(
            logPrefix + badlyFormedText + tos(type) +
            " content of packet is too small payloadsize=" + tos(static_cast<unsigned long>(length))));
        return false;
    }
    // These reads take a bare pointer and no length, so the size check has to come first.
    const uint16_t id = byteOrder::readBE16(payload);
    const uint16_t span = byteOrder::readBE16(payload + 2);
    const uint16_t index = byteOrder::readBE16(payload + 4);
    // The index counts from 1 and later selects a slot of a fixed array, so this test is also what
    // keeps that access in range.
    if (span < 1 || span > maxMetadataFragments || index < 1 || index > span) {
        QEV_logger::log(QEV_logger::errorMessage(logPrefix + badlyFormedText + tos(type) + " id=" + tos(id) +
                                                 " span=" + tos(span) + " index=" + tos(index)));
        return false;
    }

    const uint32_t key = metadataCacheKey(type, id);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        // Room is made before the new entry goes in, so the map does not grow past the limit even
        // for a moment.
        if (m_entries.size() >= maxOpenItems)
            pvt_dropOldest(key, logPrefix, tos(static_cast<unsigned long>(maxOpenItems)) + " incomplete messages open");
        it = m_entries.emplace(key, metadataAssembly()).first;
        it->second.opened = ++m_opened;
    }
    metadataAssembly& entry = it->second;
    // A new entry has span 0, which no accepted fragment carries, so its first fragment passes
    // through here too and sets the span. Later, a different span cannot belong to the same set:
    // what was held is dropped and collection starts over with this fragment.
    if (entry.span != span) {
        pvt_reset(entry);
        logDebug(debug, logPrefix, m_texts.spanResetDebug);
        entry.span = span;
    }
    metadataFragment& slot = entry.fragments[index - 1];
    // With fragments 1 and 2 of 3 held, a second 2 drops both, is stored itself and leaves
    // received at 1. The slot reference stays good, because the reset assigns to the array's
    // elements in place.
    if (slot.present) {
        pvt_reset(entry);
        logDebug(debug, logPrefix, m_texts.duplicateResetDebug);
    }

    // The current key is passed as the one to keep. Erasing other map elements leaves the
    // references to this entry and its slot valid.
    const size_t n = length - peltPartHeaderSize;
    // One item alone never passes the bound: 32 fragments of the largest frame
    // there is hold 2 MiB.
    while (m_bytes + n > maxBytesHeld && m_entries.size() > 1)
        pvt_dropOldest(key, logPrefix,
                       "more than " + tos(static_cast<unsigned long>(maxBytesHeld)) + " bytes of incomplete messages");
    slot.bytes.assign(payload + peltPartHeaderSize, payload + length);
    slot.present = true;
    ++entry.received;
    entry.bytes += n;
    m_bytes += n;
    // A repeated index restarts the entry, so received counts distinct indexes, and reaching the
    // span means that no slot is missing.
    if (entry.received < entry.span) return false;

    complete.type = type;
    complete.id = id;
    complete.span = span;
    complete.bytes.clear();
    complete.bytes.reserve(entry.bytes);
    for (size_t i = 0; i < span; ++i)
        complete.bytes.insert(complete.bytes.end(), entry.fragments[i].bytes.begin(), entry.fragments[i].bytes.end());
    // Subtracted before the erase, which destroys the entry that this reference names.
    m_bytes -= entry.bytes;
    m_entries.erase(it);
    return true;
}

utf8 metadataFragmentCache::completeLine(const utf8& logPrefix, const metadataItem& item) const {
    utf8 line = logPrefix + " Got complete metadata message type=" + tosHex(item.type);
    if (m_texts.completeLineHasSize) line += " [" + tos(static_cast<unsigned long>(item.bytes.size())) + " bytes]";
    line += " id=" + tos(item.id) + " span=" + tos(item.span);
    if (item.type < peltClass::firstAlbumArt)
        line += utf8(" content=\n") + utf8(byteString(item.bytes.begin(), item.bytes.end()));
    return line;
}

void metadataFragmentCache::clear() {
    m_entries.clear();
    m_bytes = 0;
}

// The entry's own count is set to 0 by its reset, so it must be taken off the total first;
// otherwise the total would stay too high and push out other items too early.
void metadataFragmentCache::pvt_reset(metadataAssembly& entry) {
    m_bytes -= entry.bytes;
    entry.reset();
}

// The running number in opened makes the lowest one the oldest. If keep is the only entry, nothing
// is dropped.
void metadataFragmentCache::pvt_dropOldest(uint32_t keep, const utf8& logPrefix, const utf8& reason) {
    auto oldest = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        if (it->first != keep && (oldest == m_entries.end() || it->second.opened < oldest->second.opened)) oldest = it;
    if (oldest == m_entries.end()) return;
    const auto type = static_cast<unsigned short>(oldest->first >> 16);
    const auto id = static_cast<unsigned short>(oldest->first & 0xFFFF);
    QEV_logger::log(QEV_logger::errorMessage(logPrefix + " Dropped incomplete metadata message type=" + tosHex(type) +
                                             " id=" + tos(id) + ": " + reason));
    m_bytes -= oldest->second.bytes;
    m_entries.erase(oldest);
}

void takeCacheableFrame(metadataFragmentCache& cache, const byteVector& frame, streamData& stream,
                        const utf8& logPrefix, bool debug) {
    metadataItem item;
    // False covers a refused fragment as well as one that leaves its item open; either way nothing
    // reaches the stream.
    if (!cache.add(peltFrameType(frame), peltPayload(frame), peltPayloadLength(frame), logPrefix, debug, item)) return;
    stream.addMetadataPacket(item.type, item.bytes);
    QEV_logger::log(QEV_logger::infoMessage(cache.completeLine(logPrefix, item)));
}
