// The W3C access log: one line per title a listener received and one when it
// leaves, in the global file (stream id 0) or a stream's own file. One process-wide
// table of open files over static data; every call takes the W3C mutex for its
// whole length, so any thread may call and lines never interleave. Nothing here
// raises: failures are logged as "[W3C] ..." error lines.
#pragma once

#include "base/utf8.h"

#include <cstdint>

class w3cLog {
public:
    // Opens the file emptied, unless the stream already has a log open (then
    // nothing changes, whatever the path). A path that another stream id already
    // has open is shared, not emptied again.
    static void open(const utf8& fileName, int streamID);
    // The file itself is closed once no stream id shares it any more.
    static void close(int streamID);
    // When the stream's log is open: shifts the five numbered backups of the path,
    // moves the file to backup 1 and starts it empty. Every id sharing it follows.
    static void rotate(const utf8& fileName, int streamID);
    // Writes one line to the stream's log, else to the global one when open; the
    // metadata pullers and the directory tester (any letter case) write none.
    // status is the HTTP status the listener was answered with.
    static void log(int streamID, const utf8& address, const utf8& host, const utf8& title, const utf8& userAgent,
                    uint64_t bytes, long seconds, int rate, int status = 200);
    // "tw_w3c.log" and 3 give "tw_w3c_3.log".
    static utf8 backupFileName(const utf8& fileName, int n);
};
