#include "config/optionStore.h"

#include "base/numberText.h"

#include <cstdint>
#include <cstdlib>

void optionFromText(const utf8& text, bool& out) { out = parseInt(text) != 0; }
void optionFromText(const utf8& text, int& out) { out = parseInt(text); }
// A negative number keeps atoi's meaning, its 32 bits taken as unsigned (-1 reads as
// 4294967295); a positive one may use the whole unsigned range, so every value that
// is written back reads back the same. Larger numbers saturate.
void optionFromText(const utf8& text, unsigned& out) {
    const unsigned char* p = text.c_str();
    while (*p && isWhitespace(*p)) ++p;
    if (*p == '-') {
        out = static_cast<unsigned>(parseInt(text));
        return;
    }
    if (*p == '+') ++p;
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > UINT32_MAX) {
            value = UINT32_MAX;
            break;
        }
    }
    out = static_cast<unsigned>(value);
}
void optionFromText(const utf8& text, double& out) { out = atof(text.hideAsString()); }
void optionFromText(const utf8& text, utf8& out) { out = text; }

bool optionFromFileText(const utf8& text, int& out) { return numberText::readInteger(text, out); }
bool optionFromFileText(const utf8& text, unsigned& out) { return numberText::readInteger(text, out); }

utf8 optionToText(bool v) { return utf8(v ? "1" : "0"); }
utf8 optionToText(int v) { return utf8(tos(v)); }
utf8 optionToText(unsigned v) { return utf8(tos(v)); }
utf8 optionToText(double v) { return utf8(tos(v)); }
utf8 optionToText(const utf8& v) { return v; }

utf8 optionDefaultToText(double v) { return utf8(tos(static_cast<long long>(v))); }
