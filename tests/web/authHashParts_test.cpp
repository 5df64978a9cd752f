// The outside text of the authorisation-hash modes: the form a management page
// posts, and the directory's answers as a poll reads them.
#include "web/admin/authHashParts.h"

#include "tests/support/icyPeers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

bool contains(const utf8& text, const std::string& part) { return text.find(utf8(part)) != utf8::npos; }

size_t countOf(const utf8& text, const std::string& part) { return testsupport::countOf(text.toStdString(), part); }

// The stream ID is fixed, so the rows below differ only in command, body and code. The pending row
// passes code 0 with an empty body: an action that has no answer yet.
authHashActionResult answered(int command, const std::string& body, int code = 200) {
    authHashActionResult r;
    r.streamID = 1;
    r.command = command;
    r.httpCode = code;
    r.body = body;
    return r;
}

std::string response(const std::string& inner) { return "<response>" + inner + "</response>"; }
// The hash goes into the XML as it is, so a row can pass a character reference: "AB&#10;include=x"
// reads back from the parser as AB, a line feed and include=x.
std::string created(const std::string& hash) {
    return response("<statusCode>200</statusCode><statusText>OK</statusText><data><authhash>" + hash +
                    "</authhash></data>");
}

} // namespace

// The rows fix the order of work: split at "&", cut each piece at its first "=", and only then
// decode. So "n%61me=v%3D1=2" gives the name "name" and the value "v=1=2"; decoding first would
// not change that cut, but would let an encoded "&" end a field. Empty pieces vanish, a repeated
// name keeps its last value, and a bad escape or a "+" stays as typed.
TEST(authHashForm, splitsAsThePagePostsIt) {
    struct row {
        const char* body;
        utf8Map fields;
    } rows[] = {
        {"stationname=My%20Station&genre=Rock", {{"stationname", "My Station"}, {"genre", "Rock"}}},
        // A line from a client without Content-Length: its end is no part of the value.
        {"a=1&b=2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"a=1&b=2\n", {{"a", "1"}, {"b", "2"}}},
        // Only the line end goes: an encoded CR LF inside a value stays.
        {"a=x%0D%0A\r\n", {{"a", "x\r\n"}}},
        {"a=x\r", {{"a", "x\r"}}},
        {"&&a=1&&", {{"a", "1"}}},
        {"flag&n%61me=v%3D1=2", {{"flag", ""}, {"name", "v=1=2"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"=v", {{"", "v"}}},
        {"", {}},
        {"\r\n", {}},
        {"a=%zz+b", {{"a", "%zz+b"}}},
        // Characters beyond ASCII stay whole: U+010A is no line end, U+0126 no "&".
        {"a=\xC4\x8A", {{"a", "\xC4\x8A"}}},
        {"a=1\xC4\xA6" "b=2&c=\xC3\xA9", {{"a", "1\xC4\xA6" "b=2"}, {"c", "\xC3\xA9"}}},
    };
    for (const row& r : rows) EXPECT_EQ(authHashFormFields(r.body), r.fields) << r.body;
}

// A hash is 1 to 1024 characters long, and "!" and "~" are the two ends of the visible ASCII
// range. Space, control characters, DEL and bytes beyond ASCII are refused.
TEST(authHashForm, hashRule) {
    EXPECT_TRUE(validAuthHash("ABCD"));
    EXPECT_TRUE(validAuthHash("!~"));
    EXPECT_TRUE(validAuthHash(utf8(std::string(1024, 'h'))));
    // The 1025-character row is one past the longest hash accepted above. The row with a line feed
    // shows that a good beginning does not excuse what follows it.
    for (const std::string& bad : {std::string(), std::string(1025, 'h'), std::string("AB CD"),
                                   std::string("AB\nincludes=x"), std::string("AB\x7F"), std::string("\xC3\xA9")})
        EXPECT_FALSE(validAuthHash(bad)) << bad;
}

TEST(authHashAnswer, whatAPollMakesOfEachAnswer) {
    struct row {
        const char* name;
        authHashActionResult result;
        authHashReading::outcome what;
        // The status is the directory's own statusCode when the body parses and 0 when the body
        // has none. A body that is not XML gives 502, a failed request keeps its HTTP code, and a
        // created hash that breaks the hash rule turns a 200 into 667.
        int status;
        std::string body;
        std::string hash;
    } rows[] = {
        {"pending", answered(createAuthHash, "", 0), authHashReading::pending, 0, "", ""},
        {"created", answered(createAuthHash, created("ABCD")), authHashReading::confirmed, 200, "", "ABCD"},
        {"refused", answered(createAuthHash, response("<statusCode>400</statusCode><statusText>Bad</statusText>")),
         authHashReading::plain, 400, "Bad", ""},
        {"no status", answered(updateAuthHash, response("<data/>")), authHashReading::plain, 0, "", ""},
        {"not XML", answered(createAuthHash, "<html>gateway"), authHashReading::plain, 502, "<html>gateway", ""},
        {"unreachable", answered(removeAuthHash, "Directory server could not be reached", 504),
         authHashReading::plain, 504, "Directory server could not be reached", ""},
        {"hash with a line end", answered(createAuthHash, created("AB&#10;include=x")), authHashReading::plain, 667,
         "Invalid authhash received", ""},
        {"empty hash", answered(createAuthHash, created("")), authHashReading::plain, 667,
         "Invalid authhash received", ""},
        {"hash too long", answered(createAuthHash, created(std::string(1025, 'h'))), authHashReading::plain, 667,
         "Invalid authhash received", ""},
        // Only a created hash is kept: the others need none.
        {"removed", answered(removeAuthHash, response("<statusCode>200</statusCode>")), authHashReading::confirmed,
         200, "", ""},
        {"updated", answered(updateAuthHash, response("<statusCode>200</statusCode>")), authHashReading::confirmed,
         200, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const authHashReading reading = readAuthHashResult(r.result);
        EXPECT_EQ(reading.what, r.what);
        EXPECT_EQ(reading.status, r.status);
        EXPECT_EQ(reading.body, utf8(r.body));
        EXPECT_EQ(reading.hash, utf8(r.hash));
        // A parse error is reported just for the row whose body is not XML, which is also the one
        // row that expects 502.
        EXPECT_EQ(reading.parseError.empty(), r.status != 502);
    }
}

// The XML parser turns "&lt;script&gt;" back into a real tag, so the escapes found in the rows
// must have been written anew when the HTML was built.
TEST(authHashAnswer, aCheckGivesTheUpdateRowsWithEveryValueEscaped) {
    const authHashReading reading = readAuthHashResult(
        answered(checkAuthHash, response("<statusCode>200</statusCode><data><stationname>&lt;script&gt;x"
                                         "</stationname><description>a &amp; b&lt;/textarea&gt;</description>"
                                         "<website>\"&gt;&lt;b&gt;</website><countryiso>DE</countryiso>"
                                         "<langid>EN</langid><private>1</private></data>")));
    // Stops here on any other outcome, since the detail rows checked below belong to a confirmed
    // check.
    ASSERT_EQ(reading.what, authHashReading::confirmed);
    const utf8& rows = reading.detailRows;
    EXPECT_TRUE(contains(rows, "name=\"stationname\" size=\"40\" maxlength=\"100\" value=\"&lt;script&gt;x\""));
    // Unescaped, the "</textarea>" inside the description would close the box early and the rest
    // would become page markup.
    EXPECT_TRUE(contains(rows, "<textarea name=\"description\" rows=\"4\" cols=\"40\">a &amp; b&lt;/textarea&gt;"
                               "</textarea>"));
    // The quote matters most here: written raw, it would end the value attribute.
    EXPECT_TRUE(contains(rows, "name=\"website\" size=\"40\" value=\"&quot;&gt;&lt;b&gt;\""));
    EXPECT_TRUE(contains(rows, "<input type=\"hidden\" name=\"countryiso\" value=\"DE\">"));
    EXPECT_TRUE(contains(rows, "<input type=\"checkbox\" name=\"private\" value=\"1\" checked=\"true\">"));
    EXPECT_TRUE(contains(rows, "<input type=\"submit\" value=\"Update Authhash\">"));
    EXPECT_FALSE(contains(rows, "<script"));
    // Equal counts show that no table row lacks the "hide" id, as the first pattern also matches a
    // plain "<tr>".
    EXPECT_EQ(countOf(rows, "<tr"), 10u);
    EXPECT_EQ(countOf(rows, "<tr id=\"hide\">"), 10u);

    // A private value of "0" is written into the box as its value and leaves out the checked
    // attribute.
    const utf8 unchecked = authHashDetailRows({{"private", "0"}}, "Create Authhash");
    EXPECT_TRUE(contains(unchecked, "<input type=\"checkbox\" name=\"private\" value=\"0\">"));
}

// Content-Length counts the body's bytes, 3 for "Bad", and an empty body still gets an explicit 0.
// The status line carries the number without a reason phrase.
TEST(authHashAnswer, plainAnswerFraming) {
    EXPECT_EQ(plainAnswer(400, "Bad"),
              utf8("HTTP/1.1 400\r\nContent-Type:text/plain\r\nContent-Length:3\r\nConnection:close\r\n\r\nBad"));
    EXPECT_EQ(plainAnswer(404, ""),
              utf8("HTTP/1.1 404\r\nContent-Type:text/plain\r\nContent-Length:0\r\nConnection:close\r\n\r\n"));
}
