// The main body as far as the server stands today: it announces itself, makes sure a
// configuration is loaded, then waits for the service events until told to stop.
// The network threads, listening sockets, relays and directory clients join it here.
#include "core/mainBody.h"

#include "base/file.h"
#include "base/logger.h"
#include "config/config.h"
#include "core/service.h"
#include "core/serviceEvents.h"
#include "core/threadedRunner.h"

#include <string>
#include <unistd.h>

namespace {

void info(const utf8& text) { QEV_logger::log(QEV_logger::infoMessage(text)); }

void logConfigLoadMessages() {
    for (const utf8& text : gOptions.loadMessages()) QEV_logger::log(QEV_logger::warningMessage(text));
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

// Wakes at once on the stop event and looks for a hangup once a second:
// waitForMultipleObjects polls every millisecond, too often for a loop that runs
// for months. SIGWINCH, SIGUSR1 and SIGUSR2 change nothing.
void waitForStop() {
    while (!stopEvent.timedWait(1000)) {
        if (hangupEvent.timedWait(0)) {
            info("[MAIN] Rotating log file");
            QEV_logger::log(QEV_logger::rotateMessage());
            info("[MAIN] Rotated log file");
        }
    }
    requestExit();
    info("[MAIN] Exiting loop");
}

} // namespace

int tw_relx2_service::main(stdServiceBase& service) {
    int result = 0;
    try {
        logConfigLoadMessages();
        logBanner();
        ensureConfiguration(service);
        info("[MAIN] Calculated CPU count is " + tos(cpuCount()));
        waitForStop();
    } catch (const std::exception& e) {
        QEV_logger::log(QEV_logger::errorMessage(e.what()));
        result = -2;
    } catch (...) {
        QEV_logger::log(QEV_logger::errorMessage("[MAIN] Unknown exception caught"));
        result = -1;
    }
    // A further run of the service loads the configuration afresh.
    gOptions.reset();
    return result;
}
