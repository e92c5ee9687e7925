// The command line: a pure parser from argv into a settings record, the help
// text and the version line. `quarvelin_main` parses into the process
// settings record.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "runtime/settings.h"

// What the caller does after parsing.
enum class ParseAction {
    run,         // start the proxy with the parsed settings
    help,        // print the help text, exit 0 (-h, or no argument at all)
    help_error,  // print the help text, exit 1 (malformed -L, -M or -P)
    version,     // print the version line, exit 0
    check,       // check the section file and the configuration, start nothing (-n)
};

// Reads argv (argv[0] is the program path) into `settings`, which holds the
// defaults or earlier values on entry. Stops at the first option that ends
// the process; `settings` then holds what was parsed so far, which is what
// the help text shows. Unknown options and missing arguments are ignored.
// Touches no global state.
ParseAction parse_command_line(int argc, const char* const* argv, Settings& settings);

// Writes the help text to `out`, showing the current values of `settings`.
void print_help(std::FILE* out, const char* program, const Settings& settings);

// Writes the one-line version text to `out`.
void print_version(std::FILE* out);

// The build number of the version line: "%s - VERSION - %s - BUILD - %d".
int get_my_release_build();

// Hands the log settings of `settings` (paths, level, size limit, old-log
// action, foreground) to the logging layer, which keeps its own copy: it sits
// below the settings record and is used before the record is complete.
void log_settings_apply(const Settings& settings);
