// Who an admin.cgi request speaks for, against configurations with and without
// passwords of a stream's own: "pass" values, Basic credentials and the referer
// rule that lets the global admin credential into a stream of its own password.
#include "web/admin/adminAccess.h"

#include "config/config.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The Authorization value a browser would send for the user admin with this password.
std::string basic(const std::string& password) { return "Basic " + base64Encode("admin:" + password).toStdString(); }

// Loads a configuration into gOptions, which the whole test program shares. TearDown resets it and
// prepares the credentials again, so that the passwords of one test do not reach the next.
class adminAccessTest : public ::testing::Test {
protected:
    void TearDown() override {
        gOptions.reset();
        gOptions.prepareCredentials(gOptions.getStreamConfigs());
    }
    void useConfig(const std::string& text) {
        gOptions.reset();
        // A failed ASSERT_TRUE returns from useConfig alone, and it can stand here because the
        // function returns void.
        ASSERT_TRUE(gOptions.load(utf8(m_dir.write("admin.conf", text))));
        // Has to follow load, since it is given the stream configurations that load has just read.
        gOptions.prepareCredentials(gOptions.getStreamConfigs());
    }

    testsupport::tempDir m_dir;
};

// One request and the access it should get. An empty pass, authorization or referer means that the
// request lacks it, and sid 0 stands for a request that names no stream.
struct accessCase {
    const char* what;
    std::string pass;
    std::string authorization;
    int sid;
    const char* mode;
    const char* referer;
    adminAccess expected;
};

adminAccess accessOf(const accessCase& c) {
    httpRequestInfo request;
    if (!c.pass.empty()) request.m_queryParameters["pass"] = c.pass;
    if (!c.authorization.empty()) request.m_httpHeaders["authorization"] = c.authorization;
    if (*c.referer) request.m_httpHeaders["referer"] = c.referer;
    // authenticate takes the sid as requested and the stream it falls back to: sid 0 is passed as
    // 0 and 1, sid 2 as 2 and 2.
    return authenticate(request, c.sid, c.sid == 0 ? 1 : c.sid, c.mode);
}

