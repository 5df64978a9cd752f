// The pieces of the authorisation-hash modes that read outside text: the form a
// management page posts, the directory's answer to an action as a poll turns it
// into a status for the page's script, and the station rows of the page and of
// the answer to a check. Pure functions of their arguments; any thread.
#pragma once

#include "base/utf8.h"
#include "core/directoryHooks.h"

// The answer of a poll for status and body: "HTTP/1.1 <status>", text/plain, the
// body's length, Connection:close and the body.
utf8 plainAnswer(int status, const utf8& body);

// The form body as the page posts it, byte for byte: a trailing CR LF or LF cut,
// split at "&" (empty pieces dropped), each piece at its first "=", both halves
// URL-decoded; a piece without "=" is a name with an empty value; a later name wins.
utf8Map authHashFormFields(const utf8& body);

// A hash the directory issued that may go into the configuration: 1 to 1024 bytes,
// each from 0x21 to 0x7E.
bool validAuthHash(const utf8& hash);

// The station's values as the form's rows show them, by field name ("stationname",
// "description", "genre", "keywords", "website", "countryiso", "stateiso",
// "langid", "private"); a missing value is empty. Every value is escaped.
utf8 authHashDetailRows(const utf8Map& values, const char* submitText);

// What a poll makes of a stored result.
struct authHashReading {
    enum outcome {
        pending,   // no answer yet: 666
        plain,     // status and body go to the page as they are
        confirmed, // the directory's statusCode was 200 (and a created hash is valid)
    };
    outcome what = pending;
    int status = 0;
    utf8 body;
    utf8 hash;       // confirmed: /response/data/authhash
    utf8 detailRows; // confirmed check: the rows of the update form
    utf8 parseError; // the XML parser's text when the body was no document
};
authHashReading readAuthHashResult(const authHashActionResult& result);
