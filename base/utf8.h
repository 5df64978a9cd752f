// The server's text type and the small pure helpers every subsystem uses on texts.
// utf8 is a byte string that holds UTF-8 by convention and is never validated; it
// compares byte-wise on unsigned bytes. Every function here is pure and thread-safe.
#pragma once

#include <map>
#include <string>
#include <type_traits>
#include <vector>

typedef std::basic_string<unsigned char> byteString;

class utf8 : public byteString {
public:
    utf8() {}
    utf8(const utf8& other) = default;
    utf8(utf8&& other) = default;
    utf8(const char* text);
    utf8(const std::string& text);
    utf8(const byteString& bytes) : byteString(bytes) {}
    utf8(const char* data, size_t length);
    utf8(size_t count, unsigned char byte) : byteString(count, byte) {}

    utf8& operator=(const utf8& other) = default;
    utf8& operator=(utf8&& other) = default;

    std::string toStdString() const;
    // The bytes as a zero-terminated text of char, for system calls and streams.
    const char* hideAsString() const { return reinterpret_cast<const char*>(c_str()); }

    using byteString::operator+=;
    utf8& operator+=(const char* text);
    utf8& operator+=(const std::string& text);

    utf8 substr(size_type pos = 0, size_type n = npos) const { return utf8(byteString::substr(pos, n)); }

    bool operator==(const char* text) const;
    bool operator!=(const char* text) const { return !(*this == text); }
};

inline bool operator==(const char* a, const utf8& b) { return b == a; }
inline bool operator!=(const char* a, const utf8& b) { return !(b == a); }

utf8 operator+(const utf8& a, const char* b);
utf8 operator+(const utf8& a, const std::string& b);
utf8 operator+(const std::string& a, const utf8& b);
utf8 operator+(const char* a, const utf8& b);
utf8 operator+(const utf8& a, const utf8& b);
utf8 operator+(const utf8& a, unsigned char b);

typedef std::map<utf8, utf8> utf8Map;

// Number to text, through a fresh default-formatted string stream.
std::string tos(int v);
std::string tos(unsigned int v);
std::string tos(long v);
std::string tos(unsigned long v);
std::string tos(long long v);
std::string tos(unsigned long long v);
std::string tos(unsigned short v);
std::string tos(bool v);
std::string tos(double v);
std::string tos(const void* v);
std::string tos(unsigned char v); // the byte itself, not its number
template <typename E, typename std::enable_if<std::is_enum<E>::value, int>::type = 0>
std::string tos(E v) {
    return tos(static_cast<long long>(v));
}
std::string tosHex(unsigned short v);

const std::string& eol();

[[noreturn]] void throwRuntimeError(const std::string& text);
[[noreturn]] void throwRuntimeError(const utf8& text);
[[noreturn]] void throwRuntimeError(const char* text);

bool isWhitespace(int byte);

template <typename S, typename P>
S stripIf(const S& s, P pred, bool front, bool back) {
    if (s.empty()) return S();
    size_t first = 0;
    if (front)
        while (first < s.size() && pred(static_cast<unsigned char>(s[first]))) ++first;
    if (first == s.size()) return S();
    size_t last = s.size(); // one past the last kept byte
    if (back)
        while (last > 0 && pred(static_cast<unsigned char>(s[last - 1]))) --last;
    if (last == 0 || first >= last) return S();
    return s.substr(first, last - first);
}

utf8 stripWhitespace(const utf8& s);
byteString stripWhitespace(const byteString& s);
std::string stripWhitespace(const std::string& s);
utf8 stripWhitespace(const char* s);

// A copy without its CR and LF bytes: outside text (names, titles, URLs) that goes
// into a header value or a line of a file, where a line end would start a line of
// the sender's choosing.
utf8 withoutLineBreaks(const utf8& s);

utf8 toLower(const utf8& s);
std::string toLower(const std::string& s);
utf8 toLower(const char* s);
bool equalsIgnoreCase(const utf8& a, const utf8& b);
// True when text begins with the bytes of head.
bool startsWith(const utf8& text, const char* head);

// atoi-like: leading white space, optional sign, digits. Saturates at the limits of
// a signed 32-bit int, so an out-of-range number never aliases a real one.
int parseInt(const char* text);
int parseInt(const utf8& text);
int parseInt(const std::string& text);

bool textToBool(const utf8& text);

std::vector<utf8> tokenize(const utf8& s, char separator);
std::vector<std::string> tokenize(const std::string& s, char separator);
std::vector<utf8> tokenize(const char* s, char separator);

utf8 mapGet(const utf8Map& m, const utf8& key, const utf8& defaultValue);
bool mapGetBool(const utf8Map& m, const utf8& key, bool defaultValue);
int mapGetInt(const utf8Map& m, const utf8& key, int defaultValue);

// RFC 4648 Base64 with "=" padding and no line breaks.
utf8 base64Encode(const utf8& data);
// Base64 of a zero-terminated text into a caller's buffer of at least
// 4 * ((strlen(text) + 2) / 3) + 1 bytes; returns the number of characters written
// (the buffer is zero-terminated).
size_t base64EncodeToBuffer(const char* text, char* out);

utf8 latin1ToUtf8(const std::string& s);
