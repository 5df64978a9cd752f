// Percent-encoding and decoding of URL text, query-string parsing, and the parsed
// URL record (uri, uriAuthority) that stream information, sources and relays keep.
// Every function works on bytes, holds no state and may run on any thread; only
// urlDecodeStrict raises.
#pragma once

#include "base/utf8.h"

#include <string>
#include <utility>
#include <vector>

typedef std::pair<utf8, utf8> queryPair;
typedef std::vector<queryPair> queryList; // in the order the pairs were given

// Keeps ASCII letters, digits and "-_.~"; every other byte becomes "%XX".
std::string urlEncode(const utf8& text);
// Lenient: "%" and two hex digits become that byte; a bad or incomplete escape is
// copied unchanged; "+" stays "+".
utf8 urlDecode(const std::string& text);
// Form decoding: "+" becomes a space; a bad or incomplete escape raises.
std::string urlDecodeStrict(const std::string& text);
// Escapes only the reserved characters, space and "<>#%\"{}|\\^[]`".
std::string urlEscapeReserved(const std::string& text);

// Splits at "&" and each piece at its first "="; both halves urlDecode'd.
void parseQueryString(const std::string& text, queryList& out);
queryList parseQueryString(const std::string& text);
queryPair parseQueryPair(const std::string& text);
// "key=value" ("key" alone when the value is empty), escaped for a request target.
std::string queryPairText(const queryPair& pair);
std::string queryText(const queryList& query); // pairs joined by "&"

class uriAuthority {
public:
    uriAuthority() {}
    uriAuthority(const utf8& host, const std::string& port, const utf8& userInfo)
        : host(host), port(port), userInfo(userInfo) {}

    // [userInfo "@"] host [":" port]
    std::string toString() const;

    utf8 host;
    std::string port; // decimal text, empty when none
    utf8 userInfo;
};

class uri {
public:
    // scheme "http", no user information, no query
    uri(const utf8& host, const std::string& port, const utf8& path);
    uri(const std::string& scheme, const uriAuthority& authority, const utf8& path, const queryList& query)
        : scheme(scheme), authority(authority), path(path), query(query) {}

    // The request target: the escaped path, then "?" and the query when there is one.
    std::string pathAndQuery() const;
    // scheme "://" authority pathAndQuery
    std::string toString() const;

    std::string scheme;
    uriAuthority authority;
    utf8 path;
    queryList query;
};
