// Fuzz target: the ID3v2 value helpers on a frame body, as a file's tag or a source's
// metadata would bring one. Byte 0 chooses the field format of a frame kind (the
// formats the tag frames use, and a free one made of the next bytes); the rest is
// the body. Its fields are decoded and each kind of value is filled from them; a
// value written as XML must parse, under the tag name of its frame.
#include "base/xml.h"
#include "fuzz/support/check.h"
#include "streams/id3v2.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using fuzzsupport::check;

// The root the value is written in: one element, or several side by side.
void mustParse(const utf8& xml) {
    const utf8 document = "<v>" + xml + "</v>";
    try {
        parseXML(document);
    } catch (const std::runtime_error& e) {
        fprintf(stderr, "a value's XML does not parse: %s\n%s\n", e.what(), document.hideAsString());
        abort();
    }
}

template <typename T>
void asValue(const std::vector<utf8>& fields, const char* tag) {
    T value{};
    try {
        ID3V2::fromStringList(fields, value);
    } catch (const std::runtime_error&) {
        // Badly formed genre and time texts are refused; what was filled stays.
    }
    ID3V2::asString(value);
    mustParse(ID3V2::toXML(tag, value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const formats[] = {
        "es+", "ess", "esu", "elss", "eucsb", "eussb", "ucy", "ub", "es", "elsb", "c", "y",
    };
    const size_t kinds = sizeof(formats) / sizeof(formats[0]);
    std::string format;
    const uint8_t* body = data + 1;
    size_t length = size - 1;
    if (data[0] % (kinds + 1) == kinds) {
        // A format of its own: up to the first zero byte.
        while (length > 0 && *body != 0 && format.size() < 16) {
            format.push_back(static_cast<char>(*body));
            ++body;
            --length;
        }
        if (length > 0) ++body, --length;
    } else {
        format = formats[data[0] % (kinds + 1)];
    }
    std::vector<utf8> fields;
    try {
        fields = ID3V2::decodeFrameFields(std::vector<unsigned char>(body, body + length), format.c_str());
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (const utf8& f : fields) check(f.size() <= 2 * length + 20, "a field larger than its body");
    asValue<ID3V2::userText_t>(fields, "TXXX");
    asValue<ID3V2::userUrl_t>(fields, "WXXX");
    asValue<ID3V2::private_t>(fields, "PRIV");
    asValue<ID3V2::uniqueFileId_t>(fields, "UFID");
    asValue<ID3V2::object_t>(fields, "GEOB");
    asValue<ID3V2::picture_t>(fields, "APIC");
    asValue<ID3V2::languageText_t>(fields, "USLT");
    asValue<ID3V2::comment_t>(fields, "COMM");
    asValue<ID3V2::popularimeter_t>(fields, "POPM");
    asValue<ID3V2::partOfSet_t>(fields, "TPOS");
    asValue<utf8>(fields, "TIT2");
    asValue<ID3V2::textList_t>(fields, "TPE1");
    asValue<ID3V2::genreList_t>(fields, "TCON");
    asValue<ID3V2::timestamp_t>(fields, "TDRC");
    return 0;
}
