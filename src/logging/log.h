// Logging layer: the native log (`putlog`), the in-memory ring of recent
// native lines (`LOGBUFFER`), the per-request record `LogEntry` that writes
// the access and extended logs, the size limit with its old-log action,
// rotation, gzip compression of old logs and the category feed file.
//
// Logging sits below every other subsystem and depends on none of them. The
// runtime sets the globals declared here from the command line before any
// thread starts; afterwards they are only read.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Level bits. A line is written when its level shares a bit with `loglevel`;
// level 0 is always written.
constexpr int LOG_ADVICE = 0;
constexpr int LOG_REQUESTS = 0x1;
constexpr int LOG_NETWORK = 0x2;
constexpr int LOG_URLFILTER = 0x4;
constexpr int LOG_HEADER = 0x8;
constexpr int LOG_MIME = 0x10;
constexpr int LOG_COOKIE = 0x20;
constexpr int LOG_REDIRECT = 0x40;
constexpr int LOG_TEMPLATE = 0x80;
constexpr int LOG_KEYWORD = 0x100;
constexpr int LOG_REWRITE = 0x200;
constexpr int LOG_LIMITS = 0x400;
constexpr int LOG_CACHE = 0x800;
constexpr int LOG_PREFETCH = 0x1000;
constexpr int LOG_ICP = 0x2000;
constexpr int LOG_FORWARD = 0x4000;
constexpr int LOG_SYNC = 0x8000;
constexpr int LOG_ANTIVIRUS = 0x10000;
constexpr int LOG_EXTERNAL = 0x20000;
constexpr int LOG_ICAP = 0x40000;
constexpr int LOG_DNSBL = 0x80000;
constexpr int LOG_URLBL = 0x100000;
constexpr int LOG_URLCOMMAND = 0x200000;
constexpr int LOG_MODULES = 0x400000;
constexpr int LOG_SECURITY = 0x800000;
constexpr int LOG_WARNINGS = 0x1000000;
constexpr int LOG_ERRORS = 0x2000000;
constexpr int LOG_PROFILES = 0x4000000;
constexpr int LOG_DEBUG = 0x8000000;

// Size of every text setting buffer below (copies are cut to fit).
constexpr std::size_t LOG_PATH_SIZE = 256;
// Size of the buffer a native line is formatted into, line end included.
constexpr std::size_t LOG_LINE_SIZE = 8192;
// Capacity of the process's ring of recent native lines at start-up.
constexpr int LOG_BUFFER_DEFAULT_CAPACITY = 1000;

// Old-log actions (`PROCESS_OLD_LOGS`): what happens to a full or rotated
// log. Any value other than 0 and 1 behaves as OLD_LOGS_KEEP.
constexpr int OLD_LOGS_DELETE = 0;  // unlink the file
constexpr int OLD_LOGS_GZIP = 1;    // time-stamped name, then compressed to .gz
constexpr int OLD_LOGS_KEEP = 2;    // time-stamped name, left in place

// Process-wide logging settings (defined in log.cpp with their defaults,
// set by the command line in app/options.cpp, log_settings_apply).
extern int loglevel;                  // -d, default 0x7FFFFFF (all but debug)
extern int daemonize;                 // 1; -f sets 0: native lines also on stdout
extern char logfile[LOG_PATH_SIZE];   // -l native log; empty: not written
extern char slogfile[LOG_PATH_SIZE];  // -a access log
extern char elogfile[LOG_PATH_SIZE];  // -e extended log
extern char scfeed[LOG_PATH_SIZE];    // feed file, access log path + ".scfeed"
extern int LOG_SIZE_LIMIT;            // -J bytes, default 52428800; <= 0: no limit
extern int PROCESS_OLD_LOGS;          // -j old-log action, default 0
extern int ELOG_JSON;                 // -F json: extended log as JSON lines, default 0

// Sees every native message that passes the level gate for debug lines:
// its level and its text without time stamp and level words. Null by
// default; a process that reports its messages elsewhere (the configuration
// check) sets it before any thread starts.
using LogObserver = void (*)(int level, std::string_view message);
extern LogObserver log_observer;

// Copies a setting into one of the text buffers above, cut to fit
// (for the command line: `log_set_text(logfile, argument)`).
void log_set_text(char (&target)[LOG_PATH_SIZE], std::string_view value);

