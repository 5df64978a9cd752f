// One stream's effective configuration (streamConfig) with its relay URL (parsedUrl),
// as config::getStreamConfigs builds them from the per-stream options. Plain values:
// every caller owns its copies, and any thread may build, copy and read them.
#pragma once

#include "base/utf8.h"

#include <cstdint>
#include <map>
#include <vector>

// Splits a relay URL into host, port (80 when it names none) and path ("/" when it
// names none, the query kept). An empty URL gives empty parts and port 0. Raises
// "Parse error in relay url (<url>)" when the text holds no "://". Returns the URL.
utf8 parseRelayUrl(const utf8& url, utf8& host, int& port, utf8& path);

class parsedUrl {
public:
    parsedUrl() {}
    explicit parsedUrl(const utf8& url); // raises as parseRelayUrl does

    const utf8& url() const { return m_url; }
    const utf8& host() const { return m_host; }
    const utf8& path() const { return m_path; }
    int port() const { return m_port; }
    bool isSet() const { return !m_url.empty(); }

private:
    utf8 m_url;
    utf8 m_host;
    utf8 m_path;
    int m_port = 0;
};

class streamConfig {
public:
    streamConfig() {}
    // The relay URL is parsed here, so a bad one raises the parse error.
    streamConfig(unsigned streamID, const utf8& authHash, const utf8& urlPath, const utf8& relayUrl,
                 unsigned maxUser, const utf8& adminPassword, const utf8& password, const utf8& publicServer,
                 bool allowRelay, bool allowPublicRelay);

    unsigned streamID = 1;
    utf8 authHash;
    utf8 urlPath;
    parsedUrl relayUrl;
    unsigned maxUser = 0; // 0: the global maxuser applies
    utf8 adminPassword;
    utf8 password;
    utf8 publicServer;
    bool allowRelay = true;
    bool allowPublicRelay = true;
};

// By stream id, in ascending order.
typedef std::map<unsigned, streamConfig> streamConfigMap;
typedef std::vector<streamConfig> streamConfigList;

// What config::updateStreamConfig changed for one stream, as bits; 0: nothing.
typedef uint32_t streamConfigChange;

namespace streamConfigChanges {
const streamConfigChange authHash = 0x1;
const streamConfigChange urlPath = 0x2;
const streamConfigChange relayUrl = 0x4;
const streamConfigChange maxUser = 0x8;
const streamConfigChange password = 0x10;
const streamConfigChange adminPassword = 0x20;
const streamConfigChange publicServer = 0x40;
const streamConfigChange allowRelay = 0x80;
const streamConfigChange allowPublicRelay = 0x100;
const streamConfigChange ripOnly = 0x200;
const streamConfigChange autoDumpSourceTime = 0x400;
const streamConfigChange autoDumpUsers = 0x800;
const streamConfigChange listenerTime = 0x1000;
const streamConfigChange songHistory = 0x2000;
const streamConfigChange cipherKey = 0x4000;
const streamConfigChange introFile = 0x8000;
const streamConfigChange backupFile = 0x10000;
const streamConfigChange banFile = 0x20000;
const streamConfigChange ripFile = 0x40000;
const streamConfigChange w3cLog = 0x80000;
} // namespace streamConfigChanges
