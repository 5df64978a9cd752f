// tagged_error: the failure raised by the ban and reserved-IP lists for their files.
// Its text is complete and already starts with the list's log tag ("[BAN] ",
// "[RIP] "), so whoever catches one logs the text unchanged. Any thread.
#pragma once

#include "base/utf8.h"

#include <stdexcept>
#include <string>

class tagged_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void throwTaggedError(const utf8& text);
[[noreturn]] void throwTaggedError(const std::string& text);
[[noreturn]] void throwTaggedError(const char* text);
