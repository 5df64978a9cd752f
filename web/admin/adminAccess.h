// Who an admin.cgi request speaks for: the check of its "pass" value or its Basic
// credential against the configured passwords and the credential tables, and what
// each answer opens. Reads the configuration and the credential tables through
// their locked readers; pure otherwise, so any thread may call.
#pragma once

#include "base/utf8.h"
#include "core/httpRequestInfo.h"

// Ordered: each opens what the ones before it open.
enum class adminAccess {
    refused,
    // A source password (of the stream, or the global one): title updates only.
    titleUpdate,
    // An admin password that opens the stream's pages and actions.
    streamAdmin,
    // The global admin password (adminpassword, or password when that is empty):
    // also the server-wide views and actions.
    serverAdmin,
};

// The access of a request for the stream named by sid (the raw "sid" value;
// streamID is sid with 0 read as 1) in the given mode. A "pass" value is tried
// first; without one, the credential after the scheme word of the Authorization
// header. A stream's own admin password keeps the global admin credential out of
// its pages, except for the views the summary page links to (the referer rule).
adminAccess authenticate(const httpRequestInfo& request, int sid, int streamID, const utf8& mode);
