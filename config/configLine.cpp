/*
 * Turns the raw bytes of a configuration file into classified lines. readStream gathers the bytes,
 * splitConfigLines cuts them into pieces, and analyseConfigLine labels each piece, passing the
 * left side of an option to splitOptionName. readsBackAsOneLine serves the opposite direction,
 * testing text before it is written. Nothing is kept between calls, so the caller has to say which
 * piece comes first.
 */
#include "config/configLine.h"

#include "base/numberText.h"

#include <climits>

namespace {

const char byteOrderMark[] = "\xEF\xBB\xBF";

bool startsWithByteOrderMark(const std::string& s) { return s.compare(0, 3, byteOrderMark) == 0; }

// atoi's reading of a number, but a number that does not fit a stream number is
// refused rather than saturated or wrapped.
bool parseStreamIndex(const utf8& text, uint32_t& index) {
    long long value = 0;
    if (!numberText::readLeadingDecimal(text, 1, INT_MAX, value)) return false;
    index = static_cast<uint32_t>(value);
    return true;
}

} // namespace

std::vector<std::string> splitConfigLines(const std::string& content) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        end = end == std::string::npos ? content.size() : end + 1;
        // A 5000-byte line becomes a piece of 4095 bytes without a line feed and a second of 905.
        if (end - start > configLineMaxBytes) end = start + configLineMaxBytes;
        pieces.push_back(content.substr(start, end - start));
        start = end;
    }
    return pieces;
}

void splitOptionName(const utf8& rawName, utf8& name, uint32_t& index, bool& indexValid) {
    index = 1;
    indexValid = true;
    utf8 base = rawName;
    if (rawName.find('_') != utf8::npos) {
        std::vector<utf8> pieces = tokenize(rawName, '_');
        base = pieces.empty() ? utf8() : pieces[0];
        indexValid = pieces.size() >= 2 && parseStreamIndex(stripWhitespace(pieces[1]), index);
        // A refused number leaves the default 1 in index; clearing it keeps a bad suffix from
        // passing as stream 1.
        if (!indexValid) index = 0;
    }
    name = toLower(stripWhitespace(base));
}

configLine analyseConfigLine(const std::string& piece, bool firstLine) {
    configLine line;
    // Text after a NUL byte is not seen, as with a C string.
    std::string text(piece.c_str());
    if (firstLine && startsWithByteOrderMark(text)) text.erase(0, 3);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return line;
    char lead = text[first];
    if (lead == '#' || lead == ';' || lead == '[') return line;
    size_t split = text.find_first_of("=\r", first);
    if (split == std::string::npos) {
        line.kind = configLine::invalidStatement;
        return line;
    }
    std::string rawName = text.substr(first, split - first);
    // Unlike the check above, this one applies to later lines too, and to a mark that follows
    // leading blanks.
    if (rawName.size() > 2 && startsWithByteOrderMark(rawName)) rawName.erase(0, 3);
    line.kind = configLine::option;
    line.value = stripWhitespace(utf8(text.substr(split + 1)));
    splitOptionName(utf8(rawName), line.name, line.index, line.indexValid);
    return line;
}

bool readsBackAsOneLine(const utf8& line, size_t endingBytes) {
    // The ending counts towards the limit: with a two-byte ending, 4093 bytes fit and 4094 do not.
    if (line.size() + endingBytes > configLineMaxBytes) return false;
    for (unsigned char c : line)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

bool readStream(FILE* f, std::string& content) {
    content.clear();
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) content.append(buffer, n);
    // fread returns 0 both at the end and on an error; only ferror tells them apart.
    return !ferror(f);
}
