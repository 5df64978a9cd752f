// Mode "register": the authorisation-hash management page of a stream with a
// source: the form that creates a hash (the stream has none), or the page that
// checks the hash and then updates the station's details, or removes the hash.
// The check and the removal are queued as the page is built; the page's script
// submits the form and polls mode "processing" for the directory's answer.
#include "web/admin/adminPages.h"
#include "web/admin/authHashParts.h"
#include "web/admin/protocol_admincgi.h"

#include "base/sync.h"
#include "base/unicode.h"
#include "config/config.h"
#include "core/directoryHooks.h"
#include "streams/streamData.h"
#include "web/httpStyle.h"
#include "web/pageParts.h"

#include <random>

namespace {

const char pageTitle[] = "Marlowind Authhash Management";

// The script of the page. Status and error texts from the server and the
// directory are shown as text; only the rows of a check answer, which the server
// builds with every value escaped, become markup.
const char pageScript[] = R"js(<script type="text/javascript">
var form, sid, kind, pendingId, secondId, directory, dots = 0;
var doneTexts = ["Authhash was created and saved to the configuration file. You may need to wait up to 10 minutes for the authhash to be seen on all YP servers.",
  "Authhash was updated. You may need to wait up to 10 minutes for the changes to be seen on all YP servers.",
  "Authhash was removed."];
function byId(id) { return document.getElementById(id); }
function field(name) { return form.elements[name]; }
function backLink(cell) {
  cell.appendChild(document.createElement("br"));
  var a = document.createElement("a");
  a.href = "admin.cgi?sid=0";
  a.textContent = "Back to the server summary";
  cell.appendChild(a);
}
function showStatus(text, withLink) {
  var cell = byId("status");
  cell.textContent = text;
  if (withLink) backLink(cell);
}
function rows(show) {
  var all = document.querySelectorAll("[id=hide]");
  for (var i = 0; i < all.length; i++) all[i].style.display = show ? "" : "none";
}
function answered(code, body) {
  if (code == 200) { showStatus(doneTexts[kind], true); return; }
  if (code == 668 && kind == 1) {
    byId("detailrows").innerHTML = body;
    pendingId = secondId;
    showStatus("", false);
    loadLists();
    return;
  }
  if (code == 0) {
    showStatus("Error Code: 0 Check the VRAK is running and there is a working network connection.", true);
    return;
  }
  showStatus("Error Code: " + code + " \"" + body + "\"", true);
}
function poll() {
  setTimeout(function () {
    dots = (dots + 1) % 4;
    showStatus("Processing" + "...".substr(0, dots), false);
    var x = new XMLHttpRequest();
    x.open("GET", "admin.cgi?sid=" + sid + "&mode=processing&tempid=" + pendingId, true);
    x.onloadend = function () {
      if (x.status == 666) poll(); else answered(x.status, x.responseText);
    };
    x.send(null);
  }, 500);
}
function listFailed() {
  showStatus("The lists come from the directory server: allow remote content in your browser for this page.", false);
}
function fill(select, path, chosen, then) {
  var x = new XMLHttpRequest();
  x.open("GET", directory + path, true);
  x.onloadend = function () {
    var items;
    try { items = JSON.parse(x.responseText); } catch (e) { items = null; }
    if (x.status != 200 || !Array.isArray(items)) { listFailed(); return; }
    select.options.length = 0;
    select.add(new Option("", ""));
    for (var i = 0; i < items.length; i++) {
      var id = String(items[i].id);
      select.add(new Option(String(items[i].name), id, id == chosen, id == chosen));
    }
    if (then) then();
  };
  x.send(null);
}
function loadSubGenres() {
  var primary = field("primarygenre").value;
  field("subgenre").options.length = 0;
  if (primary) fill(field("subgenre"), "/authutil_parentgenre?genre=" + encodeURIComponent(primary), field("genre").value);
}
function countryChanged() { byId("state").style.display = byId("country").value == "US" ? "" : "none"; }
function loadLists() {
  if (!field("primarygenre")) return;
  fill(field("primarygenre"), "/authutil_primarygenre", field("genre").value, loadSubGenres);
  fill(byId("country"), "/authutil_country", field("countryiso").value, countryChanged);
  fill(byId("state"), "/authutil_states", field("stateiso").value, null);
  fill(byId("language"), "/authutil_languages", field("langid").value || "EN", null);
}
function showHelp() {
  alert("Fill in the station's details as the directory should list them. A private primary server is not listed itself; its relays are.");
}
function missing() {
  if (!field("stationname").value) return "Enter Station Name.";
  if (!field("primarygenre").value) return "Select a genre.";
  if (field("subgenre").options.length > 1 && !field("subgenre").value) return "Select a sub-genre.";
  if (!byId("country").value) return "Select a country.";
  if (byId("country").value == "US" && !byId("state").value) return "Select a state.";
  if (!byId("language").value) return "Select a language.";
  return "";
}
function submitForm() {
  var problem = missing();
  if (problem) { alert(problem); return false; }
  field("genre").value = field("subgenre").value || field("primarygenre").value;
  field("countryiso").value = byId("country").value;
  field("stateiso").value = byId("country").value == "US" ? byId("state").value : "";
  field("langid").value = byId("language").value;
  field("private").value = field("private").checked ? "1" : "0";
  rows(false);
  showStatus("Processing", false);
  var pairs = [];
  for (var i = 0; i < form.elements.length; i++) {
    var e = form.elements[i];
    if (!e.name || (e.name == "private" && e.value != "1")) continue;
    pairs.push(encodeURIComponent(e.name) + "=" + encodeURIComponent(e.value));
  }
  var x = new XMLHttpRequest();
  x.open("POST", "admin.cgi?sid=" + sid + "&mode=" + (kind == 0 ? "createauthhash" : "updateauthhash") +
         "&tempid=" + pendingId, true);
  x.setRequestHeader("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  // The server answers nothing and closes: the answer comes by polling.
  x.onloadend = function () { poll(); };
  x.send(pairs.join("&"));
  return false;
}
window.onload = function () {
  form = byId("processing");
  sid = form.getAttribute("data-sid");
  kind = Number(form.getAttribute("data-kind"));
  pendingId = form.getAttribute("data-tempid");
  secondId = form.getAttribute("data-secondid");
  directory = form.getAttribute("data-directory");
  if (kind == 0) loadLists(); else poll();
};
</script>)js";

// Eight decimal digits; a leading 0 stays.
utf8 newTempId() {
    // std::mt19937 does no locking of its own: two requests drawing digits at once would race on
    // its state.
    static QEV_namespace::mutex lock;
    // Seeded once, at the first call; later calls continue the same sequence and do not open the
    // random device again.
    static std::mt19937 generator{std::random_device{}()};
    scopedLock guard(lock);
    utf8 id;
    // One draw gives one character: 4294967295 % 10 = 5 appends '5'. As the id holds digits alone,
    // it goes into attributes and query strings without escaping.
    for (int i = 0; i < 8; ++i) id += static_cast<char>('0' + generator() % 10);
    return id;
}

// productSite is joined directly to the path, so it has to end in a slash for the link to work.
utf8 notesColumn() {
    return "<td valign=\"top\" width=\"40%\"><font class=\"default\"><b>About authhashes</b><br><br>"
           "An authhash lists the stream in the directory (YP). It is bound to the address of the machine that "
           "registers it: create it on the server that will broadcast the stream.<br><br>"
           "For help see the <a target=\"_blank\" href=\"" +
           utf8(productSite) +
           "support/authhash\">support forum thread</a>.</font></td>";
}

} // namespace

