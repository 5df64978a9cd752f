// What the server's HTML pages and XML documents share, the public ones and the
// admin interface's alike: the answer framing, the page head with its meta block and
// style sheet, the banner (logo, version link, navigation bar), bars and rows of
// information, the duration text, the links built from a stream's values and the
// XML element of outside text. Pure functions of their arguments and the version
// text; any thread.
#pragma once

#include "base/utf8.h"

#include <vector>

// The product's web site: the banner's version link, and where the home redirect of
// a stream without a URL of its own goes.
extern const char* const productSite;

// "HTTP/1.1 200 OK", the content type, the body's length, then the body.
utf8 contentAnswer(const char* contentType, const utf8& body);
utf8 htmlAnswer(const utf8& page);
utf8 xmlAnswer(const utf8& document);
// The same with a blank after "Content-Length:", as the admin interface's summary
// and stream pages have always been sent.
utf8 htmlAnswerSpaced(const utf8& page);

// The declaration that opens every XML document of the server.
extern const char* const xmlDeclaration;

// "<html><head>", the meta block, the title element, the style sheet link,
// extraHead (a refresh, a script), and the body's start up to its default font.
utf8 pageHead(const utf8& title, const utf8& extraHead = utf8());

struct pageLink {
    utf8 text; // HTML as given
    utf8 href; // an address the server builds, written as given
    bool newWindow = false;
};
// The banner table: the logo line, the version link to the product's site, and the
// navigation bar with its links between "&nbsp;|&nbsp;" cells.
utf8 pageBanner(const utf8& logo, const std::vector<pageLink>& navigation);
// Closes what pageHead opened.
extern const char* const pageEnd;

// "<a href=...>": href is an address the server builds, written as given.
utf8 htmlLink(const utf8& href, const utf8& textHtml);

// A full-width bar with its text, as above a page's tables.
utf8 pageBar(const utf8& textHtml);
// A row of an information table: the label, then the value in bold.
utf8 infoRow(const utf8& label, const utf8& valueHtml);

// Days, hours, minutes and seconds, each as its number and " days ", " hours ",
// " minutes " or " seconds "; leading zero units are left out, later ones written;
// 0 seconds give "".
utf8 uptimeText(int seconds);

// A messenger field a source or directory gave: neither empty nor the value that
// stands for none ("N/A", or "0" for QOR).
bool messengerGiven(const utf8& value, const char* none);

// The links built from a stream's values. Only addresses of the expected scheme
// become links: a "javascript:" address would run script in the server's origin,
// where the browser holds the administrator's credentials. Anything else is shown
// as escaped text.
// The stream URL: a link when it starts with "http://" or "https://" (any case).
utf8 streamUrlHtml(const utf8& url);
// The IRC field: a link when it starts with "irc://", the text after it shown.
utf8 ircHtml(const utf8& irc);
// The QOR and ZEB contacts: links with the URL-encoded value.
utf8 qorHtml(const utf8& qor);
utf8 zebHtml(const utf8& zeb);

// "<NAME>text</NAME>", the text made fit for the document (xmlDocumentText).
utf8 xmlElement(const char* name, const utf8& text);
