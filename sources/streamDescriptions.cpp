/*
 * Maps two kinds of announcement onto the one streamDescription that the store takes. Each
 * function starts from a default description and sets only what its protocol announces, so the
 * remaining fields keep their defaults: an ICY stream gets no peltType here, a Peltonic one no
 * prebuffer.
 */
#include "sources/streamDescriptions.h"

#include "core/peltConstants.h"

#include <algorithm>
#include <climits>

namespace {

utf8 icyContentType(const utf8Map& icyHeaders) {
    utf8 type = mapGet(icyHeaders, "content-type", "audio/mpeg");
    // Only these exact spellings are mapped; a type with capitals or parameters passes through
    // unchanged.
    if (type == "mp3" || type == "audio/mp3") return "audio/mpeg";
    return type;
}

} // namespace

streamDescription describeIcyStream(const utf8Map& icyHeaders) {
    streamDescription d;
    d.name = mapGet(icyHeaders, "icy-name", "");
    d.genre = mapGet(icyHeaders, "icy-genre", "");
    d.url = mapGet(icyHeaders, "icy-url", "");
    d.irc = mapGet(icyHeaders, "icy-irc", "");
    d.zeb = mapGet(icyHeaders, "icy-zeb", "");
    d.qor = mapGet(icyHeaders, "icy-qor", "");
    d.contentType = icyContentType(icyHeaders);
    d.setKbps(mapGetInt(icyHeaders, "icy-br", 0));
    d.maxPayloadSize = static_cast<int>(peltMaxPayload);
    d.isPublic = mapGetBool(icyHeaders, "icy-pub", false);
    d.icyReset = mapGetBool(icyHeaders, "icy-reset", false);
    d.prebuffer = mapGetInt(icyHeaders, "icy-prebuffer", 0);
    return d;
}

streamDescription describePeltStream(const peltStreamConfig& config) {
    streamDescription d;
    d.name = config.icyName;
    d.genre = config.icyGenre;
    d.url = config.icyURL;
    d.contentType = config.mimeType;
    d.setBitsPerSecond(config.avgBitrate, config.maxBitrate);
    // Clamped before the cast, since an unsigned size above INT_MAX would not fit the signed
    // field.
    d.maxPayloadSize = static_cast<int>(std::min<unsigned>(config.maxPayloadSize, INT_MAX));
    d.peltType = config.type;
    d.isPublic = config.icyPub != 0;
    return d;
}
