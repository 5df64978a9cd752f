// Fuzz target: the file-name patterns, as a configured pattern meets the names of
// uploaded files and the titles sources send. The input is the pattern, a zero byte
// and the name. A pattern either compiles or raises its runtime error; a name either
// matches or raises; every token of a match is a stretch of the name (a year four
// digits), and the metadata documents made from the pair always parse.
#include "base/unicode.h"
#include "base/xml.h"
#include "fuzz/support/check.h"
#include "streams/filenameMetadata.h"
#include "streams/metadata.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

using fuzzsupport::check;

void mustParse(const utf8& document) {
    try {
        parseXML(document);
    } catch (const std::runtime_error& e) {
        fprintf(stderr, "a document made from a file name does not parse: %s\n%s\n", e.what(),
                document.hideAsString());
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const void* zero = memchr(data, 0, size);
    if (!zero) return 0;
    const size_t split = static_cast<const uint8_t*>(zero) - data;
    const utf8 pattern(text, split);
    const utf8 name(text + split + 1, size - split - 1);

    mustParse(metadata::filenameTo3901(name, pattern));
    mustParse(metadata::filenameTo3902(name, pattern));

    filenameMetadata m;
    try {
        m.setPattern(pattern);
        m.parse(name);
    } catch (const std::runtime_error&) {
        return 0;
    }
    // As the matcher saw the name: decoded and encoded again.
    const utf8 seen = uniString::utf32ToUtf8(utf32(name));
    for (const auto& token : m.getTokens()) {
        check(!token.second.empty(), "an empty token");
        check(seen.find(token.second) != utf8::npos, "a token that is no stretch of the name");
        if (token.first == "TYER") {
            bool digits = token.second.size() == 4;
            for (unsigned char c : token.second) digits = digits && c >= '0' && c <= '9';
            check(digits, "a year that is not four digits");
        }
    }
    return 0;
}
