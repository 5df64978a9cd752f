// The runtime reload of stream configurations: the config members that add, update
// and remove one stream of the live object from a freshly loaded one, and the hooks
// through which they reach the ban and reserved-IP lists and the W3C logs.
#include "config/config.h"

namespace {

namespace change = streamConfigChanges;

// The lock covers only copying the hooks in or out. No hook is called while it is held, so a hook
// may itself use the table.
struct hookTable {
    QEV_namespace::mutex lock;
    config::streamListHooks hooks;
};

hookTable& hookStore() {
    static hookTable t;
    return t;
}


// One per-stream option of the reloaded object: its value for the stream (the
// default when the file does not give it) and whether the file gives it.
template <typename T>
struct reloadedValue {
    T value;
    bool isSet;
};

// Reads both halves without locking, so the caller must hold the lock of the config that owns the
// store; otherwise value and isSet could come from different moments.
template <typename T>
reloadedValue<T> valueOf(const streamOption<T>& store, unsigned streamID) {
    return reloadedValue<T>{store.value(streamID), store.isSet(streamID)};
}

// An option that falls back to a global one: a value the reloaded file no longer
// gives becomes the live global value. Only a real change is applied and reported,
// so that reloading an unchanged file never looks like a change (which would make
// the admin interface restart the stream every time).
template <typename T>
bool applyWithFallback(streamOption<T>& live, unsigned streamID, const reloadedValue<T>& reloaded,
                       const T& liveGlobal) {
    // Example: the live value is 5, the file no longer gives one, the default is 0 and the live
    // global is 7. The first reload sees 0 against 5 and stores 7. The next sees 0 against 7, but
    // next is again 7, so the second test returns false and nothing is reported.
    const T current = live.value(streamID);
    if (reloaded.value == current) return false;
    const T next = reloaded.isSet ? reloaded.value : liveGlobal;
    if (next == current) return false;
    live.set(streamID, next);
    return true;
}

void logInfo(const utf8& text) { QEV_logger::log(QEV_logger::infoMessage(config::logTag() + text)); }
void logError(const utf8& text) { QEV_logger::log(QEV_logger::errorMessage(config::logTag() + text)); }

} // namespace

// Returns a copy, so a caller works with one consistent set of hooks for its whole operation even
// if setStreamListHooks runs meanwhile.
config::streamListHooks config::streamLists() {
    hookTable& t = hookStore();
    scopedLock guard(t.lock);
    return t.hooks;
}

// The members below call the hooks without testing for null, so each entry they use must be filled
// in before a reload runs.
void config::setStreamListHooks(const streamListHooks& hooks) {
    hookTable& t = hookStore();
    scopedLock guard(t.lock);
    t.hooks = hooks;
}

void config::unlistStream_unlocked(unsigned streamID) {
    std::vector<uint32_t> indexes;
    for (const auto& entry : m_streamid.givenValues())
        if (entry.second == streamID) indexes.push_back(entry.first);
    for (uint32_t index : indexes) m_streamid.remove(index);
    // The default value is not an entry that can be removed, so a flag records that the default
    // stream is gone; addStreamConfig clears it when the stream returns.
    if (streamID == m_streamid.defaultValue()) m_defaultStreamUnlisted = true;
}

// Copies what it needs from the reloaded object under that object's lock, then applies it under
// the live one. The two locks are taken one after the other, not together, so no lock order
// between two config objects has to be kept. ID 0 is ignored.
void config::addStreamConfig(const config& reloaded, const streamConfig& record) {
    const unsigned id = record.streamID;
    if (id == 0) return;
    reloadedValue<utf8> w3c, ban, rip;
    {
        scopedLock guard(reloaded.m_lock);
        w3c = valueOf(reloaded.m_streamw3clog, id);
        ban = valueOf(reloaded.m_streambanfile, id);
        rip = valueOf(reloaded.m_streamripfile, id);
    }
    const streamListHooks lists = streamLists();
    const int listID = static_cast<int>(id);

    scopedLock guard(m_lock);
    m_streamid.set(id, id);
    if (id == m_streamid.defaultValue()) m_defaultStreamUnlisted = false;
    // The record's values: a password or public server that the stream takes from
    // the reloaded global options becomes its own value here.
    m_streamadminpassword.set(id, record.adminPassword);
    m_streamallowpublicrelay.set(id, record.allowPublicRelay);
    m_streamallowrelay.set(id, record.allowRelay);
    m_streamauthhash.set(id, record.authHash);
    m_streampassword.set(id, record.password);
    m_streampublicserver.set(id, record.publicServer);
    m_streammaxuser.set(id, record.maxUser);
    m_streamrelayurl.set(id, record.relayUrl.url());
    m_streampath.set(id, record.urlPath);

    if (w3cenable_unlocked() && w3c.isSet && !w3c.value.empty())
        lists.openW3cLog(w3c.value, listID);
    const utf8 liveBanFile = m_streambanfile.value(id);
    if (savebanlistonexit_unlocked() && ban.isSet && !liveBanFile.empty())
        lists.saveBanList(liveBanFile, listID);
    const utf8 liveRipFile = m_streamripfile.value(id);
    if (saveriplistonexit_unlocked() && rip.isSet && !liveRipFile.empty())
        lists.saveRipList(liveRipFile, listID);
    publishSecrets_unlocked();
    logInfo("Added stream config# " + tos(id));
}