// The script takes its settings from the form's data attributes. Kind 0 loads the lists and posts
// the form to createauthhash under tempid. Kind 1 polls tempid for the check; on status 668 the
// answer becomes the detail rows and secondId takes over, so the update is posted and polled under
// that. Kind 2 only polls tempid for the removal. For kinds 1 and 2 the caller has to queue the
// action under the same tempid, or the page polls for an answer that was not asked for.
utf8 authHashPage(int streamID, int kind, const streamInfo& info, const utf8& tempid, const utf8& secondId) {
    utf8Map values;
    values["stationname"] = info.name;
    values["website"] = info.url;
    // Only the create form has its rows from the start, filled from the stream's own name and
    // address. For kind 1 the script puts the check's answer there later; for kind 2 the place
    // stays empty.
    const utf8 rows = kind == 0 ? authHashDetailRows(values, "Create Authhash") : utf8();
    // The browser, not this server, asks this address for the genre, country, state and language
    // lists. The script appends paths such as /authutil_country, so no slash ends it.
    const utf8 directory = "http://" + gOptions.ypaddr() + ":" + tos(gOptions.ypport());
    // The script looks up the ids processing, detailrows and status, so renaming one here breaks
    // it. submitForm returns false, which keeps the browser from sending the form's own GET; the
    // fields travel by XMLHttpRequest. The detail rows have a table body of their own because the
    // script replaces its whole content, and the status cell has to survive that. The directory
    // address is escaped since it comes from the configuration and stands in a quoted attribute.
    const utf8 page =
        pageHead(pageTitle, pageScript) + pageBanner("&nbsp;" + utf8(pageTitle), {{"Logout&nbsp;", "index.html"}}) +
        "<form id=\"processing\" method=\"GET\" action=\"admin.cgi\" onsubmit=\"return submitForm()\" data-sid=\"" +
        tos(streamID) + "\" data-kind=\"" + tos(kind) + "\" data-tempid=\"" + tempid + "\" data-secondid=\"" +
        secondId + "\" data-directory=\"" + uniString::escapeXML(directory) +
        "\"><table width=\"100%\" cellpadding=\"10\" cellspacing=\"0\" border=\"0\"><tr>" + notesColumn() +
        "<td valign=\"top\"><table id=\"details\" cellpadding=\"2\" cellspacing=\"0\" border=\"0\">"
        "<tbody id=\"detailrows\">" +
        rows +
        "</tbody><tbody><tr><td colspan=\"2\" id=\"status\"></td></tr></tbody></table></td></tr></table></form>" +
        pageEnd;
    return htmlAnswer(page);
}

