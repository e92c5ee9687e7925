#include "logging/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <concepts>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "logging/rwlock.h"
#include "logging/write_all.h"

int loglevel = 0x7FFFFFF;
int daemonize = 1;
LogObserver log_observer = nullptr;
char logfile[LOG_PATH_SIZE] = "";
char slogfile[LOG_PATH_SIZE] = "";
char elogfile[LOG_PATH_SIZE] = "";
char scfeed[LOG_PATH_SIZE] = "";
int LOG_SIZE_LIMIT = 52428800;
int PROCESS_OLD_LOGS = OLD_LOGS_DELETE;
int ELOG_JSON = 0;

void log_set_text(char (&target)[LOG_PATH_SIZE], std::string_view value) {
    size_t n = std::min(value.size(), LOG_PATH_SIZE - 1);
    std::memcpy(target, value.data(), n);
    target[n] = '\0';
}

namespace {

// Holds a value that is constant-initialised and never destroyed: worker
// threads may still log while exit() runs static destructors.
template <class T>
union NoDestroy {
    template <class... Args>
    constexpr explicit NoDestroy(Args&&... args) : value(std::forward<Args>(args)...) {}
    ~NoDestroy() {}
    T value;
};

// One log file: its descriptor (-1 while closed) and running size. Writers
// share `lock`: each line is one write to a file opened with O_APPEND, which
// the kernel keeps whole, and the size grows atomically. Opening, retiring
// and closing take the lock exclusively; `generation` counts the openings so
// that a writer can tell whether the file it wrote to is still the open one.
struct LogFile {
    RwLock lock;
    std::atomic<int> fd{-1};
    std::atomic<uint32_t> size{0};
    uint64_t generation = 0;
};

struct LogState {
    LogFile native;    // logfd, logsize, logfile_lock
    LogFile access;    // slogfd, slogsize, slogfile_lock
    LogFile extended;  // elogfd, elogsize, elogfile_lock
    std::mutex ziplist_lock;
    std::vector<std::string> zip_list;
};

constinit NoDestroy<LogState> state{};
constinit NoDestroy<LOGBUFFER> log_buffer_storage{LOG_BUFFER_DEFAULT_CAPACITY};

thread_local unsigned current_clientid = 0;
std::atomic<LogClock> clock_source{nullptr};

}  // namespace

LOGBUFFER& log_buffer = log_buffer_storage.value;

void log_set_clientid(unsigned id) {
    current_clientid = id;
}
unsigned log_get_clientid() {
    return current_clientid;
}

void log_set_clock(LogClock clock) {
    clock_source.store(clock);
}

