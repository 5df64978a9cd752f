// The ban and reserved-IP list pages of a stream: the entries of the list the stream
// uses, each with the link that removes it, and the forms that add one.
#include "web/admin/adminPages.h"

#include "base/unicode.h"
#include "base/url.h"
#include "streams/banList.h"
#include "streams/ripList.h"
#include "web/admin/adminActions.h"
#include "web/pageParts.h"

#include <vector>

namespace {

// The names ip1 to ip4 are the ones the mode table requires for "banip" and "ripip" and banAddress
// joins into an address, so they change together.
utf8 addressInput(int part) { return "<input type=\"text\" name=\"ip" + tos(part) + "\" size=\"3\" maxlength=\"3\">"; }

// The first parts of an address as text inputs, joined by points.
utf8 addressInputs(int parts) {
    utf8 inputs;
    // The point goes in front of every part but the first: three parts give ip1.ip2.ip3 with no
    // point at the end, which is why the ban form adds its own before ip4.
    for (int part = 1; part <= parts; ++part) inputs += (part > 1 ? "." : "") + addressInput(part);
    return inputs;
}

// The value is not escaped here. The callers in this file pass fixed text and numbers; outside
// text would have to be escaped first.
utf8 hidden(const char* name, const utf8& value) {
    return "<input type=\"hidden\" name=\"" + utf8(name) + "\" value=\"" + value + "\">";
}

// A form of the mode for the stream: a heading, its inputs, a submit and a reset.
utf8 listForm(const char* mode, int streamID, const char* heading, const utf8& inputs, const char* button) {
    // The hidden mode and sid lead the submitted form to its row of the mode table and back to the
    // same stream.
    return "<form method=\"url\" action=\"/admin.cgi\">" + hidden("mode", mode) + hidden("sid", tos(streamID)) +
           "<table cellpadding=\"2\" cellspacing=\"0\" border=\"0\" class=\"ent\"><tr><td class=\"thr\"><b>" + heading +
           "</b></td></tr><tr><td>" + inputs + "</td></tr><tr><td><input class=\"submit\" type=\"submit\" value=\"" +
           button + "\"> <input class=\"submit\" type=\"reset\" value=\"Clear\"></td></tr></table></form>";
}

// The list on the left, the forms on the right.
utf8 listPage(int streamID, const char* pageName, const utf8& list, const utf8& forms) {
    // The font element opened before the list is closed by the list text itself, so both the empty
    // and the filled form of a list must end with "</font>".
    return htmlAnswer(adminStreamFrame(streamID, pageName) +
                      "<br><table align=\"center\" width=\"90%\" cellpadding=\"5\" cellspacing=\"0\" border=\"0\">"
                      "<tr><td valign=\"top\" width=\"50%\"><font class=\"default\">" +
                      list + "</td><td valign=\"top\">" + forms + "</td></tr></table>" + pageEnd);
}

} // namespace

utf8 banListPage(int streamID) {
    std::vector<banEntry> entries;
    banList::getEntries(entries, banListOf(streamID));
    utf8 list;
    if (entries.empty()) {
        list = "<b>No Ban Entries</b><br></font>";
    } else {
        // A mask of 255 shows as a single address, any other as a subnet. The unban link carries
        // address and mask because the "unbandst" row requires both. The address is escaped as
        // text for display but URL-encoded inside the link.
        list = "<b>Ban Entry List:</b><ol>";
        for (const banEntry& e : entries)
            list += "<li><b>" + uniString::xmlDocumentText(e.ip) + "</b> : <b>" +
                    uniString::xmlDocumentText(e.comment) + "</b> - " + (e.mask == 255 ? "single ip" : "subnet") +
                    " ban - " +
                    htmlLink("/admin.cgi?sid=" + tos(streamID) + "&mode=unbandst&bandst=" + urlEncode(e.ip) +
                                 "&banmsk=" + tos(e.mask),
                             "unban") +
                    "</li>";
        list += "</ol></font>";
    }
    const utf8 forms = listForm("banip", streamID, "Ban a Single IP",
                                addressInputs(3) + "." + addressInput(4) + hidden("banmsk", "255"), "Ban Single Host") +
                       "<br>" +
                       listForm("banip", streamID, "Ban an Entire Subnet",
                                addressInputs(3) + hidden("ip4", "0") + hidden("banmsk", "0"), "Ban Whole Subnet");
    return listPage(streamID, "Ban List", list, forms);
}

utf8 ripListPage(int streamID) {
    std::vector<ripEntry> entries;
    ripList::getEntries(entries, ripListOf(streamID));
    utf8 list;
    if (entries.empty()) {
        list = "<b>No Reserved IP Entries</b><br></font>";
    } else {
        // These entries show no mask, so the link that clears one needs only the address, the
        // single parameter the "unripdst" row requires.
        list = "<b>Reserved IP Entry List:</b><ol>";
        for (const ripEntry& e : entries)
            list += "<li><b>" + uniString::xmlDocumentText(e.ip) + "</b> - " +
                    htmlLink("/admin.cgi?sid=" + tos(streamID) + "&mode=unripdst&ripdst=" + urlEncode(e.ip),
                             "Clear Entry") +
                    "</li>";
        list += "</ol></font>";
    }
    // All four parts are typed in, because the "ripip" row turns away a request that lacks one.
    return listPage(streamID, "Reserved IP List", list,
                    listForm("ripip", streamID, "Reserve Connection Slot for an IP", addressInputs(4), "Reserve IP"));
}
