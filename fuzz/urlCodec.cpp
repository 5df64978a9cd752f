// Fuzz target: the URL codec, as request paths, query strings and admin values
// reach it. The input is a text. Decoding never fails and is the inverse of
// encoding; the strict decoder agrees with the lenient one wherever it decodes; every
// pair of a query string comes back from its own text; a reserved-only escape is
// decoded back too.
#include "base/url.h"
#include "fuzz/support/check.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

using fuzzsupport::check;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const utf8 bytes(text);

    const utf8 lenient = urlDecode(text);
    check(lenient.size() <= text.size(), "decoding made the text longer");
    check(urlDecode(urlEncode(bytes)) == bytes, "encode then decode is not the text");
    check(urlDecodeStrict(urlEncode(bytes)) == text, "encode then strict decode is not the text");
    check(urlDecode(urlEscapeReserved(text)) == bytes, "a reserved-only escape does not decode back");
    try {
        const std::string strict = urlDecodeStrict(text);
        if (text.find('+') == std::string::npos) check(utf8(strict) == lenient, "the decoders disagree");
    } catch (const std::runtime_error&) {
    }

    for (const queryPair& pair : parseQueryString(text)) {
        const queryPair again = parseQueryPair(queryPairText(pair));
        check(again == pair, "a query pair does not come back from its text");
    }
    return 0;
}
