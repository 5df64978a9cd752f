/*
 * Parses the two outside texts of the authorisation-hash modes, the posted form and the
 * directory's XML answer, and builds the plain-text answers and HTML rows that go back to the
 * page. readAuthHashResult sorts a stored result in stages and returns at the first one that
 * fails, so a confirmed reading has passed them all. On the way a created hash goes through
 * validAuthHash, and a check's station values go through authHashDetailRows. Nothing is kept
 * between calls.
 */
#include "web/admin/authHashParts.h"

#include "base/unicode.h"
#include "base/url.h"
#include "base/xml.h"

#include <exception>
#include <memory>

namespace {

const size_t longestHash = 1024;
const int badDirectoryAnswer = 502;
// pollAuthHash answers with the same number when the configuration file was not written, so a
// refused hash and a failed save reach the page under one status.
const int notSaved = 667;
const char invalidHashText[] = "Invalid authhash received";

utf8 esc(const utf8& text) { return uniString::escapeXML(text); }

// Both arguments go in as markup, so a caller escapes any value inside controls first, as
// textInput and hiddenInput do.
utf8 row(const char* label, const utf8& controls) {
    return "<tr id=\"hide\"><td valign=\"top\"><font class=\"default\">" + utf8(label) +
           "</font></td><td><font class=\"default\">" + controls + "</font></td></tr>";
}

// extra is raw attribute text and brings its own leading space, as in " maxlength=\"100\"".
utf8 textInput(const char* name, const utf8& value, const char* extra = "") {
    return "<input type=\"text\" name=\"" + utf8(name) + "\" size=\"40\"" + extra + " value=\"" + esc(value) + "\">";
}

utf8 hiddenInput(const char* name, const utf8& value) {
    return "<input type=\"hidden\" name=\"" + utf8(name) + "\" value=\"" + esc(value) + "\">";
}

} // namespace

utf8 plainAnswer(int status, const utf8& body) {
    return "HTTP/1.1 " + tos(status) + "\r\nContent-Type:text/plain\r\nContent-Length:" + tos(body.size()) +
           "\r\nConnection:close\r\n\r\n" + body;
}

utf8Map authHashFormFields(const utf8& body) {
    // The bytes as they came: cutting each character to its low 8 bits would turn
    // some into "&", "=", CR or LF and split or cut the values.
    std::string text = body.toStdString();
    // A client without Content-Length sends the form as a line: its end is no part
    // of the last value.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        // A CR is cut only together with its LF; a lone CR at the end stays part of the last
        // value.
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    utf8Map fields;
    size_t start = 0;
    // With "a=1&b" the pieces are 0 to 3 and 4 to 5, then start becomes 6 and the loop ends. An
    // empty body or a trailing "&" gives one more pass with start equal to the size, which finds
    // an empty piece and stores nothing.
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            const std::string piece = text.substr(start, end - start);
            // The split comes before the decoding, so an encoded "%26" or "%3D" stays inside its
            // value. Only the first "=" separates: "a=b=c" stores "b=c" under "a".
            const size_t equals = piece.find('=');
            if (equals == std::string::npos)
                fields[urlDecode(piece)] = utf8();
            else
                fields[urlDecode(piece.substr(0, equals))] = urlDecode(piece.substr(equals + 1));
        }
        start = end + 1;
    }
    return fields;
}

bool validAuthHash(const utf8& hash) {
    if (hash.empty() || hash.size() > longestHash) return false;
    // The range shuts out space, CR, LF and every byte above ASCII, so an accepted hash stays one
    // word on one configuration line.
    for (const auto c : hash)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return false;
    return true;
}

utf8 authHashDetailRows(const utf8Map& values, const char* submitText) {
    const auto value = [&](const char* name) { return mapGet(values, name, utf8()); };
    const utf8 isPrivate = value("private");
    // The selects are sent without options, and the hidden inputs beside them carry the current
    // values. The country, state and language selects have no name, so a browser submits only
    // their hidden inputs. submitText is put in unescaped and has to be fixed text.
    return row("Station Name", textInput("stationname", value("stationname"), " maxlength=\"100\"")) +
           row("Description",
               "<textarea name=\"description\" rows=\"4\" cols=\"40\">" + esc(value("description")) + "</textarea>") +
           row("Genre", hiddenInput("genre", value("genre")) +
                            "<select name=\"primarygenre\" onchange=\"loadSubGenres()\"></select> "
                            "<select name=\"subgenre\"></select>") +
           row("Keywords", textInput("keywords", value("keywords"))) +
           row("Website", textInput("website", value("website"))) +
           row("Country", hiddenInput("countryiso", value("countryiso")) +
                              "<select id=\"country\" onchange=\"countryChanged()\"></select>") +
           row("State", hiddenInput("stateiso", value("stateiso")) + "<select id=\"state\"></select>") +
           row("Language", hiddenInput("langid", value("langid")) + "<select id=\"language\"></select>") +
           row("Make Primary<br>Server Private", "<input type=\"checkbox\" name=\"private\" value=\"" + esc(isPrivate) +
                                                     "\"" + (isPrivate == "1" ? " checked=\"true\"" : "") + ">") +
           row("", "<input type=\"button\" value=\"?\" onclick=\"showHelp()\"> <input type=\"submit\" value=\"" +
                       utf8(submitText) +
                       "\"> <input type=\"button\" value=\"Cancel\" onclick=\"location.href='admin.cgi?sid=0'\">");
}

authHashReading readAuthHashResult(const authHashActionResult& result) {
    authHashReading r;
    // An httpCode of 0 means that no answer has come yet; the untouched reading already says
    // pending.
    if (result.httpCode == 0) return r;
    // Set before the checks, so that each early return below hands its status and body to the
    // page; only the end of the checks raises it to confirmed.
    r.what = authHashReading::plain;
    if (result.httpCode != 200) {
        r.status = result.httpCode;
        r.body = result.body;
        return r;
    }
    std::unique_ptr<xmlNode> doc;
    try {
        doc = parseXML(result.body);
    } catch (const std::exception& e) {
        // Not what a directory answers: the page must not take it for success.
        r.status = badDirectoryAnswer;
        r.body = result.body;
        // A non-empty parseError is what makes pollAuthHash log the failure.
        r.parseError = e.what();
        return r;
    }
    const xmlNode* root = doc.get();
    // An HTTP 200 can still carry a refusal: a statusCode of 403 in the document becomes the
    // status of the poll's answer, with statusText as its body.
    const int code = xmlPathAsInt(root, "/response/statusCode", 0);
    if (code != 200) {
        r.status = code;
        r.body = xmlPathText(root, "/response/statusText", "");
        return r;
    }
    // A missing hash reads as empty. That fails a create at the check below, while the other
    // commands go on without one.
    r.hash = xmlPathText(root, "/response/data/authhash", "");
    // The hash goes into a configuration line and into every registration.
    if (result.command == createAuthHash && !validAuthHash(r.hash)) {
        r.status = notSaved;
        r.body = invalidHashText;
        // Cleared so that a refused hash does not leave this function.
        r.hash.clear();
        return r;
    }
    r.what = authHashReading::confirmed;
    r.status = 200;
    // Only a check fills detailRows, which pollAuthHash sends under its own status.
    if (result.command == checkAuthHash) {
        utf8Map values;
        for (const char* name : {"stationname", "description", "genre", "keywords", "website", "countryiso",
                                 "stateiso", "langid", "private"})
            values[name] = xmlPathText(root, std::string("/response/data/") + name, "");
        r.detailRows = authHashDetailRows(values, "Update Authhash");
    }
    return r;
}
