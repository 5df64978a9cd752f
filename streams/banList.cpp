/*
 * Keeps the bans of every list id in one list of records under one mutex and moves them between
 * memory and text files. Loading parses lines of the form "address;mask;comment" and notes which
 * file an id was read from; saving relies on that note, so an id must have been loaded from a file
 * before it can be written back there. Lines that do not parse travel along as kept records, which
 * the matching, listing and removing code passes over. The static banList calls forward to the
 * single instance, and load and save turn exceptions into a logged line and false.
 */
#include "streams/banList.h"

#include "base/logger.h"
#include "base/sync.h"
#include "streams/listFile.h"
#include "streams/taggedError.h"

#include <arpa/inet.h>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <netinet/in.h>

namespace {

const size_t maxCommentBytes = 1024;

// CR and LF would split the line in the file; the cap keeps whole UTF-8 sequences.
utf8 cleanComment(const utf8& text) {
    utf8 out = withoutLineBreaks(text);
    if (out.size() > maxCommentBytes) {
        size_t cut = maxCommentBytes;
        // Steps back from the cap while the first byte to be dropped is a UTF-8 continuation byte.
        // A three-byte character at offsets 1022 to 1024 moves the cut from 1024 to 1022, so the
        // whole character goes instead of leaving two stray bytes. Three steps are enough, as a
        // sequence has at most three continuation bytes.
        for (int i = 0; i < 3 && cut > 0 && (out[cut] & 0xC0) == 0x80; ++i) --cut;
        out.resize(cut);
    }
    return out;
}

uint32_t numericAddress(const utf8& ip) {
    // inet_addr stops at white space and ignores what follows, so a text holding a
    // line end or the field separator would be stored as something else.
    if (ip.find_first_of(reinterpret_cast<const unsigned char*>("\r\n;")) != utf8::npos) return INADDR_NONE;
    return inet_addr(ip.hideAsString());
}

bool matches(uint32_t addressNet, uint32_t entryNet, int mask) {
    uint32_t keep = 0xFFFFFF00u | (static_cast<uint32_t>(mask) & 0xFFu);
    return (ntohl(addressNet) & keep) == (ntohl(entryNet) & keep);
}

// An entry, or a file line that could not be parsed and goes back unchanged.
struct banRecord {
    // For a kept line only the streamID in here has a meaning; the line itself is in text.
    banEntry entry;
    bool kept;
    utf8 text;
};

class banListImpl {
public:
    bool isBanned(const utf8& address, int streamID);
    bool hasEntry(const utf8& address, int mask, int streamID);
    void add(const utf8& address, int mask, const utf8& comment, int streamID);
    bool remove(const utf8& address, int mask, int streamID, bool byStream);
    void getEntries(std::vector<banEntry>& entries, int streamID);
    void load(const utf8& fileName, int streamID);
    void save(const utf8& fileName, int streamID);

private:
    // The caller must hold m_lock. load needs this form because it tests for duplicates while it
    // already holds the lock.
    bool pvt_hasEntry(const utf8& address, int mask, int streamID) const;