// Legends written as the first bytes of a new access or extended log.
inline constexpr char access_legend[] =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
    "username peercode/peer mime\n";
inline constexpr char apache_legend[] =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method "
    "proto://url\" status size \"http_referer\" \"useragent\" mime \"filter_name "
    "filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\n";

// Formats and writes one native-log line (printf style). Callable from any
// thread, at any time (also before start-up and during exit). Control
// characters and DEL in the message are written as "%XX" (upper-case hex),
// except line feeds, tabs and a carriage return before a line feed.
void putlog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Whether `putlog(level, ...)` would produce a line: false only for a debug
// line (level with LOG_DEBUG) while debug logging is off or none of the
// line's other bits is in `loglevel`. Callers test it before building
// arguments that cost something (masked header dumps, joined lists), so
// that a debug line costs nothing while it is not wanted.
inline bool log_wants(int level) {
    if (!(level & LOG_DEBUG)) return true;
    return (loglevel & LOG_DEBUG) != 0 && (level & ~LOG_DEBUG & loglevel) != 0;
}

// Client id shown in every native line. The value is per thread: the
// runtime's thread table keeps the authoritative client id of each slot, and
// its `thread_set_clientid(id)` also calls `log_set_clientid(id)` so that
// the logger can read the id without locking the thread table or depending
// on it (and without the fatal path for threads that have no slot).
void log_set_clientid(unsigned id);
unsigned log_get_clientid();

// Clock used for every time stamp the logging layer writes (line times,
// request times, rotation names). Tests install a fixed clock; nullptr
// restores the system clock.
using LogClock = timeval (*)();
void log_set_clock(LogClock clock);
timeval log_now();

// Ring of the most recent native-log lines, shown by the log page.
// Readers walk it newest first through `logbuffer_walk`.
struct LOGBUFFER {
    constexpr explicit LOGBUFFER(int cap) : capacity(cap < 0 ? 0 : cap) {}
    LOGBUFFER(const LOGBUFFER&) = delete;
    LOGBUFFER& operator=(const LOGBUFFER&) = delete;

    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    int count = 0;     // lines held
    int capacity = 0;  // most lines held; 0 disables the buffer
    // Lines in a ring: `lines.size() == count`; once full, `oldest` is the
    // index of the oldest line and the newest sits just before it.
    std::vector<std::string> lines;
    std::size_t oldest = 0;
};

// The process's ring of native lines (capacity LOG_BUFFER_DEFAULT_CAPACITY),
// filled by `putlog`. Never destroyed, so late log lines during exit are safe.
extern LOGBUFFER& log_buffer;

void logbuffer_add(LOGBUFFER* buffer, const char* line);
// n < 0 is ignored; otherwise keeps the n newest lines and sets capacity n.
void logbuffer_resize(LOGBUFFER* buffer, int capacity);
// Drops every line; the capacity stays.
void logbuffer_clear(LOGBUFFER* buffer);
// Calls `visit` for every line, newest first, under the read lock.
void logbuffer_walk(LOGBUFFER* buffer, const std::function<void(const std::string&)>& visit);

// Cache result codes used by the request pipeline (index into the table
// behind `LogEntry::cachecode()`).
constexpr unsigned LOG_CACHE_NONE = 0;
constexpr unsigned LOG_CACHE_HIT = 1;
constexpr unsigned LOG_CACHE_MISS = 2;
constexpr unsigned LOG_CACHE_REFRESH_HIT = 3;
constexpr unsigned LOG_CACHE_REF_FAIL_HIT = 4;
constexpr unsigned LOG_CACHE_REFRESH_MISS = 5;
constexpr unsigned LOG_CACHE_DENIED = 9;
constexpr unsigned LOG_CACHE_CONNECTION_FAILED = 16;
// Peer code of a direct fetch, and of answers the proxy makes itself.
constexpr unsigned LOG_PEER_NONE = 0;
constexpr unsigned LOG_PEER_DIRECT = 1;
// Peer codes of a request forwarded to an upstream peer.
constexpr unsigned LOG_PEER_FIRST_PARENT_MISS = 3;
constexpr unsigned LOG_PEER_SIBLING_HIT = 6;
constexpr unsigned LOG_PEER_PARENT_HIT = 9;
constexpr unsigned LOG_PEER_DEFAULT_PARENT = 16;
// A request sent to a CARP array member (printed as "NONE").
constexpr unsigned LOG_PEER_CARP = 20;

