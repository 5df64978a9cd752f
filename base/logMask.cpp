#include "base/logMask.h"

#include <cctype>

const char* const maskedSecret = "*****";

namespace {

const char passKey[] = "pass=";
const size_t passKeyLength = sizeof(passKey) - 1;

bool isAlnum(unsigned char c) { return c < 0x80 && std::isalnum(c); }

// The length of the header name at the start of a line: up to its ":" or first
// blank, whichever comes first.
size_t nameLength(const utf8& line) {
    size_t n = 0;
    while (n < line.size() && line[n] != ':' && line[n] != ' ' && line[n] != '\t') ++n;
    return n;
}

} // namespace

utf8 maskPassValues(const utf8& text) {
    const utf8 lower = toLower(text);
    utf8 out;
    size_t from = 0;
    size_t at = lower.find(utf8(passKey));
    while (at != utf8::npos) {
        if (at > 0 && isAlnum(lower[at - 1])) {
            at = lower.find(utf8(passKey), at + 1);
            continue;
        }
        const size_t valueStart = at + passKeyLength;
        size_t valueEnd = lower.find('&', valueStart);
        if (valueEnd == utf8::npos) valueEnd = lower.size();
        out += text.substr(from, valueStart - from);
        out += maskedSecret;
        from = valueEnd;
        at = lower.find(utf8(passKey), valueEnd);
    }
    out += text.substr(from);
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
    return trimmed.substr(0, n) + (trimmed[n] == ':' ? ": " : " ") + maskedSecret;
}

utf8 maskControlBytes(const utf8& text) {
    utf8 out(text);
    for (unsigned char& c : out)
        if (c < 0x20 || c == 0x7F) c = '?';
    return out;
}
