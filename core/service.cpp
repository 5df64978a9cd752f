/*
 * Runs one service from start to stop and manages the global logger around it. run() turns an
 * exception from the start or the main part into a fatal message and a negative result, and then
 * reaches stopService as a normal return does. loggerStartup either replaces the logger or extends
 * the running one, while fatal brings up a console logger for a single message. The serviceDetail
 * functions do the logger and error work for the stdServiceUnix template.
 */
#include "core/service.h"

#include "base/file.h"
#include "base/logger.h"

#include <memory>

namespace {

// One day: 24 * 60 * 60 * 1000 milliseconds.
const int logRotateIntervalMs = 86400000;
const int logBackupCount = 5;

utf8& workingDirectoryText() {
    static utf8 text;
    return text;
}

void post(const QEV_logger::message& m) { QEV_logger::log(m); }

} // namespace

int stdServiceBase::run(argumentList& args) {
    int result = -1;
    try {
        startService();
        result = serviceMain(args);
    } catch (const QEV_logger::fileInUse& e) {
        // Refused like a port in use: the start-up failed and said why.
        fatal(e.what());
        result = -2;
    } catch (const std::exception& e) {
        fatal(e.what());
        result = -1;
    } catch (...) {
        fatal("Unknown exception");
        result = -1;
    }
    stopService();
    return result;
}

void stdServiceBase::stopService() {
    stopHook();
    setEventSafe(stopEvent);
}

void stdServiceBase::loggerShutdown() {
    // Lets loggerStartup and loggerRestartDefault call this without asking whether a logger
    // exists.
    if (!QEV_logger::globalLogger()) return;
    post(QEV_logger::infoMessage("<***>\tLogger shutdown"));
    QEV_logger::destroyGlobalLogger();
}

void stdServiceBase::loggerStartup(const utf8& version, bool update) {
    // An update needs a logger to update; without one it is a fresh start.
    if (!QEV_logger::globalLogger()) update = false;
    try {
        if (!update) {
            loggerShutdown();
            QEV_logger::createGlobalLogger();
        }
        addLoggerElements(update);
        QEV_logger::loggerThread* l = QEV_logger::globalLogger();
        // A new logger has not been started, and an update with a log file stopped the thread to
        // add its element. An update with no log file leaves the thread running, hence the test.
        if (!l->started()) l->start();
    } catch (...) {
        QEV_logger::loggerThread* l = QEV_logger::globalLogger();
        if (update) {
            // Back to the elements it had, so that whoever handles the failure can
            // still log it and shut down in order.
            if (l && !l->started()) {
                // A second failure here is swallowed, so that the throw below still passes on the
                // one that made the update fail.
                try {
                    l->start();
                } catch (...) {
                }
            }
        } else {
            QEV_logger::destroyGlobalLogger();
        }
        throw;
    }
    if (update) {
        post(QEV_logger::infoMessage("[MAIN] Logger updating log file to use"));
    } else {
        post(QEV_logger::infoMessage("<***>\tLogger startup"));
        post(QEV_logger::infoMessage("<***>\tversion " + version));
    }
}

void stdServiceBase::loggerRestartDefault() {
    // Callers are already reporting a failure, so one that happens here is dropped rather than
    // allowed to replace it.
    try {
        loggerShutdown();
        QEV_logger::loggerThread* l = QEV_logger::createGlobalLogger();
        addDefaultLoggerElements();
        l->start();
    } catch (...) {
    }
}

utf8 stdServiceBase::workingDirectory() { return workingDirectoryText(); }

void stdServiceBase::setWorkingDirectory(const utf8& path) { workingDirectoryText() = path; }

void stdServiceUnixgeneric::fatal(const utf8& message) {
    // The message matters more than the working directory, which may be gone.
    try {
        captureWorkingDirectory();
    } catch (...) {
    }
    try {
        loggerRestartDefault();
        post(QEV_logger::errorMessage("<***>\t" + message));
        // Closing the logger at once writes the message out before fatal returns.
        loggerShutdown();
    } catch (...) {
    }
}

void stdServiceUnixgeneric::captureWorkingDirectory() { setWorkingDirectory(currentDirectory()); }

namespace serviceDetail {

void addConsoleElement(const utf8& name) {
    QEV_logger::globalLogger()->addElement(std::make_unique<QEV_logger::consoleLogger_element>(name));
}

void addFileElement(const utf8& name, const utf8& path, bool update) {
    QEV_logger::loggerThread* l = QEV_logger::globalLogger();
    // Elements are only added while the logger thread stands still.
    if (update) QEV_logger::stopLogger(*l);
    // The logger takes ownership of the element. After an update the thread is still stopped at
    // this point; loggerStartup starts it again.
    l->addElement(std::make_unique<QEV_logger::fileLogger_element>(name, path, logRotateIntervalMs, logBackupCount));
}

void raiseBadCommandLine(const argumentList& extra) {
    // Extra arguments x and y give "Bad cmd line parameters x y ", with the last blank kept.
    utf8 text("Bad cmd line parameters ");
    for (const utf8& argument : extra) text += argument + " ";
    throwRuntimeError(text);
}

void logMainException(const char* what) {
    if (what)
        post(QEV_logger::errorMessage(utf8("<***>\tException in main: ") + what));
    else
        post(QEV_logger::errorMessage("<***>\tUnknown exception in main()"));
}

void logStartupMarker(const utf8& text) { post(QEV_logger::debugMessage("<***>\t" + text)); }

} // namespace serviceDetail
