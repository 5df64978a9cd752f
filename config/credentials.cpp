// The HTTP Basic credentials the admin interface compares requests against: two
// process-wide tables from stream id (0: the global passwords) to the Base64 of
// "admin:" and the password. They are refilled whole and read entry by entry under
// one lock, so a reload never shows a reader half-filled tables.
#include "config/config.h"

namespace {

typedef std::map<unsigned, utf8> credentialTable;

struct credentialTables {
    QEV_namespace::mutex lock;
    credentialTable passwordCredentials;
    credentialTable adminPasswordCredentials;
};

credentialTables& tables() {
    static credentialTables t;
    return t;
}

// An empty password has no credential: the Base64 of "admin:" alone must open nothing.
void putCredential(credentialTable& table, unsigned streamID, const utf8& password) {
    if (!password.empty()) table[streamID] = base64Encode(utf8("admin:") + password);
}

} // namespace

utf8 config::effectiveAdminPassword() const {
    scopedLock guard(m_lock);
    const utf8 admin = adminpassword_unlocked();
    return admin.empty() ? password_unlocked() : admin;
}

int config::prepareCredentials(const streamConfigMap& configs) const {
    const utf8 globalPassword = password();
    // The file's own adminpassword: a fallback to the source password is no admin
    // password of its own, so it can never make the two "match".
    const utf8 globalAdmin = adminpassword();
    credentialTable passwords;
    credentialTable admins;
    putCredential(passwords, 0, globalPassword);
    putCredential(admins, 0, globalAdmin.empty() ? globalPassword : globalAdmin);

    int failed = 0;
    for (const auto& entry : configs) {
        const streamConfig& record = entry.second;
        utf8 admin = record.adminPassword.empty() ? globalAdmin : record.adminPassword;
        const utf8 pass = record.password.empty() ? globalPassword : record.password;
        const utf8 stream = "Stream " + tos(record.streamID);
        if (admin.empty()) {
            admin = pass;
        } else if (admin == pass) {
            QEV_logger::log(QEV_logger::errorMessage(
                logTag() + stream + " cannot have matching passwords for `adminpassword' and `password'."));
            failed = 1;
        }
        if (admin.empty() && pass.empty()) {
            QEV_logger::log(
                QEV_logger::errorMessage(logTag() + stream + " does not have any passwords specified."));
            failed = 1;
        }
        putCredential(passwords, record.streamID, pass);
        putCredential(admins, record.streamID, admin);
    }

    credentialTables& t = tables();
    scopedLock guard(t.lock);
    t.passwordCredentials.swap(passwords);
    t.adminPasswordCredentials.swap(admins);
    return failed;
}

utf8 config::credentialFor(unsigned streamID, bool admin) {
    credentialTables& t = tables();
    scopedLock guard(t.lock);
    const credentialTable& table = admin ? t.adminPasswordCredentials : t.passwordCredentials;
    auto found = table.find(streamID);
    return found == table.end() ? utf8() : found->second;
}
