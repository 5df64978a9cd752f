/*
 * Parses an HTTP answer from pieces of any size, without touching a socket. m_part is the position
 * in the answer and m_need tells the caller what to supply next. The caller runs start, feeds
 * lines until the head is done, looks at the status, calls readBody and feeds on until the answer
 * is complete; closed reports the end of the connection. A malformed head mostly raises a plain
 * runtime error, while a broken or oversized body raises webImmediateRetry, and webClient picks
 * its kind of retry by that.
 */
#include "directory/webResponse.h"

#include "base/numberText.h"

#include <algorithm>
#include <cstring>

namespace {

const char lineTooLongText[] = " protocol header line is too large";
const char badStatusText[] = " Badly formed HTTP response [";
const char badHeaderLineText[] = " Badly formed HTTP header line [";
const char badTrailerLineText[] = " Badly formed HTTP trailer line [";
const char tooManyHeadersText[] = " Badly formed HTTP response. Max header lines exceeded";
const char tooManyTrailersText[] = " Badly formed HTTP response. Max trailer lines exceeded";
const char badHeaderText[] = " Bad HTTP header string [";
const char badTrailerText[] = " Bad HTTP trailer string [";
const char badLengthText[] = " Bad content length ";
const char badChunkLengthText[] = " Bad content length in body chunk ";
const char chunkEndText[] = " chunk terminator was not empty.";
const char closedText[] = " Remote socket closed while waiting for stream data";
const char tooLargeText[] = " Response body too large";

// A chunk size of more digits than this cannot be one a directory sends.
const size_t maxChunkDigits = 8;
// Eight hex digits reach FFFFFFFF, so the value needs this bound besides the one on digits.
const long long maxChunkSize = 0x7FFFFFFF;

bool isHexDigit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

} // namespace

void throwImmediateRetry(const utf8& text) { throw webImmediateRetry(text.toStdString()); }
void throwImmediateRetry(const std::string& text) { throw webImmediateRetry(text); }

void webResponseReader::start(const limits& bounds) {
    m_limits = bounds;
    m_response.clear();
    m_line.clear();
    m_fieldLines = 0;
    m_bodyLeft = 0;
    pvt_set(statusLine);
}

// Keeps m_need in step with m_part. The one need not set here is headDone, which pvt_line sets
// while the part stays headerLines.
void webResponseReader::pvt_set(part p) {
    m_part = p;
    switch (p) {
    case sizedBody:
    case chunkData:
        m_need = bodyData;
        break;
    case finished:
        m_need = complete;
        break;
    default:
        m_need = line;
        break;
    }
}

// Stops when the head is done or the answer complete and returns the bytes used, so the caller
// still owns whatever lies behind that point.
size_t webResponseReader::feed(const uint8_t* data, size_t n) {
    size_t taken = 0;
    while (taken < n && (m_need == line || m_need == bodyData)) {
        const uint8_t* at = data + taken;
        const size_t left = n - taken;
        if (m_need == bodyData) {
            const size_t want = m_bodyLeft < 0 ? left : static_cast<size_t>(std::min<long long>(m_bodyLeft, left));
            pvt_takeBody(at, want);
            taken += want;
            continue;
        }
        const uint8_t* lineFeed = static_cast<const uint8_t*>(memchr(at, '\n', left));
        const size_t piece = lineFeed ? static_cast<size_t>(lineFeed - at) + 1 : left;
        // Checked before appending and over all pieces of the line, its line feed included: with a
        // limit of 10 and 8 bytes held, a piece of 3 is refused.
        if (m_line.size() + piece > m_limits.lineBytes) throwImmediateRetry(m_logPrefix + lineTooLongText);
        m_line.append(at, piece);
        taken += piece;
        // The unfinished line waits in m_line for the next call.
        if (!lineFeed) break;
        // Stripping removes the line ending too, so the blank line that closes the head or the
        // trailers reaches pvt_line as an empty text.
        const utf8 complete = stripWhitespace(m_line);
        m_line.clear();
        pvt_line(complete);
    }
    return taken;
}

void webResponseReader::pvt_line(const utf8& line) {
    switch (m_part) {
    case statusLine:
        pvt_statusLine(line);
        return;
    case headerLines:
        if (line.empty()) {
            // Parsing halts here until the caller has judged the status and called readBody.
            m_need = headDone;
            return;
        }
        pvt_field(line, false);
        return;
    case chunkSize:
        pvt_chunkSize(line);
        return;
    case chunkEnd:
        if (!line.empty()) throwImmediateRetry(m_logPrefix + chunkEndText);
        pvt_set(chunkSize);
        return;
    case trailerLines:
        if (line.empty()) {
            pvt_set(finished);
            return;
        }
        pvt_field(line, true);
        return;
    default:
        return;
    }
}

