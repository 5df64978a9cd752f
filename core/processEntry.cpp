#include "core/processEntry.h"

#include "base/thread.h"
#include "config/config.h"
#include "core/mainBody.h"
#include "core/serviceEvents.h"

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace {

Tthread<fthread_stub> signalThread(&signalThreadMain);

// Steps shared by the foreground run and the daemon child, once the signals are
// blocked in the calling thread.
int runWithSignalThread(argumentList& args) {
    // Reset before the signal thread can set it: a stop signal that comes right
    // after start-up must not be wiped out by a later reset.
    resetEventSafe(stopEvent);
    signalThread.start();
    const int result = runService(args);
    pthread_kill(signalThread.id(), SIGTERM);
    signalThread.joinUnchecked();
    return result;
}

} // namespace

int run_dispatch(argumentList& args) {
    if (args.empty()) return run_run(args);
    const utf8 word = toLower(args.front());
    if (word == "install") {
        args.erase(args.begin());
        return run_install();
    }
    if (word == "uninstall") {
        args.erase(args.begin());
        return run_uninstall();
    }
    if (word == "daemon") {
        args.erase(args.begin());
        return run_daemon(args);
    }
    if (word == "run") args.erase(args.begin());
    return run_run(args);
}

int run_install() {
    fputs("install not supported on this platform\n", stderr);
    return -1;
}

int run_uninstall() {
    fputs("uninstall not supported on this platform\n", stderr);
    return -1;
}

int run_run(argumentList& args) {
    if (blockServiceSignals() != 0) {
        fputs("pthread_sigmask failed in run_run()\n", stderr);
        exit(-1);
    }
    return runWithSignalThread(args);
}

int run_daemon(argumentList& args) {
    daemonMode = true;
    resetEventSafe(stopEvent);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child > 0) {
        printf("tw_relx2 going daemon with PID [%ld]\n", static_cast<long>(child));
        exit(0);
    }
    setsid();
    // Let go of the caller's terminal or pipe: a shell pipeline or a remote command
    // that started the daemon would otherwise never see its end, and console lines
    // would go to a terminal that may be gone.
    const int nullFd = open("/dev/null", O_RDWR);
    if (nullFd >= 0) {
        for (int fd = 0; fd <= 2; ++fd) dup2(nullFd, fd);
        if (nullFd > 2) close(nullFd);
    }
    // Relative names are taken from "/" from now on. The umask stays as inherited:
    // clearing it would make every file created through stdio world-writable.
    const int ignored = chdir("/");
    (void)ignored;
    blockServiceSignals();
    return runWithSignalThread(args);
}

int runService(argumentList& args) {
    stdServiceUnix<tw_relx2_service, config> service(gOptions);
    return service.run(args);
}

int signalThreadMain() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2})
        sigaddset(&signals, s);
    while (waitForSingleObject(stopEvent, 0) != 1) {
        int number = 0;
        if (sigwait(&signals, &number) != 0) {
            setEventSafe(stopEvent);
            continue;
        }
        switch (number) {
        case SIGHUP:
            setEventSafe(hangupEvent);
            break;
        case SIGINT:
        case SIGQUIT:
        case SIGTERM:
            setEventSafe(stopEvent);
            break;
        case SIGUSR1:
            setEventSafe(usr1Event);
            break;
        case SIGUSR2:
            setEventSafe(usr2Event);
            break;
        case SIGWINCH:
            setEventSafe(winchEvent);
            break;
        default: // SIGPIPE, SIGCHLD
            break;
        }
    }
    return 0;
}
