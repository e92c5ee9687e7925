// Re-reading the configuration file without a restart (SIGUSR2).
//
// A reload checks the file the way `quarvelin -n` does, in a child process
// running this very binary on the bytes read once, so that what is checked
// is what is loaded. Only when the check passes are the sections' new values
// read and put in force, all of them in one pass; a file that fails leaves
// the running configuration as it is and logs each problem once, with its
// section, entry and field. Connections, listeners and the requests in
// flight are kept: a request goes on with what was already decided for it
// (its profiles, permissions, allowances and route).
#pragma once

// Set in the environment of the check a reload runs (see config_check).
constexpr const char* RELOAD_CHECK_VARIABLE = "QUARVELIN_RELOAD_CHECK";

// Keeps the command line the process was started with (before the
// arguments are blanked), for the check a reload runs.
void reload_command_line_save(int argc, char** argv);

// Asks for a reload; returns at once. The reload runs on its own thread,
// so the signal thread stays free for the signals that follow. Requests
// that arrive while one runs are merged into one more reload after it.
void reload_request();

// Starts the thread that runs the reloads.
void reload_thread_start();

// Re-reads the configuration file now, on the calling thread. Returns true
// when the new configuration is in force.
bool config_reload();
