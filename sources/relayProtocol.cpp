/*
 * Interprets the head of a remote server's answer and derives from it what the relays need. A
 * relayResponseHead collects the lines until addLine returns true; readRelayAnswer then tells a
 * redirect, a Peltonic stream and any other stream apart. The remaining functions turn headers and
 * configuration into a redirect target, a metadata interval, a Peltonic configuration or a stream
 * source. Input they cannot accept is raised as an exception, mostly with the relay's log prefix
 * in front.
 */
#include "sources/relayProtocol.h"

#include "base/numberText.h"
#include "config/config.h"
#include "core/peltConstants.h"

#include <algorithm>
#include <climits>

namespace {

const char peltContentType[] = "misc/peltonic";
const char pelt21Server[] = "Peltonic/2.1";

[[noreturn]] void fail(const utf8& logPrefix, const utf8& text) { throwRuntimeError(logPrefix + text); }

bool hasControlOrBlank(const utf8& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c == 0x7F) return true;
    }
    return false;
}

// A number header as a peer writes it; a missing one reads as 0, one that does not
// fit an int as failed.
bool headerNumber(const utf8Map& headers, const char* name, long long& out) {
    return numberText::readLeadingDecimal(mapGet(headers, name, "0"), INT_MIN, INT_MAX, out);
}

} // namespace

bool relayResponseHead::addLine(const utf8& line, size_t maxHeaders, const utf8& logPrefix) {
    // Counted before the line is looked at, so the empty line that ends a full map
    // is refused too.
    if (m_headers.size() >= maxHeaders) fail(logPrefix, " Max HTTP header lines exceeded");
    // A line of blanks alone also ends the head. If that happens before any status line,
    // readRelayAnswer rejects the empty status.
    const utf8 text = stripWhitespace(line);
    if (text.empty()) return true;
    if (m_statusLine.empty()) {
        m_statusLine = text;
        return false;
    }
    // Only the first colon separates, so "Icy-Name: A:B" is stored as "icy-name" with the value
    // "A:B". A repeated header replaces the earlier value.
    const size_t colon = text.find(':');
    const utf8 name = colon == utf8::npos ? utf8() : toLower(stripWhitespace(text.substr(0, colon)));
    if (name.empty()) fail(logPrefix, " connection rejected. Bad HTTP header string [" + text + "]");
    m_headers[name] = stripWhitespace(text.substr(colon + 1));
    return false;
}

void relayResponseHead::clear() {
    m_statusLine.clear();
    m_headers.clear();
}

// For "HTTP/1.1 200 OK" rest is "200 OK", the second blank is at 3 and the code is 200. A status
// line with nothing after the code has no second blank and is refused. A code that cannot be read
// becomes 0 and ends as unsupported.
relayAnswer readRelayAnswer(const relayResponseHead& head, const utf8& logPrefix) {
    const utf8& status = head.statusLine();
    if (status.empty()) fail(logPrefix, " Empty greeting response");
    const size_t blank = status.find(' ');
    const utf8 rest = blank == utf8::npos ? utf8() : stripWhitespace(status.substr(blank + 1));
    const size_t second = rest.find(' ');
    if (second == utf8::npos) fail(logPrefix, " Badly formed response line [" + status + "]");
    long long code = 0;
    if (!numberText::readLeadingDecimal(rest.substr(0, second), INT_MIN, INT_MAX, code)) code = 0;

    relayAnswer answer;
    if (code == 200) {
        const utf8Map& h = head.headers();
        if (mapGet(h, "content-type", "") == peltContentType) {
            answer.what = relayAnswer::peltStream;
            // Protocol 2.0 is assumed unless the server header contains the 2.1 mark, so a missing
            // header means 2.0 as well.
            answer.pelt20 = mapGet(h, "server", "").find(utf8(pelt21Server)) == utf8::npos;
        }
        return answer;
    }
    if (code >= 300 && code <= 399) {
        answer.what = relayAnswer::redirect;
        answer.location = mapGet(head.headers(), "location", "");
        return answer;
    }
    // Reached by 0, the 1xx codes and every 2xx code except 200, as 3xx has already returned.
    if (code < 400) fail(logPrefix, " Unsupported HTTP response code [" + status + "]");
    fail(logPrefix, " Source responded with error [" + status + "]");
}

// Host and path are later written into the request line and the Host header, where a blank or line
// break would alter the request; such a location is refused here.
parsedUrl redirectTarget(const utf8& location) {
    const parsedUrl url(location); // raises for a text without "://"
    if (url.host().empty() || url.port() < 1 || url.port() > 65535 || hasControlOrBlank(url.host()) ||
        hasControlOrBlank(url.path()))
        throwRuntimeError("Parse error in relay url (" + location + ")");
    return url;
}

