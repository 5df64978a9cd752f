// Mode "updinfo": a broadcast tool's title update. The plain form makes "song" (or,
// as tools send the tags of a file, "artist" and "title") the stream's title; with
// "type=xml" the song is a metadata document. Every update is answered, as the tools
// wait for an answer before they send audio again.
#include "web/admin/protocol_admincgi.h"

#include "base/logger.h"
#include "base/unicode.h"
#include "core/peltConstants.h"
#include "streams/streamData.h"

namespace {

const char acceptedAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
const char noStreamAnswer[] = "HTTP/1.1 404 Not Found\r\n\r\n";

// "song" as sent; without it the artist and the title, each only when given.
utf8 titleOf(const adminRequest& r) {
    const auto& query = r.request.m_queryParameters;
    if (query.count("song")) return r.query("song");
    const utf8 artist = r.query("artist");
    const utf8 title = r.query("title");
    return artist.empty() || title.empty() ? artist + title : artist + " - " + title;
}

bool isNewestTitle(const streamData* stream, const utf8& title) {
    streamInfo info;
    streamData::getStreamInfoCopy(stream, info);
    return !info.songHistory.empty() && info.songHistory.front().title == title;
}

} // namespace

timeSliceResult protocol_admincgi::updateTitle(const adminRequest& r) {
    const bool xml = r.query("type") == "xml";
    // Tools send titles in the encoding of their files: UTF-8 is kept, anything else
    // read as Latin-1.
    const utf8 title = uniString::utf8OrLatin1(titleOf(r));
    if (title.empty()) return sendResponse(acceptedAnswer);
    QEV_logger::log(QEV_logger::infoMessage(utf8(xml ? "[ADMINCGI] XML title update [" : "[ADMINCGI] Title update [") +
                                            title + "]"));
    streamReference stream(r.streamID);
    if (!stream) {
        QEV_logger::log(QEV_logger::errorMessage("[ADMINCGI] title rejected. Stream does not exist"));
        return sendResponse(noStreamAnswer);
    }
    if (xml) {
        stream->addMetadataPacket(peltClass::metadata3902, byteVector(title.begin(), title.end()));
    } else if (!isNewestTitle(stream.get(), title)) {
        // Tools send each update twice, and again whenever they start a file over.
        stream->updateSongTitle(title);
    }
    return sendResponse(acceptedAnswer);
}
