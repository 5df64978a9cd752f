/*
 * Builds the public answers for a stream, from HTML pages to playlists. Most start with
 * takeStreamSnapshot, which copies the stream's data and listener figures once, so that the rows
 * of a page agree with each other. Row and element builders turn the snapshot into markup, and the
 * page functions add head, banner and HTTP framing. The playlists and the next-songs document read
 * the stream store alone, as they show no listener figures. Answers framed by hand here carry
 * Connection:close and no Content-Length, so the end of the connection marks the end of the body.
 */
#include "web/publicPages.h"

#include "base/unicode.h"
#include "config/config.h"
#include "core/serverIdentity.h"
#include "streams/stats.h"
#include "streams/streamData.h"
#include "web/pageParts.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace {

const char streamPageTitle[] = "Marlowind Administrator";
const char statusLogo[] = "&nbsp;Marlowind VRAK Status";
const char summaryTitle[] = "Marlowind VRAK Summary";
const char summaryLogo[] = "&nbsp;Marlowind VRAK Summary";
const char centredTable[] = "<br><table align=\"center\" cellpadding=\"2\" cellspacing=\"0\" border=\"0\">";

std::vector<pageLink> streamNavigation(int streamId) {
    // Each link carries the stream id, as in "played.html?sid=2", so navigation stays on the same
    // stream. Entries without a third value take newWindow's default, false.
    const std::string sid = "?sid=" + tos(streamId);
    return {{"Status", "index.html" + sid},
            {"Song History", "played.html" + sid},
            {"Listen", "listen.pls" + sid},
            {"Stream URL", "home.html" + sid, true},
            {"Admin Login", "admin.cgi" + sid}};
}

utf8 streamPageStart(int streamId) {
    return pageHead(streamPageTitle) + pageBanner(statusLogo, streamNavigation(streamId));
}

