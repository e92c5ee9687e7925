// Signal handling and the orderly exit.
//
// Handlers only record the signal (a byte on a pipe); a background thread in
// the thread table reads it and does the logging, rotation, flushing and the
// orderly exit outside signal context. SIGSEGV and SIGABRT take their
// back-trace on the faulting thread itself, then hand over the same way.
#pragma once

// Installs the handlers for SIGHUP, SIGTERM, SIGUSR1, SIGUSR2, SIGABRT,
// SIGSEGV and SIGPIPE and starts the signal thread. Returns 0 or -1 (logged).
// Holds the termination, hang-up and rotation signals pending until
// signal_setup installs their handlers, so that a signal arriving during
// start-up (after the PID file was written) still takes the orderly path.
// Called on the main thread before any other thread exists.
void signal_hold();
int signal_setup();

// Exit status of every end on a fault (a failed internal check, SIGSEGV,
// SIGABRT): never 0, so that a service manager that restarts a failed
// service (systemd's Restart=on-failure) restarts it. Only SIGTERM ends
// with 0.
constexpr int EXIT_FAULT = 1;

// Closes the listeners, lets the cache save its journal, writes the category
// cache, removes the PID file and ends the process with `status`. Only the
// first caller proceeds; any later caller waits for the process to end.
[[noreturn]] void orderly_exit(int status);

// Orderly exit from a normal (non-signal) context, as the fatal-assertion
// path uses it: logs "Received Signal for Termination", closes the
// listeners, lets the cache save its journal, removes the PID file and exits
// with EXIT_FAULT (1): the process ends on a fault, and its service manager
// must see a failure to restart it.
[[noreturn]] void sigterm();

// Writes a back-trace of up to 20 frames of the calling thread to the native
// log's descriptor (standard error when no log is open).
void quarvelin_trace();
