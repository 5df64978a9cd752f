/*
 * Each overload builds a tagged_error from its text, converting utf8 to std::string first.
 */
#include "streams/taggedError.h"

void throwTaggedError(const utf8& text) { throw tagged_error(text.toStdString()); }
void throwTaggedError(const std::string& text) { throw tagged_error(text); }
void throwTaggedError(const char* text) { throw tagged_error(text); }