timeval log_now() {
    if (LogClock clock = clock_source.load()) return clock();
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

namespace {

// Local time of `seconds` formatted with strftime into `out`; returns the
// length written (0 on failure, with `out` empty).
size_t format_local_into(char* out, size_t size, time_t seconds, const char* format) {
    tm parts{};
    localtime_r(&seconds, &parts);
    size_t n = std::strftime(out, size, format, &parts);
    if (n == 0 && size > 0) out[0] = '\0';
    return n;
}

std::string format_local(time_t seconds, const char* format) {
    char text[64];
    size_t n = format_local_into(text, sizeof text, seconds, format);
    return std::string(text, n);
}

// The local-time texts every line of one second carries: the native line
// time "%Y %m %d %H:%M:%S" and the extended log's "[%d/%b/%Y:%H:%M:%S]".
// localtime_r and strftime cost more than the rest of a line, and a busy
// thread writes many lines a second, so each thread keeps the texts of the
// last second it formatted. The C library reads the time zone once (until
// tzset), so a second always yields the same texts.
struct SecondTexts {
    bool valid = false;
    time_t second = 0;
    size_t native_len = 0;
    size_t date_len = 0;
    char native[64];
    char date[64];
};

// Per-thread cache, so no lock is taken on the way to a line.
constinit thread_local SecondTexts second_texts{};

const SecondTexts& texts_of_second(time_t second) {
    SecondTexts& texts = second_texts;
    if (!texts.valid || texts.second != second) {
        texts.native_len =
            format_local_into(texts.native, sizeof texts.native, second, "%Y %m %d %H:%M:%S");
        texts.date_len =
            format_local_into(texts.date, sizeof texts.date, second, "[%d/%b/%Y:%H:%M:%S]");
        texts.second = second;
        texts.valid = true;
    }
    return texts;
}

// ---- log buffer -------------------------------------------------------

class ReadLock {
  public:
    explicit ReadLock(pthread_rwlock_t& lock) : lock_(lock) { pthread_rwlock_rdlock(&lock_); }
    ~ReadLock() { pthread_rwlock_unlock(&lock_); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

  private:
    pthread_rwlock_t& lock_;
};

class WriteLock {
  public:
    explicit WriteLock(pthread_rwlock_t& lock) : lock_(lock) { pthread_rwlock_wrlock(&lock_); }
    ~WriteLock() { pthread_rwlock_unlock(&lock_); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

  private:
    pthread_rwlock_t& lock_;
};

// Index of the i-th newest line (0 = newest) of a non-empty buffer; caller
// holds its lock.
std::size_t newest_index_unlocked(const LOGBUFFER& buffer, std::size_t i) {
    std::size_t n = buffer.lines.size();
    return (buffer.oldest + n - 1 - i) % n;
}

}  // namespace

namespace {

// Copies a line into the slot of the oldest when the ring is full and that
// slot's storage holds it, the usual case; false otherwise. Caller holds
// the write lock.
bool logbuffer_reuse_unlocked(LOGBUFFER* buffer, std::string_view line) {
    if (buffer->count < buffer->capacity || buffer->lines.empty()) return false;
    std::string& slot = buffer->lines[buffer->oldest];
    if (slot.capacity() < line.size()) return false;
    slot.assign(line);
    buffer->oldest = (buffer->oldest + 1) % buffer->lines.size();
    return true;
}

// logbuffer_add with the line's length known (putlog's case). Once the ring
// is full each new line is copied into the slot of the oldest, whose
// storage is reused. Storage for a line goes from the heap without the lock
// held, and the storage of the line it replaces back to the heap after the
// lock is released: every thread's native lines take this lock.
void logbuffer_add_text(LOGBUFFER* buffer, std::string_view line) {
    {
        WriteLock guard(buffer->lock);
        if (buffer->capacity <= 0 || logbuffer_reuse_unlocked(buffer, line)) return;
    }
    std::string copy(line);
    WriteLock guard(buffer->lock);
    if (buffer->capacity <= 0 || logbuffer_reuse_unlocked(buffer, line)) return;
    if (buffer->count < buffer->capacity) {
        // Not full: the ring is still in order with its oldest line at 0.
        buffer->lines.push_back(std::move(copy));
        buffer->count++;
        return;
    }
    // `copy` takes the replaced line's storage out of the lock.
    buffer->lines[buffer->oldest].swap(copy);
    buffer->oldest = (buffer->oldest + 1) % buffer->lines.size();
}

}  // namespace

void logbuffer_add(LOGBUFFER* buffer, const char* line) {
    logbuffer_add_text(buffer, line);
}

void logbuffer_resize(LOGBUFFER* buffer, int capacity) {
    if (capacity < 0) return;
    WriteLock guard(buffer->lock);
    std::size_t keep = std::min<std::size_t>(buffer->lines.size(), static_cast<size_t>(capacity));
    std::vector<std::string> kept;
    kept.reserve(keep);
    for (std::size_t i = keep; i-- > 0;) {
        kept.push_back(std::move(buffer->lines[newest_index_unlocked(*buffer, i)]));
    }
    buffer->lines = std::move(kept);
    buffer->oldest = 0;
    buffer->count = static_cast<int>(keep);
    buffer->capacity = capacity;
}

void logbuffer_clear(LOGBUFFER* buffer) {
    WriteLock guard(buffer->lock);
    buffer->lines.clear();
    buffer->oldest = 0;
    buffer->count = 0;
}

void logbuffer_walk(LOGBUFFER* buffer, const std::function<void(const std::string&)>& visit) {
    ReadLock guard(buffer->lock);
    for (std::size_t i = 0; i < buffer->lines.size(); ++i)
        visit(buffer->lines[newest_index_unlocked(*buffer, i)]);
}

// ---- log files ----------------------------------------------------------

namespace {

// Opens a log for appending, creating it with mode 0640; the running size
// starts at the end offset. Caller holds the file's lock.
bool open_log_unlocked(LogFile& file, const char* path) {
    int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    log_line_end_ensure(fd);
    off_t end = ::lseek(fd, 0, SEEK_END);
    file.fd = fd;
    ++file.generation;
    // The running size is 32-bit; a larger existing file counts as full.
    file.size = end <= 0                               ? 0
                : end > static_cast<off_t>(UINT32_MAX) ? UINT32_MAX
                                                       : static_cast<uint32_t>(end);
    return true;
}

bool path_exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Moves `path`, which contains a "/", to its time-stamped name (see
// `time_stamped_rename`), stored in `target`. Returns 0, or the errno of
// the failure, EEXIST when every candidate name was taken.
int rename_to_stamped_name(const char* path, std::string& target) {
    const char* slash = std::strrchr(path, '/');
    std::string stamp = format_local(log_now().tv_sec, "%Y%m%d%H%M%S");
    std::string base =
        std::string(path, static_cast<size_t>(slash - path)) + "/" + stamp + "-" + (slash + 1);
    // Two rotations within one second must not overwrite each other.
    target = base;
    for (int n = 1; n < 1000 && (path_exists(target) || path_exists(target + ".gz")); ++n) {
        target = base + "." + std::to_string(n);
    }
    if (path_exists(target)) return EEXIST;
    if (std::rename(path, target.c_str()) != 0) return errno != 0 ? errno : EIO;
    return 0;
}

// Gives a retired log its time-stamped name. A name without a directory
// part is taken relative to the working directory, so that the file is
// kept rather than lost. Returns 0 or the errno of the failed rename.
int rename_old_log(const char* path, std::string& target) {
    if (std::strchr(path, '/')) return rename_to_stamped_name(path, target);
    std::string relative = std::string("./") + path;
    return rename_to_stamped_name(relative.c_str(), target);
}

// What retiring a log leaves to do once the file's lock is released: the
// retired file's descriptor to close (after a sync when the file is kept),
// and a failed rename to report (the report is a native line, which may go
// to that very file). Syncing and freeing a full log can take long, and
// every writer of the file waits for its lock meanwhile.
struct RenameFailure {
    int error = 0;              // errno of the failed rename; 0 when nothing failed
    std::string target;         // the name it was to get
    bool discarded = false;     // the old lines are gone and the next line starts a new file
    int retired_fd = -1;        // the retired file, still open
    bool sync_retired = false;  // its lines are kept: synced before closing
};

// After a failed rename the next line must still go to a new, empty file:
// reopening the full one would retire it again on every line. So the old
// name is removed; where the directory may not be changed, emptying the
// file is what remains. Returns false when the file is left as it was.
bool discard_old_log(const char* path) {
    if (::unlink(path) == 0 || errno == ENOENT) return true;
    return ::truncate(path, 0) == 0;
}

// Closes a full or failed log and applies the old-log action, so that the
// next line starts a new, empty file at `path`. With the delete action a
// failed write keeps its file: only a full file is thrown away. Caller
// holds the file's lock and reports what is returned after releasing it.
[[nodiscard]] RenameFailure retire_unlocked(LogFile& file, const char* path, bool failed) {
    RenameFailure outcome;
    outcome.retired_fd = file.fd;
    file.fd = -1;
    file.size = 0;
    if (PROCESS_OLD_LOGS == OLD_LOGS_DELETE) {
        // Only the name goes here; the lines go when the descriptor closes.
        if (!failed) ::unlink(path);
        outcome.sync_retired = failed;
        return outcome;
    }
    outcome.sync_retired = true;
    outcome.error = rename_old_log(path, outcome.target);
    // A log someone else moved away leaves nothing to rename or lose.
    if (outcome.error == ENOENT) {
        outcome.error = 0;
        return outcome;
    }
    if (outcome.error != 0) {
        outcome.discarded = discard_old_log(path);
        return outcome;
    }
    if (PROCESS_OLD_LOGS == OLD_LOGS_GZIP) add_to_ziplist(outcome.target);
    return outcome;
}

// Set while a thread reports a failed rename: when the report itself fills
// the native log and its rename fails too, that failure is not reported,
// or the reports would never end.
thread_local bool reporting_rename_failure = false;

// Logs a failed rename, once per retired file. Called without any log lock.
void report_rename_failure(const RenameFailure& failure, const char* path) {
    if (failure.error == 0 || reporting_rename_failure) return;
    reporting_rename_failure = true;
    putlog(LOG_ERRORS, "[system: rename:%d:%s], in %s, unable to rename logfile %s to %s, %s",
           failure.error, std::strerror(failure.error), "time_stamped_rename", path,
           failure.target.c_str(),
           failure.discarded ? "the old lines are dropped" : "nor could the old log be removed");
    reporting_rename_failure = false;
}

// Closes the retired file and reports a failed rename. Called without any
// log lock.
void finish_retired(RenameFailure& outcome, const char* path) {
    if (outcome.retired_fd >= 0) {
        if (outcome.sync_retired) ::fsync(outcome.retired_fd);
        ::close(outcome.retired_fd);
        outcome.retired_fd = -1;
    }
    report_rename_failure(outcome, path);
}

// Adds written bytes to the running size, which saturates at 32 bits.
// Returns the new size.
uint32_t add_size(LogFile& file, size_t written) {
    uint32_t old_size = file.size.load(std::memory_order_relaxed);
    uint32_t new_size;
    do {
        new_size = written >= UINT32_MAX - old_size ? UINT32_MAX
                                                    : old_size + static_cast<uint32_t>(written);
    } while (!file.size.compare_exchange_weak(old_size, new_size, std::memory_order_relaxed));
    return new_size;
}

bool over_size_limit(uint32_t size) {
    return LOG_SIZE_LIMIT > 0 && size >= static_cast<uint32_t>(LOG_SIZE_LIMIT);
}

// Appends `data` to an open log and applies the size rule: a failed write
// or a full file retires the file. Caller holds the file's lock.
[[nodiscard]] RenameFailure append_unlocked(LogFile& file, const char* path, const char* data,
                                            size_t len) {
    size_t written = write_all(file.fd, data, len);
    add_size(file, written);
    if (written < len || len == 0) return retire_unlocked(file, path, true);
    if (over_size_limit(file.size)) return retire_unlocked(file, path, false);
    return {};
}

// What a shared append left to settle under the exclusive lock.
enum class Appended { done, closed, failed, full };

// Appends one line while other threads may append to the same file.
// `generation` tells which opening of the file was written to.
Appended append_shared(LogFile& file, const char* data, size_t len, uint64_t& generation) {
    std::shared_lock guard(file.lock);
    const int fd = file.fd.load(std::memory_order_relaxed);
    if (fd < 0) return Appended::closed;
    generation = file.generation;
    const size_t written = write_all(fd, data, len);
    const uint32_t size = add_size(file, written);
    if (written < len || len == 0) return Appended::failed;
    return over_size_limit(size) ? Appended::full : Appended::done;
}

// Retires the file a shared append failed on or filled, unless another
// writer already did. Caller holds the file's lock exclusively.
[[nodiscard]] RenameFailure settle_unlocked(LogFile& file, const char* path, Appended result,
                                            uint64_t generation) {
    if (file.fd < 0 || file.generation != generation) return {};
    if (result == Appended::failed) return retire_unlocked(file, path, true);
    if (over_size_limit(file.size)) return retire_unlocked(file, path, false);
    return {};
}

LogFile& native_log() {
    return state.value.native;
}
LogFile& access_log() {
    return state.value.access;
}
LogFile& extended_log() {
    return state.value.extended;
}

// Second half of a native write, under the exclusive lock: settles what the
// shared append left, or opens the closed file and appends the line.
[[nodiscard]] RenameFailure finish_native_unlocked(LogFile& file, Appended result,
                                                   uint64_t generation, const char* line,
                                                   size_t len) {
    if (result != Appended::closed) return settle_unlocked(file, logfile, result, generation);
    if (file.fd < 0 && !open_log_unlocked(file, logfile)) return {};
    return append_unlocked(file, logfile, line, len);
}

// Native log write. Nothing is reported when the file cannot be opened:
// reporting would come back here.
void write_native(const char* line, size_t len) {
    LogFile& file = native_log();
    if (logfile[0] == '\0') return;
    uint64_t generation = 0;
    const Appended result = append_shared(file, line, len, generation);
    if (result == Appended::done) return;
    RenameFailure failure;
    {
        std::lock_guard guard(file.lock);
        failure = finish_native_unlocked(file, result, generation, line, len);
    }
    finish_retired(failure, logfile);
}

// Second half of an access/extended write, under the exclusive lock: opens
// the file when closed, writes the legend into a new empty file, then the
// line. Returns the errno of a failed open, 0 otherwise.
int finish_request_line_unlocked(LogFile& file, const char* path, const char* legend,
                                 std::string_view line, Appended result, uint64_t generation,
                                 RenameFailure& failure) {
    if (result != Appended::closed) {
        failure = settle_unlocked(file, path, result, generation);
        return 0;
    }
    if (file.fd < 0) {
        if (!open_log_unlocked(file, path)) return errno != 0 ? errno : EIO;
        if (file.size == 0) {
            size_t legend_len = std::strlen(legend);
            size_t written = write_all(file.fd, legend, legend_len);
            file.size = static_cast<uint32_t>(written);
            if (written < legend_len) {
                failure = retire_unlocked(file, path, true);
                return 0;
            }
        }
    }
    failure = append_unlocked(file, path, line.data(), line.size());
    return 0;
}

// Access/extended log write. Returns the errno of a failed open (the
// caller reports it), 0 otherwise.
int write_request_line(LogFile& file, const char* path, const char* legend, std::string_view line) {
    if (path[0] == '\0') return 0;
    uint64_t generation = 0;
    const Appended result = append_shared(file, line.data(), line.size(), generation);
    if (result == Appended::done) return 0;
    RenameFailure failure;
    int err;
    {
        std::lock_guard guard(file.lock);
        err = finish_request_line_unlocked(file, path, legend, line, result, generation, failure);
    }
    finish_retired(failure, path);
    return err;
}

// ---- batches ----------------------------------------------------------------

// Lines wait in a batch per log and reach the file in one write when the
// batch fills, when its oldest line has waited the flush interval (the
// periodic `log_flush_due`), and at rotation and exit: one write per
// request per log costs more than the rest of the logging. A line is copied
// whole into the batch, and batches are written out in the order their
// lines came, so lines are never split, interleaved or reordered.

// One write at most this long; a longer line is written on its own.
constexpr size_t LOG_BATCH_SIZE = 65536;

enum class LogKind { native, access, extended };
constexpr int LOG_KINDS = 3;

// Two halves: writers copy into the active one while a flush writes the
// other, so `lock` is held only for a copy or for the swap, never across a
// write. `flush_lock` orders the flushes (each takes the active half in
// turn) and is held across the write by the flushing thread alone.
struct LineBatch {
    RwLock lock;
    std::mutex flush_lock;
    size_t used = 0;  // bytes waiting in halves[active]
    int active = 0;
    std::atomic<bool> pending{false};  // used > 0, read without the lock
    std::atomic<time_t> first_at{0};   // when the oldest waiting line came
    char halves[2][LOG_BATCH_SIZE]{};
};

// 0 writes every line at once, as without batches.
std::atomic<int> flush_interval{0};
// Set by `log_batches_end`: the process is ending, no line waits any more.
std::atomic<bool> batches_ended{false};

constinit NoDestroy<std::array<LineBatch, LOG_KINDS>> batches{};

// Bit per log kind: this thread holds that log's flush lock (a line it logs
// meanwhile, such as a failed rename's report, must not take it again).
thread_local unsigned flushing = 0;

unsigned kind_bit(LogKind kind) {
    return 1u << static_cast<unsigned>(kind);
}

LineBatch& batch_of(LogKind kind) {
    return batches.value[static_cast<size_t>(kind)];
}

// Writes a block of whole lines to a log as a single line was written
// before batches: native lines silently, request lines with the report of
// a log that cannot be opened.
void write_block(LogKind kind, const char* data, size_t len) {
    switch (kind) {
        case LogKind::native:
            write_native(data, len);
            return;
        case LogKind::access:
            if (int err = write_request_line(access_log(), slogfile, access_legend, {data, len}))
                putlog(LOG_ERRORS, "[system: open64:%d:%s], in %s, unable to open logfile %s", err,
                       std::strerror(err), "Write", slogfile);
            return;
        case LogKind::extended:
            // A JSON-lines log holds records only: a legend would be no JSON.
            if (int err = write_request_line(extended_log(), elogfile,
                                             ELOG_JSON ? "" : apache_legend, {data, len}))
                putlog(LOG_ERRORS, "[system: s_open64:%d:%s], in %s, unable to open file %s", err,
                       std::strerror(err), "apache_Write", elogfile);
            return;
    }
}

// This thread's turn to write a log's batches: holds its flush lock and
// marks the thread as its writer.
class FlushTurn {
  public:
    explicit FlushTurn(LogKind kind) : kind_(kind), batch_(batch_of(kind)) {
        batch_.flush_lock.lock();
        held_ = true;
        flushing |= kind_bit(kind_);
    }
    // At exit: waits at most about `wait_ms` for the turn, since the thread
    // holding it may never give it back (a fault inside a write).
    FlushTurn(LogKind kind, int wait_ms) : kind_(kind), batch_(batch_of(kind)) {
        for (int waited = 0; !(held_ = batch_.flush_lock.try_lock()) && waited < wait_ms; ++waited)
            ::usleep(1000);
        if (held_) flushing |= kind_bit(kind_);
    }
    ~FlushTurn() {
        if (!held_) return;
        flushing &= ~kind_bit(kind_);
        batch_.flush_lock.unlock();
    }
    FlushTurn(const FlushTurn&) = delete;
    FlushTurn& operator=(const FlushTurn&) = delete;

    bool held() const { return held_; }

    // Writes out what waits in the active half.
    void flush() {
        size_t len;
        int half;
        {
            std::lock_guard guard(batch_.lock);
            len = batch_.used;
            half = batch_.active;
            if (len == 0) return;
            batch_.active ^= 1;
            batch_.used = 0;
            batch_.pending.store(false, std::memory_order_relaxed);
        }
        write_block(kind_, batch_.halves[half], len);
    }

  private:
    LogKind kind_;
    LineBatch& batch_;
    bool held_ = false;
};

// Copies a line into the active half; false when it does not fit.
bool batch_copy(LineBatch& batch, const char* line, size_t len, time_t now) {
    std::lock_guard guard(batch.lock);
    if (batch.used + len > LOG_BATCH_SIZE) return false;
    if (batch.used == 0) batch.first_at.store(now, std::memory_order_relaxed);
    std::memcpy(batch.halves[batch.active] + batch.used, line, len);
    batch.used += len;
    batch.pending.store(true, std::memory_order_release);
    return true;
}

// Hands one line to its log. `at_once`: the line and every one before it
// are written now.
void log_line(LogKind kind, const char* line, size_t len, bool at_once) {
    LineBatch& batch = batch_of(kind);
    if (flushing & kind_bit(kind)) {
        // Logged while this thread writes this very log: it waits for the
        // next flush, or goes straight out when the batch has no room.
        if (!batch_copy(batch, line, len, log_now().tv_sec)) write_block(kind, line, len);
        return;
    }
    if (flush_interval.load(std::memory_order_relaxed) == 0 || len > LOG_BATCH_SIZE) {
        // One write per line; lines still waiting (the interval was just
        // set to 0) go first.
        if (!batch.pending.load(std::memory_order_acquire)) return write_block(kind, line, len);
        FlushTurn turn(kind);
        turn.flush();
        write_block(kind, line, len);
        return;
    }
    const time_t now = log_now().tv_sec;
    while (!batch_copy(batch, line, len, now)) {
        FlushTurn turn(kind);
        turn.flush();
    }
    if (at_once) FlushTurn(kind).flush();
}

constexpr LogKind all_kinds[] = {LogKind::native, LogKind::access, LogKind::extended};

}  // namespace

void log_flush_interval_set(int seconds) {
    if (batches_ended.load()) return;
    flush_interval.store(seconds < 0 ? 0 : seconds, std::memory_order_relaxed);
}

int log_flush_interval_get() {
    return flush_interval.load(std::memory_order_relaxed);
}

void log_flush_due() {
    const int interval = flush_interval.load(std::memory_order_relaxed);
    const time_t now = log_now().tv_sec;
    for (LogKind kind : all_kinds) {
        LineBatch& batch = batch_of(kind);
        if (!batch.pending.load(std::memory_order_acquire)) continue;
        const time_t first = batch.first_at.load(std::memory_order_relaxed);
        // A clock set back makes the batch due rather than late.
        if (now - first >= interval || now < first) FlushTurn(kind).flush();
    }
}

void log_flush_all() {
    for (LogKind kind : all_kinds) FlushTurn(kind).flush();
}

void log_batches_end() {
    batches_ended.store(true);
    flush_interval.store(0);
    constexpr int EXIT_WAIT_MS = 1000;
    for (LogKind kind : all_kinds) {
        FlushTurn turn(kind, EXIT_WAIT_MS);
        if (turn.held()) turn.flush();
    }
}

namespace {

// ---- escaping ---------------------------------------------------------------

// Log lines must not carry bytes that end or forge a field or a line, or
// that a terminal showing the log would act on (ESC sequences, BEL). Such
// bytes are written as "%" and two upper-case hex digits, as proxies' access
// logs do. Every other byte, "%" and bytes of UTF-8 included, is copied
// unchanged, so ordinary values keep their exact text.

// How a request-log field is delimited in its line.
enum class Delimit {
    quoted,  // inside quotes: a quote would end the field
    bare,    // between spaces: a space or a quote would split it
};

constexpr bool escaped_in_field(unsigned char c, Delimit delimit) {
    return c < 0x20 || c == 0x7F || c == '"' || (c == ' ' && delimit == Delimit::bare);
}

// Native lines are free text that keeps its line feeds (header dumps span
// lines), tabs and carriage returns ending a line; other control characters
// and DEL are escaped. `next` is the byte after `c` (0 at the end).
constexpr bool escaped_in_native(unsigned char c, unsigned char next) {
    if (c == '\n' || c == '\t') return false;
    if (c == '\r') return next != '\n';
    return c < 0x20 || c == 0x7F;
}

// Sixteen bytes tested at once (SSE2 on x86-64, NEON on ARM). Comparisons
// give all ones in each byte where they hold.
using Block = unsigned char __attribute__((vector_size(16)));
using Halves = uint64_t __attribute__((vector_size(16)));

Block load_block(const char* p) {
    Block b;
    std::memcpy(&b, p, sizeof b);
    return b;
}

bool any_set(Block b) {
    const auto halves = reinterpret_cast<Halves>(b);
    return (halves[0] | halves[1]) != 0;
}

// All ones in each byte of `b` that is a control character or DEL.
Block control_bytes(Block b) {
    return reinterpret_cast<Block>((b < 0x20) | (b == 0x7F));
}

// All ones in each byte of `b` that is escaped in a field delimited so.
template <Delimit delimit>
Block escaped_bytes(Block b) {
    constexpr unsigned char last_below = delimit == Delimit::bare ? ' ' : 0x1F;
    return reinterpret_cast<Block>((b <= last_below) | (b == 0x7F) | (b == '"'));
}

uint64_t load_word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

uint64_t load_half(const char* p) {
    uint32_t h;
    std::memcpy(&h, p, sizeof h);
    return h;
}

// A value under 16 bytes as one block: overlapping words, halves or single
// bytes, padded with a byte that is never escaped. The block is built in
// registers: storing the halves and loading them as one block would stall.
Block short_block(const char* p, size_t n) {
    constexpr uint64_t pad = 0x2D2D2D2D2D2D2D2DULL;  // "--------"
    Halves halves = {pad, pad};
    if (n >= 8) {
        halves = Halves{load_word(p), load_word(p + n - 8)};
    } else if (n >= 4) {
        halves[0] = load_half(p) | load_half(p + n - 4) << 32;
    } else if (n > 0) {
        const auto byte = [p](size_t i) {
            return static_cast<uint64_t>(static_cast<unsigned char>(p[i]));
        };
        halves[0] = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16 | (pad << 24);
    }
    return reinterpret_cast<Block>(halves);
}

// True when a byte of `s` is escaped in a field delimited so, NUL included.
// Nearly every field needs nothing, so this is the path to keep fast: 16
// bytes at a time, the last block overlapping the one before, and no loop
// over single bytes.
template <Delimit delimit>
bool any_to_escape(std::string_view s) {
    const char* p = s.data();
    const size_t n = s.size();
    if (n < 16) return any_set(escaped_bytes<delimit>(short_block(p, n)));
    for (size_t i = 0; i + 16 < n; i += 16) {
        if (any_set(escaped_bytes<delimit>(load_block(p + i)))) return true;
    }
    return any_set(escaped_bytes<delimit>(load_block(p + n - 16)));
}

// Length of the leading part of a native message written unchanged.
size_t clean_native_prefix(const char* s, size_t len) {
    size_t i = 0;
    while (i + 16 <= len && !any_set(control_bytes(load_block(s + i)))) i += 16;
    if (i + 16 > len) {
        // Under 16 bytes left: tested as one block that overlaps the last
        // one (or padded, for a short message), so that a clean message,
        // nearly every one, ends here without a loop over single bytes.
        const Block rest = len >= 16 ? load_block(s + len - 16) : short_block(s, len);
        if (!any_set(control_bytes(rest))) return len;
    }
    for (; i < len; ++i) {
        unsigned char next = i + 1 < len ? static_cast<unsigned char>(s[i + 1]) : 0;
        if (escaped_in_native(static_cast<unsigned char>(s[i]), next)) break;
    }
    return i;
}

// Writes the three bytes "%XX" for `c`; returns the end.
char* put_escape(char* at, unsigned char c) {
    constexpr char hex[] = "0123456789ABCDEF";
    at[0] = '%';
    at[1] = hex[c >> 4];
    at[2] = hex[c & 0xF];
    return at + 3;
}

// Escapes line[from, len) of a native line in place, cutting it where an
// escape would pass the line's room (an escape is never cut in two).
// Returns the new length. Kept apart so that clean lines, nearly all of
// them, do not pay for the second buffer.
[[gnu::noinline]] size_t escape_native_tail(char* line, size_t from, size_t len) {
    char rest[LOG_LINE_SIZE];
    const size_t n = len - from;
    std::memcpy(rest, line + from, n);
    constexpr size_t room = LOG_LINE_SIZE - 2;  // the line end and NUL follow
    size_t at = from;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(rest[i]);
        const unsigned char next = i + 1 < n ? static_cast<unsigned char>(rest[i + 1]) : 0;
        if (!escaped_in_native(c, next)) {
            if (at + 1 > room) break;
            line[at++] = static_cast<char>(c);
        } else {
            if (at + 3 > room) break;
            put_escape(line + at, c);
            at += 3;
        }
    }
    return at;
}

// ---- native line --------------------------------------------------------

// Prefix words of the single-bit levels, by bit number.
constexpr std::string_view level_words[] = {
    "request: ",        "network: ",       "url filter: ", "header: ",
    "mime filter: ",    "cookie filter: ", "redirect: ",   "template: ",
    "keyword filter: ", "rewriting: ",     "limits: ",     "cache: ",
    "prefetch: ",       "ICP: ",           "forwarding: ", "sync: ",
    "antivirus: ",      "external: ",      "ICAP: ",       "dnsbl: ",
    "URL blacklist: ",  "URL command: ",   "module: ",     "security: ",
    "warn: ",           "error: ",         "profiles: ",   "debug: ",
};
static_assert(sizeof level_words / sizeof level_words[0] == 28);

// The head of a native line is at most the time (under 64 bytes), " [id] "
// (at most 14), "debug: error: warn: " and one category word (at most 16):
// it always fits, so it is copied without cutting.
constexpr size_t LOG_HEAD_MAX = 64 + 14 + 20 + 16;
static_assert(LOG_HEAD_MAX < LOG_LINE_SIZE - 2);

char* append_word(char* at, std::string_view word) {
    std::memcpy(at, word.data(), word.size());
    return at + word.size();
}

// The words in front of a message: "debug: ", "error: ", "warn: " for those
// bits in that order, then the word of what remains when it is 0 or a
// single level bit; a mixture of category bits gets no category word.
char* append_prefix(char* at, int level) {
    constexpr std::pair<int, std::string_view> severities[] = {
        {LOG_DEBUG, "debug: "}, {LOG_ERRORS, "error: "}, {LOG_WARNINGS, "warn: "}};
    for (const auto& [bit, word] : severities) {
        if (level & bit) {
            at = append_word(at, word);
            level &= ~bit;
        }
    }
    if (level == 0) return append_word(at, "advice: ");
    unsigned bits = static_cast<unsigned>(level);
    if ((bits & (bits - 1)) != 0) return at;
    int index = __builtin_ctz(bits);
    return index < 28 ? append_word(at, level_words[index]) : at;
}

// Writes the line head: time, " [client id] " and the prefix words.
char* append_head(char* at, int level) {
    const SecondTexts& texts = texts_of_second(log_now().tv_sec);
    at = append_word(at, {texts.native, texts.native_len});
    at = append_word(at, " [");
    at = std::to_chars(at, at + 10, log_get_clientid()).ptr;
    at = append_word(at, "] ");
    return append_prefix(at, level);
}

}  // namespace

void putlog(int level, const char* fmt, ...) {
    // Lines without the debug bit are formatted whatever the level mask says:
    // they always go to the log buffer.
    if (!log_wants(level)) return;

    char line[LOG_LINE_SIZE];
    // The line is built on the stack: a line that only goes to the file
    // costs no heap allocation.
    size_t pos = static_cast<size_t>(append_head(line, level) - line);
    const size_t message_start = pos;

    // Leave room for the line end that may be appended below.
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line + pos, LOG_LINE_SIZE - pos - 1, fmt, ap);
    va_end(ap);
    if (n > 0) {
        const size_t head = pos;
        pos += std::min(static_cast<size_t>(n), LOG_LINE_SIZE - pos - 2);
        // Messages quote request data (URLs, header values, user names).
        const size_t clean = head + clean_native_prefix(line + head, pos - head);
        if (clean < pos) pos = escape_native_tail(line, clean, pos);
    }
    line[pos] = '\0';

    if (log_observer)
        log_observer(level, std::string_view(line + message_start, pos - message_start));
    if (!(level & LOG_DEBUG)) logbuffer_add_text(&log_buffer, std::string_view(line, pos));
    if (pos == 0 || line[pos - 1] != '\n') {
        line[pos++] = '\n';
        line[pos] = '\0';
    }
    if (level != 0 && !(level & loglevel)) return;
    // One write per line: concurrent lines stay whole without a lock.
    if (daemonize == 0) write_all(STDOUT_FILENO, line, pos);
    if (logfile[0] == '\0') return;
    // An error goes out at once, with the lines before it: whoever watches
    // the log for faults sees one without waiting for the next flush.
    log_line(LogKind::native, line, pos, (level & LOG_ERRORS) != 0);
}

// ---- request log record ---------------------------------------------------

namespace {

constexpr std::string_view cache_texts[] = {
    "UNSPECIFIED",
    "TCP_HIT",
    "TCP_MISS",
    "TCP_REFRESH_HIT",
    "TCP_REF_FAIL_HIT",
    "TCP_REFRESH_MISS",
    "TCP_CLIENT_REFRESH",
    "TCP_IMS_HIT",
    "TCP_IMS_MISS",
    "TCP_DENIED",
    "UDP_HIT",
    "UDP_MISS",
    "UDP_HIT_OBJ",
    "UDP_DENIED",
    "UDP_INVALID",
    "DNS_FAILED",
    "TCP_CONNECTION_FAILED",
};

constexpr std::string_view peer_texts[] = {
    "NONE",
    "DIRECT",
    "FIREWALL_IP_DIRECT",
    "FIRST_PARENT_MISS",
    "FIRST_UP_PARENT",
    "LOCAL_IP_DIRECT",
    "SIBLING_HIT",
    "NO_DIRECT_FAIL",
    "NO_PARENT_DIRECT",
    "PARENT_HIT",
    "SINGLE_PARENT",
    "SOURCE_FASTEST",
    "PARENT_UDP_HIT_OBJ",
    "SIBLING_UDP_HIT_OBJ",
    "PASSTHROUGH_PARENT",
    "SSL_PARENT_MISS",
    "DEFAULT_PARENT",
    "ROUNDROBIN_PARENT",
    "CLOSEST_PARENT_MISS",
    "CLOEST_DIRECT",
};

// Milliseconds from `from` to `to`, as a signed 32-bit count.
int elapsed_ms(const timeval& from, const timeval& to) {
    long long us =
        (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1000000LL + (to.tv_usec - from.tv_usec);
    return static_cast<int>(us / 1000);
}

std::string_view cache_text(unsigned code) {
    return code < std::size(cache_texts) ? cache_texts[code] : cache_texts[0];
}

std::string_view peer_text(unsigned code) {
    return code < std::size(peer_texts) ? peer_texts[code] : peer_texts[0];
}

// Room a request line needs beyond its text fields: the numbers (at most 20
// characters each, 7 of them in the extended line), the code texts, the
// date (under 64 bytes) and the punctuation fit in it with room to spare.
constexpr size_t LINE_FIXED_ROOM = 512;

// Writes a request line into storage sized for its longest form (the text
// fields' sizes plus LINE_FIXED_ROOM), so nothing is checked or grown on the
// way; `finish` cuts the storage to what was written.
class LineWriter {
  public:
    LineWriter(std::string& out, size_t fields_size) : out_(out) {
        out_.resize(fields_size + LINE_FIXED_ROOM);
        at_ = out_.data();
    }

    LineWriter& text(std::string_view s) {
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
        return *this;
    }
    // A value from a request or response, escaped for its place in the
    // line. A field ends at its first NUL byte: a line is text, and a value
    // that came with a NUL in it is written up to there.
    template <Delimit delimit>
    LineWriter& field(const std::string& s) {
        if (any_to_escape<delimit>(s)) return escape(s, delimit);
        return text(s);
    }
    LineWriter& bare(const std::string& s) { return field<Delimit::bare>(s); }
    LineWriter& quoted(const std::string& s) { return field<Delimit::quoted>(s); }
    // Any integer type, so that 64-bit sizes are written whole.
    template <std::integral T>
    LineWriter& number(T value) {
        at_ = std::to_chars(at_, at_ + 24, value).ptr;
        return *this;
    }
    // Milliseconds behind a point: at least three digits after the sign.
    LineWriter& millis(int value) {
        if (value < 0) *at_++ = '-';
        unsigned magnitude =
            value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
        for (unsigned floor = 100; floor > 1 && magnitude < floor; floor /= 10) *at_++ = '0';
        at_ = std::to_chars(at_, at_ + 12, magnitude).ptr;
        return *this;
    }

    void finish() { out_.resize(static_cast<size_t>(at_ - out_.data())); }

  private:
    // The storage holds room for `value` as it is; escaped, each byte may
    // take three. Out of line: the fast path of `field` stays small.
    [[gnu::noinline]] LineWriter& escape(std::string_view value, Delimit delimit) {
        const size_t used = static_cast<size_t>(at_ - out_.data());
        out_.resize(out_.size() + 2 * value.size());
        at_ = out_.data() + used;
        for (char ch : value) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == '\0') break;
            if (escaped_in_field(c, delimit))
                at_ = put_escape(at_, c);
            else
                *at_++ = ch;
        }
        return *this;
    }

    std::string& out_;
    char* at_ = nullptr;
};

// "<start s>.<ms> <elapsed> <client> <cache>/<status> <size> <method> <url>
// <username> <peercode>/<peer> <mime>\n". Status and size are unsigned so that
// bodies over 2 GiB do not show as negative sizes. Every field is bare. The
// line end closes the record: the newest record of a live log is a whole
// line for line-based readers (tail -f, log analysers, shippers).
void access_line(const LogEntry& e, std::string& out) {
    LineWriter line(out, e.client.size() + e.method.size() + e.url.size() + e.username.size() +
                             e.peer.size() + e.mime.size());
    line.number(static_cast<unsigned>(e.start_time.tv_sec))
        .text(".")
        .millis(static_cast<int>(e.start_time.tv_usec / 1000))
        .text(" ")
        .number(elapsed_ms(e.start_time, e.end_time))
        .text(" ")
        .bare(e.client)
        .text(" ")
        .text(cache_text(e.cache_code))
        .text("/")
        .number(e.status)
        .text(" ")
        .number(e.size)
        .text(" ")
        .bare(e.method)
        .text(" ")
        .bare(e.url)
        .text(" ")
        .bare(e.username)
        .text(" ")
        .text(peer_text(e.peer_code))
        .text("/")
        .bare(e.peer)
        .text(" ")
        .bare(e.mime)
        .text("\n");
    line.finish();
}

// "\"<start s>.<ms>-<client id>-<ip>-<port>\" <elapsed> <client> \"<username>\"
// \"<client id>\" [date] \"<method> <url>\" <status> <size> \"<referer>\"
// \"<user agent>\" <mime> \"<filter> <reason>\" \"<profiles>\" \"<ip>:<port>\"\n",
// the date being the local time of end_time. Fields outside quotes, and the
// first of two sharing quotes, are bare; so is the URL, which shows as in
// the access log.
void extended_line(const LogEntry& e, std::string& out) {
    const SecondTexts& texts = texts_of_second(e.end_time.tv_sec);
    // An IPv6 address is bracketed where a port follows it: "[::1]:3128".
    in6_addr parsed{};
    const bool ipv6 = inet_pton(AF_INET6, e.interface_ip.c_str(), &parsed) == 1;
    LineWriter line(out, 2 * e.interface_ip.size() + 2 * e.interface_port.size() + e.client.size() +
                             e.username.size() + e.method.size() + e.url.size() + e.referer.size() +
                             e.user_agent.size() + e.mime.size() + e.filter_name.size() +
                             e.filter_reason.size() + e.profiles.size());
    line.text("\"")
        .number(static_cast<unsigned>(e.start_time.tv_sec))
        .text(".")
        .millis(static_cast<int>(e.start_time.tv_usec / 1000))
        .text("-")
        .number(e.client_id)
        .text("-")
        .quoted(e.interface_ip)
        .text("-")
        .quoted(e.interface_port)
        .text("\" ")
        .number(elapsed_ms(e.start_time, e.end_time))
        .text(" ")
        .bare(e.client)
        .text(" \"")
        .quoted(e.username)
        .text("\" \"")
        .number(e.client_id)
        .text("\" ")
        .text({texts.date, texts.date_len})
        .text(" \"")
        .bare(e.method)
        .text(" ")
        .bare(e.url)
        .text("\" ")
        .number(e.status)
        .text(" ")
        .number(e.size)
        .text(" \"")
        .quoted(e.referer)
        .text("\" \"")
        .quoted(e.user_agent)
        .text("\" ")
        .bare(e.mime)
        .text(" \"")
        .bare(e.filter_name)
        .text(" ")
        .quoted(e.filter_reason)
        .text("\" \"")
        .quoted(e.profiles)
        .text(ipv6 ? "\" \"[" : "\" \"")
        .quoted(e.interface_ip)
        .text(ipv6 ? "]:" : ":")
        .quoted(e.interface_port)
        .text("\"\n");
    line.finish();
}

// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), 0 when
// it starts with a byte that begins no valid sequence there (a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF
// or a cut sequence).
size_t utf8_sequence(std::string_view s) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(0);
    if (c < 0x80) return 1;
    size_t len;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < len || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < len; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return len;
}

// Appends `value` as a JSON string. As in the text logs, a value ends at
// its first NUL byte.
void append_json_string(std::string& out, std::string_view value) {
    constexpr char hex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < value.size() && value[i] != '\0') {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else if (c >= 0x80) {
            const size_t len = utf8_sequence(value.substr(i));
            if (len == 0) {
                char escaped[3];
                put_escape(escaped, c);
                out.append(escaped, 3);
                ++i;
                continue;
            }
            out.append(value.substr(i, len));
            i += len;
            continue;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    out += '"';
}

// `"key":` followed by the value as a JSON string, after a comma unless
// it is the first member.
void append_json_member(std::string& out, std::string_view key, std::string_view value) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    append_json_string(out, value);
}

void append_json_number(std::string& out, std::string_view key, long long value) {
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out.append(digits, static_cast<size_t>(end - digits));
}

// The extended line's fields as one JSON object and a line end, under the
// legend's names; the record id and the date as the extended line writes
// them, the numbers as JSON numbers.
void json_line(const LogEntry& e, std::string& out) {
    const SecondTexts& texts = texts_of_second(e.end_time.tv_sec);
    std::string record_id;
    LineWriter id(record_id, e.interface_ip.size() + e.interface_port.size());
    id.number(static_cast<unsigned>(e.start_time.tv_sec))
        .text(".")
        .millis(static_cast<int>(e.start_time.tv_usec / 1000))
        .text("-")
        .number(e.client_id)
        .text("-")
        .text(e.interface_ip.c_str())
        .text("-")
        .text(e.interface_port.c_str());
    id.finish();
    out.clear();
    out += '{';
    append_json_member(out, "record_id", record_id);
    append_json_number(out, "elapsed_time", elapsed_ms(e.start_time, e.end_time));
    append_json_member(out, "client", e.client);
    append_json_member(out, "username", e.username);
    append_json_number(out, "client_id", e.client_id);
    append_json_member(out, "date", {texts.date, texts.date_len});
    append_json_member(out, "method", e.method);
    append_json_member(out, "url", e.url);
    append_json_number(out, "status", e.status);
    // Sizes beyond what a signed 64-bit number holds do not occur.
    append_json_number(out, "size", static_cast<long long>(e.size));
    append_json_member(out, "http_referer", e.referer);
    append_json_member(out, "useragent", e.user_agent);
    append_json_member(out, "mime", e.mime);
    append_json_member(out, "filter_name", e.filter_name);
    append_json_member(out, "filtering_reason", e.filter_reason);
    append_json_member(out, "profiles", e.profiles);
    append_json_member(out, "interface_ip", e.interface_ip);
    append_json_member(out, "interface_port", e.interface_port);
    out += "}\n";
}

// Request threads format their access and extended lines in one reused
// per-thread buffer instead of allocating a string per line. A buffer that
// grew for an unusually long line is given back after that line.
thread_local std::string line_scratch;
constexpr size_t LINE_SCRATCH_KEEP = 16384;

void release_long_scratch(std::string& scratch) {
    if (scratch.capacity() > LINE_SCRATCH_KEEP) std::string().swap(scratch);
}

}  // namespace