// The stream's state is tested first, then the ids are drawn, the directory's work is queued and
// the page is built, so a request that is redirected leaves nothing queued.
timeSliceResult protocol_admincgi::showAuthHashPage(const adminRequest& r) {
    bool sourceConnected = false;
    bool listed = false;
    streamInfo info;
    streamData::getStreamInfo(r.streamID, sourceConnected, listed, info);
    // An argument other than update or remove means create. The script picks its closing text by
    // the same numbers, so they cannot be changed here alone. For update on a stream without a
    // hash, the test below finds kind == 0 false and empty() true; they differ, and the browser is
    // redirected.
    const int kind = r.modeArgument == "update" ? 1 : r.modeArgument == "remove" ? 2 : 0;
    // Creating needs a stream without a hash; checking, updating and removing one with.
    if (!sourceConnected || (kind == 0) != info.authHash.empty())
        return sendResponse(protocol_HTTPStyle::redirectResponse("/admin.cgi"));

    const utf8 tempid = newTempId();
    // The check and the update are two actions with an answer each. Under a second id the poll for
    // the update cannot meet the check's answer. The other kinds run one action and leave this
    // empty.
    const utf8 secondId = kind == 1 ? newTempId() : utf8();
    // Creating queues nothing yet: the fields are still to be filled in, and the form's POST
    // queues the action later under this tempid.
    if (kind != 0) {
        utf8Map fields;
        fields["vrak"] = "1";
        fields["k"] = gOptions.ypapikey();
        fields["authhash"] = info.authHash;
        const bool check = kind == 1;
        // Handed over before the page is sent, so the script's first poll, half a second after
        // loading, asks about an action that is already queued.
        directoryClients().yp2RunAuthHashAction(tempid, r.streamID, check ? checkAuthHash : removeAuthHash,
                                                check ? "/checkauthhash" : "/removeauthhash", fields);
    }
    return sendResponse(authHashPage(r.streamID, kind, info, tempid, secondId));
}
