// The server's configuration: option registry with built-in defaults, typed and
// per-stream getters, file reader and rewriter, setOption and the streamauthhash
// updater. gOptions is the process's object; the admin reload builds private ones.
// Any thread may call the public members: they take the config mutex (not
// recursive) for the call and return copies.
#pragma once

#include "base/logger.h"
#include "base/sync.h"
#include "base/utf8.h"
#include "config/optionStore.h"
#include "config/optionTable.h"
#include "config/streamConfig.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <vector>

class config;

// One registry record per option name. The operations are members of config and run
// on the object whose registry holds the record, so the reload's private object
// shares the record type. An alias has a record equal to that of its option.
struct optionAccessor {
    typedef void (config::*assignOp)(uint32_t index, const utf8& text);
    typedef bool (config::*fileAssignOp)(uint32_t index, const utf8& text);
    typedef utf8 (config::*fetchOp)(uint32_t index) const;
    typedef uint32_t (config::*countOp)() const;
    typedef bool (config::*isMultiOp)() const;
    typedef utf8 (config::*defaultOp)() const;
    typedef void (config::*clearOp)();
    typedef std::vector<uint32_t> (config::*givenOp)() const;
    typedef void (*hookOp)();

    optionAccessor(assignOp a, fileAssignOp fa, fetchOp f, countOp c, isMultiOp m, defaultOp d, clearOp cl, givenOp g,
                   hookOp h, bool deferred, int indexed);

    assignOp assign;
    // The file reader's assign: false, and the value left as it was, for a number
    // that is not one or does not fit the option's type.
    fileAssignOp assignFromFile;
    fetchOp fetch;
    countOp count;
    isMultiOp isMulti;
    defaultOp defaultAsString;
    clearOp clear;
    // The indexes that hold a value of their own (for a single option: 0 once given).
    givenOp givenIndexes;
    hookOp changeHook;
    bool flagDeferred;
    int flagIndexed;
};

class config {
public:
    config();
    ~config();
    config(const config&) = delete;
    config& operator=(const config&) = delete;

    // Reads a configuration file (and the files it includes) into this object and
    // records its name; true when the file could be opened.
    bool load(const utf8& fileName);
    // Loads the first argument as the configuration file; returns the others.
    std::vector<utf8> parseCommandLine(const std::vector<utf8>& args);

    // Lets the console user pick ./*.ini or ./*.conf; false when nothing was loaded.
    // Never asks while daemonMode is set. The second form reads the answer from `in`
    // and posts its messages through `post` instead of the logger.
    typedef std::function<void(const QEV_logger::message&)> messagePoster;
    bool chooseConfigFile();
    bool chooseConfigFile(std::istream& in, const messagePoster& post);

    static bool fileExists(const utf8& path);
    // Every option back to its default; load messages and pending values dropped.
    void reset();
    std::vector<utf8> loadMessages() const;
    utf8 configFile() const;
    static utf8 logTag();
    static utf8 startupLogText();
    utf8 activeLogFile() const;
    bool screenLogActive() const;

    // Sets one option by name; "name_<n>" sets stream n of an indexed option. Raises
    // "Unknown option <name>" for a name that is not registered, and refuses a stream
    // number outside 1..2147483647 and a value that would not read back as one line.
    // log, screenlog and logfile only take effect at the next start.
    void setOption(const utf8& name, const utf8& value);
    // Writes every option back into the loaded file (replacing it whole); false and
    // an error posted when it could not, the old file then being left as it was.
    bool rewriteConfigFile();
    // Replaces (replace true) or deletes the streamauthhash line of a stream in the
    // file and the files it includes, keeping every other line and each file's mode;
    // each changed file's old text is kept as "<file>.backup". `found` becomes true
    // when a line of that stream was met or appended. Refuses a hash that would not
    // fit on one configuration line. Updates of config files are serialised.
    bool updateStreamAuthHash(unsigned streamID, const utf8& fileName, const utf8& hash, bool replace, bool& found,
                              bool topLevel);
    bool updateStreamAuthHash(int streamID, const utf8& fileName, const utf8& hash, bool replace, bool& found,
                              bool topLevel) {
        return updateStreamAuthHash(static_cast<unsigned>(streamID), fileName, hash, replace, found, topLevel);
    }

