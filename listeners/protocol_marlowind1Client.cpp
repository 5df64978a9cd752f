/*
 * Answers an ICY player and weaves title blocks into the audio it is sent. acceptAnswer settles
 * whether the player wants titles and at what interval, so it has to run before planAudio uses
 * either. planAudio lays out one send from local copies of the counters, and pieceSent then moves
 * the members by what really went out. A send that takes less than was planned therefore leaves
 * the block spacing right.
 */
#include "listeners/protocol_marlowind1Client.h"

#include "config/config.h"
#include "core/socketIo.h"
#include "streams/metadata.h"

#include <algorithm>

namespace {

const char className[] = "protocol_marlowind1Client";

// The player's web page, linked from the first notice line.
const char playerLink[] = "<a href=\"https://www.strova.example/\">Strova</a>";

const char answer401[] = "ICY 401 Service Unavailable\r\nicy-notice1:<BR>Marlowind Vrakhouse/posix(linux x86) v^<BR>\r\n"
                         "icy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n";
const char answer503[] = "ICY 503 Server Full\r\nicy-notice1:<BR>Marlowind Vrakhouse/posix(linux x86) v^<BR>\r\n"
                         "icy-notice2:This server has reached its user limit<BR>\r\n\r\n";

// Blocks never fall closer together than this many audio bytes.
const uint32_t minimumMetaInterval = 256;

// Has static storage because a plan is given its address, not a copy of the byte.
const uint8_t unchangedByte = 0;

bool debugOn() { return gOptions.marlowind1clientdebug(); }

const streamListener::kind icyKind = {
    className, " Marlowind 1", &debugOn, " Listener time exceeded.", " Kicked", streamData::icyAudio, false,
    " seconds) [Bytes: ",
};

// What the blocks carry while the intro or the backup file plays.
const utf8& emptyTitle() {
    static const utf8 text("StreamTitle='';");
    return text;
}

// Puts the version string in place of the first caret; text without one comes back unchanged.
utf8 withVersion(const char* text) {
    utf8 out(text);
    size_t at = out.find('^');
    if (at != utf8::npos) out.replace(at, 1, config::versionString());
    return out;
}

} // namespace

protocol_marlowind1Client::protocol_marlowind1Client(ownedSocket socket, const utf8& hostName, const utf8& address,
                                                     int port, const httpRequestInfo& request)
    : streamListener(icyKind, std::move(socket), hostName, address, port, request) {}

streamListener::answer protocol_marlowind1Client::unavailableAnswer() const { return {withVersion(answer401), 401}; }

streamListener::answer protocol_marlowind1Client::fullAnswer() const { return {withVersion(answer503), 503}; }

utf8 protocol_marlowind1Client::acceptAnswer(const streamInfo& info) {
    m_wantsMetadata = mapGetBool(m_request.m_httpHeaders, "icy-metadata", false);
    // A value that does not fit (a negative one) counts as too small, like 0.
    int interval = gOptions.metainterval();
    // The minimum is cast to int so that the comparison is signed: -1 and 100 both give 256, while
    // 8192 stays. Compared as unsigned, -1 would pass as a huge interval.
    m_metaInterval = interval < static_cast<int>(minimumMetaInterval) ? minimumMetaInterval
                                                                      : static_cast<uint32_t>(interval);
    // Header values come from sources and directories: a CR or LF in them would end
    // the line early and let the peer add lines of its own.
    utf8 response = "ICY 200 OK\r\n";
    response += utf8("icy-notice1:<BR>This stream requires ") + playerLink + "<BR>\r\n";
    response += withVersion("icy-notice2:Marlowind Vrakhouse/posix(linux x86) v^<BR>\r\n");
    response += "icy-name:" + withoutLineBreaks(info.name) + "\r\n";
    response += "icy-genre:" + withoutLineBreaks(info.genre) + "\r\n";
    response += "icy-url:" + withoutLineBreaks(info.url) + "\r\n";
    response += "content-type:" + withoutLineBreaks(info.contentType) + "\r\n";
    // A relay that may not list the stream publicly is told 0 even when the stream itself is
    // public.
    if (isRelayUserAgent(m_userAgent) && !info.allowPublicRelay)
        response += "icy-pub:0\r\n";
    else
        response += std::string("icy-pub:") + (info.isPublic ? "1" : "0") + "\r\n";
    // The player finds the blocks by counting audio bytes against this number, so planAudio must
    // use the same m_metaInterval for the whole connection.
    if (m_wantsMetadata) response += "icy-metaint:" + tos(m_metaInterval) + "\r\n";
    response += "icy-br:" + tos(info.bitrate) + "\r\n";
    response += "\r\n";
    return response;
}

