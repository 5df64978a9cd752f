// The reserved-IP list: addresses that are always let in, kept per list id (0 the
// server-wide list, a stream id for a stream's own list) and compared as texts.
// One process-wide instance, built before main and reached through these static
// calls; each call holds the list's mutex for its whole length, file input and
// output included, so any thread may call. load and save never throw.
#pragma once

#include "base/utf8.h"

#include <cstdint>
#include <vector>

struct ripEntry {
    utf8 ip; // the address text as given
    int streamID;
    uint32_t numericIP; // network byte order; all ones when the text is no address

    // An address text that the file could not hold (CR or LF) counts as no address.
    ripEntry(const utf8& ip, int streamID);

    bool isValid() const; // neither 0.0.0.0 nor unparsable
};

class ripList {
public:
    // An entry of that list id has exactly this address text.
    static bool isReserved(const utf8& address, int streamID);
    // Appends without a duplicate test; raises "Invalid IP".
    static void add(const utf8& address, int streamID);
    // byStream false: the first entry with exactly this text and id; true: the
    // first entry of that id. At most one entry goes per call.
    static bool remove(const utf8& address, int streamID, bool byStream);
    // Appends copies of the id's entries in list order; the vector is not cleared.
    static void getEntries(std::vector<ripEntry>& entries, int streamID);

    // Adds the file's addresses to the id's list (a missing file adds nothing); bad
    // lines are logged and skipped. False, with the reason logged, on failure.
    static bool load(const utf8& fileName, int streamID);
    // Rewrites the file with the id's entries and those of every other id loaded
    // from the same file; an empty result removes the file. A list never loaded
    // from that file leaves it alone (and that is no failure). False, with the
    // reason logged, on failure.
    static bool save(const utf8& fileName, int streamID);
};
