// A station's authorisation hash managed from admin.cgi through the real binary:
// curl posts the management page's form with the admin credential, the scripted
// directory on loopback records the actions and answers them, the polls read the
// answers byte for byte, and a created or removed hash reaches the configuration
// file and the stream's registration. A public legacy source without a hash feeds
// stream 1.
#include "tests/support/eventually.h"
#include "tests/support/headlessBrowser.h"
#include "tests/support/icyPeers.h"
#include "tests/support/loopback.h"
#include "tests/support/scriptedHttpServer.h"
#include "tests/support/serverFolder.h"
#include "tests/support/serverProcess.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::httpAnswer;
using testsupport::httpScript;
using testsupport::httpStep;
using testsupport::readFile;
using testsupport::scriptedHttpServer;
using testsupport::serverFolder;
using testsupport::serverProcess;

const int toolMs = 10000;
const std::string apiKey = "KEYe2e0123456789";
const std::string hash = "ABCD-e2e-7f3Q";
const std::string asAdmin = "Authorization: Basic YWRtaW46YWRtaW4tcGFzcw==\r\n"; // admin:admin-pass

const std::string pendingAnswer = "HTTP/1.1 666 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
const std::string doneAnswer = "HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
const std::string formType = "Content-Type:application/x-www-form-urlencoded\r\n";

std::string plain(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + "\r\nContent-Type:text/plain\r\nContent-Length:" +
           std::to_string(body.size()) + "\r\nConnection:close\r\n\r\n" + body;
}
const std::string unknownRequest = plain(404, "Unknown request");

std::string redirectTo(const std::string& location) {
    return "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:" + location +
           "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" + location +
           "\">HERE</a> for redirect.</body></html>";
}

// The directory's answers: to an action, and to the registration documents.
httpScript answering(const std::string& body) { return {httpStep::send(httpAnswer("200 OK", body))}; }
std::string actionAnswer(const std::string& inner) { return "<response>" + inner + "</response>"; }
std::string created(const std::string& h) {
    return actionAnswer("<statusCode>200</statusCode><statusText>OK</statusText><data><authhash>" + h +
                        "</authhash></data>");
}
const std::string confirmed = actionAnswer("<statusCode>200</statusCode><statusText>OK</statusText>");
// An addition answered with only a status fails, and with yptimeout of ten minutes it
// is not sent again: no reports come between the actions.
const httpScript registrationAnswer =
    answering("<?xml version=\"1.0\"?><yp version=\"2\"><resp><status><statuscode>200</statuscode></status></resp>"
              "</yp>");

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The value of attribute name="..." in a page.
std::string attributeOf(const std::string& page, const std::string& name) {
    const std::string lead = name + "=\"";
    const size_t at = page.find(lead);
    if (at == std::string::npos) return std::string();
    const size_t start = at + lead.size();
    return page.substr(start, page.find('"', start) - start);
}

// The server with the directory at directoryPort and a public source on stream 1
// named `a"><b>`.
class station {
public:
    station(int directoryPort, const std::string& extra)
        : m_folder("screenlog=0\nypaddr=127.0.0.1\nypport=" + std::to_string(directoryPort) + "\nypapikey=" + apiKey +
                   "\nyptimeout=600\nypminreportinterval=1\n" + extra) {}

    bool start() {
        m_server = m_folder.start();
        if (!m_server) return false;
        m_source = std::make_unique<testsupport::icySource>(port() + 1);
        std::vector<std::string> headers = testsupport::plainSourceHeaders(128);
        std::replace(headers.begin(), headers.end(), std::string("icy-pub:0"), std::string("icy-pub:1"));
        std::replace(headers.begin(), headers.end(), std::string("icy-name:e2e station"),
                     std::string("icy-name:a\"><b>"));
        if (!m_source->login("source-pass", headers)) return false;
        m_source->start(16000);
        return testsupport::waitForSourceStatus(port());
    }
    int port() const { return m_folder.port(); }
    const serverFolder& folder() const { return m_folder; }
    serverProcess& server() { return *m_server; }
    std::string log() const { return readFile(m_folder.logFile()); }
    bool logShows(const std::string& text) const { return testsupport::waitForFileText(m_folder.logFile(), text); }
    std::string conf() const { return readFile(m_folder.conf()); }

