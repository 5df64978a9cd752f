/*
 * Takes the stream, the mode and the mode's argument out of the query once, with defaults instead
 * of errors.
 */
#include "web/admin/adminRequest.h"

#include "base/numberText.h"
#include "listeners/streamPath.h"

#include <climits>

adminRequest::adminRequest(const httpRequestInfo& r) : request(r) {
    if (!readStreamNumber(query("sid"), sid)) sid = 0;
    // sid keeps its 0, so the mode table's guards still see that no stream was named.
    streamID = sid == 0 ? 1 : sid;
    mode = query("mode");
    modeArgument = mode.empty() ? utf8() : mapGet(r.m_queryParameters, mode, utf8());
}

int adminRequest::queryNumber(const char* name) const {
    long long n = 0;
    return numberText::readLeadingDecimal(query(name), INT_MIN, INT_MAX, n) ? static_cast<int>(n) : 0;
}