// For "HTTP/1.1 200 OK" the rest after the first blank is "200 OK"; its blank at 3 separates the
// code 200 from the reason "OK".
void webResponseReader::pvt_statusLine(const utf8& line) {
    const size_t firstBlank = line.find(' ');
    const utf8 rest = firstBlank == utf8::npos ? utf8() : stripWhitespace(line.substr(firstBlank + 1));
    const size_t blank = rest.find(' ');
    int code = 0;
    // A code that is no three-digit number would leave the status unread, and the
    // next line would be taken for the status line again.
    if (blank == utf8::npos || !numberText::readInteger(rest.substr(0, blank), code) || code < 100 || code > 999)
        throwRuntimeError(m_logPrefix + badStatusText + line + "]");
    m_response.code = code;
    m_response.reason = stripWhitespace(rest.substr(blank + 1));
    m_fieldLines = 0;
    pvt_set(headerLines);
}

void webResponseReader::pvt_field(const utf8& line, bool trailer) {
    const size_t colon = line.find(':');
    if (colon == utf8::npos)
        throwRuntimeError(m_logPrefix + (trailer ? badTrailerLineText : badHeaderLineText) + line + "]");
    // Lines, not names, are counted: a name sent again and again must not keep the
    // head open for ever.
    if (m_fieldLines > m_limits.lineCount)
        throwRuntimeError(m_logPrefix + (trailer ? tooManyTrailersText : tooManyHeadersText));
    ++m_fieldLines;
    // The name is stored in lower case, so lookups work however it was sent; a repeated name keeps
    // its last value.
    const utf8 name = stripWhitespace(line.substr(0, colon));
    const utf8 value = stripWhitespace(line.substr(colon + 1));
    if (name.empty() || (trailer && value.empty()))
        throwRuntimeError(m_logPrefix + (trailer ? badTrailerText : badHeaderText) + line + "]");
    (trailer ? m_response.trailers : m_response.headers)[toLower(name)] = value;
}

// Chunked encoding is looked for first and wins over a content length. With neither, m_bodyLeft is
// -1 and the body lasts until the connection closes.
void webResponseReader::readBody() {
    if (m_need != headDone) return;
    const utf8Map& h = m_response.headers;
    const auto encoding = h.find(utf8("transfer-encoding"));
    if (encoding != h.end() && encoding->second.find(utf8("chunked")) != utf8::npos) {
        pvt_set(chunkSize);
        return;
    }
    const auto length = h.find(utf8("content-length"));
    if (length == h.end()) {
        m_bodyLeft = -1;
        pvt_set(sizedBody);
        return;
    }
    uint64_t size = 0;
    if (!numberText::readDigits(length->second, size)) throwRuntimeError(m_logPrefix + badLengthText + length->second);
    pvt_checkRoom(size);
    m_bodyLeft = static_cast<long long>(size);
    // An empty body is finished at once; as a sizedBody it would wait for a byte that need not
    // come.
    pvt_set(size == 0 ? finished : sizedBody);
}

void webResponseReader::pvt_chunkSize(const utf8& line) {
    // Drops any extension behind a semicolon: "1A;x=y" leaves "1A", a chunk of 26 bytes.
    const utf8 sizeText = stripWhitespace(line.substr(0, line.find(';')));
    size_t digits = 0;
    while (digits < sizeText.size() && isHexDigit(sizeText[digits])) ++digits;
    uint64_t size = 0;
    if (digits > 0) {
        const utf8 hex = sizeText.substr(0, digits);
        if (digits > maxChunkDigits || !numberText::readHexDigits(hex, size) ||
            size > static_cast<uint64_t>(maxChunkSize))
            throwImmediateRetry(m_logPrefix + badChunkLengthText + hex);
    }
    if (size == 0) {
        // The trailers get a line count of their own, apart from that of the headers.
        m_fieldLines = 0;
        pvt_set(trailerLines);
        return;
    }
    pvt_checkRoom(size);
    m_bodyLeft = static_cast<long long>(size);
    pvt_set(chunkData);
}

void webResponseReader::pvt_checkRoom(unsigned long long more) const {
    // Subtracts instead of adding, so a huge announced size cannot wrap around. The difference
    // stays at zero or above because data is checked against the limit before it is stored.
    if (more > m_limits.bodyBytes - m_response.body.size()) throwImmediateRetry(m_logPrefix + tooLargeText);
}

void webResponseReader::pvt_takeBody(const uint8_t* data, size_t n) {
    // Parts of known size were checked as a whole when their size was read; only a body without
    // one is checked piece by piece.
    if (m_bodyLeft < 0) pvt_checkRoom(n);
    m_response.body.insert(m_response.body.end(), data, data + n);
    if (m_bodyLeft < 0) return;
    m_bodyLeft -= static_cast<long long>(n);
    if (m_bodyLeft > 0) return;
    // A finished chunk is followed by an empty line and the next size, whereas a sized body ends
    // the answer.
    pvt_set(m_part == chunkData ? chunkEnd : finished);
}

void webResponseReader::closed() {
    // Without a stated length, the close is the regular end of the body. Anywhere else before
    // completion it means that the answer was cut short.
    if (m_part == sizedBody && m_bodyLeft < 0) {
        pvt_set(finished);
        return;
    }
    if (m_need == complete) return;
    throwImmediateRetry(m_logPrefix + closedText);
}
