/*
 * Assembles HTTP answers, HTML fragments and XML elements by joining strings. Finished bodies go
 * through contentAnswer or htmlAnswerSpaced, which both end in framedAnswer, where the length is
 * measured. A page is pageHead, then banner, bars and rows, then pageEnd, which closes the tags
 * that the head left open. The general builders insert their arguments unchanged, so callers
 * escape outside text first; the stream link helpers and xmlElement do that themselves.
 */
#include "web/pageParts.h"

#include "base/unicode.h"
#include "base/url.h"
#include "config/config.h"

const char* const productSite = "https://www.marlowind.example/";
const char* const pageEnd = "</font></body></html>";
const char* const xmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

namespace {

const char metaBlock[] = "<meta http-equiv=\"Content-Language\" content=\"en-us\">"
                         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"
                         "<meta http-equiv=\"Pragma\" content=\"no-cache\">"
                         "<meta http-equiv=\"Expires\" content=\"Mon, 01 Jan 1990 12:00:00 GMT\">";
const char styleSheetLink[] = "<link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\">";
// Starts by closing the head, so the extraHead that pageHead puts before it still lands inside the
// head element.
const char bodyStart[] = "</head><body topmargin=\"0\" leftmargin=\"0\" marginheight=\"0\" marginwidth=\"0\">"
                         "<font class=\"default\">";
const char qorContactPage[] = "https://qor.example/contact?uin=";
const char zebContact[] = "zeb:goim?screenname=";

bool startsWithIgnoringCase(const utf8& text, const char* head) { return startsWith(toLower(text), head); }

} // namespace

utf8 htmlLink(const utf8& href, const utf8& textHtml) { return "<a href=\"" + href + "\">" + textHtml + "</a>"; }

namespace {

// The length is taken from the finished body, so nothing may be added to the answer afterwards.
// lengthHeader brings its own colon and optional blank.
utf8 framedAnswer(const char* contentType, const char* lengthHeader, const utf8& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type:" + utf8(contentType) + "\r\n" + lengthHeader + tos(body.size()) +
           "\r\n\r\n" + body;
}

} // namespace

utf8 contentAnswer(const char* contentType, const utf8& body) {
    return framedAnswer(contentType, "Content-Length:", body);
}

utf8 htmlAnswer(const utf8& page) { return contentAnswer("text/html", page); }

utf8 htmlAnswerSpaced(const utf8& page) { return framedAnswer("text/html", "Content-Length: ", page); }

utf8 xmlAnswer(const utf8& document) { return contentAnswer("text/xml", document); }

utf8 pageHead(const utf8& title, const utf8& extraHead) {
    // title and extraHead go in as HTML, so a title from outside needs escaping before the call.
    return "<html><head>" + utf8(metaBlock) + "<title>" + title + "</title>" + styleSheetLink + extraHead + bodyStart;
}

utf8 pageBanner(const utf8& logo, const std::vector<pageLink>& navigation) {
    utf8 bar;
    for (const pageLink& l : navigation) {
        // The bar is empty just before the first link, so separators fall between links: three
        // links get two.
        if (!bar.empty()) bar += "<td>&nbsp;|&nbsp;</td>";
        bar += "<td><a id=\"tnl\" class=\"tnl\" href=\"" + l.href + "\"" + (l.newWindow ? " target=\"_blank\"" : "") +
               ">" + l.text + "</a></td>";
    }
    return "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\">"
           "<tr><td><font class=\"logo\">" +
           logo +
           "</font></td></tr>"
           "<tr><td align=\"right\" class=\"ltv\"><a id=\"ltv\" class=\"ltv\" target=\"_blank\" href=\"" +
           productSite + "\">Marlowind Server v" + config::versionString() +
           "/posix(linux x86)</a></td></tr>"
           "<tr><td class=\"thr\"><table cellpadding=\"0\" cellspacing=\"0\" border=\"0\"><tr>" +
           bar + "</tr></table></td></tr></table>";
}

utf8 pageBar(const utf8& textHtml) {
    return "<table width=\"100%\" cellpadding=\"2\" cellspacing=\"0\" border=\"0\"><tr><td class=\"tsp\">"
           "<font class=\"st\">" +
           textHtml + "</font></td></tr></table>";
}

utf8 infoRow(const utf8& label, const utf8& valueHtml) {
    return "<tr><td valign=\"top\"><font class=\"default\">" + label + "</font></td><td><font class=\"default\"><b>" +
           valueHtml + "</b></font></td></tr>";
}

utf8 uptimeText(int seconds) {
    // Each unit is a running total less what the larger units cover. For 90061 seconds the totals
    // are 1 day, 25 hours and 1501 minutes, which leaves 25 - 24 = 1 hour, 1501 - 1500 = 1 minute
    // and 90061 - 90060 = 1 second.
    const int days = seconds / 86400;
    const int totalMinutes = seconds / 60;
    const int totalHours = seconds / 3600;
    const int units[] = {totalHours - days * 24, totalMinutes - totalHours * 60, seconds - totalMinutes * 60};
    const char* const names[] = {" hours ", " minutes ", " seconds "};
    utf8 text;
    if (days != 0) text += tos(days) + " days ";
    // Once something is written, zero units follow too: 3605 gives "1 hours 0 minutes 5 seconds ",
    // with the trailing blank left on.
    for (int i = 0; i < 3; ++i)
        if (units[i] != 0 || !text.empty()) text += tos(units[i]) + names[i];
    return text;
}

bool messengerGiven(const utf8& value, const char* none) { return !value.empty() && value != none; }

utf8 streamUrlHtml(const utf8& url) {
    const utf8 text = xmlEntityEscape(url);
    // The scheme is tested on the raw value, before escaping. A URL with a blank in front fails
    // the test and stays text.
    if (!startsWithIgnoringCase(url, "http://") && !startsWithIgnoringCase(url, "https://")) return text;
    return htmlLink(uniString::escapeXML(url), text);
}

utf8 ircHtml(const utf8& irc) {
    if (!startsWith(irc, "irc://")) return xmlEntityEscape(irc);
    return htmlLink(uniString::escapeXML(irc), xmlEntityEscape(irc.substr(6)));
}

// Encoding keeps the value inside the one uin parameter; a raw "&" in it would start another.
utf8 qorHtml(const utf8& qor) { return htmlLink(qorContactPage + urlEncode(qor), xmlEntityEscape(qor)); }

utf8 zebHtml(const utf8& zeb) { return htmlLink(zebContact + urlEncode(zeb), xmlEntityEscape(zeb)); }

utf8 xmlElement(const char* name, const utf8& text) {
    // name is written as given and must already be a valid element name, since just the text is
    // converted.
    return "<" + utf8(name) + ">" + uniString::xmlDocumentText(text) + "</" + name + ">";
}
