/*
 * Replaces secrets and control bytes in text bound for the log, in two stages. The mask functions
 * find a secret by what stands before it, a key, element or header name, mostly through one shared
 * scanner. loggedText comes last and finds the configured secrets by their literal text. That list
 * is the only shared state: setConfiguredSecrets prepares a new one unlocked, then swaps it in
 * under the lock loggedText holds while masking.
 */
#include "base/logMask.h"

#include "base/sync.h"

#include <algorithm>
#include <cctype>

const char* const maskedSecret = "*****";

namespace {

const char passKey[] = "pass=";

// Bytes from 0x80 up count as neither letter nor digit whatever the locale, so a needle right
// after a non-ASCII character still matches.
bool isAlnum(unsigned char c) { return c < 0x80 && std::isalnum(c); }

// The length of the header name at the start of a line: up to its ":" or first
// blank, whichever comes first.
size_t nameLength(const utf8& line) {
    size_t n = 0;
    while (n < line.size() && line[n] != ':' && line[n] != ' ' && line[n] != '\t') ++n;
    return n;
}

// Masks what follows each needle (any letter case) up to the first of the stop
// bytes or the end of the text. A needle that starts with a letter or digit counts
// only at the start of the text or after a byte that is neither.
utf8 maskAfter(const utf8& text, const utf8& needle, const char* stops) {
    // Positions found in the lower-case copy are used to cut the original, so toLower must keep
    // every byte at its offset.
    const utf8 lower = toLower(text);
    const utf8 key = toLower(needle);
    const bool wholeWord = !key.empty() && isAlnum(key[0]);
    utf8 out;
    size_t from = 0;
    size_t at = lower.find(key);
    while (at != utf8::npos) {
        if (wholeWord && at > 0 && isAlnum(lower[at - 1])) {
            at = lower.find(key, at + 1);
            continue;
        }
        // For "a=1&PASS=xy&b=2" the key is at 4 and the value spans 9 to 11, giving
        // "a=1&PASS=*****&b=2".
        const size_t valueStart = at + key.size();
        size_t valueEnd = lower.find_first_of(utf8(stops), valueStart);
        if (valueEnd == utf8::npos) valueEnd = lower.size();
        out += text.substr(from, valueStart - from);
        out += maskedSecret;
        from = valueEnd;
        at = lower.find(key, valueEnd);
    }
    out += text.substr(from);
    return out;
}

} // namespace

utf8 maskPassValues(const utf8& text) { return maskAfter(text, passKey, "&"); }

utf8 maskNamedSecrets(const utf8& text, std::initializer_list<const char*> names) {
    utf8 out = text;
    for (const char* name : names) {
        out = maskAfter(out, utf8(name) + "=", "&\r\n");
        out = maskAfter(out, "<" + utf8(name) + ">", "<");
    }
    return out;
}

bool isAuthorizationHeader(const utf8& name) {
    const utf8 lower = toLower(stripWhitespace(name));
    const size_t n = nameLength(lower);
    const utf8 word = lower.substr(0, n);
    return word == "authorization" || word == "proxy-authorization";
}

utf8 maskHeaderValue(const utf8& name, const utf8& value) {
    return isAuthorizationHeader(name) ? utf8(maskedSecret) : maskPassValues(value);
}

utf8 maskHeaderLine(const utf8& line) {
    if (!isAuthorizationHeader(line)) return maskPassValues(line);
    const utf8 trimmed = stripWhitespace(line);
    const size_t n = nameLength(trimmed);
    if (n == trimmed.size()) return trimmed;
    // The scheme word goes too: "Authorization: Basic abc" becomes "Authorization: *****".
    return trimmed.substr(0, n) + (trimmed[n] == ':' ? ": " : " ") + maskedSecret;
}

utf8 maskControlBytes(const utf8& text) {
    utf8 out(text);
    for (unsigned char& c : out)
        if (c < 0x20 || c == 0x7F) c = '?';
    return out;
}

namespace {

struct configuredSecrets {
    QEV_namespace::mutex lock;
    std::vector<utf8> texts; // longest first, so that one inside another is masked whole
};

configuredSecrets& secrets() {
    static configuredSecrets s;
    return s;
}

const char serviceMarker[] = "<***>\t";

} // namespace

void setConfiguredSecrets(const std::vector<utf8>& texts) {
    std::vector<utf8> kept;
    for (const utf8& t : texts)
        if (!t.empty()) kept.push_back(t);
    // Were "bc" replaced before "abcd", the longer secret would no longer be found and its "a" and
    // "d" would show. Ordering equal lengths by content puts duplicates side by side, as
    // std::unique needs.
    std::sort(kept.begin(), kept.end(),
              [](const utf8& a, const utf8& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    configuredSecrets& s = secrets();
    scopedLock guard(s.lock);
    s.texts.swap(kept);
}

utf8 loggedText(const utf8& text) {
    utf8 masked = text;
    {
        configuredSecrets& s = secrets();
        scopedLock guard(s.lock);
        for (const utf8& secret : s.texts) {
            const utf8 mask(maskedSecret);
            // The search resumes behind the inserted mask, so a secret that itself occurs in the
            // mask, such as "*", cannot loop forever.
            for (size_t at = masked.find(secret); at != utf8::npos; at = masked.find(secret, at + mask.size()))
                masked.replace(at, secret.size(), mask);
        }
    }
    // The marker's array holds 7 bytes with its terminating null, so the tab is at index 5; npos
    // matches no index.
    const size_t keptTab = startsWith(masked, serviceMarker) ? sizeof(serviceMarker) - 2 : utf8::npos;
    utf8 out;
    out.reserve(masked.size());
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < masked.size(); ++i) {
        const unsigned char c = masked[i];
        if ((c >= 0x20 && c != 0x7F) || i == keptTab) {
            out.push_back(c);
            continue;
        }
        // A line feed, 0x0A, comes out as the four characters "\x0A".
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0x0F]);
    }
    return out;
}