LogEntry::LogEntry()
    : client("-"),
      method("-"),
      url("-"),
      username("-"),
      peer("-"),
      mime("-"),
      user_agent("-"),
      referer("-"),
      filter_name("-"),
      filter_reason("-"),
      profiles("-"),
      interface_ip("-"),
      interface_port("-") {}

void LogEntry::Reset() {
    start_time = log_now();
    cache_code = 0;
    peer_code = 0;
    status = 0;
    size = 0;
    // Each field keeps its storage: only its length and first byte change,
    // which is far cheaper than assigning a new text.
    for (std::string* field :
         {&url, &peer, &mime, &filter_name, &filter_reason, &profiles, &method}) {
        field->resize(1);
        field->front() = '-';
    }
}

void LogEntry::set_cachecode(int code) {
    cache_code = static_cast<unsigned>(code);
}
void LogEntry::set_peercode(int code) {
    peer_code = static_cast<unsigned>(code);
}

std::string LogEntry::cachecode() const {
    return std::string(cache_text(cache_code));
}

std::string LogEntry::peercode() const {
    return std::string(peer_text(peer_code));
}

std::string LogEntry::Build() {
    end_time = log_now();
    std::string line;
    access_line(*this, line);
    return line;
}

std::string LogEntry::apache_Build() {
    end_time = log_now();
    std::string line;
    extended_line(*this, line);
    return line;
}

