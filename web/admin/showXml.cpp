// Mode "viewxml": the XML views of a stream (statistics, listeners, song history,
// metadata) and of the server's stream configurations.
#include "web/admin/adminPages.h"
#include "web/admin/protocol_admincgi.h"

#include "base/byteOrder.h"
#include "base/unicode.h"
#include "base/xml.h"
#include "config/config.h"
#include "core/peltConstants.h"
#include "streams/stats.h"
#include "streams/streamData.h"
#include "web/pageParts.h"
#include "web/publicPages.h"
#include "web/requestLine.h"

#include <cstdio>
#include <exception>
#include <ctime>
#include <vector>

namespace {

const int configurationsPage = 6;

// Page 2 has never held anything: its header alone.
const char emptyPageAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nConnection:close\r\n\r\n";

// Both tags are searched for as exact text: an opening tag with attributes is not found, and the
// section then stays empty.
const char* const metadataOpen = "<metadata>";
const char* const metadataClose = "</metadata>";

std::string hexId(uint64_t id) {
    // The prefix 0x, at most 16 digits for 64 bits and the closing null make 19 characters, so 24
    // are enough for any id.
    char text[24];
    snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(id));
    return text;
}

utf8 listenersSection(int streamID, bool ipOnly) {
    std::vector<listenerStats> listeners;
    stats::getClientData(streamID, listeners);
    // Read once, so that the connect times in one view are measured from the same moment.
    const time_t now = ::time(nullptr);
    utf8 d = "<LISTENERS>";
    for (const listenerStats& l : listeners) {
        d += "<LISTENER>" + xmlElement("HOSTNAME", l.address);
        if (!ipOnly)
            d += xmlElement("USERAGENT", l.userAgent) +
                 xmlElement("CONNECTTIME", tos(static_cast<long long>(now - l.connectTime))) +
                 xmlElement("UID", hexId(l.uid));
        d += "</LISTENER>";
    }
    return d + "</LISTENERS>";
}

utf8 songHistorySection(const streamInfo& info) {
    utf8 d = "<SONGHISTORY>";
    for (const songHistoryEntry& e : info.songHistory)
        d += "<SONG>" + xmlElement("PLAYEDAT", tos(static_cast<long long>(e.timePlayed))) +
             xmlElement("TITLE", e.title) + "</SONG>";
    return d + "</SONGHISTORY>";
}

// The payloads of a cached item's frames joined in order, each without the part
// header (id, part count, part number) that leads it.
utf8 itemText(const byteVector& frames) {
    utf8 text;
    size_t at = 0;
    // Each step covers one frame: the fixed overhead plus a payload whose length stands big-endian
    // at offset 4, so the bytes 01 02 mean 258. A frame cut short at the end stops the walk, and
    // the text joined so far is kept.
    while (at + peltFrameOverhead <= frames.size()) {
        const size_t length = byteOrder::readBE16(&frames[at + 4]);
        if (at + peltFrameOverhead + length > frames.size()) break;
        const uint8_t* payload = &frames[at + peltHeaderSize];
        // A payload no longer than its part header carries no text; it adds nothing but is still
        // stepped over.
        if (length > peltPartHeaderSize) text.append(payload + peltPartHeaderSize, payload + length);
        at += peltFrameOverhead + length;
    }
    return text;
}