    std::string admin(const std::string& query) const {
        return testsupport::httpGet(port(), "/admin.cgi?" + query, asAdmin);
    }
    // The page's form posted by curl as a browser posts it (Content-Length, no line
    // end); what the server answered.
    std::string post(const std::string& query, const std::string& body) const {
        const std::string curl = testsupport::findOnPath("curl");
        std::string answer, errors;
        testsupport::runToEnd(curl,
                              {"-s", "-i", "-u", "admin:admin-pass", "--data", body,
                               "http://127.0.0.1:" + std::to_string(port()) + "/admin.cgi?" + query},
                              m_folder.path(), toolMs, answer, errors);
        return answer;
    }
    std::string poll(const std::string& tempid, int sid = 1) const {
        return admin("sid=" + std::to_string(sid) + "&mode=processing&tempid=" + tempid);
    }
    // Polls as the page does until the answer is no longer "pending".
    std::string pollUntilAnswered(const std::string& tempid) const {
        std::string answer;
        eventually([&] { return (answer = poll(tempid)) != pendingAnswer; });
        return answer;
    }

private:
    serverFolder m_folder;
    std::unique_ptr<serverProcess> m_server;
    std::unique_ptr<testsupport::icySource> m_source;
};

bool haveCurl() { return !testsupport::findOnPath("curl").empty(); }

// The body of the k-th request the directory received.
std::string bodyOfRequest(const scriptedHttpServer& directory, size_t k) {
    return testsupport::bodyOf(directory.requests().at(k));
}

} // namespace

