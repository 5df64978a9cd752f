/*
 * URL text is built by passing each byte through a rule and a byte set: one rule escapes what is
 * outside the set, the other what is inside it. Query names and values, paths and user information
 * are held decoded and escaped only when they are turned into text, with a set that fits their
 * place. In the other direction a query string is split at its separators first and decoded
 * afterwards, so escaped separators stay data. Decoding has a lenient form, which query parsing
 * uses, and a strict one that throws.
 */
#include "base/url.h"

namespace {

// Byte sets are constant-initialised, so they are ready before any static
// constructor of another file can encode a URL.
class charSet {
public:
    constexpr charSet(const char* a, const char* b = "", const char* c = "") : m_member() {
        add(a);
        add(b);
        add(c);
    }
    constexpr charSet withControls() const {
        charSet s = *this;
        for (int i = 0; i < 0x20; ++i) s.m_member[i] = true;
        s.m_member[0x7F] = true;
        return s;
    }
    constexpr bool contains(unsigned char c) const { return m_member[c]; }

private:
    constexpr void add(const char* s) {
        // The cast keeps the index within 0 to 255 where plain char is signed. The loop stops at
        // the terminator, so NUL can enter a set only through withControls.
        for (; *s; ++s) m_member[static_cast<unsigned char>(*s)] = true;
    }
    bool m_member[256];
};

constexpr const char* excludedChars = " <>#%\"{}|\\^[]`"; // space, delims and unwise (RFC 2396)
constexpr const char* reservedChars = ";/?:@&=+$,";       // RFC 2396
constexpr const char* alphanumericChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr const char* markChars = "-_.!~*'()"; // RFC 2396

constexpr charSet reservedOrExcluded(reservedChars, excludedChars);
constexpr charSet unreserved3986(alphanumericChars, "-_.~");
constexpr charSet pathKeep(alphanumericChars, markChars, "/;:@&=+$,");
constexpr charSet userInfoKeep(alphanumericChars, markChars, ";:&=+$,");
// Control bytes too: a CR or LF in a query value must not split the request line.
constexpr charSet queryEscaped = reservedOrExcluded.withControls();

const char upperHex[] = "0123456789ABCDEF";

void percentByte(unsigned char c, std::string& out) {
    out += '%';
    out += upperHex[c >> 4];
    out += upperHex[c & 0x0F];
}

bool isHexDigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller checks isHexDigit first; any other byte would reach the last line and give a
// meaningless number.
int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

unsigned char percentValue(unsigned char high, unsigned char low) {
    return static_cast<unsigned char>(hexValue(high) * 16 + hexValue(low));
}

void escapeUnlessIn(unsigned char c, const charSet& keep, std::string& out) {
    if (keep.contains(c))
        out += static_cast<char>(c);
    else
        percentByte(c, out);
}

// Bytes outside the set pass unchanged, including those from 0x80 up, which escapeUnlessIn escapes
// with the sets defined here.
void escapeIfIn(unsigned char c, const charSet& escaped, std::string& out) {
    if (escaped.contains(c))
        percentByte(c, out);
    else
        out += static_cast<char>(c);
}

typedef void (*escapeRule)(unsigned char, const charSet&, std::string&);

template <typename S>
std::string encodeChars(const S& text, const charSet& set, escapeRule rule) {
    std::string out;
    out.reserve(text.size());
    for (auto c : text) rule(static_cast<unsigned char>(c), set, out);
    return out;
}

} // namespace

std::string urlEncode(const utf8& text) { return encodeChars(text, unreserved3986, escapeUnlessIn); }

utf8 urlDecode(const std::string& text) {
    utf8 out;
    std::string pending;
    int state = 0; // 0 plain, 1 after "%", 2 after "%" and one hex digit
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (state == 0) {
            if (c == '%') {
                pending = "%";
                state = 1;
            } else {
                out.push_back(c);
            }
        } else if (state == 1 && isHexDigit(c)) {
            pending += ch;
            state = 2;
        } else if (state == 2 && isHexDigit(c)) {
            out.push_back(percentValue(static_cast<unsigned char>(pending[1]), c));
            pending.clear();
            state = 0;
        } else {
            // A broken escape is kept as text, and the byte that broke it is copied without a
            // second look: in "%%41" the second percent starts nothing, so the text comes out
            // unchanged.
            out += pending;
            out.push_back(c);
            pending.clear();
            state = 0;
        }
    }
    out += pending;
    return out;
}