void protocol_marlowind1Client::planAudio(sendPlan& plan, const ringPieces& audio, uint64_t ringPosition,
                                          audioSource source) {
    const bool live = source == liveAudio;
    // One block buffer per listener: a second block with new text in the same send
    // waits for the next one.
    bool blockTaken = interleavedPending();
    // Points to the title the player will have at this place in the plan, which may be newer than
    // m_lastMetadata.
    const utf8* inForce = &m_lastMetadata;
    uint32_t since = m_bytesSinceMetadata;
    uint64_t at = ringPosition;

    const uint8_t* pieces[2] = {audio.first, audio.second};
    size_t lengths[2] = {audio.firstLength, audio.secondLength};
    // A break leaves only the inner loop, so the cut flag is tested here too; otherwise the second
    // piece would be planned after a gap.
    for (int k = 0; k < 2 && !plan.cut; ++k) {
        const uint8_t* data = pieces[k];
        size_t left = lengths[k];
        while (left > 0) {
            if (plan.full()) {
                plan.cut = true;
                break;
            }
            // With an interval of 8192, 8000 bytes already sent and 500 to plan, the result is 192
            // bytes of audio, a block, then 308 bytes. If the audio ends exactly at the interval,
            // the block waits for the next plan that has audio.
            if (m_wantsMetadata && since >= m_metaInterval) {
                const utf8& text = live ? m_stream->icyMetadataAt(at, m_lookup).streamTitle : emptyTitle();
                if (text == *inForce) {
                    plan.add(unchangedBlock, &unchangedByte, 1);
                } else if (blockTaken) {
                    // Refilling m_metadataBlock now would change bytes still waiting to go out.
                    // The plan ends before the due block, so no audio overruns the interval.
                    plan.cut = true;
                    break;
                } else {
                    metadata::icyMetadataBlock(text, m_metadataBlock);
                    m_blockTitle.assign(text);
                    // Later blocks in this plan compare with the new text and shrink to the single
                    // byte if it still holds.
                    inForce = &m_blockTitle;
                    plan.add(textBlock, m_metadataBlock.data(), m_metadataBlock.size());
                    blockTaken = true;
                }
                since = 0;
            }
            size_t n = left;
            // A due block has just reset since to 0, so here it is below the interval: the
            // subtraction cannot wrap and n is at least 1.
            if (m_wantsMetadata) n = std::min<size_t>(n, m_metaInterval - since);
            plan.add(sendPlan::audio, data, n);
            data += n;
            left -= n;
            since += static_cast<uint32_t>(n);
            at += n;
        }
    }
}

void protocol_marlowind1Client::pieceSent(uint8_t kind, const uint8_t* data, size_t part, size_t length) {
    switch (kind) {
    case sendPlan::audio:
        // Also counts for players without titles, where a wrap does no harm because planAudio then
        // ignores the counter.
        m_bytesSinceMetadata += static_cast<uint32_t>(part);
        break;
    case unchangedBlock:
        m_bytesSinceMetadata = 0;
        break;
    case textBlock:
        // The line describes the title that has just ended.
        if (!m_lastMetadata.empty()) logW3C();
        // The new title counts as in force once its block starts going out, even if only in part.
        // The swap leaves the old text in m_blockTitle, which planAudio overwrites before using it
        // again.
        m_lastMetadata.swap(m_blockTitle);
        setW3cTitle(metadata::extractStreamTitle(m_lastMetadata));
        m_bytesSinceMetadata = 0;
        // The rest of the block has to go out before more audio, or the player would read audio as
        // title text. While it is pending, planAudio starts with blockTaken set and leaves the
        // buffer alone.
        if (part < length) setInterleavedPending(data + part, length - part);
        break;
    }
}

