// The process settings: every value the command line can change, in one
// record with its defaults.
//
// The composition root fills the record while the process starts, before
// any worker thread exists; from then on it is only read, by any thread and
// without a lock, through `settings()`. The field names are the design's
// names for these settings (tunables in upper case).
#pragma once

#include <cstddef>
#include <string>

// The size of the thread table; -t cannot go beyond it.
constexpr int THREAD_SLOTS = 16384;

struct Settings {
    std::string configfile;                   // -c: configuration file, or a master URL
    std::string sectionfile;                  // -s: section file (schema)
    std::string logfile, slogfile, elogfile;  // -l, -a, -e: native, access, extended log
    std::string plogfile = "/opt/quarvelin/quarvelin/logs/performance/performance.log";  // -r
    std::string scfeed;      // category feed file, derived from the access log path
    std::string proxyhost;   // -H: overrides the configured host name
    std::string listenip;    // -L: extra listener address (15 characters)
    int listenport = 0;      // -L: extra listener port (0: none)
    std::string masterhost;  // -M: master to synchronise from
    int masterport = 0;
    int slave = 0;                             // 1 when -M was given
    int master_tls = 0;                        // 1 when -M named the master as https://host:port
    std::string syncsections, nosyncsections;  // -S, -E: comma separated section names
    int syncinterval = 60;                     // -I: seconds between synchronisations
    std::string moduledir = "/opt/quarvelin/modules/";  // -m: always ends in "/"
    bool moduledir_given = false;                       // -m was given
    std::string pidfile;                                // -p
    std::string username;                 // -u; the current user's name after start-up
    std::string group;                    // -g; the current group's name after start-up
    std::string pamfile = "quarvelin";    // -x: PAM service name
    int password_cachesize = 8111;        // -P size
    int password_cachexpire = 600;        // -P age in seconds
    int authflag = 0;                     // 1: password cache switched off (-P 0:0)
    int MAXTHREADS = THREAD_SLOTS;        // -t: slots of the thread table in use
    std::size_t opt_stack = 0;            // -z: worker stack size (0: not given)
    std::size_t max_opt_stack = 1048576;  // -z: worker stack size in bytes
    int THREAD_TIMEOUT = 1;               // -T: seconds an idle worker waits
    int CLIENT_POOL_TIMEOUT = 1;          // -C: seconds a client socket is presumed available
    // 0 leaves a socket buffer to the kernel, which sizes it to the path
    // (auto-tuning); a fixed size also caps every connection's window.
    int SND_BUF = 0, RCV_BUF = 0;  // -b
    int BLOCKSIZE = 8192;          // per-socket I/O block; raised to the kernel's buffer sizes
    int TCP_KEEPIDLE_TIME = 900, TCP_KEEPINTVL_TIME = 75, TCP_KEEPCNT_COUNTS = 9;  // -k
    int overload_factor = 1;        // -o: weight of busy threads in keep-alive waits
    int LOG_SIZE_LIMIT = 52428800;  // -J
    int PROCESS_OLD_LOGS = 0;       // -j
    int elog_json = 0;              // -F json: extended log as JSON lines
    std::string krbSrvPrinc;        // -K: Kerberos service principal
    int loglevel = 0x7FFFFFF;       // -d
    int daemonize = 1;              // -f sets 0
};

// The process settings, for reading.
const Settings& settings();

// The same record for writing: only the composition root while the process
// starts (and tests that set up a scenario) may change it.
Settings& mutable_settings();
