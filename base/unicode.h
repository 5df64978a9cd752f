// Unicode conversion between UTF-8 (utf8), UTF-16 (utf16) and code points (utf32),
// Latin-1 reading, narrowing to single bytes, and the XML escape of the five special
// characters. Pure functions over read-only tables: any thread may call them.
// Malformed input raises uniString::badUnicodeData naming the code and its position.
#pragma once

#include "base/utf8.h"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

// 16-bit code units in the byte order chosen when the text was made.
typedef std::basic_string<uint16_t> utf16;

// Code points, one per element. The constructors decode as the uniString functions of
// the same source do (allowIncomplete false unless given).
class utf32 : public std::basic_string<uint32_t> {
public:
    utf32() {}
    explicit utf32(const std::basic_string<uint32_t>& points) : std::basic_string<uint32_t>(points) {}
    explicit utf32(const utf8& text, bool allowIncomplete = false);
    explicit utf32(const std::string& text, bool allowIncomplete = false);
    explicit utf32(const char* text, bool allowIncomplete = false);
    utf32(const unsigned char* bytes, int count, bool allowIncomplete = false);
    utf32(const char* bytes, int count, bool allowIncomplete = false);
    utf32(const uint16_t* units, int count, bool nativeOrder, bool allowIncomplete = false);
    utf32(const uint16_t* zeroTerminatedUnits, bool nativeOrder, bool allowIncomplete = false);
    utf32(const utf16& units, bool nativeOrder, bool allowIncomplete = false);
};

namespace uniString {

class badUnicodeData : public std::runtime_error {
public:
    explicit badUnicodeData(const std::string& message) : std::runtime_error(message) {}
};

// Decoders. The target is replaced only when decoding succeeds, so after a failure it
// holds what it held before. A U+FEFF is dropped wherever it stands in UTF-8; in UTF-16
// the units FEFF and FFFE switch the byte order for the units that follow.
void utf8ToUtf32(const utf8& text, utf32& out, bool allowIncomplete = false);
void utf8BytesToUtf32(const unsigned char* bytes, int count, utf32& out, bool allowIncomplete = false);
void utf8BytesToUtf32(const char* bytes, int count, utf32& out, bool allowIncomplete = false);
void utf8BytesToUtf32(const char* zeroTerminated, utf32& out, bool allowIncomplete = false);
void utf8BytesToUtf32(const std::string& text, utf32& out, bool allowIncomplete = false);
// nativeOrder: units in the machine's order (true) or byte-swapped (false).
void utf16ToUtf32(const uint16_t* units, int count, utf32& out, bool nativeOrder, bool allowIncomplete = false);
void utf16ToUtf32(const uint16_t* zeroTerminated, utf32& out, bool nativeOrder, bool allowIncomplete = false);
void utf16ToUtf32(const utf16& units, utf32& out, bool nativeOrder, bool allowIncomplete = false);

// Latin-1: one code point per byte. These replace the target's contents, except the
// zero-terminated char form, which appends to it.
void latin1ToUtf32(const unsigned char* bytes, int count, utf32& out);
void latin1ToUtf32(const unsigned char* zeroTerminated, utf32& out);
void latin1ToUtf32(const std::string& text, utf32& out);
void latin1ToUtf32(const char* zeroTerminated, utf32& out);

// Encoders; no code point is refused. The forms with a target replace its contents.
utf8 utf32ToUtf8(const utf32& points, bool leadingBom = false);
void utf32ToUtf8(const utf32& points, utf8& out, bool leadingBom = false);
void utf32ToUtf8(const utf32& points, std::string& out, bool leadingBom = false);
utf16 utf32ToUtf16(const utf32& points, bool leadingBom, bool nativeOrder);
void utf32ToUtf16(const utf32& points, utf16& out, bool leadingBom, bool nativeOrder);

// One byte per code point: its low 8 bits (keepAll) or only code points up to 127.
// Text that does not decode is copied byte by byte instead (all bytes with keepAll,
// else the bytes below 0x80); never raises.
std::string utf8ToNarrow(const utf8& text, bool keepAll);

// Raises badUnicodeData at the first fault, with the decoder's texts.
void validateUtf8(const utf8& text, bool allowIncomplete = false);

// Replaces < > & ' " by their entities, element by element; multi-byte UTF-8
// sequences never match, so valid UTF-8 stays valid.
utf8 escapeXML(const utf8& text);
utf16 escapeXML(const utf16& text);
utf32 escapeXML(const utf32& text);
// The well-formed UTF-8 of the characters XML can carry, all else left out (control
// bytes other than tab, LF and CR, U+FFFE and U+FFFF, surrogates, overlong and cut
// sequences, stray bytes), for element texts and attribute values made from outside
// text, so that the document always parses.
utf8 withoutNonXmlCharacters(const utf8& text);

// The text unchanged when it is well-formed UTF-8 (shortest forms, no surrogates,
// nothing above U+10FFFF), else read byte by byte as Latin-1: old sources send
// Latin-1 names, and a document that declares UTF-8 must not carry them raw.
utf8 utf8OrLatin1(const utf8& text);
// Outside text as the content or an attribute value of an XML 1.0 document:
// utf8OrLatin1, then without the characters XML 1.0 forbids (control bytes other
// than tab, LF and CR; U+FFFE and U+FFFF), then escapeXML. Whatever the bytes, the
// result keeps the document well-formed.
utf8 xmlDocumentText(const utf8& text);

} // namespace uniString

// The five XML entities keyed by byte.
class xmlEntityMap : public std::map<char, std::string> {
public:
    xmlEntityMap();
};

// The same output as uniString::escapeXML of a utf8.
utf8 xmlEntityEscape(const utf8& text);
// Entities for the five characters and numeric references ("&#233;") for bytes of
// 0x80 and above and for control bytes other than NUL, tab, LF and CR.
std::string xmlCharRefEscape(const std::string& text);
