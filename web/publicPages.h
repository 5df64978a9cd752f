// The stream pages, song texts, XML documents and playlists of the front end's
// public URL rows, each one whole answer (status line, headers, body) for
// sendResponse, and the stream snapshot and detail rows that the admin pages show
// too. They copy what they show out of the stream store, the statistics and the
// configuration through their locked services and keep no reference to a stream.
// Text from sources and directories is escaped for where it goes. Any thread.
#pragma once

#include "base/utf8.h"
#include "streams/streamInfo.h"

// What the pages show of one stream.
struct streamSnapshot {
    int streamId = 0;
    bool sourceConnected = false;
    bool directoryListed = false; // public and registered with the directory
    streamInfo info;              // empty for an id without a live stream
    int listeners = 0;
    int averageTime = 0; // seconds
    int peak = 0;
    int unique = 0;
    int hits = 0;
    int maxListeners = 0; // the stream's own limit when below maxuser, else maxuser
};
streamSnapshot takeStreamSnapshot(int streamId);

// The most recent title of the song history, and the first announced next title;
// empty when there is none.
utf8 currentTitle(const streamInfo& info);
utf8 nextTitle(const streamInfo& info);

// "Stream is up at <bitrate> kbps with <n> of <max> listeners (<unique> unique)".
utf8 streamStatusText(const streamSnapshot& s);
// "Server is currently up and public" or "... private", with the directory's state;
// noteMissingHash adds, for a public stream not listed, that it has no hash.
utf8 serverStatusText(const streamSnapshot& s, bool noteMissingHash);
// The information rows from the stream name to the next song, as the status pages
// show them, every value escaped and links only where the scheme fits.
utf8 streamDetailRows(const streamSnapshot& s);
// The rows of a stream with a source: server and stream status, peak, average listen
// time (when there is one), then the detail rows.
utf8 streamUpRows(const streamSnapshot& s, bool noteMissingHash);
// The one row of a stream without a source.
utf8 streamDownRow(int streamId);
// The elements of the statistics document from CURRENTLISTENERS to VERSION.
utf8 statsElements(const streamSnapshot& s, const utf8& streamPath);

// "/index.html" with a stream and without one (the summary of every stream with a
// source), "/played.html".
utf8 streamStatusPage(int streamId);
utf8 summaryPage();
utf8 playedPage(int streamId);
// "/home.html": the 302 to the stream's URL, or to the product's site without one.
utf8 homeRedirect(int streamId);
// "/currentsong" (next false) and "/nextsong": the title as the source sent it.
utf8 songTitleAnswer(int streamId, bool next);
// "/nextsongs" and "/stats".
utf8 nextSongsXml(int streamId);
utf8 statsXml(int streamId, const utf8& streamPath);

enum class playlistKind { pls, m3u, asx };
// A playlist of the stream URL: the server's public address (the request's host
// name instead when that address is a loop-back or unspecified one, or unknown),
// portbase and the stream path.
utf8 playlistAnswer(playlistKind kind, int streamId, const utf8& streamPath, const utf8& requestHost);
