// Values of ID3v2 tag frames: a decoder that turns a frame body into texts under a
// field format, and for each kind of value fromStringList (fill the record from such
// texts), asString (its main value) and toXML (one escaped XML element).
// Pure functions; any thread may call them. Failures are runtime errors.
#pragma once

#include "base/utf8.h"

#include <utility>
#include <vector>

namespace ID3V2 {

// Described texts: user text (TXXX) and user URL (WXXX).
struct userText_t {
    utf8 description, value;
};
struct userUrl_t {
    utf8 description, value;
};
// Sparse described texts, written only when something is set: private data (PRIV,
// owner and data) and unique file id (UFID, owner and identifier).
struct private_t {
    utf8 description, value;
};
struct uniqueFileId_t {
    utf8 description, value;
};
struct object_t {
    utf8 mimeType, fileName, description, data; // data in Base64
};
struct picture_t {
    utf8 mimeType, pictureType, description, data; // data in Base64
};
// Language texts: unsynchronised lyrics (USLT) and comment (COMM).
struct languageText_t {
    utf8 language, description, text;
};
struct comment_t {
    utf8 language, description, text;
};
struct popularimeter_t {
    utf8 email, rating, counter;
};
struct partOfSet_t {
    utf8 value, total;
};
typedef std::vector<utf8> textList_t;
// (ID3v1 genre reference, text) pairs.
typedef std::vector<std::pair<utf8, utf8>> genreList_t;
struct timestamp_t {
    utf8 year, month, day, hour, minute, second;
};

// Format letters: e encoding byte for the following s fields (0 Latin-1, 1 UTF-16
// with mark, 2 UTF-16 big-endian, 3 UTF-8), c one byte as a number, l a three-letter
// language, s a terminated text, u a terminated Latin-1 text, b the rest in Base64,
// y the rest as a big-endian number, + repeat the letter before it while bytes
// remain. Other characters are skipped. Trailing empty items are dropped.
// Raises "not enough data", "unknown encoding <n>", uniString::badUnicodeData, and
// refuses a format whose "+" does not follow a field letter.
std::vector<utf8> decodeFrameFields(const std::vector<unsigned char>& body, const char* format);

// Each fills only the fields the list reaches and never clears the others.
void fromStringList(const std::vector<utf8>& list, userText_t& out);
void fromStringList(const std::vector<utf8>& list, userUrl_t& out);
void fromStringList(const std::vector<utf8>& list, private_t& out);
void fromStringList(const std::vector<utf8>& list, uniqueFileId_t& out);
void fromStringList(const std::vector<utf8>& list, object_t& out);
void fromStringList(const std::vector<utf8>& list, picture_t& out);
void fromStringList(const std::vector<utf8>& list, languageText_t& out);
void fromStringList(const std::vector<utf8>& list, comment_t& out);
void fromStringList(const std::vector<utf8>& list, popularimeter_t& out);
void fromStringList(const std::vector<utf8>& list, partOfSet_t& out);
void fromStringList(const std::vector<utf8>& list, utf8& out);
void fromStringList(const std::vector<utf8>& list, textList_t& out);
// Parses "(21)Eurodance", "(21)(13)", "((literal)" and plain texts.
void fromStringList(const std::vector<utf8>& list, genreList_t& out);
// Parses YYYY[-MM[-DD[THH[:MM[:SS]]]]].
void fromStringList(const std::vector<utf8>& list, timestamp_t& out);

utf8 asString(const userText_t& v);
utf8 asString(const userUrl_t& v);
utf8 asString(const private_t& v);
utf8 asString(const uniqueFileId_t& v);
utf8 asString(const object_t& v);
utf8 asString(const picture_t& v);
utf8 asString(const languageText_t& v);
utf8 asString(const comment_t& v);
utf8 asString(const popularimeter_t& v);
utf8 asString(const partOfSet_t& v);
utf8 asString(const utf8& v);
utf8 asString(const textList_t& v);
utf8 asString(const genreList_t& v);
utf8 asString(const timestamp_t& v);

utf8 toXML(const utf8& tag, const userText_t& v);
utf8 toXML(const utf8& tag, const userUrl_t& v);
utf8 toXML(const utf8& tag, const private_t& v);
utf8 toXML(const utf8& tag, const uniqueFileId_t& v);
utf8 toXML(const utf8& tag, const object_t& v);
utf8 toXML(const utf8& tag, const picture_t& v);
utf8 toXML(const utf8& tag, const languageText_t& v);
utf8 toXML(const utf8& tag, const comment_t& v);
utf8 toXML(const utf8& tag, const popularimeter_t& v);
utf8 toXML(const utf8& tag, const partOfSet_t& v);
utf8 toXML(const utf8& tag, const utf8& v);
utf8 toXML(const utf8& tag, const textList_t& v);
utf8 toXML(const utf8& tag, const genreList_t& v);
utf8 toXML(const utf8& tag, const timestamp_t& v);

} // namespace ID3V2