// What the newest metadata document holds inside its metadata element, as it is:
// it is XML already. A piece that is not well-formed on its own is left out, so the
// view stays a document.
utf8 songMetadataSection(int streamID, bool sourceConnected) {
    utf8 inner;
    if (sourceConnected) {
        // Declared outside the block so that the stream reference is given up before the frames
        // are joined and parsed.
        sharedBytes frames;
        {
            streamReference live(streamID);
            if (live) frames = live->cachedMetadata3902At(UINT64_MAX);
        }
        const utf8 text = frames ? itemText(*frames) : utf8();
        const size_t open = text.find(utf8(metadataOpen));
        const size_t close = text.find(utf8(metadataClose));
        if (open != utf8::npos && close != utf8::npos && close > open) {
            // With the opening tag at 0 and the closing one at 14, start is 10 and the 4
            // characters between them are kept.
            const size_t start = open + utf8(metadataOpen).size();
            inner = stripWhitespace(text.substr(start, close - start));
            try {
                // The wrapper gives the piece a single root, since it may hold several elements
                // side by side. The parsed result is dropped: only an exception matters, and it
                // leaves the section empty.
                parseXML("<m>" + inner + "</m>");
            } catch (const std::exception&) {
                inner.clear();
            }
        }
    }
    return "<SONGMETADATA>" + inner + "</SONGMETADATA>";
}

utf8 configurationsSection() {
    const streamConfigMap configs = gOptions.getStreamConfigs();
    const unsigned maxUser = gOptions.maxuser();
    utf8 d = "<STREAMCONFIGS>" + xmlElement("REQUIRECONFIGS", gOptions.requirestreamconfigs() ? "1" : "0") +
             xmlElement("SERVERMAXLISTENERS", tos(maxUser)) + xmlElement("TOTALCONFIGS", tos(configs.size()));
    for (const auto& entry : configs) {
        const streamConfig& c = entry.second;
        // A stream's limit counts only when it is set and below the server's. With a server limit
        // of 512, 100 is written as 100, while 0, 512 and 600 give the word SERVERMAXLISTENERS.
        const bool ownLimit = c.maxUser != 0 && c.maxUser < maxUser;
        d += "<STREAMCONFIG id=\"" + tos(c.streamID) + "\">" + xmlElement("STREAMAUTHHASH", c.authHash) +
             xmlElement("STREAMPATH", streamPathFor(static_cast<int>(c.streamID))) +
             xmlElement("STREAMRELAYURL", c.relayUrl.url()) +
             xmlElement("STREAMMAXLISTENERS", ownLimit ? utf8(tos(c.maxUser)) : utf8("SERVERMAXLISTENERS")) +
             xmlElement("STREAMPUBLIC", c.publicServer) + xmlElement("STREAMALLOWRELAY", c.allowRelay ? "1" : "0") +
             xmlElement("STREAMPUBLICRELAY", c.allowPublicRelay ? "1" : "0") + "</STREAMCONFIG>";
    }
    return d + "</STREAMCONFIGS>";
}

} // namespace

utf8 viewXmlAnswer(int streamID, int page, bool ipOnly) {
    if (page == 2) return emptyPageAnswer;
    // An unknown number, such as 7 or -1, becomes page 0, which joins statistics, listeners and
    // song history; metadata and configurations appear only on their own pages.
    if (page < 0 || page > configurationsPage) page = 0;
    utf8 d = xmlDeclaration + utf8("<MARLOWINDSERVER>");
    // Answered before the snapshot, which this page does not need: it covers the server's
    // configurations, not one stream.
    if (page == configurationsPage) return xmlAnswer(d + configurationsSection() + "</MARLOWINDSERVER>");
    const streamSnapshot s = takeStreamSnapshot(streamID);
    if (page == 0 || page == 1) d += statsElements(s, streamPathFor(streamID));
    if (page == 0 || page == 3) d += listenersSection(streamID, ipOnly);
    if (page == 0 || page == 4) d += songHistorySection(s.info);
    if (page == 5) d += songMetadataSection(streamID, s.sourceConnected);
    return xmlAnswer(d + "</MARLOWINDSERVER>");
}

timeSliceResult protocol_admincgi::showXml(const adminRequest& r) {
    // The number as sent is enough for the check below, because viewXmlAnswer turns unknown pages
    // into 0 and not into the configurations page.
    const int page = r.queryNumber("page");
    // Every stream's configuration, its authorisation hash and relay address too.
    if (page == configurationsPage && r.access < adminAccess::serverAdmin) return refuse();
    return sendResponse(viewXmlAnswer(r.streamID, page, r.queryNumber("iponly") != 0));
}
