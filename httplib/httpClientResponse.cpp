/*
 * Parses an HTTP response step by step from a buffer that keeps all bytes received. After start,
 * the caller appends at most room bytes at a time and calls read until it returns complete. m_part
 * selects the parser for the next read and m_parsePos marks how far parsing has come; a parser
 * that lacks bytes returns and resumes later. Malformed, oversized or cut-off responses end in a
 * runtime error.
 */
#include "httplib/httpClientResponse.h"

#include "base/numberText.h"
#include "base/utf8.h"
#include "httplib/messageLine.h"

namespace {

const char* const prematureEnd = "Premature end of stream";
const char* const badlyFormed = "Badly formed server response";
const char* const tooLarge = "Response too large";

} // namespace

// The entry may hold what a failed attempt left, and chunks are appended to its body, so headers
// and body are emptied first.
void httpClient_ResponseReader::start(httpClient_RequestResponseEntry& response, bool headRequest,
                                      const limits& bounds) {
    m_response = &response;
    m_response->m_headers.clear();
    m_response->m_body.clear();
    m_headRequest = headRequest;
    m_limits = bounds;
    m_buffer.clear();
    m_parsePos = 0;
    m_part = statusLine;
    m_fieldLines = 0;
    m_lengthKnown = false;
    m_length = 0;
    m_endedByClose = false;
}

// Lets the buffer grow one byte past the limit, so that read can notice the excess. With a limit
// of 100 and 40 bytes held, up to 61 are allowed; with 100 held, still 1.
size_t httpClient_ResponseReader::room(size_t most) const {
    const uint64_t held = m_buffer.size();
    if (held >= m_limits.responseBytes) return 1;
    const uint64_t left = m_limits.responseBytes - held + 1;
    return left < most ? static_cast<size_t>(left) : most;
}

void httpClient_ResponseReader::append(const char* data, size_t n) { m_buffer.append(data, n); }

// Runs one parser per call. When the returned part has changed, the buffer may already hold the
// next one, so read again before waiting for more bytes.
httpClient_ResponseReader::part httpClient_ResponseReader::read(bool ended) {
    switch (m_part) {
    case statusLine: pvt_statusLine(ended); break;
    case headerLines: pvt_fieldLines(ended, false); break;
    case identityBody: pvt_identityBody(ended); break;
    case chunkedBody: pvt_chunkedBody(ended); break;
    case trailerLines: pvt_fieldLines(ended, true); break;
    case complete: break;
    }
    // The whole response stays buffered until it is done, so this one check bounds
    // what a peer can make the client hold.
    if (m_part != complete && m_buffer.size() > m_limits.responseBytes) throwRuntimeError(tooLarge);
    return m_part;
}

size_t httpClient_ResponseReader::pvt_lineEnd(bool ended) {
    return httplib_lineEnd(m_buffer, m_parsePos, m_limits.lineBytes, ended, tooLarge);
}

// "<version> <code> <reason>": two spaces on the line, the reason may be empty.
void httpClient_ResponseReader::pvt_statusLine(bool ended) {
    const size_t end = pvt_lineEnd(ended);
    if (end == std::string::npos) return;
    std::string code;
    if (!httplib_splitStartLine(m_buffer, m_parsePos, end, m_response->m_version, code, m_response->m_text))
        throwRuntimeError(badlyFormed);
    m_response->m_statusCode = parseInt(code);
    m_part = headerLines;
}

// Header lines up to the empty line; trailers the same way, replacing headers of
// the same name.
void httpClient_ResponseReader::pvt_fieldLines(bool ended, bool trailers) {
    static const httplib_fieldTexts texts{tooLarge, tooLarge, badlyFormed};
    // A repeated name keeps only its last value.
    httpHeaderMap& headers = m_response->m_headers;
    if (!httplib_readFieldLines(m_buffer, m_parsePos, m_limits.lineBytes, m_limits.lineCount, m_fieldLines, ended,
                                texts,
                                [&](const std::string& name, const std::string& value) { headers[name] = value; }))
        return;
    if (trailers)
        m_part = complete;
    else
        pvt_headEnded();
}