// Returns one bit for each kind of change it reports, or 0 for none and for ID 0. The reloaded
// values are gathered first under the other object's lock, then compared with the live ones option
// by option under m_lock.
streamConfigChange config::updateStreamConfig(const config& reloaded, const streamConfig& record) {
    const unsigned id = record.streamID;
    if (id == 0) return 0;
    reloadedValue<utf8> publicServer, password, adminPassword, cipherKey, introFile, backupFile, banFile, ripFile,
        w3cFile;
    reloadedValue<bool> allowRelay, allowPublicRelay, ripOnly, autoDumpUsers;
    reloadedValue<int> autoDumpSourceTime, songHistory;
    reloadedValue<unsigned> listenerTime;
    utf8 reloadedPassword;
    {
        scopedLock guard(reloaded.m_lock);
        publicServer = valueOf(reloaded.m_streampublicserver, id);
        password = valueOf(reloaded.m_streampassword, id);
        adminPassword = valueOf(reloaded.m_streamadminpassword, id);
        cipherKey = valueOf(reloaded.m_streampeltcipherkey, id);
        introFile = valueOf(reloaded.m_streamintrofile, id);
        backupFile = valueOf(reloaded.m_streambackupfile, id);
        banFile = valueOf(reloaded.m_streambanfile, id);
        ripFile = valueOf(reloaded.m_streamripfile, id);
        w3cFile = valueOf(reloaded.m_streamw3clog, id);
        allowRelay = valueOf(reloaded.m_streamallowrelay, id);
        allowPublicRelay = valueOf(reloaded.m_streamallowpublicrelay, id);
        ripOnly = valueOf(reloaded.m_streamriponly, id);
        autoDumpUsers = valueOf(reloaded.m_streamautodumpusers, id);
        autoDumpSourceTime = valueOf(reloaded.m_streamautodumpsourcetime, id);
        songHistory = valueOf(reloaded.m_streamsonghistory, id);
        listenerTime = valueOf(reloaded.m_streamlistenertime, id);
        reloadedPassword = reloaded.password_unlocked();
    }
    const streamListHooks lists = streamLists();
    const int listID = static_cast<int>(id);
    const utf8 streamText = tos(id);
    streamConfigChange bits = 0;

    scopedLock guard(m_lock);
    auto applyRecordValue = [&](auto& store, const auto& value, streamConfigChange bit) {
        if (store.value(id) == value) return;
        store.set(id, value);
        bits |= bit;
    };
    applyRecordValue(m_streamauthhash, record.authHash, change::authHash);
    applyRecordValue(m_streampath, record.urlPath, change::urlPath);
    applyRecordValue(m_streamrelayurl, record.relayUrl.url(), change::relayUrl);
    applyRecordValue(m_streammaxuser, record.maxUser, change::maxUser);

    // A public server the file no longer gives follows the global one, unreported.
    if (publicServer.value != m_streampublicserver.value(id)) {
        utf8 next = publicServer.value;
        if (publicServer.isSet)
            bits |= change::publicServer;
        else
            next = publicserver_unlocked();
        // When the file gives no value, the reloaded default can differ from the live value at
        // every reload, so this line may run each time; without a bit, that does not look like a
        // change.
        m_streampublicserver.set(id, next);
    }

    // The globals passed in are those of the live object at this moment, so a global option
    // changed afterwards does not reach the stream through this call.
    auto fallback = [&](auto& store, const auto& reloadedOption, const auto& liveGlobal, streamConfigChange bit) {
        if (applyWithFallback(store, id, reloadedOption, liveGlobal)) bits |= bit;
    };
    fallback(m_streamallowrelay, allowRelay, allowrelay_unlocked(), change::allowRelay);
    fallback(m_streamallowpublicrelay, allowPublicRelay, allowpublicrelay_unlocked(), change::allowPublicRelay);
    fallback(m_streamriponly, ripOnly, riponly_unlocked(), change::ripOnly);
    fallback(m_streamautodumpsourcetime, autoDumpSourceTime, autodumpsourcetime_unlocked(),
             change::autoDumpSourceTime);
    fallback(m_streamautodumpusers, autoDumpUsers, autodumpusers_unlocked(), change::autoDumpUsers);
    fallback(m_streamlistenertime, listenerTime, listenertime_unlocked(), change::listenerTime);
    fallback(m_streamsonghistory, songHistory, songhistory_unlocked(), change::songHistory);
    fallback(m_streampeltcipherkey, cipherKey, peltcipherkey_unlocked(), change::cipherKey);

    // The stream password: one the file no longer gives becomes the reloaded global
    // password; an empty result is refused. As above, only a real change counts.
    const utf8 currentPassword = m_streampassword.value(id);
    if (password.value != currentPassword) {
        // Example with an empty default: the live password is "alpha", the file gives none for the
        // stream and the reloaded global is "beta". The first reload picks "beta", stores it and
        // raises the bit. The next again finds empty against "beta", but next now equals the
        // current password, so nothing is stored or reported.
        const utf8 next = password.value.empty() ? reloadedPassword : password.value;
        if (next.empty()) {
            if (!password.isSet) {
                // The stream's own value goes, so the global password applies to it.
                m_streampassword.set(id, utf8());
                bits |= change::password;
            }
            logError("'password' cannot be set to empty. Not applying this change to stream config# " + streamText);
        } else if (next != currentPassword) {
            m_streampassword.set(id, next);
            bits |= change::password;
        }
    }

    const utf8 currentAdminPassword = m_streamadminpassword.value(id);
    if (adminPassword.value != currentAdminPassword) {
        // Unlike the stream password, no reloaded global value is copied in: an option no longer
        // given just clears the stream's own. One given as empty is refused, leaving the live
        // value in place and no bit raised.
        if (!adminPassword.isSet) {
            m_streamadminpassword.set(id, utf8());
            bits |= change::adminPassword;
        } else if (adminPassword.value.empty()) {
            logError("'adminpassword' cannot be set to empty. Not applying this change to stream config# " +
                     streamText);
        } else {
            m_streamadminpassword.set(id, adminPassword.value);
            bits |= change::adminPassword;
        }
    }

    fallback(m_streamintrofile, introFile, introfile_unlocked(), change::introFile);
    fallback(m_streambackupfile, backupFile, backupfile_unlocked(), change::backupFile);

    // A list file the file no longer gives: the stream's own list goes with it.
    auto applyListFile = [&](streamOption<utf8>& store, const reloadedValue<utf8>& reloadedFile,
                             bool (*load)(const utf8&, int), void (*clear)(int), streamConfigChange bit) {
        // Compares names only, so a file whose contents changed under the same name is not loaded
        // again here.
        if (reloadedFile.value == store.value(id)) return;
        if (reloadedFile.isSet) {
            if (!reloadedFile.value.empty()) load(reloadedFile.value, listID);
            store.set(id, reloadedFile.value);
        } else {
            // Removing the entry rather than storing a value brings the live option back to its
            // default, so the next reload of the same file compares equal and does not clear the
            // list again.
            store.remove(id);
            clear(listID);
        }
        bits |= bit;
    };
    applyListFile(m_streambanfile, banFile, lists.loadBanList, lists.clearBanList, change::banFile);
    applyListFile(m_streamripfile, ripFile, lists.loadRipList, lists.clearRipList, change::ripFile);

    const utf8 currentW3c = m_streamw3clog.value(id);
    if (w3cFile.value != currentW3c) {
        if (w3cFile.isSet) {
            // The old log is closed before the new one is opened because both go by the same
            // stream ID. The new name is stored even when logging is off.
            if (!currentW3c.empty()) lists.closeW3cLog(listID);
            if (w3cenable_unlocked() && !w3cFile.value.empty())
                lists.openW3cLog(w3cFile.value, listID);
            m_streamw3clog.set(id, w3cFile.value);
        } else {
            m_streamw3clog.remove(id);
            lists.closeW3cLog(listID);
        }
        bits |= change::w3cLog;
    }

    publishSecrets_unlocked();
    if (bits == 0)
        logInfo("No updates required for stream config# " + streamText);
    else
        logInfo("Updates applied to stream config# " + streamText + " [code: " + tos(bits) + "]");
    return bits;
}

