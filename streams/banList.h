// The ban list: addresses that may not connect, each with a mask on its last octet
// and a comment, kept per list id (0 the server-wide list, a stream id for a
// stream's own list). One process-wide instance, built before main and reached
// through these static calls; each call holds the list's mutex for its whole length,
// file input and output included, so any thread may call. load and save never throw.
#pragma once

#include "base/utf8.h"

#include <cstdint>
#include <vector>

struct banEntry {
    utf8 ip;            // the address text as given
    int mask;           // kept bits of the last octet, 0 to 255
    utf8 comment;       // at most 1024 bytes, no CR or LF
    int streamID;
    uint32_t numericIP; // network byte order; all ones when the text is no address

    // The comment is cleaned here; an address text that the file could not hold
    // (CR, LF or ";") counts as no address.
    banEntry(const utf8& ip, int mask, const utf8& comment, int streamID);

    bool isValid() const;     // neither 0.0.0.0 nor unparsable
    bool isMaskValid() const; // 0 to 255
};

class banList {
public:
    // Some entry of that list id matches the address under the entry's mask.
    static bool isBanned(const utf8& address, int streamID);
    // An entry of that list id has this mask and matches the address under it.
    static bool hasEntry(const utf8& address, int mask, int streamID);
    // Appends without a duplicate test; raises "Invalid IP" or "Invalid mask".
    static void add(const utf8& address, int mask, const utf8& comment, int streamID);
    // byStream false: the first entry with exactly this address text, mask and id;
    // true: the first entry of that id. At most one entry goes per call.
    static bool remove(const utf8& address, int mask, int streamID, bool byStream);
    // Appends copies of the id's entries in list order; the vector is not cleared.
    static void getEntries(std::vector<banEntry>& entries, int streamID);

    // Adds the file's entries to the id's list (a missing file adds nothing). Bad
    // lines are logged and skipped; a line without two ";" is kept as it is and
    // written back by save. False, with the reason logged, on failure.
    static bool load(const utf8& fileName, int streamID);
    // Rewrites the file with the id's entries and those of every other id loaded
    // from the same file; an empty result removes the file. A list never loaded
    // from that file leaves it alone (and that is no failure). False, with the
    // reason logged, on failure.
    static bool save(const utf8& fileName, int streamID);
};
