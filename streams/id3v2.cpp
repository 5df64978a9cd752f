/*
 * Turns frame bodies into lists of texts, and those lists into typed records that can be read as
 * one text or written as XML. decodeFrameFields checks the format and then walks it letter by
 * letter, while a fieldReader keeps the place in the body; whichever runs out first ends the walk.
 * Positions in the resulting list tie it to the fromStringList overloads, which assign by index,
 * so a format and the record it feeds must agree on the order of fields. asString and toXML work
 * from the filled record alone. Nothing is kept between calls, but a genre or timestamp parse that
 * raises an error can leave its record partly filled.
 */
#include "streams/id3v2.h"

#include "base/unicode.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace ID3V2 {

namespace {

// Each of these letters consumes at least one byte or raises an error, which is what lets a
// repeated one come to an end. A new letter in the switch of decodeFrameFields must be added here
// before a "+" may follow it.
const char fieldLetters[] = "eclsuby";

// strchr also finds the terminating zero of the list, so a zero character has to be ruled out
// first.
bool isFieldLetter(char c) { return c != 0 && strchr(fieldLetters, c) != nullptr; }

// The letter a "+" repeats: the nearest one before it that is neither "+" nor a blank.
const char* repeatTarget(const char* format, const char* plus) {
    // Walks back from the plus, so in "ls +" the result points at the "s". The pointer lies inside
    // the format itself, which lets the decoder jump back to it; a plus with no letter before it
    // gives null.
    for (const char* p = plus; p != format;) {
        --p;
        if (*p != '+' && *p != ' ') return p;
    }
    return nullptr;
}

// A "+" after something that consumes no bytes would repeat for ever.
void checkFormat(const char* format) {
    for (const char* p = format; *p; ++p) {
        if (*p != '+') continue;
        const char* target = repeatTarget(format, p);
        if (!target || !isFieldLetter(*target))
            throwRuntimeError(std::string("bad frame field format ") + format);
    }
}

// A cursor over one frame body. It refers to the caller's vector, which must outlive it. The
// reading methods expect at least one remaining byte and, apart from language(), do not check this
// themselves; decodeFrameFields tests remaining() before each letter.
class fieldReader {
public:
    explicit fieldReader(const std::vector<unsigned char>& body)
        : m_body(body), m_remaining(static_cast<long>(body.size())) {}

    long remaining() const { return m_remaining; }

    unsigned char byte() {
        unsigned char b = m_body[m_pos];
        consume(1);
        return b;
    }

    utf8 language() {
        // The decoding loop only guarantees one byte, so the three needed here are checked
        // separately.
        if (m_remaining < 3) throwRuntimeError("not enough data");
        const unsigned char* p = &m_body[m_pos];
        consume(3);
        // A byte outside the range makes the whole language an empty item. The three bytes are
        // consumed already, so the next field still starts in the right place.
        for (int i = 0; i < 3; ++i)
            if (p[i] < '0' || p[i] > 'z') return utf8();
        return utf8(byteString(p, 3));
    }

    utf8 text(int encoding) {
        const unsigned char* p = m_body.data() + m_pos;
        utf32 points;
        switch (encoding) {
        case 0: {
            size_t n = byteTextLength(p);
            uniString::latin1ToUtf32(p, static_cast<int>(n), points);
            consume(static_cast<long>(n) + 1);
            break;
        }
        case 1:
        case 2: {
            // Rounds down, so an odd last byte is never read as half a unit: 5 remaining bytes
            // allow 2 units.
            size_t maxUnits = static_cast<size_t>(m_remaining) / 2;
            std::basic_string<uint16_t> units;
            for (size_t k = 0; k < maxUnits; ++k) {
                uint16_t u;
                // Copied because the text may start at an odd address. A zero unit looks the same
                // in both byte orders, so the terminator can be found before the order is settled
                // in the conversion.
                memcpy(&u, p + 2 * k, 2);
                if (u == 0) break;
                units.push_back(u);
            }
            uniString::utf16ToUtf32(units, points, encoding == 1, false);
            // Counts the two-byte terminator even if the data ended without one: 4 bytes holding
            // two units consume 6 and leave the count at -2.
            consume(static_cast<long>(units.size()) * 2 + 2);
            break;
        }
        case 3: {
            size_t n = byteTextLength(p);
            uniString::utf8BytesToUtf32(p, static_cast<int>(n), points, false);
            consume(static_cast<long>(n) + 1);
            break;
        }
        default:
            throwRuntimeError("unknown encoding " + tos(encoding));
        }
        return uniString::utf32ToUtf8(points);
    }

