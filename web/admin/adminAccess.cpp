#include "web/admin/adminAccess.h"

#include "config/config.h"

#include <vector>

namespace {

const char adminUser[] = "admin:";

bool matches(const utf8& given, const utf8& expected) { return !expected.empty() && given == expected; }

// The credential text after the scheme word; empty for a header of one word.
utf8 credentialOf(const utf8& authorization) {
    const std::vector<utf8> pieces = tokenize(authorization, ' ');
    return pieces.size() >= 2 ? pieces[1] : utf8();
}

// Where the request came from decides whether the global admin credential opens a
// stream that has an admin password of its own: the summary page's links to the
// statistics and registration views, and the registration page's own requests.
bool globalAdminAllowed(const utf8& referer, const utf8& mode, int streamID) {
    const size_t at = referer.rfind(utf8("admin.cgi"));
    const utf8 cut = at == utf8::npos ? referer : referer.substr(at);
    if (mode == "processing" || mode == "createauthhash" || mode == "updateauthhash")
        return cut.find(utf8("admin.cgi?sid=" + tos(streamID) + "&mode=")) != utf8::npos;
    return (cut == "admin.cgi" || cut == "admin.cgi?sid=0") && (mode == "viewxml" || mode == "register");
}

utf8 streamPassword(int streamID) {
    const utf8 own = gOptions.streampassword(streamID);
    return own.empty() ? gOptions.password() : own;
}

// As the credential table fills the stream's admin entry: the stream's own admin
// password, else the global one, else (no admin password at all) the stream's
// password, which then opens everything.
utf8 streamAdminPassword(int streamID) {
    const utf8 own = gOptions.streamadminpassword(streamID);
    if (!own.empty()) return own;
    const utf8 global = gOptions.adminpassword();
    return global.empty() ? streamPassword(streamID) : global;
}

} // namespace

adminAccess authenticate(const httpRequestInfo& request, int sid, int streamID, const utf8& mode) {
    const utf8 serverCredential = config::credentialFor(0, true);
    const utf8 pass = mapGet(request.m_queryParameters, "pass", utf8());
    if (!pass.empty()) {
        if (matches(pass, serverCredential)) return adminAccess::serverAdmin;
        const utf8 admin = streamAdminPassword(streamID);
        if (matches(pass, admin))
            return admin == gOptions.effectiveAdminPassword() ? adminAccess::serverAdmin : adminAccess::streamAdmin;
        if (matches(pass, streamPassword(streamID)) || matches(pass, config::credentialFor(0, false)))
            return adminAccess::titleUpdate;
        return adminAccess::refused;
    }

    const utf8 credential = credentialOf(mapGet(request.m_httpHeaders, "authorization", utf8()));
    if (credential.empty()) return adminAccess::refused;
    const auto level = [&]() {
        return credential == serverCredential ? adminAccess::serverAdmin : adminAccess::streamAdmin;
    };
    if (matches(credential, config::credentialFor(static_cast<unsigned>(streamID), true))) return level();
    if ((sid == 0 || globalAdminAllowed(mapGet(request.m_httpHeaders, "referer", utf8()), mode, streamID)) &&
        matches(credential, serverCredential))
        return adminAccess::serverAdmin;
    const utf8 admin = streamAdminPassword(streamID);
    if (!admin.empty() && credential == base64Encode(adminUser + admin)) return level();
    return adminAccess::refused;
}
