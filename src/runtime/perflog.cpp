/*
 * Gathers the proxy's load counters into comma separated records and appends one record to the
 * performance log at each Write. Build reads memory from /proc/self/statm and sysconf, load from
 * /proc/loadavg, thread counts from thread_report and CPU time from getrusage. It prints every
 * total, then every change against the values kept from its previous call. Write opens the file
 * lazily under plogfile_lock and puts the legend into an empty file. A failed write closes the
 * descriptor so the next call reopens it. Rotation and close share that lock and descriptor.
 */
#include "runtime/perflog.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "logging/log.h"
#include "logging/write_all.h"
#include "runtime/settings.h"
#include "runtime/threads.h"

// Column names in the order Build prints them; Write puts them once at the head of a file that is
// empty when opened.
const char* const performance_legend =
    "Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , Client Connections Handled , Client Connections "
    "Closed , "
    "Client Transactions Handled , Client Connections in Pool , Spare Client Threads , Client "
    "Threads in Use , "
    "Client Threads in Waiting , Threads Starting up , Threads Reserved for Prefetching , "
    "Threading Errors , "
    "Outbound Connections created , Outbound Connections Failed , Outbound Connection Pool Reused "
    ", "
    "Outbound Connections in Pool , Bytes in (KBytes) , Bytes Out (KBytes) , Caching Objects "
    "Created in Memory , "
    "Caching Objects Removed from Memory , DNS Queries Reused , New DNS Queries , DNS Query "
    "failures , "
    "Total System Memory (KBytes) , Free System Memory (KBytes) , Quarvelin Virtual Memory "
    "(KBytes) , "
    "Quarvelin Resident Memory (KBytes) , Quarvelin Shared Memory (KBytes) , Quarvelin Code Memory "
    "(KBytes) , "
    "Quarvelin Data Memory (KBytes) , Quarvelin Library Memory (KBytes) , Connections Handled "
    "Delta , "
    "Connections Closed Delta , Transactions Handled Delta , Client Pool Delta , Spare Threads "
    "Delta , "
    "Active Threads Delta , Threads Waiting Delta , Threads Starting up Delta , Threads "
    "Prefetching Delta , "
    "Threading Errors Delta , Outbound Connections created Delta , Outbound Connections Failed "
    "Delta , "
    "Outbound Connection Pool Reused Delta , Outbound Connections in Pool Delta , Bytes in "
    "(KBytes) Delta , "
    "Bytes Out (KBytes) Delta , Caching Objects Created in Memory Delta , Caching Objects Removed "
    "from Memory Delta , "
    "DNS Queries Reused Delta , New DNS Queries Delta , DNS Query failures Delta, load avg.(1 "
    "min), "
    "load avg.(5 min), load avg.(15 min), Running Processes, Waiting Processes, User Time, System "
    "Time, "
    "Total (user + system) Time , User Time Delta , System Time Delta , Total Time Delta\n";

PerformanceLog performance_log;

namespace {

std::mutex plogfile_lock;  // guards plogfd and the file's name
// -1 whenever no file is open; Write, rotation and close change it only while holding
// plogfile_lock.
int plogfd = -1;

long pagesize() {
    static const long size = sysconf(_SC_PAGESIZE);
    return size;
}

// Total physical memory in KBytes, computed once.
uint64_t val_total_system_memory() {
    // Physical pages times page size, in KBytes: 1048576 pages of 4096 bytes give 4194304.
    static const uint64_t total =
        static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(pagesize()) / 1024;
    return total;
}

uint64_t free_system_memory() {
    long pages = sysconf(_SC_AVPHYS_PAGES);
    // A failed sysconf returns -1, which reads as 0 KBytes instead of wrapping to a huge unsigned
    // value.
    return pages > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pagesize()) / 1024 : 0;
}

// "/proc/self/statm" in KBytes: virtual, resident, shared, code, data,
// library (first, second, third, fourth, sixth, fifth numbers). Zero when
// the file cannot be read.
struct Statm {
    size_t size = 0, resident = 0, shared = 0, text = 0, data = 0, lib = 0;
};

