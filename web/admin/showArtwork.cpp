// Mode "art": the stream's station picture, or with "art=playing" the playing
// song's, with its type.
#include "web/admin/adminPages.h"
#include "web/admin/protocol_admincgi.h"

#include "streams/streamData.h"

namespace {

// The type the stream reports is the index into this list, so the order here is bound to those
// numbers; artworkAnswer tests against the list's length of 4.
const char* const pictureTypes[] = {"image/jpeg", "image/png", "image/bmp", "image/gif"};

} // namespace

utf8 artworkAnswer(int streamID, bool playing) {
    utf8 answer = "HTTP/1.1 200 OK\r\n";
    byteVector picture;
    // The -1 stays when no live stream is found; the picture is then empty too, and the answer is
    // a 200 with Content-Length 0 and no Content-Type.
    int type = -1;
    {
        streamReference live(streamID);
        if (live) {
            picture = playing ? live->playingAlbumArt() : live->streamAlbumArt();
            type = playing ? live->playingAlbumArtType() : live->streamAlbumArtType();
        }
    }
    if (!picture.empty() && type >= 0 && type < 4) answer += "Content-Type:" + utf8(pictureTypes[type]) + "\r\n";
    answer += "Content-Length:" + tos(picture.size()) + "\r\n\r\n";
    answer.append(picture.begin(), picture.end());
    return answer;
}

timeSliceResult protocol_admincgi::showArtwork(const adminRequest& r) {
    return sendResponse(artworkAnswer(r.streamID, r.modeArgument == "playing"));
}
