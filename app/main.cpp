// Start-up unit of the tw_relx2 executable: registers the implementations of the
// later folders into the hooks of the earlier ones, then hands the command line to
// the process entry, whose result is the exit status.
#include "core/processEntry.h"

int main(int argc, char** argv) {
    argumentList args;
    for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));
    return run_dispatch(args);
}