std::string LogEntry::json_Build() {
    end_time = log_now();
    std::string line;
    json_line(*this, line);
    return line;
}

void LogEntry::Write() {
    if (status == 0) return;
    end_time = log_now();
    if (slogfile[0] == '\0') return;
    access_line(*this, line_scratch);
    log_line(LogKind::access, line_scratch.data(), line_scratch.size(), false);
    release_long_scratch(line_scratch);
}

void LogEntry::apache_Write() {
    if (status == 0) return;
    end_time = log_now();
    if (elogfile[0] == '\0') return;
    if (ELOG_JSON)
        json_line(*this, line_scratch);
    else
        extended_line(*this, line_scratch);
    log_line(LogKind::extended, line_scratch.data(), line_scratch.size(), false);
    release_long_scratch(line_scratch);
}

// ---- rotation and compression -----------------------------------------------

namespace {

// Removes and returns the first queued name; false when the queue is empty.
// The name leaves the queue before it is compressed so that two callers
// (the timer and a rotation) never work on the same file.
bool take_first_queued(std::string& name) {
    std::lock_guard guard(state.value.ziplist_lock);
    std::vector<std::string>& queue = state.value.zip_list;
    if (queue.empty()) return false;
    name = std::move(queue.front());
    queue.erase(queue.begin());
    return true;
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Creates "<name>.gz" with mode 0640 for gzip writing; nullptr on failure.
gzFile create_gz(const std::string& gzname) {
    int fd = ::open(gzname.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return nullptr;
    gzFile out = gzdopen(fd, "wb");
    if (!out) ::close(fd);
    return out;
}

// Compresses one file to "<name>.gz". The original is removed only when at
// least one byte was compressed and the .gz file was completely written.
void compress_file(const std::string& name) {
    FilePtr in(std::fopen(name.c_str(), "rbe"));
    if (!in) {
        std::printf("fopen failed to get infile[%s] pointer\n", name.c_str());
        return;
    }
    std::string gzname = name + ".gz";
    gzFile out = create_gz(gzname);
    if (!out) {
        std::printf("fopen failed to get outfile[%s] pointer\n", gzname.c_str());
        return;
    }
    putlog(LOG_DEBUG, "compressing: log file %s", name.c_str());
    char block[256];
    size_t total = 0;
    bool complete = true;
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, in.get())) > 0) {
        if (gzwrite(out, block, static_cast<unsigned>(n)) != static_cast<int>(n)) {
            complete = false;
            break;
        }
        total += n;
    }
    if (std::ferror(in.get())) complete = false;
    if (gzclose(out) != Z_OK) complete = false;
    putlog(LOG_DEBUG, "generated: compressed log file %s", gzname.c_str());
    if (complete && total > 0) ::unlink(name.c_str());
}