    // One record per configured stream, with the fallbacks to the global options
    // applied (streamConfig.h). No streamid line at all gives an empty map. Raises
    // the parse error of a bad streamrelayurl.
    streamConfigMap getStreamConfigs() const;
    // The records of getStreamConfigs whose relay URL is set, by stream id.
    streamConfigList getRelayStreamConfigs() const;
    // A connection's silence limit in seconds (0: none): the stream's own
    // streamautodumpsourcetime when given and not 0, else autodumpsourcetime.
    // Stream 0 counts as stream 1.
    int effectiveAutoDumpSourceTime(unsigned streamID) const;
    int effectiveAutoDumpSourceTime(int streamID) const {
        return effectiveAutoDumpSourceTime(static_cast<unsigned>(streamID));
    }
    // adminpassword, or password when adminpassword is empty. Use this instead of
    // setting adminpassword: a fallback is no password of the admin's own.
    utf8 effectiveAdminPassword() const;

    // Refills the process-wide credential tables from this object's passwords and
    // the records; posts an error and returns 1 when a stream has equal passwords or
    // none at all, else 0 (the tables are filled either way).
    int prepareCredentials(const streamConfigMap& configs) const;
    // A copy of the Basic credential text (Base64 of "admin:" and the password) that
    // a request for the stream must carry; stream 0 holds the global passwords.
    // Empty when there is none: an empty password opens nothing.
    static utf8 credentialFor(unsigned streamID, bool admin);

    // The runtime reload of stream configurations: this is the live object, reloaded
    // a private one loaded from the file again, record a stream of its
    // getStreamConfigs. Each holds the config mutex for its whole length (the list
    // and log hooks run inside it) and does nothing for stream 0.
    // Lists a stream that only the reloaded file has, from its record.
    void addStreamConfig(const config& reloaded, const streamConfig& record);
    // Brings a stream that both have up to date; returns what changed.
    streamConfigChange updateStreamConfig(const config& reloaded, const streamConfig& record);
    // Takes a stream out: its options go, every other stream keeps its id and options.
    void removeStreamConfig(unsigned streamID);
    void removeStreamConfig(int streamID) { removeStreamConfig(static_cast<unsigned>(streamID)); }

    // The ban and reserved-IP lists and the W3C logs that start-up, shutdown and the
    // reload open, load, save and drop. They live in a later folder, which registers
    // them at start-up, before any thread runs; an entry it does not set does nothing.
    struct streamListHooks {
        bool (*loadBanList)(const utf8& fileName, int listID) = [](const utf8&, int) { return true; };
        bool (*saveBanList)(const utf8& fileName, int listID) = [](const utf8&, int) { return true; };
        void (*clearBanList)(int listID) = [](int) {}; // every entry of that list goes
        bool (*loadRipList)(const utf8& fileName, int listID) = [](const utf8&, int) { return true; };
        bool (*saveRipList)(const utf8& fileName, int listID) = [](const utf8&, int) { return true; };
        void (*clearRipList)(int listID) = [](int) {};
        void (*openW3cLog)(const utf8& fileName, int streamID) = [](const utf8&, int) {};
        void (*closeW3cLog)(int streamID) = [](int) {};
    };
    static void setStreamListHooks(const streamListHooks& hooks);
    static streamListHooks streamLists();

    static utf8 versionString();
    static utf8 programName();
    static void noChangeHook();

// Getters: one per option, named after it. A per-stream getter returns the stream's
// own value or the option's default, never the global option; callers wanting the
// effective value take the global getter when the _isSet test is false. The private
// *_unlocked twins are for members that already hold the config mutex.
#define TW_CONFIG_DECLARE_GLOBAL(name, type, def, flag)                                                                \
public:                                                                                                                \
    type name() const {                                                                                                \
        scopedLock guard(m_lock);                                                                                      \
        return m_##name.value();                                                                                       \
    }                                                                                                                  \
                                                                                                                       \
private:                                                                                                               \
    type name##_unlocked() const { return m_##name.value(); }                                                          \
    singleOption<type> m_##name{def};

#define TW_CONFIG_DECLARE_REGISTRY_ONLY(name, type, def, flag)                                                         \
private:                                                                                                               \
    singleOption<type> m_##name{def};

#define TW_CONFIG_DECLARE_STREAM(name, type, def, flag)                                                                \
public:                                                                                                                \
    type name(unsigned streamID) const {                                                                               \
        scopedLock guard(m_lock);                                                                                      \
        return m_##name.value(streamID);                                                                               \
    }                                                                                                                  \
    type name(int streamID) const { return name(static_cast<unsigned>(streamID)); }                                    \
                                                                                                                       \
private:                                                                                                               \
    type name##_unlocked(unsigned streamID) const { return m_##name.value(streamID); }                                 \
    streamOption<type> m_##name{def};

#define TW_CONFIG_DECLARE_STREAM_TESTED(name, type, def, flag)                                                         \
    TW_CONFIG_DECLARE_STREAM(name, type, def, flag)                                                                    \
public:                                                                                                                \
    bool name##_isSet(unsigned streamID) const {                                                                       \
        scopedLock guard(m_lock);                                                                                      \
        return m_##name.isSet(streamID);                                                                               \
    }                                                                                                                  \
    bool name##_isSet(int streamID) const { return name##_isSet(static_cast<unsigned>(streamID)); }                    \
                                                                                                                       \