Statm statm_read() {
    Statm m;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return m;
    // statm holds seven page counts; unless all seven parse, every field stays 0.
    unsigned long v[7] = {};
    int n = std::fscanf(f, "%lu %lu %lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                        &v[6]);
    std::fclose(f);
    if (n != 7) return m;
    auto kb = [](unsigned long pages) {
        return static_cast<size_t>(pages) * static_cast<size_t>(pagesize()) / 1024;
    };
    // In statm the fifth number is lib and the sixth data, so they are swapped into Statm's data,
    // lib order; 3 pages of 4096 bytes become 12 KBytes.
    m = {kb(v[0]), kb(v[1]), kb(v[2]), kb(v[3]), kb(v[5]), kb(v[4])};
    return m;
}

struct LoadAvg {
    float one = 0, five = 0, fifteen = 0;
    unsigned running = 0, total = 0;
};

LoadAvg loadavg_read() {
    LoadAvg l;
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return l;
    // The fourth field reads as running/total, so "2/345" gives 2 and 345; the last field is
    // skipped. A partial parse resets every field to 0.
    if (std::fscanf(f, "%f %f %f %u/%u %*s", &l.one, &l.five, &l.fifteen, &l.running, &l.total) !=
        5)
        l = LoadAvg{};
    std::fclose(f);
    return l;
}

double seconds(const timeval& tv) {
    // 3 s and 250000 µs give 3.25.
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the full length even when it cuts; the min keeps the append within the 127
    // characters actually in buf, so a longer field is truncated.
    if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// A performance log that cannot be opened or written is reported when it
// first fails, then reminded of at most hourly while it keeps failing (a
// record is due every few seconds); a success starts over. Guarded by
// plogfile_lock.
constexpr std::chrono::hours PLOG_REMINDER_INTERVAL{1};
bool plog_failing = false;
std::chrono::steady_clock::time_point plog_reported_at;

void report_plog_failure(const char* what, const std::string& path, int err) {
    const auto now = std::chrono::steady_clock::now();
    // The first failure always logs; while failing, the next report waits until an hour has passed
    // since the last one, so failures every 2 s log once per hour.
    if (plog_failing && now - plog_reported_at < PLOG_REMINDER_INTERVAL) return;
    putlog(LOG_ERRORS,
           "%s %s (%s): no performance records are written; create its directory, let the "
           "proxy's user write there, or choose another file with -r%s",
           what, path.c_str(), std::strerror(err),
           plog_failing ? " (still failing; reminded hourly)" : "");
    plog_failing = true;
    plog_reported_at = now;
}

// Without -r the default file is written only where its directory exists,
// as after an install: a run from a build tree writes no performance log.
bool plog_wanted(const std::string& path) {
    // Only the built-in default path gets the directory check; any other path given with -r is
    // always tried.
    static const std::string default_path = Settings{}.plogfile;
    if (path != default_path) return true;
    struct stat st {};
    const std::string dir = path.substr(0, path.rfind('/'));
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Closes the file after a failed write and reports the failure.
void plog_write_failed(const std::string& path) {
    // errno is zeroed before each write, so a failure that sets none is reported as EIO.
    const int err = errno != 0 ? errno : EIO;
    report_plog_failure("failed to write into", path, err);
    ::close(plogfd);
    plogfd = -1;
}

}  // namespace

PerformanceLog::PerformanceLog() {
    // The elapsed column counts from the construction of the global performance_log.
    gettimeofday(&start_, nullptr);
}

void PerformanceLog::set_connections_handled(uint64_t v) {
    // A compare-exchange loop keeps the counter from going down: concurrent calls with 7 and 5
    // leave 7 in either order. compare_exchange_weak reloads current on failure and may fail
    // spuriously, hence the loop.
    uint64_t current = connections_handled_.load();
    while (v > current && !connections_handled_.compare_exchange_weak(current, v)) {
    }
}

std::string PerformanceLog::Build(bool file_open) {
    const Statm mem = statm_read();
    timeval now{};
    gettimeofday(&now, nullptr);
    thread_repo_t repo;
    // The five thread counts land in columns 7-11, between the first four counters and the rest.
    thread_report(repo);
    const LoadAvg load = loadavg_read();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu[3] = {seconds(usage.ru_utime), seconds(usage.ru_stime),
                           seconds(usage.ru_utime) + seconds(usage.ru_stime)};

    // Columns 3-6 and 12-23 in order; bytes in whole KBytes.
    const uint64_t counters[16] = {get_connections_handled(),
                                   get_connections_closed(),
                                   get_requests_completed(),
                                   get_clients_in_pool(),
                                   get_threading_error(),
                                   get_new_connection(),
                                   get_connection_fail(),
                                   get_connection_pool_hit(),
                                   get_connection_pool_size(),
                                   get_bytes_in() / 1024,
                                   get_bytes_out() / 1024,
                                   get_cache_mmaps_created(),
                                   get_cache_mmaps_deleted(),
                                   get_dns_hit(),
                                   get_dns_miss(),
                                   get_dns_fail()};

    std::string out;
    char stamp[32];
    time_t t = now.tv_sec;
    tm local{};
    localtime_r(&t, &local);
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    appendf(out, "%s,", stamp);
    appendf(out, "%llu,",
            file_open ? static_cast<unsigned long long>(now.tv_sec - start_.tv_sec) : 0ULL);
    auto total = [&](int i) {
        appendf(out, "%llu,", static_cast<unsigned long long>(counters[i]));
    };
    auto delta = [&](int i) {
        // Deltas are signed: a pool size that drops from 10 to 7 prints -3. The first record's
        // deltas equal its totals, since the previous values start at 0.
        appendf(out, "%lld,",
                static_cast<long long>(counters[i]) - static_cast<long long>(prev_counters_[i]));
    };
    // Totals come first: counters 0-3, thread counts, counters 4-15, system memory, process
    // memory. The deltas then follow the same counter and thread order.
    for (int i = 0; i < 4; ++i) total(i);
    for (int s = 0; s < 5; ++s) appendf(out, "%u,", static_cast<unsigned>(repo.counts[s]));
    for (int i = 4; i < 16; ++i) total(i);
    appendf(out, "%llu,", static_cast<unsigned long long>(val_total_system_memory()));
    appendf(out, "%llu,", static_cast<unsigned long long>(free_system_memory()));
    for (size_t v : {mem.size, mem.resident, mem.shared, mem.text, mem.data, mem.lib})
        appendf(out, "%zu,", v);
    for (int i = 0; i < 4; ++i) delta(i);
    for (int s = 0; s < 5; ++s)
        appendf(out, "%ld,", static_cast<long>(repo.counts[s]) - prev_threads_[s]);
    for (int i = 4; i < 16; ++i) delta(i);
    appendf(out, "%.2f,%.2f,%.2f,", static_cast<double>(load.one), static_cast<double>(load.five),
            static_cast<double>(load.fifteen));
    appendf(out, "%u,%u,", load.running, load.total);
    appendf(out, "%.6f,%.6f,%.6f,", cpu[0], cpu[1], cpu[2]);
    // No comma after the last field; Write adds the line feed.
    appendf(out, "%.6f,%.6f,%.6f", cpu[0] - prev_cpu_[0], cpu[1] - prev_cpu_[1],
            cpu[2] - prev_cpu_[2]);

    // The baseline moves even when the caller does not write the result, so the next deltas count
    // from this call.
    for (int i = 0; i < 16; ++i) prev_counters_[i] = counters[i];
    for (int s = 0; s < 5; ++s) prev_threads_[s] = repo.counts[s];
    for (int i = 0; i < 3; ++i) prev_cpu_[i] = cpu[i];
    return out;
}

void PerformanceLog::Write() {
    std::lock_guard<std::mutex> hold(plogfile_lock);
    const std::string& path = settings().plogfile;
    // An empty path switches the log off: no file and no failure report.
    if (path.empty()) return;
    if (plogfd < 0) {
        // An unwanted default path is silent and is checked again on every call.
        if (!plog_wanted(path)) return;
        // O_APPEND puts each record at the current end of the file; mode 0640 applies only when
        // the file is created.
        plogfd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (plogfd < 0) {
            report_plog_failure("failed to open", path, errno);
            return;
        }
        errno = 0;
        log_line_end_ensure(plogfd);
        struct stat st {};
        // An empty line parts the legend from the records.
        if (fstat(plogfd, &st) == 0 && st.st_size == 0 &&
            !write_all(plogfd, std::string(performance_legend) + "\n")) {
            plog_write_failed(path);
            return;
        }
    }
    errno = 0;
    // Each record ends its own line: the newest is whole for line readers.
    if (!write_all(plogfd, Build(true) + "\n")) {
        plog_write_failed(path);
        return;
    }
    // A success after failures logs once and clears the flag, so a new failure is reported at
    // once.
    if (plog_failing) putlog(0, "performance log %s written again", path.c_str());
    plog_failing = false;
}

void performance_check(void*) {
    for (;;) {
        performance_log.Write();
        // Records come performance_log_write_invl seconds apart plus the time Write takes; the
        // loop never ends.
        sleep(performance_log_write_invl);
    }
}

void performance_log_rotate() {
    std::lock_guard<std::mutex> hold(plogfile_lock);
    const std::string& path = settings().plogfile;
    if (path.empty()) return;
    // The open descriptor keeps writing into the renamed file until closed;
    // closing it here makes the next record start a new file with the legend.
    (void)time_stamped_rename(path.c_str());
    if (plogfd >= 0) {
        // Flushes the last records of the renamed file to disk before the descriptor goes.
        fsync(plogfd);
        ::close(plogfd);
        plogfd = -1;
    }
}

void performance_log_close() {
    std::lock_guard<std::mutex> hold(plogfile_lock);
    // A second call, or a call with no file open, does nothing; a later Write reopens the file.
    if (plogfd >= 0) ::close(plogfd);
    plogfd = -1;
}