    utf8 restAsBase64() {
        utf8 all(byteString(m_body.data() + m_pos, static_cast<size_t>(m_remaining)));
        consume(m_remaining);
        return base64Encode(all);
    }

    utf8 restAsNumber() {
        uint64_t v = 0;
        // The bytes 01 02 give 1 * 256 + 2 = 258. With more than eight bytes the earlier ones are
        // shifted out and the last eight decide the value.
        for (long i = 0; i < m_remaining; ++i) v = (v << 8) | m_body[m_pos + static_cast<size_t>(i)];
        consume(m_remaining);
        return utf8(tos(static_cast<unsigned long long>(v)));
    }

private:
    // Without a zero byte the text runs to the end of the body.
    size_t byteTextLength(const unsigned char* p) const {
        const void* zero = memchr(p, 0, static_cast<size_t>(m_remaining));
        return zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - p)
                    : static_cast<size_t>(m_remaining);
    }

    // A text without terminator at the end leaves the count at -1, which ends decoding.
    void consume(long n) {
        m_remaining -= n;
        m_pos += static_cast<size_t>(n);
    }

    const std::vector<unsigned char>& m_body;
    size_t m_pos = 0;
    // Signed because consume() may take it below zero; together with m_pos it adds up to the size
    // of the body.
    long m_remaining;
};

// Works for any record with the members description and value; a list with one item leaves value
// as it was.
template <typename T>
void describedFromList(const std::vector<utf8>& list, T& out) {
    if (list.size() >= 1) out.description = list[0];
    if (list.size() >= 2) out.value = list[1];
}

// All or nothing: with fewer than three items no field of the record changes.
template <typename T>
void languageFromList(const std::vector<utf8>& list, T& out) {
    if (list.size() < 3) return;
    out.language = list[0];
    out.description = list[1];
    out.text = list[2];
}

// An empty value gives no attribute at all. The leading blank lets callers join several attributes
// and put them straight after the tag name.
utf8 attribute(const char* name, const utf8& value) {
    if (value.empty()) return utf8();
    return " " + utf8(name) + "=\"" + uniString::escapeXML(uniString::withoutNonXmlCharacters(value)) + "\"";
}

// Content is filtered and then escaped here, so callers pass it raw; escaping it earlier would
// escape it twice. The tag is written as it stands and must already be a valid XML name.
utf8 element(const utf8& tag, const utf8& attributes, const utf8& content) {
    return "<" + tag + attributes + ">" + uniString::escapeXML(uniString::withoutNonXmlCharacters(content)) + "</" + tag + ">";
}

template <typename T>
utf8 describedXml(const utf8& tag, const T& v) {
    return element(tag, attribute("id", v.description), v.value);
}

template <typename T>
utf8 languageXml(const utf8& tag, const T& v) {
    return element(tag, attribute("language", v.language) + attribute("id", v.description), v.text);
}

} // namespace