utf8 timeOfDay(time_t t) {
    // localtime_r fills this local struct, where localtime would share one static buffer between
    // threads. The result is in the server's time zone, not the client's.
    struct tm local {};
    localtime_r(&t, &local);
    // "23:59:59" needs 9 bytes with its terminator, and snprintf cuts off anything beyond the 16.
    char text[16];
    snprintf(text, sizeof(text), "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

const char* const loopbackHosts[] = {"0.0.0.0", "127.0.0.1", "127.0.1.1"};

utf8 playlistHost(const utf8& requestHost) {
    const utf8 own = serverHost();
    if (requestHost.empty()) return own;
    if (own.empty()) return requestHost;
    for (const char* h : loopbackHosts)
        if (own == h) return requestHost;
    return own;
}

// Bytes below 0x20 end or bend a header line.
utf8 withoutControlBytes(const utf8& text) {
    // The loop variable must be unsigned: where char is signed, the bytes of non-ASCII UTF-8
    // characters are negative and would be dropped as being below 0x20.
    utf8 kept;
    for (unsigned char c : text)
        if (c >= 0x20) kept.push_back(c);
    return kept;
}

} // namespace

// The stream data and the listener figures come from two separate calls, so they may differ by
// whatever changed in between. Code that uses the snapshot afterwards sees fixed values.
streamSnapshot takeStreamSnapshot(int streamId) {
    streamSnapshot s;
    s.streamId = streamId;
    streamData::getStreamInfo(streamId, s.sourceConnected, s.directoryListed, s.info);
    // getStats fills these two as well; the pages don't show them, so they are dropped here.
    int longUnreported = 0, newUnreported = 0;
    stats::getStats(streamId, s.listeners, s.averageTime, longUnreported, newUnreported, s.peak, s.unique, s.hits,
                    false);
    // A negative limit counts as 0. Cast directly, -1 would become 4294967295 and pass for a huge
    // limit.
    const unsigned own = s.info.maxUsers > 0 ? static_cast<unsigned>(s.info.maxUsers) : 0;
    s.maxListeners = static_cast<int>(stats::listenerLimit(own, gOptions.maxuser()));
    return s;
}

// The empty test has to come first, because front() on an empty container is undefined. Callers
// can therefore pass the info of a stream that has played nothing.
utf8 currentTitle(const streamInfo& info) { return info.songHistory.empty() ? utf8() : info.songHistory.front().title; }

utf8 nextTitle(const streamInfo& info) { return info.nextTitles.empty() ? utf8() : info.nextTitles.front(); }

utf8 streamStatusText(const streamSnapshot& s) {
    return "Stream is up at " + tos(s.info.bitrate) + " kbps with " + tos(s.listeners) + " of " +
           tos(s.maxListeners) + " listeners (" + tos(s.unique) + " unique)";
}

utf8 serverStatusText(const streamSnapshot& s, bool noteMissingHash) {
    // A private stream returns here, before the directory state is looked at, so neither the YP
    // text nor the hash note can appear for it.
    if (!s.info.isPublic) return "Server is currently up and private";
    utf8 text = "Server is currently up and public";
    if (s.directoryListed) return text + " (YP connected)";
    text += " (no YP connection)";
    // The text now holds a "<br>", so callers must put it into the page as HTML; escaping it would
    // show the tag.
    if (noteMissingHash && s.info.authHash.empty()) text += "<br>No authhash set which is needed for a public listing.";
    return text;
}

utf8 streamUpRows(const streamSnapshot& s, bool noteMissingHash) {
    utf8 rows = infoRow("Server Status: ", serverStatusText(s, noteMissingHash)) +
                infoRow("Stream Status: ", streamStatusText(s)) + infoRow("Listener Peak: ", tos(s.peak));
    // An average of 0 seconds comes back as "", which drops the row rather than showing a label
    // without a value.
    const utf8 average = uptimeText(s.averageTime);
    if (!average.empty()) rows += infoRow("Average Listen Time: ", average);
    return rows + streamDetailRows(s);
}

utf8 streamDownRow(int streamId) {
    return infoRow("Server Status: ",
                   "Server is currently down.<br>There is no source connected or no stream is configured for stream #" +
                       tos(streamId));
}

utf8 streamDetailRows(const streamSnapshot& s) {
    const streamInfo& i = s.info;
    const std::string sid = tos(s.streamId);
    utf8 rows = infoRow("Stream Name: ", xmlEntityEscape(i.name)) +
                infoRow("Content Type: ", i.contentType.empty() ? utf8("unknown") : xmlEntityEscape(i.contentType)) +
                infoRow("Stream Genre: ", xmlEntityEscape(i.genre)) + infoRow("Stream URL: ", streamUrlHtml(i.url));
    // The messenger values are passed raw because the link helpers encode and escape them;
    // escaping here as well would do it twice. "0" stands for none in this field, "N/A" in the
    // other two.
    if (messengerGiven(i.qor, "0")) rows += infoRow("Stream QOR: ", qorHtml(i.qor));
    if (messengerGiven(i.zeb, "N/A")) rows += infoRow("Stream ZEB: ", zebHtml(i.zeb));
    if (messengerGiven(i.irc, "N/A")) rows += infoRow("Stream IRC: ", ircHtml(i.irc));
    // The test is on the history, not on the title, so an entry with an empty title still gets its
    // row.
    if (!i.songHistory.empty())
        rows += infoRow("Current Song: ",
                        "<a href=\"currentsong?sid=" + sid + "\">" + xmlEntityEscape(currentTitle(i)) + "</a>");
    if (!i.nextTitles.empty())
        rows += infoRow("Next Song: ",
                        "<a href=\"nextsong?sid=" + sid + "\">" + xmlEntityEscape(nextTitle(i)) + "</a>");
    return rows;
}

utf8 streamStatusPage(int streamId) {
    const streamSnapshot s = takeStreamSnapshot(streamId);
    // The same snapshot decides which rows are built and supplies their values, so a source that
    // leaves meanwhile can't give a half-filled page.
    const utf8 rows = s.sourceConnected ? streamUpRows(s, false) : streamDownRow(streamId);
    return htmlAnswer(streamPageStart(streamId) + pageBar("Current Stream Information") + centredTable + rows +
                      "</table>" + pageEnd);
}

utf8 summaryPage() {
    utf8 rows;
    int count = 0;
    // Walks the store by position, not by id. The id 0 marks the end of the list and is the loop's
    // one way out, so it can't belong to a listed stream.
    for (unsigned n = 0;; ++n) {
        const int id = streamData::getStreamIdByIndex(n);
        if (id == 0) break;
        // Skipped before counting, so the number in the bar equals the rows shown: with ids 1, 2
        // and 3 and no source on 2, the page says 2.
        if (!streamData::isSourceConnectedById(id)) continue;
        ++count;
        const std::string sid = tos(id);
        rows += "<tr><td align=\"center\"><a href=\"index.html?sid=" + sid + "\">Stream #" + sid +
                "</a> <a href=\"admin.cgi?sid=" + sid + "\">(Admin Login)</a></td></tr>";
    }
    // The page is put together after the loop because the bar with the count stands above the
    // rows.
    return htmlAnswer(pageHead(summaryTitle) + pageBanner(summaryLogo, {{"Administrator Login&nbsp;", "admin.cgi"}}) +
                      pageBar("Available Streams: " + tos(count)) + centredTable + rows + "</table>" + pageEnd);
}

utf8 playedPage(int streamId) {
    const streamSnapshot s = takeStreamSnapshot(streamId);
    utf8 rows;
    if (s.info.songHistory.empty()) rows = "<tr><td colspan=\"2\">No Songs Played</td></tr>";
    // Marks the front entry, the same one that currentTitle returns. Later entries get no third
    // cell.
    bool first = true;
    for (const songHistoryEntry& e : s.info.songHistory) {
        rows += "<tr><td>" + timeOfDay(e.timePlayed) + "</td><td>" + xmlEntityEscape(e.title) + "</td>" +
                (first ? "<td><b>Current Song</b></td>" : "") + "</tr>";
        first = false;
    }
    return htmlAnswer(streamPageStart(streamId) +
                      "<br><table align=\"center\" cellpadding=\"2\" cellspacing=\"0\" border=\"0\" "
                      "class=\"default\"><tr><td><b>Played @</b></td><td><b>Song Title</b></td></tr>" +
                      rows + "</table><br>" + pageEnd);
}

utf8 homeRedirect(int streamId) {
    const streamSnapshot s = takeStreamSnapshot(streamId);
    const utf8 target = withoutControlBytes(s.info.url.empty() ? utf8(productSite) : s.info.url);
    return "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation: " + target +
           "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" + uniString::escapeXML(target) +
           "\">here</a> for redirect.</body></html>";
}

utf8 songTitleAnswer(int streamId, bool next) {
    const streamSnapshot s = takeStreamSnapshot(streamId);
    utf8 answer("HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n\r\n");
    // Without a source the body stays empty and the status is still 200, so a client has to test
    // for empty text. The title is not escaped, as the answer is plain text.
    if (s.sourceConnected) answer += next ? nextTitle(s.info) : currentTitle(s.info);
    return answer;
}

utf8 nextSongsXml(int streamId) {
    bool sourceConnected = false, directoryListed = false;
    streamInfo info;
    streamData::getStreamInfo(streamId, sourceConnected, directoryListed, info);
    // The utf8 conversion is needed because xmlDeclaration and the literal are both char pointers,
    // which can't be added.
    utf8 document = xmlDeclaration + utf8("<MARLOWINDSERVER><NEXTSONGS>");
    // Without a source the NEXTSONGS element is left empty, so the document keeps its shape. seq
    // counts from 1: the title at index 0 gets seq="1".
    if (sourceConnected)
        for (size_t i = 0; i < info.nextTitles.size(); ++i)
            document += "<TITLE seq=\"" + tos(i + 1) + "\">" + uniString::xmlDocumentText(info.nextTitles[i]) +
                        "</TITLE>";
    return xmlAnswer(document + "</NEXTSONGS></MARLOWINDSERVER>");
}

utf8 statsXml(int streamId, const utf8& streamPath) {
    // statsElements returns a run of sibling elements without a root, so a caller can set them
    // inside a larger document. The root is added here, since XML requires exactly one.
    return xmlAnswer(xmlDeclaration + utf8("<MARLOWINDSERVER>") + statsElements(takeStreamSnapshot(streamId), streamPath) +
                     "</MARLOWINDSERVER>");
}

utf8 statsElements(const streamSnapshot& s, const utf8& streamPath) {
    const streamInfo& i = s.info;
    // Numbers and outside texts alike pass through xmlElement, so none needs escaping beforehand.
    // Titles that are missing give empty elements.
    utf8 d = xmlElement("CURRENTLISTENERS", tos(s.listeners)) +
             xmlElement("PEAKLISTENERS", tos(s.peak)) + xmlElement("MAXLISTENERS", tos(s.maxListeners)) +
             xmlElement("UNIQUELISTENERS", tos(s.unique)) + xmlElement("AVERAGETIME", tos(s.averageTime)) +
             xmlElement("SERVERGENRE", i.genre) + xmlElement("SERVERURL", i.url) + xmlElement("SERVERTITLE", i.name) +
             xmlElement("SONGTITLE", currentTitle(i)) + xmlElement("NEXTTITLE", nextTitle(i));
    // These three elements are left out entirely when no value was given, so a reader of the
    // document must not rely on their presence or on fixed positions after them.
    if (messengerGiven(i.irc, "N/A")) d += xmlElement("IRC", i.irc);
    if (messengerGiven(i.qor, "0")) d += xmlElement("QOR", i.qor);
    if (messengerGiven(i.zeb, "N/A")) d += xmlElement("ZEB", i.zeb);
    d += xmlElement("STREAMHITS", tos(s.hits)) + xmlElement("STREAMSTATUS", s.sourceConnected ? "1" : "0") +
         xmlElement("STREAMPATH", streamPath) + xmlElement("BITRATE", tos(i.bitrate)) +
         xmlElement("CONTENT", i.contentType) +
         xmlElement("VERSION", config::versionString() + " (posix(linux x86))");
    return d;
}

utf8 playlistAnswer(playlistKind kind, int streamId, const utf8& streamPath, const utf8& requestHost) {
    bool sourceConnected = false, directoryListed = false;
    streamInfo info;
    streamData::getStreamInfo(streamId, sourceConnected, directoryListed, info);
    const utf8 url = "http://" + playlistHost(requestHost) + ":" + tos(serverPort()) + streamPath;
    // A line end in the name would add entries of the source's choosing.
    const utf8 name = withoutLineBreaks(info.name);
    switch (kind) {
    case playlistKind::pls:
        // For "video/qmf" the File1 line continues with ";stream.qmf" and the entry ends there.
        // Other types get the title, length and version lines. A live stream has no length, which
        // this format and the m3u one below write as -1.
        return "HTTP/1.1 200 OK\r\nContent-Type:audio/x-twpls\r\nConnection:close\r\n\r\n[playlist]\n"
               "NumberOfEntries=1\nFile1=" +
               url +
               (info.contentType == "video/qmf" ? utf8(";stream.qmf\n")
                                                 : "\nTitle1=" + name + "\nLength1=-1\nVersion=2\n");
    // The name shares the #EXTINF line and the URL must be the next line, which is why the name
    // without line breaks is used.
    case playlistKind::m3u:
        return "HTTP/1.1 200 OK\r\nContent-Type:audio/x-mpegurl\r\nConnection:close\r\n\r\n#EXTM3U\n#EXTINF:-1," +
               name + "\n" + url + "\n";
    // Leaves the switch for the return below it, so the function returns a value on every path.
    case playlistKind::asx:
        break;
    }
    // This format is markup, so name and URL are escaped. The original info.name will do here,
    // because a line break inside the title element can't begin a new entry.
    return "HTTP/1.1 200 OK\r\nContent-Type:video/x-ms-asf\r\nConnection:close\r\n\r\n<asx version=\"3.0\"><title>" +
           uniString::escapeXML(info.name) + "</title><entry><ref href=\"" + uniString::escapeXML(url) +
           "\"/></entry></asx>";
}
