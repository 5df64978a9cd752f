// Masks the secrets that texts from peers carry before they reach a log line:
// "pass=" query values, the values of authorization headers, and the values and
// elements of other named secrets; the control bytes by which a peer's text could
// forge log lines; and what every log line gets on its way out: the configured
// secrets masked, control bytes escaped. Pure functions apart from the configured
// secrets, which are kept under a lock; any thread may call them.
#pragma once

#include "base/utf8.h"

#include <initializer_list>
#include <vector>

// What a masked secret reads as; the same whatever its length.
extern const char* const maskedSecret;

// Every value after a "pass=" (any letter case) that starts the text or follows a
// byte other than a letter or digit, up to the next "&" or the end of the text.
utf8 maskPassValues(const utf8& text);
// For each name, every value after "<name>=" (any letter case; at the start of the
// text or after a byte other than a letter or digit) up to the next "&", CR, LF or
// the end of the text, and the text of every "<name>" element, up to the next "<".
utf8 maskNamedSecrets(const utf8& text, std::initializer_list<const char*> names);
// True for the names "authorization" and "proxy-authorization" in any letter case,
// and for a name that starts with one of them followed by a blank (a header line
// without ":" whose whole text became its name).
bool isAuthorizationHeader(const utf8& name);
// A header value as a log line may show it: masked for an authorization header,
// else with its "pass=" values masked.
utf8 maskHeaderValue(const utf8& name, const utf8& value);
// A raw header line as a log line may show it: an authorization line keeps its name
// and has all that follows it masked, every other line has its "pass=" values masked.
utf8 maskHeaderLine(const utf8& line);

// A peer's text (a command name, a value in a debug dump) as a log line may show it:
// every byte below 0x20 and 0x7F becomes "?", so it cannot end the line and start
// one of its own.
utf8 maskControlBytes(const utf8& text);
// The secrets the configuration holds (passwords, keys, authorisation hashes): the
// configuration sets them whenever they change, and every log line shows each of
// them masked wherever it stands. Empty texts are ignored. Any thread.
void setConfiguredSecrets(const std::vector<utf8>& secrets);
// A log text as the log writes it: every configured secret masked, then every byte
// below 0x20 and the byte 0x7F written as "\xNN" (two upper-case hexadecimal
// digits), so that text from a peer can forge no line; only the tab after a leading
// "<***>", the service's own marker, stays as it is. The logger thread calls it for
// every field of every record.
utf8 loggedText(const utf8& text);