// With "elss" and the bytes 00 "eng" 00 "Hi", the items are "eng", an empty description and "Hi".
// The empty one stays because a later item follows it, which keeps "Hi" at index 2 for the
// language records.
std::vector<utf8> decodeFrameFields(const std::vector<unsigned char>& body, const char* format) {
    checkFormat(format);
    std::vector<utf8> items;
    fieldReader in(body);
    int encoding = 0;
    const char* f = format;
    // byte() does no check of its own, so the loop may only start with a byte to read.
    if (*f && !body.empty()) {
        for (;;) {
            if (*f == '+') {
                // Only moves back; the letter is decoded in the next round. With "es+" every text
                // after the first comes through here, and whatever stands behind the plus is never
                // reached.
                f = repeatTarget(format, f);
            } else {
                switch (*f) {
                case 'e':
                    // Adds no item, so the encoding takes no position in the list. Until such a
                    // byte is read, texts count as Latin-1.
                    encoding = in.byte();
                    break;
                case 'c':
                    items.push_back(utf8(tos(static_cast<unsigned int>(in.byte()))));
                    break;
                case 'l':
                    items.push_back(in.language());
                    break;
                case 's':
                    items.push_back(in.text(encoding));
                    break;
                case 'u':
                    items.push_back(in.text(0));
                    break;
                case 'b':
                    items.push_back(in.restAsBase64());
                    break;
                case 'y':
                    items.push_back(in.restAsNumber());
                    break;
                default:
                    break;
                }
                ++f;
            }
            // Bytes left over when the format ends are ignored, and letters left over when the
            // bytes end add no items.
            if (!*f || in.remaining() <= 0) break;
        }
    }
    while (!items.empty() && items.back().empty()) items.pop_back();
    return items;
}

void fromStringList(const std::vector<utf8>& list, userText_t& out) { describedFromList(list, out); }
void fromStringList(const std::vector<utf8>& list, userUrl_t& out) { describedFromList(list, out); }
void fromStringList(const std::vector<utf8>& list, private_t& out) { describedFromList(list, out); }
void fromStringList(const std::vector<utf8>& list, uniqueFileId_t& out) { describedFromList(list, out); }

void fromStringList(const std::vector<utf8>& list, object_t& out) {
    // The order here is the order of the items in the list, not that of the XML attributes. A
    // shorter list leaves the later fields alone.
    utf8* fields[] = {&out.mimeType, &out.fileName, &out.description, &out.data};
    for (size_t i = 0; i < 4 && i < list.size(); ++i) *fields[i] = list[i];
}

void fromStringList(const std::vector<utf8>& list, picture_t& out) {
    utf8* fields[] = {&out.mimeType, &out.pictureType, &out.description, &out.data};
    for (size_t i = 0; i < 4 && i < list.size(); ++i) *fields[i] = list[i];
}

void fromStringList(const std::vector<utf8>& list, languageText_t& out) { languageFromList(list, out); }
void fromStringList(const std::vector<utf8>& list, comment_t& out) { languageFromList(list, out); }

void fromStringList(const std::vector<utf8>& list, popularimeter_t& out) {
    utf8* fields[] = {&out.email, &out.rating, &out.counter};
    for (size_t i = 0; i < 3 && i < list.size(); ++i) *fields[i] = list[i];
}

// "3/12" gives value 3 and total 12; a plain "3" leaves total unchanged. Pieces after the second
// are ignored.
void fromStringList(const std::vector<utf8>& list, partOfSet_t& out) {
    if (list.empty()) return;
    std::vector<utf8> pieces = tokenize(list[0], '/');
    if (pieces.empty()) return;
    out.value = pieces[0];
    if (pieces.size() >= 2) out.total = pieces[1];
}

void fromStringList(const std::vector<utf8>& list, utf8& out) {
    if (!list.empty()) out = list[0];
}

void fromStringList(const std::vector<utf8>& list, textList_t& out) { out = list; }