// Unlike urlDecode, this turns a plus sign into a space. Error positions count from zero: "a%zz"
// fails at 2, and "a%2" is incomplete at 3.
std::string urlDecodeStrict(const std::string& text) {
    std::string out;
    int state = 0;
    unsigned char high = 0;
    for (size_t position = 0; position < text.size(); ++position) {
        unsigned char c = static_cast<unsigned char>(text[position]);
        if (state == 0) {
            if (c == '%')
                state = 1;
            else
                out += (c == '+') ? ' ' : static_cast<char>(c);
            continue;
        }
        if (!isHexDigit(c)) throwRuntimeError("Bad data encoding. Expected hex digit at position " + tos(static_cast<unsigned long>(position)));
        if (state == 1) {
            high = c;
            state = 2;
        } else {
            out += static_cast<char>(percentValue(high, c));
            state = 0;
        }
    }
    if (state != 0) throwRuntimeError("Bad data encoding. Incomplete escape sequence at position " + tos(static_cast<unsigned long>(text.size())));
    return out;
}

std::string urlEscapeReserved(const std::string& text) { return encodeChars(text, reservedOrExcluded, escapeIfIn); }

void parseQueryString(const std::string& text, queryList& out) {
    out.clear();
    size_t pos = 0;
    // An empty piece between two separators gives a pair of empty strings, but a trailing
    // separator adds nothing: "a=1&&b=2" gives three pairs and "a=1&" gives one.
    while (pos < text.size()) {
        size_t amp = text.find('&', pos);
        if (amp == std::string::npos) {
            out.push_back(parseQueryPair(text.substr(pos)));
            break;
        }
        out.push_back(parseQueryPair(text.substr(pos, amp - pos)));
        pos = amp + 1;
    }
}

queryList parseQueryString(const std::string& text) {
    queryList out;
    parseQueryString(text, out);
    return out;
}

queryPair parseQueryPair(const std::string& text) {
    // Only the first equals sign splits, so "a=b=c" gives a and b=c. Text without one gives an
    // empty value, the same pair as "a=".
    size_t eq = text.find('=');
    if (eq == std::string::npos) return queryPair(urlDecode(text), utf8());
    return queryPair(urlDecode(text.substr(0, eq)), urlDecode(text.substr(eq + 1)));
}

std::string queryPairText(const queryPair& pair) {
    std::string out = encodeChars(pair.first, queryEscaped, escapeIfIn);
    // An empty value is written without the equals sign, so "a=" comes back as "a" after parsing
    // and writing.
    if (!pair.second.empty()) out += "=" + encodeChars(pair.second, queryEscaped, escapeIfIn);
    return out;
}

std::string queryText(const queryList& query) {
    std::string out;
    for (size_t i = 0; i < query.size(); ++i) {
        if (i) out += "&";
        out += queryPairText(query[i]);
    }
    return out;
}

std::string uriAuthority::toString() const {
    std::string out;
    // userInfoKeep lacks @ and /, so inside the user information they become %40 and %2F and
    // cannot be taken for separators. Host and port are copied unescaped.
    if (!userInfo.empty()) out += encodeChars(userInfo, userInfoKeep, escapeUnlessIn) + "@";
    out += host.toStdString();
    if (!port.empty()) out += ":" + port;
    return out;
}

uri::uri(const utf8& host, const std::string& port, const utf8& path)
    : scheme("http"), authority(host, port, utf8()), path(path) {}

std::string uri::pathAndQuery() const {
    // The path has to be held decoded: percent is outside pathKeep, so "%20" would become "%2520".
    // A question mark becomes %3F and cannot start the query.
    std::string out = encodeChars(path, pathKeep, escapeUnlessIn);
    if (!query.empty()) out += "?" + queryText(query);
    return out;
}

// No slash is put between authority and path, so a path has to bring its own leading one.
std::string uri::toString() const { return scheme + "://" + authority.toString() + pathAndQuery(); }
