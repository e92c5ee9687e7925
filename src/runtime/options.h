// The command line: a pure parser from argv into a settings record, the help
// text and the version line. `quarvelin_main` applies the record to the
// process-wide settings of main.h.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Every setting the command line can change, with its default.
struct Settings {
    std::string configfile, sectionfile, logfile, slogfile, elogfile;
    std::string plogfile = "/opt/quarvelin/quarvelin/logs/performance/performance.log";
    std::string scfeed, proxyhost, listenip;
    int listenport = 0;
    std::string masterhost;
    int masterport = 0;
    int slave = 0;
    std::string syncsections, nosyncsections;
    int syncinterval = 60;
    std::string moduledir = "/opt/quarvelin/modules/";
    std::string pidfile, username, group;
    std::string pamfile = "quarvelin";
    int password_cachesize = 8111;
    int password_cachexpire = 600;
    int authflag = 0;
    int MAXTHREADS = 16384;
    std::size_t opt_stack = 0;
    std::size_t max_opt_stack = 1048576;
    int THREAD_TIMEOUT = 1;
    int CLIENT_POOL_TIMEOUT = 1;
    // 0 leaves a socket buffer to the kernel, which sizes it to the path
    // (auto-tuning); a fixed size also caps every connection's window.
    int SND_BUF = 0, RCV_BUF = 0, BLOCKSIZE = 8192;
    int TCP_KEEPIDLE_TIME = 900, TCP_KEEPINTVL_TIME = 75, TCP_KEEPCNT_COUNTS = 9;
    int overload_factor = 1;
    int LOG_SIZE_LIMIT = 52428800;
    int PROCESS_OLD_LOGS = 0;
    std::string krbSrvPrinc;
    int loglevel = 0x7FFFFFF;
    int daemonize = 1;
};

// The size of the thread table; -t cannot go beyond it.
constexpr int THREAD_SLOTS = 16384;

// What the caller does after parsing.
enum class ParseAction {
    run,         // start the proxy with the parsed settings
    help,        // print the help text, exit 0 (-h, or no argument at all)
    help_error,  // print the help text, exit 1 (malformed -L, -M or -P)
    version,     // print the version line, exit 0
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

// Copies `settings` into the process-wide settings of main.h.
void settings_apply(const Settings& settings);