// Replaces the whole list. Each item runs through its own small state machine: "(21)Eurodance"
// collects 21 as the reference, then the words, and gives one pair, while "(21)(13)" gives two
// pairs with empty texts.
void fromStringList(const std::vector<utf8>& list, genreList_t& out) {
    out.clear();
    enum { start, open, reference, text } state;
    for (const utf8& item : list) {
        state = start;
        utf8 v1, words;
        // Stores the pending pair unless both halves are empty, and clears it for the next one.
        auto flushPair = [&] {
            if (!v1.empty() || !words.empty()) out.push_back({v1, words});
            v1.clear();
            words.clear();
        };
        for (unsigned char c : item) {
            switch (state) {
            case start:
                if (isWhitespace(c)) break;
                if (c == '(') {
                    state = open;
                } else {
                    words.push_back(c);
                    state = text;
                }
                break;
            case open:
                if (c == '(') {
                    // A doubled parenthesis stands for one literal "(" and does not flush, so
                    // "(21)((x)" stays a single pair of 21 and "(x)".
                    words.push_back('(');
                    state = text;
                } else if (c == ')') {
                    flushPair();
                    state = start;
                } else {
                    // Only now is it certain that a new reference begins, so the pair before it is
                    // finished here.
                    flushPair();
                    v1.push_back(c);
                    state = reference;
                }
                break;
            case reference:
                if (c == ')')
                    state = text;
                else
                    v1.push_back(c);
                break;
            case text:
                if (c == '(')
                    state = open;
                else
                    words.push_back(c);
                break;
            }
        }
        // An item that ends inside a parenthesis, such as "(21", is refused; pairs found before it
        // remain in the output.
        if (state == open || state == reference) throwRuntimeError("fromStringList badly formed TCON data " + item);
        if (state == text) flushPair();
    }
}

// Walks the text with state as the index of the current part, and stores a part when its separator
// arrives or the text ends. Digits are counted but their values are not checked, and parts the
// text does not reach keep their old content.
void fromStringList(const std::vector<utf8>& list, timestamp_t& out) {
    if (list.empty()) return;
    struct part {
        utf8* field;
        size_t maxDigits;
        // The zero must not be compared with the text: a zero byte there would match and move
        // state past the last part.
        char separator; // 0: the last part has none
        const char* name;
        const char* tooMany;
        // Null where it cannot be used: an empty year already fails the check for four digits, and
        // the second has no separator to end it.
        const char* noDigits;
    } parts[] = {
        {&out.year, 4, '-', "year", "Year has too many digits", nullptr},
        {&out.month, 2, '-', "month", "Month has too many digits", "No digits for month"},
        {&out.day, 2, 'T', "day", "Day has too many digits", "No digits for day"},
        {&out.hour, 2, ':', "hour", "Hour has too many digits", "No digits for hour"},
        {&out.minute, 2, ':', "minute", "Minute has too many digits", "No digits for minute"},
        {&out.second, 2, 0, "second", "Second has too many digits", nullptr},
    };
    size_t state = 0;
    utf8 digits;
    for (unsigned char c : list[0]) {
        const part& p = parts[state];
        if (c >= '0' && c <= '9') {
            if (digits.size() == p.maxDigits) throwRuntimeError(p.tooMany);
            digits.push_back(c);
        } else if (p.separator && c == static_cast<unsigned char>(p.separator)) {
            if (state == 0 && digits.size() != 4) throwRuntimeError("Year has the wrong digit count");
            if (digits.empty()) throwRuntimeError(p.noDigits);
            *p.field = digits;
            digits.clear();
            ++state;
        } else {
            throwRuntimeError(std::string("Unexpected character while processing ") + p.name);
        }
    }
    // An empty text, or one ending in a separator such as "2004-", is accepted and keeps the parts
    // stored so far.
    if (digits.empty()) return;
    if (state == 0 && digits.size() != 4) throwRuntimeError("Wrong digit count for year");
    *parts[state].field = digits;
}

utf8 asString(const userText_t& v) { return v.value; }
utf8 asString(const userUrl_t& v) { return v.value; }
utf8 asString(const private_t& v) { return v.value; }
utf8 asString(const uniqueFileId_t& v) { return v.value; }
utf8 asString(const object_t& v) { return v.data; }
utf8 asString(const picture_t& v) { return v.data; }
utf8 asString(const languageText_t& v) { return v.text; }
utf8 asString(const comment_t& v) { return v.text; }
utf8 asString(const popularimeter_t& v) { return v.rating; }
utf8 asString(const partOfSet_t& v) { return v.value; }
utf8 asString(const utf8& v) { return v; }
utf8 asString(const textList_t& v) { return v.empty() ? utf8() : v[0]; }

