// Stream configuration records and the relay URL parser, and the config members that
// build them from the per-stream options.
#include "config/streamConfig.h"

#include "config/config.h"

// The outputs are emptied before anything can raise, so a caller that catches the parse error
// finds no parts left over from an earlier URL. As an example, once the scheme is cut off,
// "h:8000/live?x=1" gives host "h", port 8000 and path "/live?x=1".
utf8 parseRelayUrl(const utf8& url, utf8& host, int& port, utf8& path) {
    host.clear();
    path.clear();
    port = 0;
    // No URL is a valid state, meaning the stream is not a relay, so it must return before the
    // search for "://" would raise. The path stays empty here rather than becoming "/".
    if (url.empty()) return url;
    const utf8 schemeEnd("://");
    const size_t afterScheme = url.find(schemeEnd);
    // Only the separator is required. The scheme in front of it is neither compared with anything
    // nor handed back as a part.
    if (afterScheme == utf8::npos) throwRuntimeError("Parse error in relay url (" + url + ")");
    // Set ahead of the split so that a URL ending after its host or port keeps "/"; the last step
    // replaces it only when a slash was found.
    path = "/";
    const utf8 rest = url.substr(afterScheme + schemeEnd.size());
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    // A colon introduces a port only when it comes before the first slash. In "h/a:9" the colon is
    // at 3 and the slash at 1, so the colon belongs to the path: host "h", port 80, path "/a:9".
    // With neither character present, slash is npos and the substr below takes the whole rest as
    // the host.
    if (colon == utf8::npos || (slash != utf8::npos && slash < colon)) {
        host = rest.substr(0, slash);
        port = 80;
    } else {
        host = rest.substr(0, colon);
        // The length leaves out both the colon and the slash. In "h:8000/live" the colon is at 1
        // and the slash at 6, so 6 - 1 - 1 = 4 characters, "8000", are read. Without a slash the
        // port runs to the end of the text, and npos must be passed on as it is, not used in the
        // subtraction.
        port = parseInt(rest.substr(colon + 1, slash == utf8::npos ? utf8::npos : slash - colon - 1));
    }
    // The slash itself stays in the path, and nothing is cut at a question mark, which is how the
    // query survives.
    if (slash != utf8::npos) path = rest.substr(slash);
    return url;
}

// The URL is kept as given, next to its parts, since isSet() tests that text and not the host.
// When the parser raises, the constructor does not complete and no half-parsed object exists.
parsedUrl::parsedUrl(const utf8& url) : m_url(url) { parseRelayUrl(url, m_host, m_port, m_path); }

// In relayUrl(relayUrl) the outer name is the parsedUrl member and the inner one the utf8
// parameter, so this initialiser is where the parsing happens. An error there means no record is
// built at all.
streamConfig::streamConfig(unsigned streamID, const utf8& authHash, const utf8& urlPath, const utf8& relayUrl,
                           unsigned maxUser, const utf8& adminPassword, const utf8& password,
                           const utf8& publicServer, bool allowRelay, bool allowPublicRelay)
    : streamID(streamID), authHash(authHash), urlPath(urlPath), relayUrl(relayUrl), maxUser(maxUser),
      adminPassword(adminPassword), password(password), publicServer(publicServer), allowRelay(allowRelay),
      allowPublicRelay(allowPublicRelay) {}

namespace {

// Gives back a reference to one of its arguments, which may be temporaries, so use the result
// within the same full expression, as the constructor call below does when it copies the text.
// Binding it to a named reference could leave that dangling. Empty counts as not given: a stream
// password set to "" still yields the global one.
const utf8& orElse(const utf8& own, const utf8& fallback) { return own.empty() ? fallback : own; }

} // namespace