// Lets go of the stream in an order that matters: the hooks run first, while the live options
// still hold the list file names, then the options are removed, and the ID is unlisted last.
void config::removeStreamConfig(unsigned streamID) {
    if (streamID == 0) return;
    const streamListHooks lists = streamLists();
    const int listID = static_cast<int>(streamID);

    scopedLock guard(m_lock);
    // Closes by the global switch alone, without checking that the stream has a log, so the hook
    // must accept a stream with none open.
    if (w3cenable_unlocked()) lists.closeW3cLog(listID);
    const utf8 banFile = m_streambanfile.value(streamID);
    if (savebanlistonexit_unlocked() && m_streambanfile.isSet(streamID) && !banFile.empty())
        lists.saveBanList(banFile, listID);
    const utf8 ripFile = m_streamripfile.value(streamID);
    if (saveriplistonexit_unlocked() && m_streamripfile.isSet(streamID) && !ripFile.empty())
        lists.saveRipList(ripFile, listID);

// Expands to one remove call for each option in the list, so an option added there is cleared here
// without further change. Only the name is used; type, default and flag are ignored.
#define TW_CONFIG_REMOVE_STREAM_VALUE(name, type, def, flag) m_##name.remove(streamID);
    TW_CONFIG_STREAM_OPTIONS_TESTED(TW_CONFIG_REMOVE_STREAM_VALUE)
#undef TW_CONFIG_REMOVE_STREAM_VALUE
    m_streamauthhash.remove(streamID);
    m_streampath.remove(streamID);
    m_streamrelayurl.remove(streamID);
    m_streammaxuser.remove(streamID);
    unlistStream_unlocked(streamID);
    publishSecrets_unlocked();
    logInfo("Removed stream config# " + tos(streamID));
}