// Compresses the first queued file; false when the queue was empty.
bool zip_one() {
    std::string name;
    if (!take_first_queued(name)) return false;
    compress_file(name);
    return true;
}

void rotate_file(LogFile& file, const char* path) {
    RenameFailure failure;
    {
        std::lock_guard guard(file.lock);
        if (file.fd >= 0) failure = retire_unlocked(file, path, false);
    }
    finish_retired(failure, path);
}

}  // namespace

std::string time_stamped_rename(const char* path) {
    if (!std::strchr(path, '/')) return "";
    std::string target;
    return rename_to_stamped_name(path, target) == 0 ? target : "";
}

std::size_t add_to_ziplist(std::string name) {
    std::lock_guard guard(state.value.ziplist_lock);
    state.value.zip_list.push_back(std::move(name));
    return state.value.zip_list.size();
}

std::vector<std::string> zip_list_get() {
    std::lock_guard guard(state.value.ziplist_lock);
    return state.value.zip_list;
}

void zip_files(void*) {
    zip_one();
}

void logrotate() {
    // Each log's waiting lines go to the file being retired; the flush turn
    // is kept until the file is retired, so no older line can follow them.
    const std::pair<LogKind, std::pair<LogFile*, const char*>> logs[] = {
        {LogKind::native, {&native_log(), logfile}},
        {LogKind::access, {&access_log(), slogfile}},
        {LogKind::extended, {&extended_log(), elogfile}},
    };
    for (const auto& [kind, file] : logs) {
        FlushTurn turn(kind);
        turn.flush();
        rotate_file(*file.first, file.second);
    }
    // Every call removes one name; only rotations add names, so this ends.
    while (zip_one()) {
    }
}

