// Putting cacheable Peltonic metadata items (classes 0x3000 to 0x4FFF) back together
// from the fragments a source or a relayed server sends: each fragment's payload is
// led by the item's id, its span (1 to 32 fragments) and the fragment's index (1 to
// span), and the item is complete once every index of its span has come.
// metadataFragmentCache holds the open items of one connection, keyed by class and
// id; its log texts come from its user, as the source and the relay word them
// apart. Bounded: at most 32 open items and 4 MiB of their fragments, the oldest
// open item dropped to make room. Owned by one connection, used by its network
// thread only.
#pragma once

#include "base/utf8.h"
#include "core/peltConstants.h"
#include "streams/sharedBytes.h"

#include <cstddef>
#include <cstdint>
#include <map>

const size_t maxMetadataFragments = 32;

struct metadataFragment {
    byteVector bytes;
    bool present = false;
};

struct metadataAssembly {
    uint16_t span = 0;     // of the fragments stored; 0 in a new entry
    uint16_t received = 0; // fragments stored
    metadataFragment fragments[maxMetadataFragments]; // by index - 1
    size_t bytes = 0;      // fragment bytes stored
    uint64_t opened = 0;   // when the entry was made, in the cache's own count

    // Every slot emptied and not present; the span stays.
    void reset();
};

// (class << 16) | id
uint32_t metadataCacheKey(peltMessageType type, uint16_t id);

// The texts that tell one user's log lines from another's. A null debug text is
// not logged.
struct metadataAssemblyTexts {
    const char* fragmentDebug;       // each fragment that arrives
    const char* spanResetDebug;      // an entry restarted for a new span
    const char* duplicateResetDebug; // an entry restarted by an index it holds
    bool completeLineHasSize;        // " [<n> bytes]" in the line of a complete item
};

struct metadataItem {
    peltMessageType type = 0;
    uint16_t id = 0;
    uint16_t span = 0;
    byteVector bytes; // the fragments in index order
};

class streamData;

class metadataFragmentCache {
public:
    static constexpr size_t maxOpenItems = 32;
    static constexpr size_t maxBytesHeld = 4 * 1024 * 1024;

    explicit metadataFragmentCache(const metadataAssemblyTexts& texts) : m_texts(texts) {}

    // One cacheable metadata frame's class and payload. A fragment too small for its
    // header or with a bad span or index is logged as an error line and dropped.
    // True when it completes an item: the item is then in `complete` and has left
    // the cache. logPrefix leads every line; debug turns on the debug lines.
    bool add(peltMessageType type, const uint8_t* payload, size_t length, const utf8& logPrefix, bool debug,
             metadataItem& complete);
    // The information line of a complete item: " Got complete metadata message
    // type=<hex>", the size when the texts ask for it, id, span and, for text
    // metadata (below 0x4000), the content.
    utf8 completeLine(const utf8& logPrefix, const metadataItem& item) const;
    // Forgets every open item.
    void clear();

    size_t openItems() const { return m_entries.size(); }
    size_t bytesHeld() const { return m_bytes; }

private:
    void pvt_reset(metadataAssembly& entry);
    // Drops the oldest open item other than keep, with an error line naming it.
    void pvt_dropOldest(uint32_t keep, const utf8& logPrefix, const utf8& reason);

    const metadataAssemblyTexts m_texts;
    std::map<uint32_t, metadataAssembly> m_entries;
    size_t m_bytes = 0;
    uint64_t m_opened = 0;
};

// One whole cacheable metadata frame of a stream's sender into the cache: an item it
// completes goes to the stream, and its line to the log.
void takeCacheableFrame(metadataFragmentCache& cache, const byteVector& frame, streamData& stream,
                        const utf8& logPrefix, bool debug);