// Per-request log record. One lives in each connection record and is reused
// for every request on that connection; the pipeline fills the public
// fields and calls `Write` then `apache_Write` after each request.
class LogEntry {
  public:
    LogEntry();

    // Start of a request: start_time = now, codes, status and size 0, and
    // url, peer, mime, filter_name, filter_reason, profiles, method "-".
    // client, username, user_agent and referer keep their last values.
    void Reset();
    void set_cachecode(int code);
    void set_peercode(int code);
    // Code texts; "UNSPECIFIED" / "NONE" for codes outside the tables.
    std::string cachecode() const;
    std::string peercode() const;

    // The builders write control characters, DEL and quotes of the text
    // fields as "%XX" (upper-case hex), and spaces too where a field is not
    // enclosed in quotes, so no value can end or forge a field or a line.
    // Access-log line (ending in "\n"); sets end_time to now.
    std::string Build();
    // Appends Build() to the access log; nothing when status is 0.
    void Write();
    // Extended-log line (ending in "\n"); sets end_time to now.
    std::string apache_Build();
    // The extended-log fields as one JSON object on a line of its own
    // (ending in "\n"); sets end_time to now. Values are JSON strings,
    // valid UTF-8 whatever the request held: control characters are JSON
    // escapes and a byte that is not part of valid UTF-8 is written as the
    // text "%XX", as in the text logs.
    std::string json_Build();
    // Appends apache_Build(), or json_Build() with -F json, to the extended
    // log; nothing when status is 0.
    void apache_Write();

    unsigned cache_code = 0;
    unsigned peer_code = 0;
    std::string client;  // client address, X-Forwarded-For, or "prefetch"
    timeval start_time{};
    timeval end_time{};
    unsigned status = 0;     // HTTP status sent; 0: no line is written
    std::uint64_t size = 0;  // bytes sent to the client
    std::string method;
    std::string url;  // scheme://host:port/path
    std::string username;
    std::string peer;  // upstream that answered, "quarvelin" for own answers
    std::string mime;
    std::string user_agent;
    std::string referer;
    std::string filter_name;
    std::string filter_reason;
    std::string profiles;  // comma-separated applied profiles
    std::string interface_ip;
    std::string interface_port;
    unsigned client_id = 0;
};

// Batches. Native, access and extended lines wait in a batch per log and
// are written out in one write when the batch fills (64 KiB), when its
// oldest line has waited the flush interval, at rotation and at exit; an
// error line is written at once, with the lines before it. Lines are never
// split, interleaved or reordered.
// Seconds a line may wait; 0 (the default until the configuration sets it)
// writes every line at once. Ignored once `log_batches_end` ran.
void log_flush_interval_set(int seconds);
int log_flush_interval_get();
// Writes out every batch whose oldest line has waited the interval (the
// periodic flusher, once a second).
void log_flush_due();
// Writes out every batch now.
void log_flush_all();
// The end of the process (orderly stop and every fatal exit): writes out
// every batch and makes every later line go out at once. Waits at most
// about a second for a log whose writer does not finish.
void log_batches_end();

// Closes the native, access and extended logs (one lock at a time), applies
// the old-log action to each, then compresses every queued old log. Must be
// called from an ordinary thread, never from a signal handler.
void logrotate();

// Renames `path` to "<dir>/<YYYYMMDDHHMMSS>-<name>" in the same directory
// and returns the new name; "" when the path has no "/" or the rename
// failed. Never replaces an existing file: on a name clash a ".N" suffix is
// added to the new name.
std::string time_stamped_rename(const char* path);

// Queues an old log for compression; returns the queue length.
std::size_t add_to_ziplist(std::string name);
// Compresses the first queued file to "<name>.gz" (timer callback; the
// argument is ignored). The name leaves the queue whatever the outcome.
void zip_files(void* unused);
// Names waiting for compression, oldest first (for diagnostics and tests).
std::vector<std::string> zip_list_get();

// Writes the feed file `scfeed`: one "\n"-prefixed host per request line of
// the access log, at most 10001. Called once at start-up.
void create_feedlog();

// Writes out every batch, then closes every open log without applying any
// old-log action (tests, and the end of the process).
void log_close_all();