TEST(authHash, createCheckUpdateAndRemoveAHash) {
    if (!haveCurl()) GTEST_SKIP() << "curl is not installed (tools/test.sh installs it)";
    const std::string check = actionAnswer(
        "<statusCode>200</statusCode><data><stationname>&lt;script&gt;alert(1)&lt;/script&gt;</stationname>"
        "<genre>Rock</genre><countryiso>DE</countryiso><langid>EN</langid><private>1</private></data>");
    scriptedHttpServer directory({{httpStep::hold(), httpStep::send(httpAnswer("200 OK", created(hash)))},
                                  registrationAnswer, answering(check), answering(confirmed), answering(confirmed),
                                  registrationAnswer});
    station s(directory.port(), testsupport::everyDebugOption());
    ASSERT_TRUE(s.start()) << s.log();

    // The create form, the stream's name escaped; the other kinds need a hash.
    const std::string page = s.admin("sid=1&mode=register");
    EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length:" +
                            std::to_string(testsupport::bodyOf(page).size()) + "\r\n\r\n"));
    EXPECT_TRUE(contains(page, "<title>Marlowind Authhash Management</title>"));
    EXPECT_TRUE(contains(page, "<form id=\"processing\""));
    EXPECT_TRUE(contains(page, "name=\"stationname\" size=\"40\" maxlength=\"100\" value=\"a&quot;&gt;&lt;b&gt;\""))
        << page;
    EXPECT_FALSE(contains(page, "a\"><b>"));
    EXPECT_EQ(8u, attributeOf(page, "data-tempid").size());
    for (const char* kind : {"update", "remove"})
        EXPECT_EQ(redirectTo("/admin.cgi"), s.admin(std::string("sid=1&mode=register&register=") + kind));
    EXPECT_EQ(redirectTo("/admin.cgi"), s.admin("sid=2&mode=register"));

    // The form goes to the directory with the key; the poll waits for its answer.
    EXPECT_EQ("", s.post("sid=1&mode=createauthhash&tempid=01234567", "stationname=My%20Station&genre=Rock"));
    ASSERT_TRUE(directory.waitForHolding(1));
    const std::string request = directory.requests().at(0);
    EXPECT_EQ(0u, request.find("POST /createauthhash HTTP/1.1\r\n")) << request;
    EXPECT_TRUE(contains(request, formType)) << request;
    EXPECT_EQ("genre=Rock&k=" + apiKey + "&stationname=My%20Station&vrak=1", bodyOfRequest(directory, 0));
    EXPECT_EQ(pendingAnswer, s.poll("01234567"));
    EXPECT_EQ(pendingAnswer, s.poll("1234567"));
    // Another stream's poll knows nothing of it.
    EXPECT_EQ(unknownRequest, s.poll("01234567", 2));
    directory.release();
    EXPECT_EQ(doneAnswer, s.pollUntilAnswered("01234567"));
    EXPECT_TRUE(s.logShows("[ADMINCGI] Updating configuration file(s)"));
    EXPECT_TRUE(contains(s.conf(), "\nstreamauthhash_1=" + hash)) << s.conf();
    EXPECT_FALSE(contains(readFile(s.folder().conf() + ".backup"), "streamauthhash_1"));
    EXPECT_EQ(unknownRequest, s.poll("01234567"));
    // The stream registers under its new hash.
    ASSERT_TRUE(directory.waitForRequests(2));
    EXPECT_EQ(0u, directory.requests().at(1).find("POST /yp2 HTTP/1.1\r\n"));
    EXPECT_TRUE(contains(bodyOfRequest(directory, 1), "<cmd op=\"add\" seq=\"1\">"));
    EXPECT_TRUE(contains(bodyOfRequest(directory, 1), "<authhash>" + hash + "</authhash>"));

    // With a hash the create form is gone; the update page checks the hash at once.
    EXPECT_EQ(redirectTo("/admin.cgi"), s.admin("sid=1&mode=register"));
    const std::string updatePage = s.admin("sid=1&mode=register&register=update");
    EXPECT_TRUE(contains(updatePage, "<title>Marlowind Authhash Management</title>"));
    EXPECT_FALSE(contains(updatePage, "name=\"stationname\""));
    const std::string checkId = attributeOf(updatePage, "data-tempid");
    const std::string updateId = attributeOf(updatePage, "data-secondid");
    ASSERT_TRUE(directory.waitForRequests(3));
    EXPECT_EQ(0u, directory.requests().at(2).find("POST /checkauthhash HTTP/1.1\r\n"));
    EXPECT_EQ("authhash=" + hash + "&k=" + apiKey + "&vrak=1", bodyOfRequest(directory, 2));
    const std::string rows = s.pollUntilAnswered(checkId);
    EXPECT_EQ(0u, rows.find("HTTP/1.1 668\r\nContent-Type:text/plain\r\n")) << rows;
    EXPECT_TRUE(contains(rows, "value=\"&lt;script&gt;alert(1)&lt;/script&gt;\""));
    EXPECT_FALSE(contains(rows, "<script"));
    EXPECT_TRUE(contains(rows, "name=\"private\" value=\"1\" checked=\"true\""));

    EXPECT_EQ("", s.post("sid=1&mode=updateauthhash&tempid=" + updateId, "stationname=Renamed&genre=Jazz"));
    ASSERT_TRUE(directory.waitForRequests(4));
    EXPECT_EQ(0u, directory.requests().at(3).find("POST /updateauthhash HTTP/1.1\r\n"));
    EXPECT_EQ("authhash=" + hash + "&genre=Jazz&k=" + apiKey + "&stationname=Renamed&vrak=1",
              bodyOfRequest(directory, 3));
    EXPECT_EQ(doneAnswer, s.pollUntilAnswered(updateId));
    EXPECT_TRUE(contains(s.conf(), "\nstreamauthhash_1=" + hash));

    // The removal goes out as its page is built; its answer takes the line away.
    const std::string removeId = attributeOf(s.admin("sid=1&mode=register&register=remove"), "data-tempid");
    ASSERT_TRUE(directory.waitForRequests(5));
    EXPECT_EQ(0u, directory.requests().at(4).find("POST /removeauthhash HTTP/1.1\r\n"));
    EXPECT_EQ("authhash=" + hash + "&k=" + apiKey + "&vrak=1", bodyOfRequest(directory, 4));
    EXPECT_EQ(doneAnswer, s.pollUntilAnswered(removeId));
    EXPECT_FALSE(contains(s.conf(), "streamauthhash_1")) << s.conf();
    EXPECT_TRUE(eventually([&] { return contains(s.admin("sid=1&mode=register"), "<form id=\"processing\""); }));

    // Every debug line was written; none shows the key or the hash.
    const std::string log = s.log();
    EXPECT_TRUE(contains(log, "[YP2] pvt_runAuthHashActionRequest key=1234567 cmd=3"));
    EXPECT_FALSE(contains(log, apiKey));
    EXPECT_FALSE(contains(log, hash));
    testsupport::stopServer(s.server());
}

