// The parsed HTTP request: filled by the web front end and copied into the listener
// and admin handlers it hands a connection to. A plain value; the owner's thread only.
#pragma once

#include "base/utf8.h"

#include <string>

struct httpRequestInfo {
    std::string m_method;            // "GET" or "POST" in practice
    utf8 m_url;                      // the path up to "?", URL-decoded
    std::string m_protocolAndVersion; // e.g. "HTTP/1.1"
    std::string m_protocol;          // before the first "/"
    std::string m_version;           // after the first "/"
    utf8Map m_queryParameters;       // decoded name -> decoded value
    utf8Map m_httpHeaders;           // lower-cased trimmed name -> trimmed value
    utf8 m_postData;                 // the body line of a POST, line end included
};