// The caller must hold m_lock. Here id is the index at which the per-stream options are looked up,
// while the record's streamID is whatever streamid holds at that index, the default 1 if it was
// never given; the two can therefore differ. A relay URL without "://" raises out of this method.
streamConfig config::streamConfigFor_unlocked(unsigned id) const {
    const unsigned maxUser = streammaxuser_unlocked(id);
    // A stream limit above the global maxuser is turned into 0, the record's mark for "the global
    // limit applies". With a global limit of 32, a stream's 20 stays 20, 32 stays 32 and 40
    // becomes 0. Text options fall back when empty, but a bool has no empty value, so the two
    // relay permissions ask _isSet instead; that lets a stream's explicit false win over a global
    // true.
    return streamConfig(streamid_unlocked(id), streamauthhash_unlocked(id), streampath_unlocked(id),
                        streamrelayurl_unlocked(id), maxUser > maxuser_unlocked() ? 0 : maxUser,
                        orElse(streamadminpassword_unlocked(id), adminpassword_unlocked()),
                        orElse(streampassword_unlocked(id), password_unlocked()),
                        orElse(streampublicserver_unlocked(id), publicserver_unlocked()),
                        streamallowrelay_isSet_unlocked(id) ? streamallowrelay_unlocked(id) : allowrelay_unlocked(),
                        streamallowpublicrelay_isSet_unlocked(id) ? streamallowpublicrelay_unlocked(id)
                                                                  : allowpublicrelay_unlocked());
}

// The lock is held for the whole walk, so all records reflect one state of the options, and the
// caller gets a map of its own. One malformed relay URL raises and yields no map at all, with the
// guard releasing the lock.
streamConfigMap config::getStreamConfigs() const {
    scopedLock guard(m_lock);
    streamConfigMap configs;
    // Every streamid index below count() reads as a stream id, the ones never given
    // as the default 1 (unless the reload took stream 1 out). The store is sparse,
    // so each run of such indexes is taken once: repeating a stream id would only
    // rebuild the same record.
    auto add = [&](unsigned id) {
        // The key is the record's own streamID and not the id passed in. Two ids can thus land on
        // one key, and then the later one in the walk replaces the earlier.
        streamConfig record = streamConfigFor_unlocked(id);
        configs[record.streamID] = record;
    };
    // With streamid given at index 1 as 1 and at index 4 as 7, count is 5. The walk adds the
    // default for index 0, then 1, the default again for indexes 2 and 3, then 7, and ends with
    // next at 5. If streamid was never given, count is 0 and the map comes back empty.
    const uint32_t count = m_streamid.count();
    uint64_t next = 0; // the first index not yet walked
    for (const auto& entry : m_streamid.givenValues()) {
        if (entry.first > next && !m_defaultStreamUnlisted) add(m_streamid.defaultValue());
        add(entry.second);
        // Widened before adding: for index 4294967295 a 32-bit sum would wrap to 0, and the test
        // after the loop would then see a gap that is not there.
        next = static_cast<uint64_t>(entry.first) + 1;
    }
    // A gap at the end arises when the highest index was removed, because the store's remove()
    // leaves count() unchanged. Dropping index 4 from the example leaves next at 2 and count at 5,
    // so the default stream is added once more.
    if (next < count && !m_defaultStreamUnlisted) add(m_streamid.defaultValue());
    return configs;
}

// Takes no lock itself: getStreamConfigs locks, and the filter then runs on the copy it returned.
// The list keeps the map's ascending order of stream ids.
streamConfigList config::getRelayStreamConfigs() const {
    streamConfigList relays;
    for (const auto& entry : getStreamConfigs())
        if (entry.second.relayUrl.isSet()) relays.push_back(entry.second);
    return relays;
}

// The stream's own time wins when it is given and not zero, otherwise the global one applies. With
// a global time of 60, an own value of 45 gives 45, while an own 0 or none gives 60.
int config::effectiveAutoDumpSourceTime(unsigned streamID) const {
    // Stream 0 is read as stream 1, so a value given for index 0 is not consulted here.
    if (streamID == 0) streamID = 1;
    scopedLock guard(m_lock);
    // The _isSet test matters because an index never given would read as the option's built-in
    // default of 30, which would hide a global time set to something else.
    if (streamautodumpsourcetime_isSet_unlocked(streamID)) {
        const int own = streamautodumpsourcetime_unlocked(streamID);
        if (own != 0) return own;
    }
    // Read under the same guard as the stream's value, so both come from one state of the options
    // even if a reload is waiting for the lock.
    return autodumpsourcetime_unlocked();
}
