// The lines of HTTP message heads, as both readers (the client's response reader,
// the server's request reader) find them in their buffers. Pure functions.
#pragma once

#include "base/utf8.h"

#include <cstddef>
#include <string>

// The index of the CR of the first CR LF at or after from (only CR LF ends a line),
// or npos while the line is incomplete. A line over lineBytes raises tooLong as soon
// as it must be one; an incomplete line raises "Premature end of stream" when ended
// (no byte will follow).
size_t httplib_lineEnd(const std::string& buffer, size_t from, size_t lineBytes, bool ended, const char* tooLong);

// The start line (request or status line) from from to its CR at end, in three
// parts at its first two spaces, the third keeping any further spaces; false (and
// nothing moved) when it has fewer than two. Otherwise from moves past the line.
bool httplib_splitStartLine(const std::string& buffer, size_t& from, size_t end, std::string& first,
                            std::string& second, std::string& third);

struct httplib_fieldTexts {
    const char* tooLong;     // a line over the limit
    const char* tooMany;     // more lines than the limit
    const char* badlyFormed; // a line without ":"
};

// Reads the field (header or trailer) lines at from, moving from past each, up to
// and past the empty line: true then, false while a line is incomplete. Each field
// goes to store(name, value), both trimmed, and counts in count against lineCount.
template <typename Store>
bool httplib_readFieldLines(const std::string& buffer, size_t& from, size_t lineBytes, size_t lineCount,
                            size_t& count, bool ended, const httplib_fieldTexts& texts, Store store) {
    for (;;) {
        const size_t end = httplib_lineEnd(buffer, from, lineBytes, ended, texts.tooLong);
        if (end == std::string::npos) return false;
        if (end == from) {
            from += 2;
            return true;
        }
        const size_t colon = buffer.find(':', from);
        if (colon == std::string::npos || colon > end) throwRuntimeError(texts.badlyFormed);
        if (++count > lineCount) throwRuntimeError(texts.tooMany);
        store(stripWhitespace(buffer.substr(from, colon - from)),
              stripWhitespace(buffer.substr(colon + 1, end - colon - 1)));
        from = end + 2;
    }
}