// Chooses how the body ends. HEAD, 204 and 304 come first because they have no body whatever their
// headers say: waiting for the Content-Length of a HEAD response would never end.
void httpClient_ResponseReader::pvt_headEnded() {
    const int code = m_response->m_statusCode;
    if (m_headRequest || code == 204 || code == 304) {
        m_part = complete;
        return;
    }
    const httpHeaderMap& headers = m_response->m_headers;
    // Looked up before Content-Length, which is therefore ignored in a chunked response.
    const httpHeaderMap::const_iterator coding = findHeader(headers, "Transfer-Encoding");
    if (coding != headers.end() && toLower(coding->second) != "identity") {
        if (toLower(coding->second) != "chunked")
            throwRuntimeError("Unsupported transfer encoding (" + coding->second + ")");
        // In the chunked body this flag means that a size line has been read and its data is due,
        // so it must start false.
        m_lengthKnown = false;
        m_part = chunkedBody;
        return;
    }
    const httpHeaderMap::const_iterator length = findHeader(headers, "Content-Length");
    m_lengthKnown = length != headers.end();
    if (m_lengthKnown) {
        if (!numberText::readDigits(length->second, m_length)) throwRuntimeError(badlyFormed);
        // Refuses an oversized body before receiving it. The limit also covers the head: with a
        // limit of 1000 and a head of 200, a length of 900 passes here but fails later in read.
        if (m_length > m_limits.responseBytes) throwRuntimeError(tooLarge);
    }
    m_part = identityBody;
}

// Cut at Content-Length; without one the body ends only at the peer's close.
void httpClient_ResponseReader::pvt_identityBody(bool ended) {
    // A Content-Length of 0 completes at once, without another byte.
    const size_t available = m_buffer.size() - m_parsePos;
    if (m_lengthKnown && available >= m_length) {
        m_response->m_body = m_buffer.substr(m_parsePos, static_cast<size_t>(m_length));
        m_parsePos += static_cast<size_t>(m_length);
        m_part = complete;
        return;
    }
    if (!ended) return;
    if (m_lengthKnown) throwRuntimeError(prematureEnd);
    m_response->m_body = m_buffer.substr(m_parsePos);
    m_parsePos = m_buffer.size();
    // The peer has closed, so this connection cannot carry another request.
    m_endedByClose = true;
    m_part = complete;
}

// Size lines in hexadecimal digits only (extensions after ";" ignored), each chunk
// followed by two bytes that are skipped; size 0 leads to the trailers.
void httpClient_ResponseReader::pvt_chunkedBody(bool ended) {
    // Alternates between size line and data, taking as many whole chunks as are buffered. For
    // "5\r\nhello\r\n0\r\n" the position goes to 3, then 10, then 13, where the trailers begin.
    for (;;) {
        const size_t available = m_buffer.size() - m_parsePos;
        if (m_lengthKnown) {
            // The first test keeps the subtraction from wrapping below zero. With a size of 5 and
            // 6 bytes available it still waits for the second byte after the data.
            if (available < m_length || available - m_length < 2) {
                if (ended) throwRuntimeError(prematureEnd);
                return;
            }
            m_response->m_body.append(m_buffer, m_parsePos, static_cast<size_t>(m_length));
            m_parsePos += static_cast<size_t>(m_length) + 2;
            m_lengthKnown = false;
            continue;
        }
        if (available == 0) {
            if (ended) throwRuntimeError(prematureEnd);
            return;
        }
        const size_t end = pvt_lineEnd(ended);
        if (end == std::string::npos) return;
        // The search can run past this line: in "5\r\na;b" it finds the semicolon inside the data,
        // so the line's end is used instead.
        size_t sizeEnd = m_buffer.find(';', m_parsePos);
        if (sizeEnd == std::string::npos || sizeEnd > end) sizeEnd = end;
        uint64_t size = 0;
        if (!numberText::readHexDigits(stripWhitespace(m_buffer.substr(m_parsePos, sizeEnd - m_parsePos)), size))
            throwRuntimeError(badlyFormed);
        if (size > m_limits.responseBytes) throwRuntimeError(tooLarge);
        m_parsePos = end + 2;
        if (size == 0) {
            m_part = trailerLines;
            return;
        }
        m_length = size;
        m_lengthKnown = true;
    }
}
