// The status pages of the admin interface: the server summary (sid 0) and a stream's
// "Listeners and Status" page, with their refresh variants, and the frame every
// stream page of the interface shares.
#include "web/admin/adminPages.h"
#include "web/admin/protocol_admincgi.h"

#include "base/unicode.h"
#include "base/url.h"
#include "config/config.h"
#include "streams/stats.h"
#include "streams/streamData.h"
#include "web/pageParts.h"
#include "web/publicPages.h"

#include <ctime>
#include <vector>

namespace {

// Builds each page as one HTML string that showStatusPage hands to sendResponse. The small helpers
// return fragments, and several open a table that a later fragment closes, so the order of
// concatenation matters. Stream figures come from snapshots taken while the page is built, while
// the listener rows, file names and artwork are looked up separately. With refresh set, a page
// carries only its frame and a waiting notice, and the browser then loads the same address without
// the refresh parameter.
const char adminTitle[] = "Marlowind Administrator";
const char summaryTitle[] = "Marlowind VRAK Administrator Summary";
// Leaves its table open: whoever starts with it appends rows and then the closing tag. The same
// goes for boxTable.
const char centredTable[] = "<br><table align=\"center\" cellpadding=\"2\" cellspacing=\"0\" border=\"0\">";
const char boxTable[] = "<br><table align=\"center\" cellpadding=\"4\" cellspacing=\"0\" border=\"0\" class=\"ent\">";
const char barSeparator[] = "&nbsp;&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;";

// Has rows and a closing table tag but no opening one, so it must directly follow boxTable.
const char toolsBox[] =
    "<tr><td>Rotate Log File(s):</td><td><a href=\"admin.cgi?mode=rotate\">All</a> | "
    "<a href=\"admin.cgi?mode=rotate&files=log\">Log</a> | <a href=\"admin.cgi?mode=rotate&files=w3c\">W3C</a>"
    "</td></tr><tr><td>View Stream Configuration(s):</td><td><a href=\"admin.cgi?sid=1&mode=viewxml&page=6\">Yes"
    "</a></td></tr><tr><td>Reload All Stream Configuration(s):</td><td><a href=\"/admin.cgi?mode=reload\">Update</a>"
    " | <a href=\"/admin.cgi?mode=reload&force=1\">Forced</a></td></tr></table>";

// Counts the seconds of the waiting text down once a second.
const char countdownScript[] =
    "<script type=\"text/javascript\">var seconds=5;setInterval(function(){if(seconds>0){seconds--;"
    "var c=document.getElementById(\"counter\");c.innerHTML=c.innerHTML.replace(/Waiting \\d+ seconds/,"
    "\"Waiting \"+seconds+\" seconds\");}},1000);</script>";

std::string adminLink(int streamID) { return "admin.cgi?sid=" + tos(streamID); }

// The target carries no refresh parameter, so the page loaded after 5 seconds is the full one and
// the waiting does not repeat.
utf8 refreshHead(int sid) { return "<meta http-equiv=\"refresh\"content=\"5; url=" + adminLink(sid) + "\">"; }

// countdownScript finds this cell by its id "counter" and rewrites the words "Waiting 5 seconds",
// so the id and the wording must stay in step with it. The 5 also appears in refreshHead and as
// the script's starting value; change all three together.
utf8 refreshNotice(int sid) {
    return centredTable +
           utf8("<tr><td id=\"counter\" align=\"center\">Waiting 5 seconds for any configuration "
                "changes to take effect. <a href=\"") +
           adminLink(sid) + "\">click here.</a></td></tr></table>";
}

// Inserts the html as it is, because callers pass links and markup; plain text from outside has to
// be escaped before it gets here.
utf8 cell(const utf8& html) { return "<tr><td align=\"center\">" + html + "</td></tr>"; }

// One stream of the summary: its pages, its authorisation hash, its listeners and
// its XML views.
utf8 summaryRows(const streamSnapshot& s) {
    const std::string sid = tos(s.streamId);
    const std::string admin = adminLink(s.streamId);
    utf8 rows = cell(htmlLink("index.html?sid=" + sid, "Stream #" + sid) + " " + htmlLink(admin, "(Admin Login)"));
    // The conditional binds more loosely than +, so the separator and the "Remove Authhash" link
    // belong to the second branch only: a stream without a hash gets just "Create Authhash".
    if (gOptions.yp2())
        rows += cell(s.info.authHash.empty()
                         ? htmlLink(admin + "&mode=register", "Create Authhash")
                         : htmlLink(admin + "&mode=register&register=update", "Update Authhash") + " | " +
                               htmlLink(admin + "&mode=register&register=remove", "Remove Authhash"));
    rows += cell("Stream Listeners: " + tos(s.listeners) + " (" + tos(s.unique) + " unique)");
    rows += cell(htmlLink(admin + "&mode=viewxml", "Summary") + " | " +
                 htmlLink(admin + "&mode=viewxml&page=3", "Listeners") + " | " +
                 htmlLink(admin + "&mode=viewxml&page=4", "Song History") + " | " +
                 htmlLink(admin + "&mode=viewxml&page=5", "Stream Metadata"));
    return rows;
}

utf8 listenerTable(int streamID) {
    std::vector<listenerStats> listeners;
    stats::getClientData(streamID, listeners);
    // Read once, so that all connect times in the table are measured against the same moment.
    const time_t now = ::time(nullptr);
    const std::string base = "/admin.cgi?sid=" + tos(streamID);
    utf8 rows;
    for (const listenerStats& l : listeners) {
        // The list can still hold listeners already marked as kicked; they get no row.
        if (l.kicked) continue;
        const std::string id = tos(static_cast<unsigned long long>(l.uid));
        // The address is needed in two forms: URL-encoded inside the links here, and XML-escaped
        // where it is shown as text.
        const std::string address = urlEncode(l.address);
        const utf8 connected = uptimeText(static_cast<int>(now - l.connectTime));
        // The seven cells follow the order of the headings below. The two ban links differ only in
        // banmsk: 255 stands under "Ban IP" and 0 under "Ban Subnet". Both also pass the
        // listener's uid as kickdst.
        rows += "<tr><td>" + uniString::xmlDocumentText(l.address) + "</td><td>" +
                uniString::xmlDocumentText(l.userAgent) + "</td><td>" +
                (connected.empty() ? utf8("Starting...") : xmlEntityEscape(connected)) + "</td><td>" +
                htmlLink(base + "&mode=kickdst&kickdst=" + id, "Kick") + "</td><td>" +
                htmlLink(base + "&mode=bandst&bandst=" + address + "&banmsk=255&kickdst=" + id, "Ban") + "</td><td>" +
                htmlLink(base + "&mode=bandst&bandst=" + address + "&banmsk=0&kickdst=" + id, "Ban ") + "</td><td>" +
                htmlLink(base + "&mode=ripdst&ripdst=" + address, "Reserve") + "</td></tr>";
    }
    return "<br><table align=\"center\" width=\"90%\" cellpadding=\"2\" cellspacing=\"0\" border=\"0\" "
           "class=\"ent\"><tr><td colspan=\"7\" class=\"thr\"><b>Listener List</b></td></tr><tr class=\"tll\">"
           "<td><b>Address</b></td><td><b>User Agent</b></td><td><b>Connect Time</b></td><td><b>Kick IP</b></td>"
           "<td><b>Ban IP</b></td><td><b>Ban Subnet</b></td><td><b>Reserve IP</b></td></tr>" +
           rows + "</table>";
}

// The file the stream plays before its audio, or when its source is gone: the
// source's own when it sent one, else the configured one.
utf8 specialFileText(streamData* live, int streamID, bool intro) {
    // live may be null, when no stream object exists for the id; then only the configuration
    // decides.
    if (live && (intro ? live->introFile() : live->backupFile()).isLoaded()) return "from source";
    // Whether the stream has its own setting is asked separately from its value. A stream whose
    // own intro file is set to an empty name shows "empty", even if the server-wide introfile
    // names a file.
    const bool own = intro ? gOptions.streamintrofile_isSet(streamID) : gOptions.streambackupfile_isSet(streamID);
    const utf8 name = intro ? (own ? gOptions.streamintrofile(streamID) : gOptions.introfile())
                            : (own ? gOptions.streambackupfile(streamID) : gOptions.backupfile());
    return name.empty() ? utf8("empty") : name;
}

// suffix is appended directly after the stream number, so it must begin with "&": stream 2 with
// "&mode=art&art=playing" links to /admin.cgi?sid=2&mode=art&art=playing.
utf8 artworkLine(const char* what, bool available, int streamID, const char* suffix) {
    if (!available) return "&nbsp;" + utf8(what) + " artwork <b>not available</b>";
    return "&nbsp;" + utf8(what) + " artwork <b>available</b> [ <a href=\"/admin.cgi?sid=" + tos(streamID) + suffix +
           "\">view</a> ]</b>";
}

utf8 informationBox(const streamSnapshot& s) {
    const int id = s.streamId;
    // Held until the function returns, as both specialFileText calls and the artwork lines use the
    // stream object. It may be empty, and it is looked up after the snapshot was taken, so the two
    // need not show the same moment.
    streamReference live(id);
    utf8 text = "Log file: " + uniString::xmlDocumentText(gOptions.logfile()) +
                "<br>Configuration file: " + uniString::xmlDocumentText(gOptions.configFile()) + "<br>Intro file is " +
                uniString::xmlDocumentText(specialFileText(live.get(), id, true)) + "<br>Backup file is " +
                uniString::xmlDocumentText(specialFileText(live.get(), id, false)) + "<br>Source idle timeouts are " +
                tos(gOptions.effectiveAutoDumpSourceTime(id)) + "s";
    if (s.sourceConnected) text += "<br>Source connected from " + uniString::xmlDocumentText(s.info.sourceHost);
    // Without a stream object the artwork lines are left out altogether, rather than shown as not
    // available.
    if (live) {
        text += s.sourceConnected ? "<br><br>" : "<br>";
        text += artworkLine("Stream", !live->streamAlbumArt().empty(), id, "&mode=art") + "<br>" +
                artworkLine("Playing", !live->playingAlbumArt().empty(), id, "&mode=art&art=playing");
    }
    return boxTable + utf8("<tr><td><font class=\"default\">") + text + "</font></td></tr></table>";
}

// A connected source gets its rows with a kick link; otherwise the page shows the down row and,
// only if a relay URL is configured, a link to start it. That link leads to startRelay, whose
// redirect returns with refresh=1.
utf8 statusTable(const streamSnapshot& s) {
    const std::string base = "/admin.cgi?sid=" + tos(s.streamId);
    utf8 rows;
    if (s.sourceConnected) {
        rows = streamUpRows(s, true) +
               "<tr><td valign=\"top\"><font class=\"default\">Source: </font></td><td>"
               "<font class=\"default\"><b>" +
               uniString::xmlDocumentText(s.info.sourceHost) + " " +
               (streamData::isRelay(s.streamId) ? "(relaying) " : "") + "</b>[ <a href=\"" + base +
               "&mode=kicksrc\">kick</a> ]</font></td></tr>";
    } else {
        rows = streamDownRow(s.streamId);
        const utf8 relay = gOptions.streamrelayurl(s.streamId);
        if (!relay.empty())
            rows += "<tr><td valign=\"top\"><font class=\"default\">Start Relay Source:</font></td><td>"
                    "<font class=\"default\"><b>" +
                    uniString::xmlDocumentText(relay) + "</b> [ <a href=\"" + base +
                    "&mode=startrelay\">start relay</a> ]</font></td></tr>";
    }
    return centredTable + rows + "</table>";
}

} // namespace