    QEV_namespace::mutex m_lock;
    std::list<banRecord> m_records;
    // Per list id, the identity of the file it was last read from in full.
    std::map<int, utf8> m_loadedFrom;
};

bool banListImpl::isBanned(const utf8& address, int streamID) {
    scopedLock l(m_lock);
    uint32_t a = inet_addr(address.hideAsString());
    for (const banRecord& r : m_records)
        if (!r.kept && r.entry.streamID == streamID && matches(a, r.entry.numericIP, r.entry.mask)) return true;
    return false;
}

bool banListImpl::pvt_hasEntry(const utf8& address, int mask, int streamID) const {
    uint32_t a = inet_addr(address.hideAsString());
    for (const banRecord& r : m_records)
        if (!r.kept && r.entry.streamID == streamID && r.entry.mask == mask && matches(a, r.entry.numericIP, mask))
            return true;
    return false;
}

bool banListImpl::hasEntry(const utf8& address, int mask, int streamID) {
    scopedLock l(m_lock);
    return pvt_hasEntry(address, mask, streamID);
}

void banListImpl::add(const utf8& address, int mask, const utf8& comment, int streamID) {
    scopedLock l(m_lock);
    banEntry e(address, mask, comment, streamID);
    // Both tests come before the append, so a refused entry leaves the list as it was.
    if (!e.isValid()) throwRuntimeError("Invalid IP");
    if (!e.isMaskValid()) throwRuntimeError("Invalid mask");
    m_records.push_back({e, false, utf8()});
}

bool banListImpl::remove(const utf8& address, int mask, int streamID, bool byStream) {
    scopedLock l(m_lock);
    for (auto i = m_records.begin(); i != m_records.end(); ++i) {
        const banEntry& e = i->entry;
        if (i->kept || e.streamID != streamID) continue;
        // Compares the address as text, unlike the matching above: an entry is removed only by the
        // spelling it was added with.
        if (byStream || (e.ip == address && e.mask == mask)) {
            // Erasing invalidates the iterator, so the loop must be left right here.
            m_records.erase(i);
            return true;
        }
    }
    return false;
}

void banListImpl::getEntries(std::vector<banEntry>& entries, int streamID) {
    scopedLock l(m_lock);
    for (const banRecord& r : m_records)
        if (!r.kept && r.entry.streamID == streamID) entries.push_back(r.entry);
}

void banListImpl::load(const utf8& fileName, int streamID) {
    if (fileName.empty()) throwTaggedError("[BAN] No ban file (" + tos(streamID) + ")");
    scopedLock l(m_lock);
    listFile::reader in(fileName);
    if (in.state() == listFile::reader::failed)
        throwTaggedError("[BAN] Could not open ban file `" + fileName + "' for reading (" + tos(streamID) + ")");
    utf8 identity = listFile::identity(fileName);
    if (in.state() == listFile::reader::missing) {
        // A missing file counts as loaded, which lets a later save create it for bans added in the
        // meantime.
        m_loadedFrom[streamID] = identity;
        return;
    }

    // A second load of the same file must not double the lines it keeps, while one
    // file may hold the same kept line (a blank one) several times.
    std::map<utf8, size_t> keptBefore, keptNow;
    for (const banRecord& r : m_records)
        if (r.kept && r.entry.streamID == streamID) ++keptBefore[r.text];

    int lineNumber = 0;
    int banned = 0;
    utf8 raw;
    while (in.next(raw)) {
        ++lineNumber;
        utf8 line = stripWhitespace(raw);
        size_t first = line.find(';');
        size_t second = first == utf8::npos ? utf8::npos : line.find(';', first + 1);
        if (second == utf8::npos) {
            listFile::log(QEV_logger::warningMessage("[BAN] Parse error in ban file " + fileName + " line " +
                                                     tos(lineNumber)));
            utf8 text;
            // Carriage returns are dropped, so a line compares equal to its earlier copy whether
            // or not it ended in one.
            for (unsigned char c : raw)
                if (c != '\r') text += c;
            // Adds only the copies beyond those held before this load. With two blank lines
            // already kept and three in the file, the first two counts (1 and 2) add nothing and
            // the third adds one record.
            if (++keptNow[text] > keptBefore[text])
                m_records.push_back({banEntry(utf8(), 0, utf8(), streamID), true, text});
            continue;
        }
        banEntry e(line.substr(0, first), parseInt(line.substr(first + 1, second - first - 1)),
                   line.substr(second + 1), streamID);
        if (!e.isValid())
            listFile::log(QEV_logger::warningMessage("[BAN] Line " + tos(lineNumber) +
                                                     " of ban list has been ignored (bad IP)"));
        else if (!e.isMaskValid())
            listFile::log(QEV_logger::warningMessage("[BAN] Line " + tos(lineNumber) +
                                                     " of ban list has been ignored (bad MASK)"));
        else if (!pvt_hasEntry(e.ip, e.mask, streamID)) {
            // Reached only for an entry not listed yet, so loading a file again adds no duplicates
            // and the logged count covers new bans only.
            m_records.push_back({e, false, utf8()});
            ++banned;
        }
    }
    // A file read only in part must not be saved over later.
    if (in.readError()) throwTaggedError("[BAN] I/O error reading ban file");
    m_loadedFrom[streamID] = identity;
    listFile::log(QEV_logger::infoMessage("[BAN] Banned " + tos(banned) + " IP" + (banned == 1 ? "" : "'s") + " (" +
                                          tos(streamID) + ")"));
}

void banListImpl::save(const utf8& fileName, int streamID) {
    scopedLock l(m_lock);
    utf8 identity = listFile::identity(fileName);
    auto loaded = m_loadedFrom.find(streamID);
    // Returns silently when this id was not loaded from this very file; writing anyway would
    // replace contents that the list has never seen.
    if (loaded == m_loadedFrom.end() || loaded->second != identity) return;

    std::vector<listFile::line> lines;
    for (const banRecord& r : m_records) {
        // Several ids may share one file. The records of each id loaded from it are collected,
        // because the file is replaced as a whole and the other ids' lines would otherwise be
        // lost.
        auto from = m_loadedFrom.find(r.entry.streamID);
        if (from == m_loadedFrom.end() || from->second != identity) continue;
        const banEntry& e = r.entry;
        if (r.kept) {
            lines.push_back({e.streamID, "k" + r.text, r.text});
        } else {
            // The leading "e" or "k" keeps entries and kept lines apart, even where their texts
            // agree. The comment is not part of an entry's key.
            utf8 key = e.ip + ";" + tos(e.mask);
            lines.push_back({e.streamID, "e" + key, key + ";" + e.comment});
        }
    }
    switch (listFile::replace(fileName, listFile::merge(lines))) {
    case listFile::written:
        return;
    case listFile::openFailed:
        throwTaggedError("[BAN] Could not open ban file `" + fileName + "' for writing (" + tos(streamID) + ")");
    case listFile::writeFailed:
        break;
    }
    throwTaggedError("[BAN] I/O error writing ban file");
}

// Built during static construction, before any thread exists, and deleted at exit.
struct banListHolder {
    std::unique_ptr<banListImpl> instance{new banListImpl};
} gBanList;

} // namespace

