// The main body: announce the server, make sure a configuration is loaded, start
// the network threads, check the configuration, open the access logs and lists,
// start relays, listening sockets and directory clients, wait for the service
// events until told to stop, then shut everything down in order.
#include "core/mainBody.h"

#include "base/file.h"
#include "base/logger.h"
#include "base/socketOps.h"
#include "config/config.h"
#include "core/directoryHooks.h"
#include "core/handlerHooks.h"
#include "core/microServer.h"
#include "core/serverIdentity.h"
#include "core/service.h"
#include "core/serviceEvents.h"
#include "core/startupPlan.h"
#include "core/storeHooks.h"
#include "core/threadedRunner.h"

#include <climits>
#include <string>
#include <sys/select.h>
#include <unistd.h>
#include <vector>

namespace {

// Each shutdown wait looks every 100 ms, at most 100 times.
const int shutdownPollMicroseconds = 100000;
const int shutdownPolls = 100;
const int loopWaitMs = 1000;
// How often the loop looks at the events other than stop, which wakes it at once.
const int eventPollMs = 100;

void info(const utf8& text) { QEV_logger::log(QEV_logger::infoMessage(text)); }
void warning(const utf8& text) { QEV_logger::log(QEV_logger::warningMessage(text)); }

void sleepSelect(int seconds, int microseconds) {
    timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = microseconds;
    ::select(0, nullptr, nullptr, nullptr, &tv);
}

void logConfigLoadMessages() {
    for (const utf8& text : gOptions.loadMessages()) warning(text);
}

void logBanner() {
    const utf8 stars(std::string(63, '*'));
    info(stars);
    info("** Marlowind Vrakhouse (VRAK)");
    info("** Use \"tw_relx filename.conf\" to specify a config file.");
    info(stars);
    info("[Marlowind] VRAK/posix(linux x86) v" + config::versionString() + " (Jul 25 2011) starting up...");
    info("[MAIN] PID: " + tos(static_cast<long>(getpid())));
}

// The text up to and including the last "/"; empty when there is none.
utf8 dirName(const utf8& path) {
    const size_t slash = path.rfind('/');
    return slash == utf8::npos ? utf8() : path.substr(0, slash + 1);
}

void ensureConfiguration(stdServiceBase& service) {
    const utf8 named = gOptions.configFile();
    if (!named.empty() && config::fileExists(named)) {
        info("[MAIN] Loaded config from " + named);
        return;
    }
    const utf8 logFileBefore = gOptions.logfile();
    if (!gOptions.chooseConfigFile()) {
        if (!named.empty()) throwRuntimeError("[MAIN] Passed config file does not exist (check the file path exists)");
        throwRuntimeError("[MAIN] No config file passed");
    }
    const utf8 logFile = gOptions.logfile();
    if (logFile != logFileBefore) {
        const utf8 folder = dirName(logFile);
        if (!folder.empty() && !existsByGlob(folder.toStdString()))
            throwRuntimeError("[MAIN] Log file path does not exist (check the folder path exists)");
        service.loggerStartup(config::versionString(), true);
    }
    info("[MAIN] Loaded config from " + gOptions.configFile());
}

void startNetworkThreads(std::vector<threadedRunner*>& runners) {
    const int count = networkThreadCount(gOptions.cpucount(), cpuCount());
    info("[MAIN] Starting " + tos(count) + " network threads");
    for (int i = 0; i < count; ++i) {
        runners.push_back(new threadedRunner);
        runners.back()->start();
    }
}

// A source password anywhere: the global one, a configured stream's own, or the own
// one of stream 1, which legacy sources feed whether it is configured or not.
bool anySourcePassword(const streamConfigMap& configs) {
    if (!gOptions.password().empty() || !gOptions.streampassword(1).empty()) return true;
    for (const auto& entry : configs)
        if (!entry.second.password.empty()) return true;
    return false;
}

void checkConfiguration() {
    const streamConfigMap configs = gOptions.getStreamConfigs();
    checkDirectoryRequirements(configs, gOptions.yp2(), gOptions.publicserver());
    // The fallback of an empty admin password to the source password stays an
    // effective value (config::effectiveAdminPassword): never stored, so never
    // written back by configrewrite.
    checkPasswords(gOptions.adminpassword(), gOptions.password());
    // A misspelt password line would otherwise leave every source refused with no
    // word of why.
    if (!anySourcePassword(configs)) warning("[MAIN] No source password is set: sources cannot log in");
    if (gOptions.prepareCredentials(configs) != 0)
        throwRuntimeError(config::logTag() +
                          "Check the stream configurations above or ensure `adminpassword' and `password' have been set.");
}

void openLogsAndLists() {
    const config::streamListHooks store = config::streamLists();
    if (gOptions.w3cenable()) store.openW3cLog(gOptions.w3clog(), 0);
    store.loadBanList(gOptions.banfile(), 0);
    store.loadRipList(gOptions.ripfile(), 0);
    for (const auto& entry : gOptions.getStreamConfigs()) {
        const unsigned id = entry.first;
        const int sid = static_cast<int>(id);
        if (gOptions.streamw3clog_isSet(id)) store.openW3cLog(gOptions.streamw3clog(id), sid);
        if (gOptions.streambanfile_isSet(id)) store.loadBanList(gOptions.streambanfile(id), sid);
        if (gOptions.streamripfile_isSet(id)) store.loadRipList(gOptions.streamripfile(id), sid);
    }
}

// The address the machine's own name resolves to; empty when the name cannot be
// read. A name that does not resolve stops the start-up.
utf8 localHostAddress(int port) {
    char name[HOST_NAME_MAX + 1];
    if (gethostname(name, sizeof(name)) != 0) {
        warning("[MAIN] gethostname() failed");
        return utf8();
    }
    // POSIX leaves a truncated name without its terminator.
    name[HOST_NAME_MAX] = '\0';
    return socketOps::resolveTHROW(name, port);
}

void openListeningSockets() {
    const int port = gOptions.portbase();
    // Legacy sources use port + 1, so 65535 has no room either; 0 would let the
    // kernel pick a port no player knows.
    if (port < 1 || port > 65534)
        throwRuntimeError("Error opening port " + tos(port) + " because it is not a valid port number");
    const utf8 dst = normaliseListenAddress(gOptions.dstip());
    setServerPort(port);
    setServerHost(dst.empty() ? localHostAddress(port) : dst);
    const listeningPlan plan = planListeningSockets(gOptions.srcip(), gOptions.dstip(), port);
    if (plan.sharedForOneAddress)
        warning("[MAIN] Only one of srcip and dstip is set: sources and listeners share one socket on " +
                plan.sockets.front().address + ":" + tos(port));
    for (const listeningSocketSpec& s : plan.sockets) scheduleOrDelete(new microServer(s.address, s.port, s.mask));
}

void startDirectoryClients() {
    directoryClientHooks& yp = directoryClients();
    scheduleOrDelete(yp.createYp1());
    scheduleOrDelete(yp.createYp2());
}

// The 1-based index of the first service event found set, 0 after timeoutMs. The
// stop event ends the wait at once; the others are looked at every eventPollMs
// (waitForMultipleObjects alone would look every millisecond for months).
int waitForServiceEvent(Win32SyncObject* const* events, int count, int timeoutMs) {
    for (int waited = 0;; waited += eventPollMs) {
        const int found = waitForMultipleObjects(count, events, false, 0);
        if (found != 0 || waited >= timeoutMs) return found;
        stopEvent.timedWait(eventPollMs);
    }
}

// The service events in the order of the wait, by the 1-based index it reports.
enum serviceEvent { timedOut, stopped, winched, hungUp, user1, user2 };

int runLoop() {
    Win32SyncObject* const serviceEvents[] = {&stopEvent, &winchEvent, &hangupEvent, &usr1Event, &usr2Event};
    const int count = static_cast<int>(sizeof(serviceEvents) / sizeof(serviceEvents[0]));
    for (;;) {
        if (exitRequested()) {
            info("[MAIN] Exiting loop");
            if (gOptions.configrewrite()) gOptions.rewriteConfigFile();
            return 0;
        }
        switch (waitForServiceEvent(serviceEvents, count, loopWaitMs)) {
        case stopped:
            requestExit();
            break;
        case hungUp:
            info("[MAIN] Rotating log file");
            QEV_logger::log(QEV_logger::rotateMessage());
            info("[MAIN] Rotated log file");
            break;
        case timedOut:
        case winched:
        case user1:
        case user2:
        default: // a failed wait
            break;
        }
    }
}

void saveListsAndCloseLogs() {
    const config::streamListHooks store = config::streamLists();
    const bool saveBans = gOptions.savebanlistonexit();
    const bool saveRips = gOptions.saveriplistonexit();
    if (saveBans) store.saveBanList(gOptions.banfile(), 0);
    if (saveRips) store.saveRipList(gOptions.ripfile(), 0);
    if (gOptions.w3cenable()) store.closeW3cLog(0);
    streamConfigMap configs;
    try {
        configs = gOptions.getStreamConfigs();
    } catch (const std::exception& e) {
        // Only a relay URL that no longer parses; its streams' lists stay as they are.
        QEV_logger::log(QEV_logger::errorMessage(e.what()));
    }
    for (const auto& entry : configs) {
        const unsigned id = entry.first;
        const int sid = static_cast<int>(id);
        if (saveBans && gOptions.streambanfile_isSet(id) && !gOptions.streambanfile(id).empty())
            store.saveBanList(gOptions.streambanfile(id), sid);
        if (saveRips && gOptions.streamripfile_isSet(id) && !gOptions.streamripfile(id).empty())
            store.saveRipList(gOptions.streamripfile(id), sid);
        if (gOptions.streamw3clog_isSet(id)) store.closeW3cLog(sid);
    }
}

// Streams end first, then the directory clients get their last removals out while
// the network threads still run, then the threads stop; lists and logs last.
void shutdown(std::vector<threadedRunner*>& runners) {
    requestExit();
    streamStoreHooks& store = streamStore();
    if (store.totalStreams() > 0) {
        info("[MAIN] Terminating sources (may take up to 10 seconds if required)");
        store.killAllStreams();
        for (int i = 0; i < shutdownPolls && store.totalStreams() > 0; ++i) sleepSelect(0, shutdownPollMicroseconds);
    }
    directoryClientHooks& yp = directoryClients();
    if (yp.yp1PendingRequests() != 0 || yp.yp2PendingRequests() != 0) {
        info("[MAIN] Waiting for final YP remsrvs (may take up to 10 seconds if required)");
        for (int i = 0; i < shutdownPolls && yp.yp1PendingRequests() != 0; ++i)
            sleepSelect(0, shutdownPollMicroseconds);
        for (int i = 0; i < shutdownPolls && yp.yp2PendingRequests() != 0; ++i)
            sleepSelect(0, shutdownPollMicroseconds);
    }
    info("[MAIN] Runner shutdown");
    for (threadedRunner* r : runners) {
        r->stop(1);
        r->joinUnchecked();
        delete r;
    }
    runners.clear();
    saveListsAndCloseLogs();
}

} // namespace

int tw_relx2_service::main(stdServiceBase& service) {
    // A further run of the service starts with the flag down again.
    resetExitRequest();
    setUserAgent(userAgentPrefix + config::versionString());
    socketOps::raiseDescriptorLimit();
    std::vector<threadedRunner*> runners;
    int result = 0;
    try {
        logConfigLoadMessages();
        logBanner();
        ensureConfiguration(service);
        info("[MAIN] Calculated CPU count is " + tos(cpuCount()));
        startNetworkThreads(runners);
        checkConfiguration();
        openLogsAndLists();
        for (const streamConfig& relay : gOptions.getRelayStreamConfigs()) scheduleRelay(relay);
        openListeningSockets();
        startDirectoryClients();
        result = runLoop();
    } catch (const std::exception& e) {
        QEV_logger::log(QEV_logger::errorMessage(e.what()));
        result = -2;
    } catch (...) {
        QEV_logger::log(QEV_logger::errorMessage("[MAIN] Unknown exception caught"));
        result = -1;
    }
    shutdown(runners);
    // A further run of the service loads the configuration afresh.
    gOptions.reset();
    return result;
}
