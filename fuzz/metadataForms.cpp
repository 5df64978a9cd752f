// Fuzz target: the metadata conversions between the forms a stream keeps, as a
// source, relay or title update reaches them. Byte 0 chooses what the rest is:
//   0: a 0x3901 document; 1: a 0x3902 document (as a Peltonic source sends them);
//   2: a plain title (the admin's title update, a relayed title);
//   3: an ICY metadata text, made into the block a player receives.
// Every document built must parse as XML, a plain title must come back as the
// document's song name, every ICY title must keep within 4079 bytes with no UTF-8
// character cut, and every block must be well formed.
#include "base/unicode.h"
#include "base/xml.h"
#include "fuzz/support/check.h"
#include "streams/metadata.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

using fuzzsupport::check;

bool validUtf8(const utf8& text) {
    try {
        uniString::validateUtf8(text);
        return true;
    } catch (const uniString::badUnicodeData&) {
        return false;
    }
}

std::unique_ptr<xmlNode> mustParse(const utf8& document, const char* what) {
    try {
        return parseXML(document);
    } catch (const std::runtime_error& e) {
        fprintf(stderr, "%s does not parse: %s\n%s\n", what, e.what(), document.hideAsString());
        abort();
    }
}

void checkIcyTitle(const utf8& icy, bool fromValidUtf8) {
    check(icy.size() <= metadata::maxIcyMetadataText, "an ICY title beyond 4079 bytes");
    check(startsWith(icy, "StreamTitle='") && icy.size() >= 15 && icy.substr(icy.size() - 2) == "';",
          "an ICY title without its frame");
    if (fromValidUtf8) check(validUtf8(icy), "an ICY title with a cut character");
}

void checkBlock(const utf8& text) {
    std::vector<uint8_t> block;
    metadata::icyMetadataBlock(text, block);
    const size_t units = block[0];
    check(block.size() == 16 * units + 1, "a block of the wrong size");
    if (text.empty()) {
        check(units == 0, "an empty text with units");
        return;
    }
    const utf8* carried = &text;
    utf8 capped;
    if (text.size() > metadata::maxIcyMetadataText) {
        capped = metadata::icyTitle(metadata::extractStreamTitle(text));
        checkIcyTitle(capped, validUtf8(text));
        carried = &capped;
    }
    const size_t n = carried->size();
    check(n + 1 <= 16 * units, "a text without a zero after it");
    check(std::equal(carried->begin(), carried->end(), block.begin() + 1), "the block's text");
    for (size_t i = 1 + n; i < block.size(); ++i) check(block[i] == 0, "padding that is not zero");
}

// Conversions that read a document raise for one that is not XML; anything they
// build from one that is must be XML.
void from3901(const utf8& doc) {
    utf8 converted, icy;
    try {
        converted = metadata::convert3901To3902(doc);
        icy = metadata::icyTitleFrom3901(doc);
    } catch (const std::runtime_error&) {
        return;
    }
    mustParse(converted, "a 3902 document made from a 3901 one");
    checkIcyTitle(icy, validUtf8(doc));
    mustParse(metadata::convert3902To3901(converted), "a 3901 document made back");
}

void from3902(const utf8& doc) {
    utf8 converted, icy;
    try {
        converted = metadata::convert3902To3901(doc);
        icy = metadata::icyTitleFrom3902(doc);
        metadata::titleFrom3902(doc);
        metadata::tencFrom3902(doc);
        metadata::soonFrom3902(doc);
        metadata::nextTitlesFrom3902(doc);
    } catch (const std::runtime_error&) {
        return;
    }
    mustParse(converted, "a 3901 document made from a 3902 one");
    checkIcyTitle(icy, validUtf8(doc));
}

void fromTitle(const utf8& title) {
    const auto d3901 = mustParse(metadata::plainTitleTo3901(title), "the 3901 document of a title");
    const auto d3902 = mustParse(metadata::plainTitleTo3902(title), "the 3902 document of a title");
    checkIcyTitle(metadata::icyTitle(title), validUtf8(title));
    // A title that is not well-formed UTF-8 (an overlong form included) is read as
    // Latin-1; only a well-formed one must come back as it was.
    if (uniString::utf8OrLatin1(title) == title) {
        const utf8 name = xmlPathText(d3902.get(), "/metadata/TIT2", "");
        check(xmlPathText(d3901.get(), "/metadata/song/name", "") == name, "the two documents name the song apart");
        // As the pattern reads it (decoded and encoded again: an overlong form comes
        // back short, a byte-order mark goes), without what XML cannot carry, and
        // with its line ends as a parser gives them back.
        const utf8 read = uniString::withoutNonXmlCharacters(stripWhitespace(uniString::utf32ToUtf8(utf32(title))));
        utf8 expected;
        for (size_t i = 0; i < read.size(); ++i) {
            if (read[i] == '\r' && i + 1 < read.size() && read[i + 1] == '\n') continue;
            expected.push_back(read[i] == '\r' ? '\n' : read[i]);
        }
        check(name == stripWhitespace(expected), "the song name is not the title");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const utf8 text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] & 3) {
    case 0: from3901(text); break;
    case 1: from3902(text); break;
    case 2: fromTitle(text); break;
    case 3: checkBlock(text); break;
    }
    return 0;
}
