// The configuration check (-n): everything a start does with the section
// file and the configuration file, and nothing else.
#pragma once

// Reads the section file and builds every section from it, loads the
// modules, reads the configuration file and puts each section's values in
// force, and checks the files and directories the configuration names.
// Prints one line per problem on standard error, naming the section, the
// entry and the field where it can, and a summary on standard output.
// Opens no log, listener or thread. Returns the exit status: 0 when the
// configuration would start as it is, 1 otherwise.
//
// With RELOAD_CHECK_VARIABLE (app/reload.h) set in its environment the
// check runs for a running proxy that re-reads its configuration: every
// line goes to standard output, where the proxy reads them, and the
// listeners, which a reload does not open again, are not checked.
int config_check();