// Each way an action can end without a hash reaching the file.
TEST(authHash, directoryAnswersThatAreNoSuccess) {
    if (!haveCurl()) GTEST_SKIP() << "curl is not installed (tools/test.sh installs it)";
    struct row {
        const char* name;
        std::string answer;
        std::string poll;
    } rows[] = {
        {"a refusal", actionAnswer("<statusCode>400</statusCode><statusText>Bad</statusText>"),
         "HTTP/1.1 400\r\nContent-Type:text/plain\r\nContent-Length:3\r\nConnection:close\r\n\r\nBad"},
        {"no XML", "<html>busy", plain(502, "<html>busy")},
        {"a hash that would add a line", created("AB&#10;include=x"), plain(667, "Invalid authhash received")},
        // Last: the running server takes this hash.
        {"a file that cannot be written", created(hash),
         plain(667, "Error saving configuration file. Check you have write access.<br><br>Generated authhash is: " +
                        hash)},
    };
    std::vector<httpScript> scripts;
    for (const row& r : rows) scripts.push_back(answering(r.answer));
    scripts.push_back(registrationAnswer);
    scriptedHttpServer directory(scripts);
    station s(directory.port(), "");
    ASSERT_TRUE(s.start()) << s.log();
    const std::string original = s.conf();

    // Nothing is queued for a GET, a body beyond maxheaderlinesize or a form without
    // tempid; a poll for an id never queued is an unknown request.
    EXPECT_TRUE(contains(s.admin("sid=1&mode=createauthhash&tempid=1"), "Listeners and Status"));
    EXPECT_EQ("", s.post("sid=1&mode=createauthhash&tempid=2", "a=" + std::string(2100, 'x')));
    EXPECT_TRUE(s.logShows(" protocol header line is too large"));
    EXPECT_EQ("", s.post("sid=1&mode=createauthhash", "a=1"));
    EXPECT_EQ(unknownRequest, s.poll("1"));
    EXPECT_EQ(unknownRequest, s.poll("2"));
    EXPECT_EQ(unknownRequest, s.poll("0"));

    // A form sent as a line without Content-Length: its line end stays out of it.
    testsupport::tcpClient line(s.port());
    ASSERT_TRUE(line.send("POST /admin.cgi?sid=1&mode=createauthhash&tempid=100 HTTP/1.1\r\n" + asAdmin +
                          "\r\nstationname=Line&genre=Rock\r\n"));
    EXPECT_TRUE(line.closedByServer());
    ASSERT_TRUE(directory.waitForRequests(1));
    EXPECT_EQ(0u, directory.requests().at(0).find("POST /createauthhash HTTP/1.1\r\n"));
    EXPECT_EQ("genre=Rock&k=" + apiKey + "&stationname=Line&vrak=1", bodyOfRequest(directory, 0));
    EXPECT_EQ(rows[0].poll, s.pollUntilAnswered("100"));
    // It stays until a success takes it away.
    EXPECT_EQ(rows[0].poll, s.poll("100"));

    for (size_t k = 1; k < sizeof(rows) / sizeof(rows[0]); ++k) {
        SCOPED_TRACE(rows[k].name);
        if (k == 3) {
            // The backup cannot take the old text's place.
            ASSERT_EQ(0, ::mkdir((s.folder().conf() + ".backup").c_str(), 0755));
            s.folder().write("tw.conf.backup/keep", "x");
        }
        const std::string id = std::to_string(100 + k);
        EXPECT_EQ("", s.post("sid=1&mode=createauthhash&tempid=" + id, "stationname=x"));
        EXPECT_EQ(rows[k].poll, s.pollUntilAnswered(id));
        EXPECT_EQ(original, s.conf());
    }
    EXPECT_TRUE(contains(s.log(), "[ADMINCGI] XML parser error: "));
    // The running stream still takes the hash the file could not.
    ASSERT_TRUE(directory.waitForRequests(5));
    EXPECT_TRUE(contains(bodyOfRequest(directory, 4), "<authhash>" + hash + "</authhash>"));
    EXPECT_EQ(unknownRequest, s.poll("103"));

    // The directory key is masked wherever a log line would show it.
    testsupport::tcpClient keyLine(s.port());
    ASSERT_TRUE(keyLine.send("GET / HTTP/1.1\r\n" + apiKey + "\r\n\r\n"));
    EXPECT_TRUE(keyLine.closedByServer());
    EXPECT_TRUE(s.logShows(" connection rejected. Bad HTTP header string [*****]"));
    EXPECT_FALSE(contains(s.log(), apiKey));
    testsupport::stopServer(s.server());
}

