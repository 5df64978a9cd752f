/*
 * Keeps the reserved addresses of all list ids together in one linked list and moves them to and
 * from text files. The static calls at the end forward to a single instance whose mutex covers
 * each operation; load and save turn exceptions into a logged message and false, while add lets
 * its exception through. load notes the identity of the file it read for a list id, and save
 * writes only while the file still has that identity, so a completed load must come before a save
 * has any effect.
 */
#include "streams/ripList.h"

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

uint32_t numericAddress(const utf8& ip) {
    // inet_addr stops at white space and ignores what follows, so a text holding a
    // line end would be read back from the file as two addresses.
    if (ip.find_first_of(reinterpret_cast<const unsigned char*>("\r\n")) != utf8::npos) return INADDR_NONE;
    return inet_addr(ip.hideAsString());
}

class ripListImpl {
public:
    bool isReserved(const utf8& address, int streamID);
    void add(const utf8& address, int streamID);
    bool remove(const utf8& address, int streamID, bool byStream);
    void getEntries(std::vector<ripEntry>& entries, int streamID);
    void load(const utf8& fileName, int streamID);
    void save(const utf8& fileName, int streamID);

private:
    // Takes no lock itself, so the caller must hold m_lock; load calls it for each line from
    // inside its own locked section.
    bool pvt_isReserved(const utf8& address, int streamID) const;

    QEV_namespace::mutex m_lock;
    // Entries of all list ids mixed, in the order they were added; getEntries and remove rely on
    // that order.
    std::list<ripEntry> m_entries;
    // Per list id, the identity of the file it was last read from in full.
    std::map<int, utf8> m_loadedFrom;
};

bool ripListImpl::pvt_isReserved(const utf8& address, int streamID) const {
    for (const ripEntry& e : m_entries)
        if (e.streamID == streamID && e.ip == address) return true;
    return false;
}

bool ripListImpl::isReserved(const utf8& address, int streamID) {
    scopedLock l(m_lock);
    return pvt_isReserved(address, streamID);
}

void ripListImpl::add(const utf8& address, int streamID) {
    scopedLock l(m_lock);
    ripEntry e(address, streamID);
    // Checked before the push, so a refused address leaves the list as it was.
    if (!e.isValid()) throwRuntimeError("Invalid IP");
    m_entries.push_back(e);
}

bool ripListImpl::remove(const utf8& address, int streamID, bool byStream) {
    scopedLock l(m_lock);
    for (auto i = m_entries.begin(); i != m_entries.end(); ++i) {
        if (i->streamID == streamID && (byStream || i->ip == address)) {
            // The erase invalidates i, so the loop must end here and not step on to the next
            // entry.
            m_entries.erase(i);
            return true;
        }
    }
    return false;
}

void ripListImpl::getEntries(std::vector<ripEntry>& entries, int streamID) {
    scopedLock l(m_lock);
    for (const ripEntry& e : m_entries)
        if (e.streamID == streamID) entries.push_back(e);
}

void ripListImpl::load(const utf8& fileName, int streamID) {
    if (fileName.empty()) throwTaggedError("[RIP] No rip file (" + tos(streamID) + ")");
    scopedLock l(m_lock);
    listFile::reader in(fileName);
    if (in.state() == listFile::reader::failed)
        throwTaggedError("[RIP] Could not open rip file `" + fileName + "' for reading (" + tos(streamID) + ")");
    // Worked out once for both endings that count as a completed load: the missing file and the
    // file read to its end.
    utf8 identity = listFile::identity(fileName);
    if (in.state() == listFile::reader::missing) {
        // A missing file counts as loaded too, so a later save for this id passes its identity
        // test as long as the identity comes out the same, and can create the file.
        m_loadedFrom[streamID] = identity;
        return;
    }

    int lineNumber = 0;
    int reserved = 0;
    utf8 raw;
    while (in.next(raw)) {
        ++lineNumber;
        ripEntry e(stripWhitespace(raw), streamID);
        if (!e.isValid())
            listFile::log(QEV_logger::warningMessage("[RIP] Line " + tos(lineNumber) +
                                                     " of rip list has been ignored (bad IP)"));
        else if (!pvt_isReserved(e.ip, streamID)) {
            // Reached only for an address that neither an earlier line nor an earlier load or add
            // has put in this list, so a second load right after the first adds nothing and
            // reports 0.
            m_entries.push_back(e);
            ++reserved;
        }
    }
    // A file read only in part must not be saved over later.
    if (in.readError()) throwTaggedError("[RIP] I/O error reading rip file");
    m_loadedFrom[streamID] = identity;
    listFile::log(QEV_logger::infoMessage("[RIP] Reserved " + tos(reserved) + " IP" + (reserved == 1 ? "" : "'s") +
                                          " (" + tos(streamID) + ")"));
}

void ripListImpl::save(const utf8& fileName, int streamID) {
    scopedLock l(m_lock);
    utf8 identity = listFile::identity(fileName);
    auto loaded = m_loadedFrom.find(streamID);
    if (loaded == m_loadedFrom.end() || loaded->second != identity) return;

    std::vector<listFile::line> lines;
    // Gathers every list that shares the file, because the file is replaced whole: when ids 0 and
    // 3 were both loaded from it, a save of id 0 that wrote only its own entries would lose those
    // of id 3.
    for (const ripEntry& e : m_entries) {
        auto from = m_loadedFrom.find(e.streamID);
        if (from != m_loadedFrom.end() && from->second == identity) lines.push_back({e.streamID, e.ip, e.ip});
    }
    switch (listFile::replace(fileName, listFile::merge(lines))) {
    case listFile::written:
        return;
    case listFile::openFailed:
        throwTaggedError("[RIP] Could not open rip file `" + fileName + "' for writing (" + tos(streamID) + ")");
    case listFile::writeFailed:
        break;
    }
    throwTaggedError("[RIP] I/O error writing rip file");
}

// Built during static construction, before any thread exists, and deleted at exit.
struct ripListHolder {
    std::unique_ptr<ripListImpl> instance{new ripListImpl};
} gRipList;

} // namespace

ripEntry::ripEntry(const utf8& ip_, int streamID_) : ip(ip_), streamID(streamID_), numericIP(numericAddress(ip_)) {}

bool ripEntry::isValid() const { return numericIP != 0 && numericIP != INADDR_NONE; }

bool ripList::isReserved(const utf8& address, int streamID) { return gRipList.instance->isReserved(address, streamID); }

void ripList::add(const utf8& address, int streamID) { gRipList.instance->add(address, streamID); }

bool ripList::remove(const utf8& address, int streamID, bool byStream) {
    return gRipList.instance->remove(address, streamID, byStream);
}

void ripList::getEntries(std::vector<ripEntry>& entries, int streamID) {
    gRipList.instance->getEntries(entries, streamID);
}

// A failure is not rolled back: after a read error, the addresses from the lines read before it
// stay in the list.
bool ripList::load(const utf8& fileName, int streamID) {
    try {
        gRipList.instance->load(fileName, streamID);
        return true;
    } catch (const std::exception& e) {
        listFile::log(QEV_logger::errorMessage(e.what()));
        return false;
    }
}

bool ripList::save(const utf8& fileName, int streamID) {
    try {
        gRipList.instance->save(fileName, streamID);
        return true;
    } catch (const std::exception& e) {
        listFile::log(QEV_logger::errorMessage(e.what()));
        return false;
    }
}
