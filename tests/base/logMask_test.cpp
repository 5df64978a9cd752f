/*
 * Compares the log maskers' results with literal texts. The earlier tests cover maskers that find
 * secrets by name, in parameters, headers, form values and elements, and one that replaces control
 * bytes. The last covers loggedText, which finds secrets by the values given to
 * setConfiguredSecrets; that setting outlasts a call, so the test empties it at the end.
 */
#include "base/logMask.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <string>

// The key must be exactly "pass" in any letter case, so "bypass" and "password" keep their values.
// The mask is five stars whatever the length, and even an empty value gets it.
TEST(maskPassValues, hidesEveryPassValueUpToItsAmpersand) {
    struct row {
        const char* text;
        const char* masked;
    } rows[] = {
        {"GET /admin.cgi?pass=secret&mode=viewxml HTTP/1.1", "GET /admin.cgi?pass=*****&mode=viewxml HTTP/1.1"},
        {"/admin.cgi?mode=updinfo&PASS=abc", "/admin.cgi?mode=updinfo&PASS=*****"},
        {"pass=first&x=1&pass=second", "pass=*****&x=1&pass=*****"},
        // A malformed line may carry a blank inside the password: hide to the end.
        {"GET /admin.cgi?pass=se cret HTTP/1.1 x", "GET /admin.cgi?pass=*****"},
        {"pass=", "pass=*****"},
        {"/bypass=1&password=2", "/bypass=1&password=2"},
        {"no secrets here", "no secrets here"},
    };
    for (const row& r : rows) EXPECT_EQ(utf8(r.masked), maskPassValues(r.text)) << r.text;
}

TEST(maskHeaders, hideAuthorizationWholeAndPassValuesElsewhere) {
    EXPECT_TRUE(isAuthorizationHeader("authorization"));
    EXPECT_TRUE(isAuthorizationHeader("Proxy-Authorization"));
    // A line without a colon still counts when a blank follows the name; a longer word such as
    // "authorizationx" does not.
    EXPECT_TRUE(isAuthorizationHeader("authorization basic YWRtaW46cw=="));
    EXPECT_FALSE(isAuthorizationHeader("authorizationx"));
    EXPECT_FALSE(isAuthorizationHeader("user-agent"));

    EXPECT_EQ(utf8("*****"), maskHeaderValue("authorization", "Basic YWRtaW46cw=="));
    // Other headers lose only their pass values, so the rest of a referer stays readable.
    EXPECT_EQ(utf8("http://h/admin.cgi?sid=1&pass=*****"),
              maskHeaderValue("referer", "http://h/admin.cgi?sid=1&pass=hunter2"));
    EXPECT_EQ(utf8("Lavf/59.27.100"), maskHeaderValue("user-agent", "Lavf/59.27.100"));

    EXPECT_EQ(utf8("Authorization: *****"), maskHeaderLine("Authorization: Basic YWRtaW46cw=="));
    EXPECT_EQ(utf8("authorization *****"), maskHeaderLine("authorization basic YWRtaW46cw=="));
    // With nothing after the name there is nothing to hide, and no stars are added.
    EXPECT_EQ(utf8("authorization"), maskHeaderLine("authorization"));
    EXPECT_EQ(utf8("x-note pass=*****"), maskHeaderLine("x-note pass=abc"));
}

// Names match whole keys in any letter case. A form value ends at the ampersand or line break, so
// "next line" survives; an element's text ends at its closing tag, or at the end of the input when
// that tag is absent.
TEST(maskNamedSecrets, hidesFormValuesAndElementTextsOfTheNamesOnly) {
    struct row {
        const char* text;
        const char* masked;
    } rows[] = {
        {"authhash=abc123&k=KEY0123456789ab&vrak=1", "authhash=*****&k=*****&vrak=1"},
        {"POST /x HTTP/1.1\r\n\r\nK=key&AuthHash=h\r\nnext line",
         "POST /x HTTP/1.1\r\n\r\nK=*****&AuthHash=*****\r\nnext line"},
        {"<id>7</id>\n<authhash>h-1</authhash>\n<AUTHHASH></AUTHHASH>",
         "<id>7</id>\n<authhash>*****</authhash>\n<AUTHHASH>*****</AUTHHASH>"},
        // Other keys that end in a name keep their values.
        {"pk=1&check=2&streamauthhash=3", "pk=1&check=2&streamauthhash=3"},
        {"<authhash>unterminated", "<authhash>*****"},
        {"nothing secret", "nothing secret"},
    };
    for (const row& r : rows) EXPECT_EQ(utf8(r.masked), maskNamedSecrets(r.text, {"k", "authhash"})) << r.text;
}

// Replacement is byte for byte: CR LF becomes two question marks, and the length stays the same.
TEST(maskControlBytes, turnsEveryControlByteIntoAQuestionMark) {
    struct row {
        // Holds a std::string because one row contains a zero byte, at which a const char* would
        // end.
        std::string text;
        const char* shown;
    } rows[] = {
        {"connect", "connect"},
        {"play\r\nE\tmsg:forged", "play??E?msg:forged"},
        {std::string("a\0b\x1f\x7f", 5), "a?b??"},
        // Only control bytes: blanks, UTF-8 and bytes from 0x80 stay as they are.
        {"caf\xc3\xa9 ~ \x80\xff", "caf\xc3\xa9 ~ \x80\xff"},
        {"", ""},
    };
    for (const row& r : rows) EXPECT_EQ(utf8(r.shown), maskControlBytes(r.text)) << r.text;
}

// What every log line gets on its way out.
TEST(loggedText, MasksConfiguredSecretsWhereverTheyStandAndEscapesControlBytes) {
    // "hunter2" is a prefix of "hunter22": replacing the shorter one first would leave "*****2" in
    // the log. The empty entry must match nothing.
    setConfiguredSecrets({"hunter2", "hunter22", "", "s3cr3t"});
    struct row {
        // A utf8, so that one row can pass its length of 21 and keep the zero byte after "nul".
        utf8 text;
        const char* logged;
    } rows[] = {
        {"[SRC 1.2.3.4:5 sid=1] connection rejected. Bad icy header string [hunter22]",
         "[SRC 1.2.3.4:5 sid=1] connection rejected. Bad icy header string [*****]"},
        {"Badly formed HTTP request [GET /x?password=s3cr3t&y=hunter2 HTTP]",
         "Badly formed HTTP request [GET /x?password=*****&y=***** HTTP]"},
        {"agent VLC\r\n2024-01-01 00:00:00\tI\tmsg:forged", "agent VLC\\x0D\\x0A2024-01-01 00:00:00\\x09I\\x09msg:forged"},
        {utf8("nul\0 del\x7F esc\x1B high\xC3\xA9", 21), "nul\\x00 del\\x7F esc\\x1B high\xC3\xA9"},
        {"<***>\tLogger startup", "<***>\tLogger startup"},
        {"<***>\tException in main: a\tb", "<***>\tException in main: a\\x09b"},
        {"no secret here", "no secret here"},
    };
    // Control bytes come out as \x and two hex digits, so a forged line break stays on its line.
    // The tab right after a leading "<***>" is kept, while a later one in the same text is
    // escaped.
    for (const row& r : rows) EXPECT_EQ(loggedText(r.text), utf8(r.logged)) << r.text.toStdString();
    setConfiguredSecrets({});
    // A new list replaces the old one, so the former secret now passes unmasked.
    EXPECT_EQ(loggedText("hunter2"), utf8("hunter2"));
}
