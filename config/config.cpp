/*
 * Builds the process's configuration object and fills the option registry that lets code reach an
 * option by its name. The config constructor expands the option tables into one record per name,
 * each holding pointers to thunks made for that option's store; reset walks those records to clear
 * the values. The object behind gOptions sits in static storage, and counted globalConfigInit
 * objects decide when it is built and destroyed. Members that read or change its state take m_lock
 * first and then use the stores or the _unlocked getters, since the mutex is not recursive.
 */
#include "config/config.h"

#include "base/logMask.h"
#include "config/configLine.h"

#include <new>
#include <unistd.h>

std::atomic<bool> daemonMode(false);

namespace {

// gOptions lives in storage that needs no dynamic initialisation, and is built by
// the first globalConfigInit to run: every translation unit that includes
// config/config.h has one ahead of its own static objects.
union globalConfigSlot {
    // Starting with the char active keeps this a constant initialisation, so no later dynamic
    // initialiser can overwrite a config already built in the slot.
    constexpr globalConfigSlot() : m_none(0) {}
    // Empty because the last globalConfigInit destroys the config; doing it here too would destroy
    // it twice.
    ~globalConfigSlot() {}
    char m_none;
    config m_config;
};

globalConfigSlot s_globalConfig;
// Zero before any constructor runs. With three including units it climbs to 3, the first step
// building the config, and the drop from 1 to 0 at exit destroys it.
int s_globalConfigUsers = 0;

} // namespace

config& gOptions = s_globalConfig.m_config;

namespace configDetail {

globalConfigInit::globalConfigInit() {
    if (s_globalConfigUsers++ == 0) new (&s_globalConfig.m_config) config();
}

globalConfigInit::~globalConfigInit() {
    if (--s_globalConfigUsers == 0) s_globalConfig.m_config.~config();
}

} // namespace configDetail

optionAccessor::optionAccessor(assignOp a, fileAssignOp fa, fetchOp f, countOp c, isMultiOp m, defaultOp d,
                               clearOp cl, givenOp g, hookOp h, bool deferred, int indexed)
    : assign(a), assignFromFile(fa), fetch(f), count(c), isMulti(m), defaultAsString(d), clear(cl), givenIndexes(g), changeHook(h),
      flagDeferred(deferred), flagIndexed(indexed) {}

template <typename S, S config::*M>
void config::assignThunk(uint32_t index, const utf8& text) {
    (this->*M).assign(index, text);
}

template <typename S, S config::*M>
bool config::assignFromFileThunk(uint32_t index, const utf8& text) {
    return (this->*M).assignFromFile(index, text);
}

template <typename S, S config::*M>
utf8 config::fetchThunk(uint32_t index) const {
    return (this->*M).fetch(index);
}

template <typename S, S config::*M>
uint32_t config::countThunk() const {
    return (this->*M).count();
}

template <typename S, S config::*M>
bool config::isMultiThunk() const {
    return (this->*M).isMulti();
}

template <typename S, S config::*M>
utf8 config::defaultThunk() const {
    return (this->*M).defaultText();
}

template <typename S, S config::*M>
void config::clearThunk() {
    (this->*M).clear();
}

namespace {

template <typename T>
std::vector<uint32_t> givenIndexesOf(const singleOption<T>& store) {
    return store.given() ? std::vector<uint32_t>{0} : std::vector<uint32_t>();
}

template <typename T>
std::vector<uint32_t> givenIndexesOf(const streamOption<T>& store) {
    std::vector<uint32_t> indexes;
    for (const auto& entry : store.givenValues()) indexes.push_back(entry.first);
    return indexes;
}

} // namespace

template <typename S, S config::*M>
std::vector<uint32_t> config::givenThunk() const {
    // The store's type picks the overload: a single option yields index 0 or nothing, a stream
    // option the index of each given entry.
    return givenIndexesOf(this->*M);
}

