/*
 * Builds the whole redirect reply as one string, with no Content-Length: after Connection:close,
 * the end of the connection marks the end of the page.
 */
#include "core/redirectAnswer.h"

#include "base/unicode.h"

utf8 redirectAnswer(const utf8& location, redirectPage page) {
    // One cleaned copy feeds both the header and the link.
    const utf8 clean = withoutLineBreaks(location);
    const bool upper = page == redirectPage::upperCase;
    utf8 answer("HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:");
    answer += clean;
    answer += upper ? "\r\n\r\n<HTML><HEAD><TITLE>Redirect</TITLE></HEAD><BODY>Click <a href=\""
                    : "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"";
    answer += uniString::escapeXML(clean);
    answer += upper ? "\">HERE</a> for redirect.</BODY></HTML>" : "\">HERE</a> for redirect.</body></html>";
    return answer;
}
