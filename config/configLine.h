// How the configuration reader and the streamauthhash updater see the lines of a
// configuration file, and the checks that keep written lines readable as one line.
// Internal to config/; pure functions, any thread.
#pragma once

#include "base/utf8.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The reader takes at most this many bytes per read; a longer line arrives in
// pieces, each handled and counted as a line of its own.
const size_t configLineMaxBytes = 4095;

struct configLine {
    enum kindType { ignored, invalidStatement, option };
    kindType kind = ignored;
    utf8 name;               // stripped and lower case, without byte-order mark and stream number
    utf8 value;              // stripped
    bool indexValid = true;  // false when "_" is followed by no number in 1..2147483647
    uint32_t index = 1;      // the stream number after "_", 1 when there is none
};

// The file's bytes in the pieces the reader takes: each ends after a line feed or
// after configLineMaxBytes bytes, whichever comes first.
std::vector<std::string> splitConfigLines(const std::string& content);

// Analyses one piece (with its line ending). On the first line of a file a leading
// byte-order mark is skipped before anything else.
configLine analyseConfigLine(const std::string& piece, bool firstLine);

// Splits "name_<n>" at its underscores: the first piece is the name (stripped, lower
// case), the second the stream number, read as atoi would but never wrapped.
void splitOptionName(const utf8& rawName, utf8& name, uint32_t& index, bool& indexValid);

// True when the text, followed by a line ending of endingBytes bytes, would be read
// back as the same single line: no CR, LF or NUL and short enough for one read.
bool readsBackAsOneLine(const utf8& line, size_t endingBytes);

// The whole contents of an open stdio stream; false on a read error.
bool readStream(FILE* f, std::string& content);
