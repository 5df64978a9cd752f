// The values of one admin.cgi request that the mode handlers work with: the stream
// it names, its mode, the mode's own argument and the access its credential gives.
// A plain value over the request record it was read from; the handler's thread only.
#pragma once

#include "base/utf8.h"
#include "core/httpRequestInfo.h"
#include "web/admin/adminAccess.h"

struct adminRequest {
    const httpRequestInfo& request;
    int sid = 0;       // the "sid" value as a decimal number; 0 when absent, no number or too large
    int streamID = 1;  // sid, except that 0 reads as 1
    utf8 mode;         // the "mode" value; empty when absent
    utf8 modeArgument; // the value of the parameter named like the mode; empty when absent
    adminAccess access = adminAccess::refused;

    explicit adminRequest(const httpRequestInfo& r);

    // A query value; empty when absent.
    utf8 query(const char* name) const { return mapGet(request.m_queryParameters, name, utf8()); }
    // A query number read as atoi reads it; 0 when absent, no number or outside an int.
    int queryNumber(const char* name) const;
};