// Stream 1 has no passwords of its own and follows the server's, while stream 2 has both. So "src"
// may update titles on stream 1 and is refused on stream 2, where "s2" does the same job.
TEST_F(adminAccessTest, passwordsOfTheServerAndOfAStream) {
    useConfig("password=src\nadminpassword=adm\nstreamid_1=1\nstreamid_2=2\nstreampassword_2=s2\n"
              "streamadminpassword_2=a2\n");
    // The encoded credential is also accepted as a pass value, and it reaches further than the
    // plain password: "adm" is refused on stream 2, its encoded form is not.
    const std::string admCredential = base64Encode("admin:adm").toStdString();
    const std::string srcCredential = base64Encode("admin:src").toStdString();
    // The last group sends the global admin credential to stream 2, where the referer decides. For
    // viewxml and register it has to be the summary, an admin.cgi address with no query or, as
    // viewxml shows, with sid=0. For processing it has to be the register page of the same stream,
    // and sid=22 must not pass as a match for sid=2. Text after the last admin.cgi counts, so an
    // address with sid=0 first and admin.cgi?sid=1 later is judged as sid=1 and refused.
    const accessCase cases[] = {
        {"nothing", "", "", 1, "", "", adminAccess::refused},
        {"wrong pass", "nope", "", 1, "", "", adminAccess::refused},
        {"source password", "src", "", 1, "viewxml", "", adminAccess::titleUpdate},
        {"admin password", "adm", "", 0, "", "", adminAccess::serverAdmin},
        {"source password, stream of its own", "src", "", 2, "", "", adminAccess::refused},
        {"stream's source password", "s2", "", 2, "updinfo", "", adminAccess::titleUpdate},
        {"stream's admin password", "a2", "", 2, "", "", adminAccess::streamAdmin},
        {"stream's admin password, other stream", "a2", "", 1, "", "", adminAccess::refused},
        {"global admin password, stream of its own", "adm", "", 2, "", "", adminAccess::refused},
        {"stored admin credential opens any stream", admCredential, "", 2, "", "", adminAccess::serverAdmin},
        {"stored source credential", srcCredential, "", 2, "", "", adminAccess::titleUpdate},
        {"Basic admin, no sid", "", basic("adm"), 0, "", "", adminAccess::serverAdmin},
        {"Basic admin, sid 1", "", basic("adm"), 1, "", "", adminAccess::serverAdmin},
        {"Basic source password", "", basic("src"), 1, "updinfo", "", adminAccess::refused},
        {"Basic stream admin", "", basic("a2"), 2, "viewxml", "", adminAccess::streamAdmin},
        {"Basic stream admin, other stream", "", basic("a2"), 1, "", "", adminAccess::refused},
        {"Basic, one word", "", "Basic", 0, "", "", adminAccess::refused},
        {"Basic, blanks around", "", "  Basic   " + admCredential + " ", 0, "", "", adminAccess::serverAdmin},
        {"Basic wrong", "", basic("x"), 0, "", "", adminAccess::refused},
        // The global admin credential and a stream of its own admin password.
        {"viewxml without referer", "", basic("adm"), 2, "viewxml", "", adminAccess::refused},
        {"viewxml from the summary", "", basic("adm"), 2, "viewxml", "http://h:8000/admin.cgi",
         adminAccess::serverAdmin},
        {"viewxml from sid 0", "", basic("adm"), 2, "viewxml", "http://h/x/admin.cgi?sid=0", adminAccess::serverAdmin},
        {"cut at the last admin.cgi", "", basic("adm"), 2, "viewxml", "http://h/admin.cgi?sid=0&r=admin.cgi?sid=1",
         adminAccess::refused},
        {"viewxml from sid 1", "", basic("adm"), 2, "viewxml", "http://h/admin.cgi?sid=1", adminAccess::refused},
        {"register from the summary", "", basic("adm"), 2, "register", "http://h/admin.cgi", adminAccess::serverAdmin},
        {"stream page from the summary", "", basic("adm"), 2, "", "http://h/admin.cgi", adminAccess::refused},
        {"processing from its page", "", basic("adm"), 2, "processing",
         "http://h/admin.cgi?sid=2&mode=register&register=update", adminAccess::serverAdmin},
        {"processing from another stream's page", "", basic("adm"), 2, "processing",
         "http://h/admin.cgi?sid=22&mode=register", adminAccess::refused},
        {"processing from the summary", "", basic("adm"), 2, "processing", "http://h/admin.cgi", adminAccess::refused},
    };
    // EXPECT_EQ goes on after a failure, so one run shows each failing row, named by its text.
    for (const accessCase& c : cases) EXPECT_EQ(c.expected, accessOf(c)) << c.what;
}

// With no adminpassword set, the source password gives full admin rights, both as a pass value and
// as a Basic credential. The last row checks that the unset admin password does not let in a
// credential with nothing after the colon.
TEST_F(adminAccessTest, withoutAnAdminPasswordThePasswordOpensEverything) {
    useConfig("password=only\nstreamid_1=1\n");
    const accessCase cases[] = {
        {"pass", "only", "", 0, "reload", "", adminAccess::serverAdmin},
        {"Basic", "", basic("only"), 1, "viewxml", "", adminAccess::serverAdmin},
        {"empty password opens nothing", "", "Basic " + base64Encode("admin:").toStdString(), 0, "", "",
         adminAccess::refused},
    };
    for (const accessCase& c : cases) EXPECT_EQ(c.expected, accessOf(c)) << c.what;
}

// With neither password set, a credential without a password would equal the unset one in a plain
// comparison; these rows demand a refusal all the same.
TEST_F(adminAccessTest, noPasswordAtAllOpensNothing) {
    useConfig("streamid_1=1\n");
    const accessCase cases[] = {
        {"Basic of admin: alone", "", "Basic " + base64Encode("admin:").toStdString(), 0, "", "", adminAccess::refused},
        {"Basic, empty credential", "", "Basic ", 0, "", "", adminAccess::refused},
    };
    for (const accessCase& c : cases) EXPECT_EQ(c.expected, accessOf(c)) << c.what;
}

} // namespace