// The one test that waits out the directory client's minute after a failure.
TEST(authHash, anUnreachableDirectoryEndsThePolling) {
    if (!haveCurl()) GTEST_SKIP() << "curl is not installed (tools/test.sh installs it)";
    testsupport::loopbackSocket refusing(false);
    station s(refusing.port(), "ypmaxretries=1\n");
    ASSERT_TRUE(s.start()) << s.log();
    EXPECT_EQ("", s.post("sid=1&mode=createauthhash&tempid=55", "stationname=x"));
    EXPECT_TRUE(s.logShows(" Restarting in one minute"));
    EXPECT_EQ(pendingAnswer, s.poll("55"));
    std::string answer;
    EXPECT_TRUE(eventually([&] { return (answer = s.poll("55")) != pendingAnswer; }, 75000));
    EXPECT_EQ(plain(504, "Directory server could not be reached"), answer);
    testsupport::stopServer(s.server());
}

// The page's script in a browser: the check's rows and the directory's lists on the
// update page, the removal's answer, and the lists of the create form.
TEST(authHash, thePagesInABrowser) {
    const std::string list = httpAnswer("200 OK",
                                        "[{\"id\":\"Rock\",\"name\":\"Rock\"},{\"id\":\"EN\",\"name\":\"English\"},"
                                        "{\"id\":\"DE\",\"name\":\"<b id=\\\"injected\\\">Germany</b>\"}]",
                                        "Access-Control-Allow-Origin: *\r\nContent-Type: application/json\r\n");
    const std::string check =
        actionAnswer("<statusCode>200</statusCode><data><stationname>Checked &lt;i id=\"rows\"&gt;name&lt;/i&gt;"
                     "</stationname><genre>Rock</genre><countryiso>DE</countryiso><langid>EN</langid></data>");
    scriptedHttpServer directory({registrationAnswer, answering(check), {httpStep::send(list)}});
    station s(directory.port(), "streamid_1=1\nstreamauthhash_1=" + hash + "\n");
    testsupport::headlessBrowser chromium(s.folder(), s.port());
    if (!chromium.present()) GTEST_SKIP() << "chromium is not installed (tools/test.sh installs it)";
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_TRUE(directory.waitForRequests(1));

    std::string update;
    ASSERT_TRUE(chromium.dumpDom("/admin.cgi?sid=1&mode=register&register=update", update, "admin:admin-pass", 5000));
    EXPECT_TRUE(contains(update, "value=\"Checked &lt;i id=&quot;rows&quot;&gt;name&lt;/i&gt;\"")) << update;
    EXPECT_TRUE(contains(update, "<input type=\"submit\" value=\"Update Authhash\">")) << update;
    EXPECT_TRUE(contains(update, "<option value=\"Rock\" selected=\"\">Rock</option>")) << update;
    EXPECT_TRUE(contains(update, "<option value=\"DE\" selected=\"\">&lt;b id=\"injected\"&gt;Germany&lt;/b&gt;"
                                 "</option>"))
        << update;
    EXPECT_FALSE(contains(update, "id=\"rows\">"));
    EXPECT_FALSE(contains(update, "id=\"injected\">"));

    directory.setScripts({answering(confirmed), registrationAnswer});
    std::string removal;
    ASSERT_TRUE(chromium.dumpDom("/admin.cgi?sid=1&mode=register&register=remove", removal, "admin:admin-pass", 5000));
    EXPECT_TRUE(contains(removal, "Authhash was removed.")) << removal;
    EXPECT_TRUE(contains(removal, "<a href=\"admin.cgi?sid=0\">")) << removal;
    EXPECT_FALSE(contains(s.conf(), "streamauthhash_1"));

    directory.setScripts({{httpStep::send(list)}});
    std::string create;
    ASSERT_TRUE(chromium.dumpDom("/admin.cgi?sid=1&mode=register", create, "admin:admin-pass", 5000));
    EXPECT_TRUE(contains(create, "<input type=\"submit\" value=\"Create Authhash\">")) << create;
    EXPECT_TRUE(contains(create, "<option value=\"EN\" selected=\"\">English</option>")) << create;
    testsupport::stopServer(s.server());
}
