// The outermost layer of the process: the command word (install, uninstall, daemon,
// run; any case), the foreground and daemon runs, and the signal thread, the only
// thread that takes the nine service signals (with sigwait) and turns them into the
// service events. Called once, from main, on the main thread.
#pragma once

#include "core/service.h"

// Chooses the mode from the first argument, which it removes when it is a command
// word; any other first argument stays, to be read as the configuration file.
// Returns the process exit status.
int run_dispatch(argumentList& args);

// Print that the platform has no service installation; -1.
int run_install();
int run_uninstall();
// Blocks the service signals, then runs the service with the signal thread beside it.
int run_run(argumentList& args);
// Forks: the parent prints the child's PID and exits 0; the child leaves the
// terminal's session and the folder it was started from, then runs as run_run does.
int run_daemon(argumentList& args);
// One service run with the server's main body over the global configuration.
int runService(argumentList& args);
// The signal thread's body; returns 0 once the stop event is set.
int signalThreadMain();
