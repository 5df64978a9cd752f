// The "302 Found" answer that sends a client of a listening port on to another
// address, with a short page linking there: the HTTP front end's redirects and the
// ICY listener's hand-off to a backup server when its stream is full. Built to any
// length. Pure function, any thread.
#pragma once

#include "base/utf8.h"

// The page's markup: the front end writes it in lower case, the ICY listener in
// capitals, as players and browsers have always been sent.
enum class redirectPage { lowerCase, upperCase };

// CR and LF are removed from the location, which may come from a directory, so that
// it cannot end the header line early; in the page's link it is XML-escaped too.
utf8 redirectAnswer(const utf8& location, redirectPage page);