void log_close_all() {
    log_flush_all();
    for (LogFile* file : {&native_log(), &access_log(), &extended_log()}) {
        std::lock_guard guard(file->lock);
        if (file->fd >= 0) ::close(file->fd);
        file->fd = -1;
        file->size = 0;
    }
}

// ---- feed file --------------------------------------------------------------

namespace {

constexpr int FEED_MAX_HOSTS = 10001;
constexpr size_t FEED_LINE_SIZE = 4096;

// Reads one line of at most FEED_LINE_SIZE - 1 bytes; the rest of a longer
// line is skipped. False at the end of the file.
bool read_feed_line(FILE* in, char* line) {
    if (!std::fgets(line, FEED_LINE_SIZE, in)) return false;
    if (std::strchr(line, '\n') == nullptr) {
        int c;
        while ((c = std::fgetc(in)) != EOF && c != '\n') {
        }
    }
    return true;
}

// The host of the URL in the seventh field of an access-log line; an IPv6
// host keeps its brackets, as the request URL wrote it.
bool feed_host(const char* line, std::string& host) {
    char scheme[16];
    char name[1024];
    int port = 0;
    if (std::sscanf(line, "%*s %*s %*s %*s %*s %*s %15[^: \t\r\n]://[%1021[^]/ \t\r\n]]:%d", scheme,
                    name, &port) == 3) {
        host = std::string("[") + name + "]";
        return true;
    }
    int got = std::sscanf(line, "%*s %*s %*s %*s %*s %*s %15[^: \t\r\n]://%1023[^:/ \t\r\n]:%d",
                          scheme, name, &port);
    if (got < 2) return false;
    host = name;
    return true;
}

}  // namespace

void create_feedlog() {
    if (slogfile[0] == '\0' || scfeed[0] == '\0') return;
    FilePtr in(std::fopen(slogfile, "re"));
    if (!in) return;
    int fd = ::open(scfeed, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return;
    FilePtr out(::fdopen(fd, "w"));
    if (!out) {
        ::close(fd);
        return;
    }
    char line[FEED_LINE_SIZE];
    std::string host;
    for (int hosts = 0; hosts < FEED_MAX_HOSTS && read_feed_line(in.get(), line);) {
        if (!feed_host(line, host)) continue;
        std::fputc('\n', out.get());
        std::fputs(host.c_str(), out.get());
        ++hosts;
    }
    std::fflush(out.get());
    ::fsync(fd);
}
