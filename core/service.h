// The service layer between the process entry and the main body: stdServiceBase runs
// one service (start, main, stop) and owns the global logger's life (start-up with
// its configured elements, the one update to a newly chosen log file, shutdown, and a
// last-resort console logger for fatal errors); stdServiceUnixgeneric fills the
// platform slots; stdServiceUnix<APP, CFG> hands the command line to the
// configuration, picks the logger elements and runs APP::main once per service run.
// Everything here runs on the main thread; other threads only post log messages.
#pragma once

#include "base/utf8.h"
#include "core/serviceEvents.h"

#include <exception>
#include <vector>

// The command-line arguments after the program name, in order.
typedef std::vector<utf8> argumentList;

class stdServiceBase {
public:
    virtual ~stdServiceBase() {}

    // startService, then serviceMain; a failure of either is reported through fatal
    // and gives -1 (-2 when another server holds the log file). stopService runs in
    // every case. Returns the service's result.
    int run(argumentList& args);

    virtual void addDefaultLoggerElements() = 0;
    // Adds the configured elements to the global logger. With update, a file element
    // is added beside the existing ones, the logger thread being stopped for it.
    virtual void addLoggerElements(bool update) = 0;
    virtual void startService() = 0;
    virtual int serviceMain(argumentList& args) = 0;
    // stopHook, then the stop event is set: that is what ends the signal thread.
    virtual void stopService();
    virtual void mainDoneHook() {}
    virtual void startHook() = 0;
    virtual void stopHook() = 0;
    // Posts "<***>\tLogger shutdown", writes everything posted and deletes the logger.
    virtual void loggerShutdown();
    // Without update: a new logger with the configured elements. With update: the
    // running logger gains a file element for the current log file. A failure raises;
    // after a failed update the logger runs on with its old elements, so the error
    // and the shutdown lines still reach them.
    virtual void loggerStartup(const utf8& version, bool update);
    // A fresh logger with only the default console element; never raises.
    virtual void loggerRestartDefault();
    // Reports a failure on a fresh console logger; never raises.
    virtual void fatal(const utf8& message) = 0;
    virtual void captureWorkingDirectory() = 0;

    // The working directory taken at service start, ending in "/".
    static utf8 workingDirectory();

protected:
    static void setWorkingDirectory(const utf8& path);
};

class stdServiceUnixgeneric : public stdServiceBase {
public:
    void startHook() override {}
    void stopHook() override {}
    void fatal(const utf8& message) override;
    void captureWorkingDirectory() override;
};

// What a main body returns to have the service run again from the command line on.
const int restartCode = 45;

// APP: the application class, default-constructed for every run, with
// int main(stdServiceBase&). CFG: the configuration class; the object given is the
// one the command line loads and the logger start-up reads.
template <typename APP, typename CFG>
class stdServiceUnix : public stdServiceUnixgeneric {
public:
    explicit stdServiceUnix(CFG& configuration) : m_config(configuration) {}

    void addDefaultLoggerElements() override;
    void addLoggerElements(bool update) override;
    void startService() override {
        startHook();
        captureWorkingDirectory();
    }
    int serviceMain(argumentList& args) override { return pvt_serviceMainLoop(args); }

private:
    int pvt_serviceMainLoop(argumentList& args);
    // Loads the first argument as the configuration file; any further argument raises
    // "Bad cmd line parameters " followed by each of them and a blank.
    void applyCommandLine(argumentList& args);

    CFG& m_config;
};

// The pieces of the template that do not depend on its arguments.
namespace serviceDetail {
void addConsoleElement(const utf8& name);
// Stops the running logger (update) and adds a file element for path.
void addFileElement(const utf8& name, const utf8& path, bool update);
void raiseBadCommandLine(const argumentList& extra);
void logMainException(const char* what); // null: not a standard exception
void logStartupMarker(const utf8& text);
} // namespace serviceDetail

template <typename APP, typename CFG>
void stdServiceUnix<APP, CFG>::addDefaultLoggerElements() {
    serviceDetail::addConsoleElement(CFG::programName());
}

template <typename APP, typename CFG>
void stdServiceUnix<APP, CFG>::addLoggerElements(bool update) {
    const utf8 file = m_config.activeLogFile();
    if (!file.empty()) serviceDetail::addFileElement(CFG::programName(), file, update);
    if (!update && m_config.screenLogActive()) serviceDetail::addConsoleElement(CFG::programName());
}

template <typename APP, typename CFG>
void stdServiceUnix<APP, CFG>::applyCommandLine(argumentList& args) {
    const argumentList extra = m_config.parseCommandLine(args);
    if (!extra.empty()) serviceDetail::raiseBadCommandLine(extra);
}

template <typename APP, typename CFG>
int stdServiceUnix<APP, CFG>::pvt_serviceMainLoop(argumentList& args) {
    // The stop event of the first run was reset before the signal thread started, so
    // a stop signal that comes at once is kept; only a restart resets it here.
    int result = -1;
    for (bool first = true;; first = false) {
        if (!first) resetEventSafe(stopEvent);
        applyCommandLine(args);
        loggerStartup(CFG::versionString(), false);
        serviceDetail::logStartupMarker(CFG::startupLogText());
        bool escaped = true;
        try {
            APP application;
            result = application.main(*this);
            escaped = false;
        } catch (const std::exception& e) {
            serviceDetail::logMainException(e.what());
        } catch (...) {
            serviceDetail::logMainException(nullptr);
        }
        mainDoneHook();
        loggerShutdown();
        if (escaped || result != restartCode) return result;
    }
}