banEntry::banEntry(const utf8& ip_, int mask_, const utf8& comment_, int streamID_)
    : ip(ip_), mask(mask_), comment(cleanComment(comment_)), streamID(streamID_), numericIP(numericAddress(ip_)) {}

bool banEntry::isValid() const { return numericIP != 0 && numericIP != INADDR_NONE; }

// The cast turns a negative mask into a very large number, so one comparison checks both ends of
// the range.
bool banEntry::isMaskValid() const { return static_cast<unsigned int>(mask) <= 255; }

bool banList::isBanned(const utf8& address, int streamID) { return gBanList.instance->isBanned(address, streamID); }

bool banList::hasEntry(const utf8& address, int mask, int streamID) {
    return gBanList.instance->hasEntry(address, mask, streamID);
}

void banList::add(const utf8& address, int mask, const utf8& comment, int streamID) {
    gBanList.instance->add(address, mask, comment, streamID);
}

bool banList::remove(const utf8& address, int mask, int streamID, bool byStream) {
    return gBanList.instance->remove(address, mask, streamID, byStream);
}

void banList::getEntries(std::vector<banEntry>& entries, int streamID) {
    gBanList.instance->getEntries(entries, streamID);
}

bool banList::load(const utf8& fileName, int streamID) {
    try {
        gBanList.instance->load(fileName, streamID);
        return true;
    } catch (const std::exception& e) {
        listFile::log(QEV_logger::errorMessage(e.what()));
        return false;
    }
}

bool banList::save(const utf8& fileName, int streamID) {
    try {
        gBanList.instance->save(fileName, streamID);
        return true;
    } catch (const std::exception& e) {
        listFile::log(QEV_logger::errorMessage(e.what()));
        return false;
    }
}
