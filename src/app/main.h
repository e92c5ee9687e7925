// The process entry and exit paths. The settings the command line sets are
// in runtime/settings.h.
#pragma once

// Process entry, called by main(). Returns the exit status for the paths that
// end before the start-up sequence; the accept loop itself never returns.
int quarvelin_main(int argc, char** argv);

// Orderly exit from a normal (non-signal) context, as the fatal-assertion
// path uses it: logs "Received Signal for Termination", closes the
// listeners, lets the cache save its journal, removes the PID file and exits
// with EXIT_FAULT (1): the process ends on a fault, and its service manager
// must see a failure to restart it.
[[noreturn]] void sigterm();

// Writes a back-trace of up to 20 frames of the calling thread to the native
// log's descriptor (standard error when no log is open).
void quarvelin_trace();

// The version line printed by -v: "%s - VERSION - %s - BUILD - %d".
int get_my_release_build();