template <typename S, S config::*M>
optionAccessor config::accessorFor(int flag) {
    // S and M are fixed at compile time, so options of different types share one set of
    // signatures. The flag is compared for equality, so a record is deferred or indexed, never
    // both.
    return optionAccessor(&config::assignThunk<S, M>, &config::assignFromFileThunk<S, M>, &config::fetchThunk<S, M>,
                          &config::countThunk<S, M>, &config::isMultiThunk<S, M>, &config::defaultThunk<S, M>,
                          &config::clearThunk<S, M>, &config::givenThunk<S, M>, &config::noChangeHook,
                          flag == TW_OPT_DEFERRED, flag == TW_OPT_INDEXED ? 2 : 0);
}

config::config() {
#define TW_CONFIG_REGISTER(name, type, def, flag)                                                                      \
    m_optionMap.emplace(utf8(#name), accessorFor<decltype(m_##name), &config::m_##name>(flag));
    // Aliases must follow these four tables: each copies its target's record through at(), which
    // throws when the name is not registered yet.
    TW_CONFIG_GLOBAL_OPTIONS(TW_CONFIG_REGISTER)
    TW_CONFIG_REGISTRY_ONLY_OPTIONS(TW_CONFIG_REGISTER)
    TW_CONFIG_STREAM_OPTIONS(TW_CONFIG_REGISTER)
    TW_CONFIG_STREAM_OPTIONS_TESTED(TW_CONFIG_REGISTER)
#undef TW_CONFIG_REGISTER
#define TW_CONFIG_REGISTER_ALIAS(alias, name) m_optionMap.emplace(utf8(#alias), m_optionMap.at(utf8(#name)));
    TW_CONFIG_ALIASES(TW_CONFIG_REGISTER_ALIAS)
#undef TW_CONFIG_REGISTER_ALIAS
}

config::~config() {}

void config::noChangeHook() {}

void config::reset() {
    scopedLock guard(m_lock);
    // Clearing comes before publishSecrets_unlocked, so the log receives the values left after the
    // reset. The name in m_configFile stays.
    for (auto& entry : m_optionMap) (this->*entry.second.clear)();
    m_loadMessages.clear();
    m_pendingOptions.clear();
    m_defaultStreamUnlisted = false;
    publishSecrets_unlocked();
}

void config::publishSecrets_unlocked() const {
    if (this != &gOptions) return;
    // Global passwords go in even when not given, as their defaults; the per-stream loops add only
    // given values.
    std::vector<utf8> secrets{m_password.value(), m_adminpassword.value(), m_ypapikey.value()};
    for (const auto& v : m_streampassword.givenValues()) secrets.push_back(v.second);
    for (const auto& v : m_streamadminpassword.givenValues()) secrets.push_back(v.second);
    for (const auto& v : m_streamauthhash.givenValues()) secrets.push_back(v.second);
    setConfiguredSecrets(secrets);
}

std::vector<utf8> config::loadMessages() const {
    scopedLock guard(m_lock);
    return m_loadMessages;
}

utf8 config::configFile() const {
    scopedLock guard(m_lock);
    return m_configFile;
}

utf8 config::logTag() { return utf8("[CONFIG] "); }

utf8 config::startupLogText() { return utf8(); }

utf8 config::activeLogFile() const {
    scopedLock guard(m_lock);
    // Calling log() or logfile() here would lock m_lock a second time and deadlock.
    return log_unlocked() ? logfile_unlocked() : utf8();
}

bool config::screenLogActive() const {
    scopedLock guard(m_lock);
    return screenlog_unlocked() && log_unlocked();
}

utf8 config::versionString() {
    static const utf8 version(tos(2) + "." + tos(0) + "." + tos(0) + "." + tos(28));
    return version;
}

utf8 config::programName() {
    static const utf8 name("tw_relx2");
    return name;
}

int cpuCount() {
    // sysconf returns -1 on failure, which becomes 0, while 8 stays 8; a caller must handle 0
    // before dividing by the result.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 0;
}