uint32_t readIcyMetaInterval(const utf8Map& headers, const utf8& logPrefix) {
    const auto it = headers.find("icy-metaint");
    if (it == headers.end()) return 0;
    uint64_t v = 0;
    if (!numberText::readDigits(it->second, v) || v > static_cast<uint64_t>(INT_MAX))
        fail(logPrefix, " Bad icy-metaint header [" + it->second + "]");
    return static_cast<uint32_t>(v);
}

// Only 2.1 needs a content type; for 2.0 mimeType stays empty. The payload size is mandatory in
// both, and the buffer sizes keep their default of 0.
peltStreamConfig peltRelayConfig(const utf8Map& headers, bool pelt20, bool allowPublicRelay, const utf8& logPrefix) {
    peltStreamConfig c;
    c.type = pelt20 ? 1 : 2;
    if (!pelt20) {
        uint64_t type = 0;
        // The class is written in hexadecimal: "8001" gives 0x8001 and so "audio/aacp". A missing,
        // unreadable or unknown class leaves mimeType empty for the fallback below.
        if (numberText::readHexDigits(mapGet(headers, "peltonic-class-type", ""), type))
            c.mimeType = contentTypeOfClass(type);
        if (c.mimeType.empty()) {
            // The answer's own content type names the protocol, not the audio.
            const utf8 fallback = mapGet(headers, "content-type", "");
            if (fallback != peltContentType) c.mimeType = fallback;
        }
        if (c.mimeType.empty()) fail(logPrefix, " No mime-type specified.");
    }

    const utf8 maxMsg = mapGet(headers, "peltonic-max-msg", "");
    if (maxMsg.empty()) fail(logPrefix, " Missing Peltonic-Max-Msg header");
    long long payload = 0;
    if (!numberText::readLeadingDecimal(maxMsg, 0, UINT32_MAX, payload))
        fail(logPrefix, " Bad Peltonic-Max-Msg value " + maxMsg);
    if (payload < 1 || payload > static_cast<long long>(peltMaxPayload))
        fail(logPrefix, " Bad Peltonic-Max-Msg value " + tos(payload));
    c.maxPayloadSize = static_cast<unsigned>(payload);

    long long avg = 0, max = 0, both = 0;
    if (!headerNumber(headers, "peltonic-avg-bitrate", avg))
        fail(logPrefix, " Bad avg bitrate specified (" + mapGet(headers, "peltonic-avg-bitrate", "") + ")");
    if (!headerNumber(headers, "peltonic-max-bitrate", max))
        fail(logPrefix, " Bad max bitrate specified (" + mapGet(headers, "peltonic-max-bitrate", "") + ")");
    // An unreadable combined rate does not fail by itself: -1 neither overrides the other two nor
    // counts as unknown. A positive one replaces both, so 0, 0 and 128000 give 128000 twice. With
    // 0 for the average, 96000 for the maximum and no combined rate, the average is refused.
    if (!headerNumber(headers, "peltonic-bitrate", both)) both = -1;
    if (both > 0) avg = max = both;
    // A server that does not know its stream's bit rate announces 0 (an ICY source
    // that sent none): the relayed stream's is then unknown too.
    const bool unknown = avg == 0 && max == 0 && both == 0;
    if (!unknown && avg < 1) fail(logPrefix, " Bad avg bitrate specified (" + tos(avg) + ")");
    if (!unknown && max < 1) fail(logPrefix, " Bad max bitrate specified (" + tos(max) + ")");
    c.avgBitrate = static_cast<int>(avg);
    c.maxBitrate = static_cast<int>(max);

    c.icyName = mapGet(headers, "peltonic-title", "");
    c.icyGenre = mapGet(headers, "peltonic-genre", "");
    c.icyURL = mapGet(headers, "peltonic-url", "");
    // Directory listing follows the local configuration, not what the remote server announces.
    c.icyPub = allowPublicRelay ? 1 : 0;
    return c;
}

// The password hash comes from the current configuration, so a reload counts, and is empty if the
// stream is gone; the other stream settings come from the relay's own copy.
streamSource relayStreamSource(const streamConfig& config) {
    const streamConfigMap configs = gOptions.getStreamConfigs();
    const auto configured = configs.find(config.streamID);
    streamSource s;
    s.authHash = configured != configs.end() ? configured->second.authHash : utf8();
    s.host = config.relayUrl.host();
    s.port = config.relayUrl.port();
    s.streamUrl = uri("", tos(gOptions.portbase()), config.urlPath);
    s.relayUrl = config.relayUrl.url();
    // Capped before the cast, since a larger unsigned value would not fit an int.
    s.maxUser = static_cast<int>(std::min<unsigned>(config.maxUser, INT_MAX));
    s.allowPublicRelay = config.allowPublicRelay;
    return s;
}

utf8 relayLogPrefix(const utf8& host, int port, const utf8& path, unsigned streamID) {
    return "[RELAY " + host + ":" + tos(port) + path + " sid=" + tos(streamID) + "]";
}