// Gives the first reference that is set. The words are not considered, so a list of plain texts
// yields an empty text.
utf8 asString(const genreList_t& v) {
    for (const auto& g : v)
        if (!g.first.empty()) return g.first;
    return utf8();
}

// Stops at the first empty part, since a later one would be read as the wrong unit: year 2004 and
// day 07 without a month give just "2004".
utf8 asString(const timestamp_t& v) {
    utf8 text = v.year;
    const std::pair<const char*, const utf8*> rest[] = {
        {"-", &v.month}, {"-", &v.day}, {"T", &v.hour}, {":", &v.minute}, {":", &v.second}};
    if (text.empty()) return text;
    for (const auto& r : rest) {
        if (r.second->empty()) break;
        text += r.first;
        text += *r.second;
    }
    return text;
}

utf8 toXML(const utf8& tag, const userText_t& v) { return describedXml(tag, v); }
utf8 toXML(const utf8& tag, const userUrl_t& v) { return describedXml(tag, v); }

utf8 toXML(const utf8& tag, const private_t& v) {
    return v.description.empty() && v.value.empty() ? utf8() : describedXml(tag, v);
}

utf8 toXML(const utf8& tag, const uniqueFileId_t& v) {
    return v.description.empty() && v.value.empty() ? utf8() : describedXml(tag, v);
}

utf8 toXML(const utf8& tag, const object_t& v) {
    return element(tag, attribute("mime", v.mimeType) + attribute("id", v.description) +
                            attribute("filename", v.fileName),
                   v.data);
}

utf8 toXML(const utf8& tag, const picture_t& v) {
    return element(tag, attribute("mime", v.mimeType) + attribute("id", v.description) +
                            attribute("type", v.pictureType),
                   v.data);
}

utf8 toXML(const utf8& tag, const languageText_t& v) { return languageXml(tag, v); }
utf8 toXML(const utf8& tag, const comment_t& v) { return languageXml(tag, v); }

utf8 toXML(const utf8& tag, const popularimeter_t& v) {
    // The element is left out only if all three are empty; otherwise all three children are
    // written, even empty ones.
    if (v.email.empty() && v.rating.empty() && v.counter.empty()) return utf8();
    return "<" + tag + ">" + element("email", utf8(), v.email) + element("rating", utf8(), v.rating) +
           element("counter", utf8(), v.counter) + "</" + tag + ">";
}

utf8 toXML(const utf8& tag, const partOfSet_t& v) { return element(tag, attribute("total", v.total), v.value); }

utf8 toXML(const utf8& tag, const utf8& v) { return element(tag, utf8(), v); }

utf8 toXML(const utf8& tag, const textList_t& v) {
    utf8 out;
    for (const auto& item : v) out += element(tag, utf8(), item);
    return out;
}

// One element for each pair, all with the same tag; an empty list gives an empty text.
utf8 toXML(const utf8& tag, const genreList_t& v) {
    utf8 out;
    for (const auto& g : v) out += element(tag, attribute("v1", g.first), g.second);
    return out;
}

// Nothing is written without a year. Unlike asString, a gap does not end the output, because each
// part has its own element name.
utf8 toXML(const utf8& tag, const timestamp_t& v) {
    if (v.year.empty()) return utf8();
    const std::pair<const char*, const utf8*> fields[] = {{"year", &v.year},     {"month", &v.month},
                                                         {"day", &v.day},       {"hour", &v.hour},
                                                         {"minute", &v.minute}, {"second", &v.second}};
    utf8 out = "<" + tag + ">";
    for (const auto& f : fields)
        if (!f.second->empty()) out += element(f.first, utf8(), *f.second);
    return out + "</" + tag + ">";
}

} // namespace ID3V2
