// Process-wide settings set from the command line, the process record
// `global`, and the process entry and exit paths.
//
// The settings are written once, before the start-up sequence, and read
// freely (without locking) afterwards. Text settings keep the length limits
// of the command line: copies are cut to fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "logging/log.h"  // the logging settings: loglevel, daemonize, log paths
#include "runtime/timers.h"

class ClientPool;
class ServerPool;

// Text settings (cut to 255 characters unless stated).
extern std::string configfile;      // -c: configuration file, or a master URL
extern std::string sectionfile;     // -s: section file (schema)
extern std::string plogfile;        // -r: performance log (511 characters)
extern std::string proxyhost;       // -H: overrides the configured host name
extern std::string listenip;        // -L: extra listener address (15 characters)
extern int listenport;              // -L: extra listener port (0: none)
extern std::string masterhost;      // -M: master to synchronise from
extern int masterport;
extern int slave;                   // 1 when -M was given
extern std::string syncsections;    // -S: comma separated section names
extern std::string nosyncsections;  // -E
extern int syncinterval;            // -I: seconds between synchronisations
extern std::string moduledir;       // -m: always ends in "/"
extern std::string pidfile;         // -p
extern std::string username;        // -u; the current user's name after start-up
extern std::string group;           // -g; the current group's name after start-up
extern std::string pamfile;         // -x: PAM service name
extern int password_cachesize;      // -P size
extern int password_cachexpire;     // -P age in seconds
extern int authflag;                // 1: password cache switched off (-P 0:0)
extern std::string krbSrvPrinc;     // -K: Kerberos service principal

// Tunables set from the command line.
extern int MAXTHREADS;              // -t: slots of the thread table in use
extern std::size_t opt_stack;       // -z: worker stack size (0: not given)
extern std::size_t max_opt_stack;   // -z: worker stack size in bytes
extern int THREAD_TIMEOUT;          // -T: seconds an idle worker waits
extern int CLIENT_POOL_TIMEOUT;     // -C: seconds a client socket is presumed available
extern int SND_BUF;                 // -b: TCP send buffer size
extern int RCV_BUF;                 // -b: TCP receive buffer size
extern int BLOCKSIZE;               // per-socket I/O block
extern int TCP_KEEPIDLE_TIME;       // -k: keep-alive of listening sockets
extern int TCP_KEEPINTVL_TIME;
extern int TCP_KEEPCNT_COUNTS;
extern int overload_factor;         // -o: weight of busy threads in keep-alive waits

// Process resource usage, summed over every worker that ended.
struct RusageTotals {
    long utime_sec = 0, utime_usec = 0;  // user CPU time
    long stime_sec = 0, stime_usec = 0;  // system CPU time
    long minflt = 0, majflt = 0;         // minor and major page faults
};

// The process-wide record of shared structures. Each area adds its shared
// pools and caches here as it is built at start-up.
struct GLOBAL {
    std::mutex lock;                 // guards `rusage`
    RusageTotals rusage;
    std::unique_ptr<TIMERS> timers;  // the process timer list
    std::unique_ptr<ClientPool> clientpool;  // idle keep-alive client connections
    std::unique_ptr<ServerPool> serverpool;  // idle server connections
};
extern GLOBAL global;

extern uint32_t clientid;            // next client id; never 0
extern time_t documentsynctime;      // time of the last local configuration load

// Process entry, called by main(). Returns the exit status for the paths that
// end before the start-up sequence; the accept loop itself never returns.
int quarvelin_main(int argc, char** argv);

// Orderly exit from a normal (non-signal) context, as the fatal-assertion
// path uses it: logs "Received Signal for Termination", closes the
// listeners, lets the cache save its journal, removes the PID file and exits
// with status 0.
[[noreturn]] void sigterm();

// Writes a back-trace of up to 20 frames of the calling thread to the native
// log's descriptor (standard error when no log is open).
void quarvelin_trace();

// The version line printed by -v: "%s - VERSION - %s - BUILD - %d".
int get_my_release_build();