private:                                                                                                               \
    bool name##_isSet_unlocked(unsigned streamID) const { return m_##name.isSet(streamID); }

private:
    struct readingFiles;
    friend class configTestPeer;

    template <typename S, S config::*M>
    void assignThunk(uint32_t index, const utf8& text);
    template <typename S, S config::*M>
    bool assignFromFileThunk(uint32_t index, const utf8& text);
    template <typename S, S config::*M>
    utf8 fetchThunk(uint32_t index) const;
    template <typename S, S config::*M>
    uint32_t countThunk() const;
    template <typename S, S config::*M>
    bool isMultiThunk() const;
    template <typename S, S config::*M>
    utf8 defaultThunk() const;
    template <typename S, S config::*M>
    void clearThunk();
    template <typename S, S config::*M>
    std::vector<uint32_t> givenThunk() const;
    template <typename S, S config::*M>
    static optionAccessor accessorFor(int flag);

    streamConfig streamConfigFor_unlocked(unsigned streamID) const;
    // For the process's object: hands the log its passwords and hashes to mask, after
    // every change of them (a reload's private object keeps them to itself).
    void publishSecrets_unlocked() const;
    void unlistStream_unlocked(unsigned streamID);
    bool readConfigFile(const utf8& fileName, bool topLevel, readingFiles& reading);
    bool buildRewrittenText(std::string& text) const;
    bool updateAuthHashIn(uint32_t streamID, const utf8& fileName, const utf8& hash, bool replace, bool& found,
                          bool topLevel, readingFiles& reading);

    mutable QEV_namespace::mutex m_lock;
    std::map<utf8, optionAccessor> m_optionMap;
    std::vector<utf8> m_loadMessages;
    std::map<utf8, utf8> m_pendingOptions; // deferred options set at run time
    utf8 m_configFile;
    // The version 1 relay lines, folded into streamrelayurl of stream 1 by load.
    utf8 m_relayServerV1;
    utf8 m_relayPortV1;
    // Set when the reload removed the stream whose id the unlisted streamid indexes
    // read as (1), so that they stop bringing it back.
    bool m_defaultStreamUnlisted = false;

    TW_CONFIG_GLOBAL_OPTIONS(TW_CONFIG_DECLARE_GLOBAL)
    TW_CONFIG_REGISTRY_ONLY_OPTIONS(TW_CONFIG_DECLARE_REGISTRY_ONLY)
    TW_CONFIG_STREAM_OPTIONS(TW_CONFIG_DECLARE_STREAM)
    TW_CONFIG_STREAM_OPTIONS_TESTED(TW_CONFIG_DECLARE_STREAM_TESTED)

#undef TW_CONFIG_DECLARE_GLOBAL
#undef TW_CONFIG_DECLARE_REGISTRY_ONLY
#undef TW_CONFIG_DECLARE_STREAM
#undef TW_CONFIG_DECLARE_STREAM_TESTED
};

// The number of processors online; 0 when the system cannot tell.
int cpuCount();

// Set by the daemon start before it forks; the chooser never asks while it is set.
extern std::atomic<bool> daemonMode;

// The process-wide configuration. It is built before any static object of a
// translation unit that includes this header, whatever the link order, and lives
// until the last of them is destroyed.
extern config& gOptions;

namespace configDetail {
class globalConfigInit {
public:
    globalConfigInit();
    ~globalConfigInit();
};
static globalConfigInit s_globalConfigInit;
} // namespace configDetail
