#include "httplib/httpServerRequestReader.h"

#include "base/numberText.h"
#include "base/utf8.h"
#include "httplib/messageLine.h"

namespace {

const char* const badlyFormed = "Badly formed http request";
const char* const prematureEnd = "Premature end of stream";
const char* const lineTooLong = "Request line too long";
const char* const tooManyLines = "Too many header lines";
const char* const bodyTooLarge = "Request body too large";

// Once this much of a chunked body is parsed, the parsed bytes are dropped: the
// buffer then holds little more than the chunk that is being read.
const size_t compactAfter = 65536;

} // namespace

void httpServer_RequestReader::start(httpServer_RequestEntry& entry, const limits& bounds) {
    m_buffer.erase(0, m_parsePos);
    m_parsePos = 0;
    m_entry = &entry;
    m_limits = bounds;
    m_part = requestLine;
    m_fieldLines = 0;
}

void httpServer_RequestReader::append(const char* data, size_t n) { m_buffer.append(data, n); }

bool httpServer_RequestReader::betweenRequests() const {
    return (m_part == complete || m_part == requestLine) && m_parsePos >= m_buffer.size();
}

httpServer_RequestReader::part httpServer_RequestReader::read(bool ended) {
    switch (m_part) {
    case requestLine: pvt_requestLine(ended); break;
    case headerLines: pvt_fieldLines(ended, false); break;
    case identityBody: pvt_identityBody(ended); break;
    case chunkedBody:
        m_entry->m_body.clear();
        m_part = chunkSize;
        break;
    case chunkSize: pvt_chunkSize(ended); break;
    case chunkData: pvt_chunkData(ended); break;
    case trailerLines: pvt_fieldLines(ended, true); break;
    case complete: break;
    }
    return m_part;
}

size_t httpServer_RequestReader::pvt_lineEnd(bool ended) {
    return httplib_lineEnd(m_buffer, m_parsePos, m_limits.lineBytes, ended, lineTooLong);
}

// "<method> <target> <version>": the version is the rest of the line. The target
// is a path, or an absolute URL whose path is taken; the query is split off.
void httpServer_RequestReader::pvt_requestLine(bool ended) {
    const size_t end = pvt_lineEnd(ended);
    if (end == std::string::npos) return;
    httpServer_RequestEntry& e = *m_entry;
    if (!httplib_splitStartLine(m_buffer, m_parsePos, end, e.m_method, e.m_uri, e.m_version))
        throwRuntimeError(badlyFormed);

    const std::string& uri = e.m_uri;
    if (uri.empty()) throwRuntimeError("Badly formed http request. Request URI empty");
    if (uri[0] == '/') {
        e.m_path = uri;
    } else {
        const size_t scheme = uri.find("://");
        if (scheme == std::string::npos)
            throwRuntimeError("Badly formed http request. Absolute URI missing protocol specifier.");
        if (scheme + 3 >= uri.size())
            throwRuntimeError("Badly formed http request. URI has no host after protocol specifier");
        const size_t slash = uri.find('/', scheme + 3);
        if (slash == std::string::npos) throwRuntimeError("Badly formed http request. There is no path.");
        e.m_path = uri.substr(slash);
    }
    e.m_query.clear();
    const size_t question = e.m_path.find('?');
    if (question != std::string::npos) {
        if (question + 1 < e.m_path.size()) parseQueryString(e.m_path.substr(question + 1), e.m_query);
        e.m_path.erase(question);
    }
    e.m_headers.clear();
    m_part = headerLines;
}

// Header lines up to the empty line; trailers the same way, into the same map.
void httpServer_RequestReader::pvt_fieldLines(bool ended, bool trailers) {
    static const httplib_fieldTexts texts{lineTooLong, tooManyLines, badlyFormed};
    httpHeaderMap& headers = m_entry->m_headers;
    if (!httplib_readFieldLines(m_buffer, m_parsePos, m_limits.lineBytes, m_limits.lineCount, m_fieldLines, ended,
                                texts, [&](const std::string& name, const std::string& value) {
                                    headers[toLower(name)] = value;
                                }))
        return;
    if (trailers)
        m_part = complete;
    else
        pvt_headEnded();
}

// A length must be decimal digits only: anything a peer could mean otherwise
// ("-1", "1e3", " 5 5") ends the connection instead of being guessed at.
void httpServer_RequestReader::pvt_headEnded() {
    const httpHeaderMap& headers = m_entry->m_headers;
    const httpHeaderMap::const_iterator coding = headers.find("transfer-encoding");
    if (coding != headers.end() && toLower(coding->second) != "identity") {
        if (toLower(coding->second) != "chunked")
            throwRuntimeError("Unsupported transfer encoding (" + coding->second + ")");
        m_part = chunkedBody;
        return;
    }
    uint64_t length = 0;
    const httpHeaderMap::const_iterator given = headers.find("content-length");
    if (given != headers.end()) {
        if (!numberText::readDigits(given->second, length)) throwRuntimeError(badlyFormed);
        if (length > m_limits.bodyBytes) throwRuntimeError(bodyTooLarge);
    }
    m_entry->m_contentLength = length;
    m_part = identityBody;
}

void httpServer_RequestReader::pvt_identityBody(bool ended) {
    const uint64_t length = m_entry->m_contentLength;
    if (m_buffer.size() - m_parsePos >= length) {
        m_entry->m_body = m_buffer.substr(m_parsePos, static_cast<size_t>(length));
        m_parsePos += static_cast<size_t>(length);
        m_part = complete;
        return;
    }
    if (ended) throwRuntimeError("Premature socket close");
}

// Hexadecimal digits only, up to any ";" (extensions are ignored).
void httpServer_RequestReader::pvt_chunkSize(bool ended) {
    if (m_parsePos >= m_buffer.size()) {
        if (ended) throwRuntimeError(prematureEnd);
        return;
    }
    const size_t end = pvt_lineEnd(ended);
    if (end == std::string::npos) return;
    size_t sizeEnd = m_buffer.find(';', m_parsePos);
    if (sizeEnd == std::string::npos || sizeEnd > end) sizeEnd = end;
    uint64_t size = 0;
    if (!numberText::readHexDigits(stripWhitespace(m_buffer.substr(m_parsePos, sizeEnd - m_parsePos)), size))
        throwRuntimeError(badlyFormed);
    if (size > m_limits.bodyBytes - m_entry->m_body.size()) throwRuntimeError(bodyTooLarge);
    m_parsePos = end + 2;
    m_entry->m_contentLength = size;
    m_part = size == 0 ? trailerLines : chunkData;
}

// The data and the two bytes behind it, which are skipped unread. A chunk that has
// arrived whole is taken even when the peer has closed since.
void httpServer_RequestReader::pvt_chunkData(bool ended) {
    const uint64_t length = m_entry->m_contentLength;
    const size_t available = m_buffer.size() - m_parsePos;
    if (available < length || available - length < 2) {
        if (ended) throwRuntimeError(prematureEnd);
        return;
    }
    m_entry->m_body.append(m_buffer, m_parsePos, static_cast<size_t>(length));
    m_parsePos += static_cast<size_t>(length) + 2;
    if (m_parsePos >= compactAfter) {
        m_buffer.erase(0, m_parsePos);
        m_parsePos = 0;
    }
    m_part = chunkSize;
}
