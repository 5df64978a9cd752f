// Extracts tag values from a file name (or a plain title) by a pattern such as
// "%R - %N": symbols %N title, %R artist, %A album, %G genre, %Y a four-digit year,
// %# digits, * free text, %% a percent sign, [ ... ] an optional part. The result maps
// ID3v2 frame ids (TIT2, TPE1, TALB, TCON, TYER) to texts.
// One object belongs to one caller; it is not locked.
#pragma once

#include "base/utf8.h"

#include <map>

class filenameMetadata {
public:
    typedef std::map<utf8, utf8> tokenMap;

    filenameMetadata();
    ~filenameMetadata();
    filenameMetadata(const filenameMetadata&) = delete;
    filenameMetadata& operator=(const filenameMetadata&) = delete;

    // Compiles the pattern; raises a runtime error for a malformed one. The tokens of
    // earlier parses stay.
    void setPattern(const utf8& pattern);
    // Matches the name from its end towards its start. On success the tokens are
    // those of this match; on failure a runtime error is raised and they stay as they
    // were. Both texts must be UTF-8 (uniString::badUnicodeData otherwise).
    void parse(const utf8& name);
    const tokenMap& getTokens() const;
    utf8& operator[](const utf8& key);
    size_t countTokens() const;
    void deleteToken(const utf8& key);

    class impl;

private:
    impl* m_impl;
};