// Returns the beginning of a page only: the caller adds its content and pageEnd. extraHead goes
// into the page head, which is where the refresh tag has to be; pass an empty text for a page that
// stays.
utf8 adminStreamFrame(int streamID, const utf8& pageName, const utf8& extraHead) {
    const std::string base = adminLink(streamID);
    return pageHead(adminTitle, extraHead) +
           pageBanner("&nbsp;Marlowind " + pageName, {{"Listeners", base},
                                                      {"Tail Logfile", base + "&mode=viewlog&viewlog=tail"},
                                                      {"View Logfile", base + "&mode=viewlog"},
                                                      {"Ban List", base + "&mode=viewban"},
                                                      {"Reserve IP List", base + "&mode=viewrip"},
                                                      {"Logout", "index.html?sid=" + tos(streamID)}});
}

// The three totals are filled only by the loop over the streams, so the waiting page and the page
// without streams show 0 for each of them.
utf8 adminSummaryPage(bool refresh) {
    int count = 0, listeners = 0, unique = 0;
    utf8 rows;
    if (refresh) {
        rows = refreshNotice(0);
    } else if (streamData::totalStreams() == 0) {
        rows = centredTable +
               cell("No stream sources are currently connected.<br>" + htmlLink(adminLink(0), "click here.")) +
               "</table>";
    } else {
        for (unsigned n = 0;; ++n) {
            const int id = streamData::getStreamIdByIndex(n);
            // Id 0 marks the end of the index, which is why the loop has no other bound.
            if (id == 0) break;
            const streamSnapshot s = takeStreamSnapshot(id);
            // Streams without a source are left out of the rows and of the totals. If no stream
            // has one, the table stays empty and the count is 0.
            if (!s.sourceConnected) continue;
            // The count rises here for each stream shown, and a rule is drawn before every one but
            // the first: with streams 1, 2 and 3, of which 2 has no source, the count ends at 2
            // with one rule between them.
            if (++count > 1) rows += "<tr><td><hr size=\"1\" color=\"#CCCCCC\" noshade></td></tr>";
            rows += summaryRows(s);
            listeners += s.listeners;
            unique += s.unique;
        }
        rows = centredTable + rows + "</table>";
    }
    // Built after the loop because it needs the finished totals, although it stands above the rows
    // in the page.
    const utf8 bar = pageBar("Available Streams: " + tos(count) + barSeparator + "Server Listeners: " + tos(listeners) +
                             barSeparator + "Unique Listeners: " + tos(unique));
    return htmlAnswerSpaced(pageHead(summaryTitle, refresh ? refreshHead(0) : utf8()) +
                            pageBanner("&nbsp;" + utf8(summaryTitle), {{"Administrator Logout&nbsp;", "index.html"}}) +
                            bar + boxTable + toolsBox + rows + (refresh ? countdownScript : "") + pageEnd);
}

// The waiting page returns before any snapshot or listener list is taken. Otherwise one snapshot
// serves both the information box and the status table, so they agree on whether a source is
// connected; the listener table fetches its own data and may differ slightly from the snapshot's
// figures.
utf8 adminStreamPage(int streamID, bool refresh) {
    const utf8 frame = adminStreamFrame(streamID, "Listeners and Status", refresh ? refreshHead(streamID) : utf8());
    if (refresh) return htmlAnswerSpaced(frame + refreshNotice(streamID) + countdownScript + pageEnd);
    const streamSnapshot s = takeStreamSnapshot(streamID);
    return htmlAnswerSpaced(frame + listenerTable(streamID) + pageBar("Current Stream Information") +
                            informationBox(s) + statusTable(s) + pageEnd);
}

// The summary is chosen by r.sid, while the stream page is built for r.streamID; keep the two
// fields apart when changing this.
timeSliceResult protocol_admincgi::showStatusPage(const adminRequest& r) {
    const bool refresh = textToBool(r.query("refresh"));
    return sendResponse(r.sid == 0 ? adminSummaryPage(refresh) : adminStreamPage(r.streamID, refresh));
}
