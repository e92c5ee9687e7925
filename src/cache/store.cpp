// Disk stores, their journals, cleaning and file deletion.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache/cache.h"
#include "http/encoding.h"
#include "logging/log.h"
#include "logging/write_all.h"
#include "net/hash.h"
#include "runtime/heap.h"

namespace {

// Records appended to a journal before a rewrite is tried, used when journal_limit_ is zero.
constexpr unsigned JOURNAL_LIMIT_DEFAULT = 128000;
// Seconds that must pass between two rewrites that are not forced.
constexpr std::time_t JOURNAL_REWRITE_GAP = 30;
// Size of the buffer a record is formatted into and a journal line is read into; keys of half this
// size or more are never journaled.
constexpr std::size_t JOURNAL_LINE_MAX = 8192;
// Bytes freed from a full store when its free_extra is this much or less; see clean_unlocked.
constexpr uint64_t STORE_FREE_DEFAULT = 10000000;

std::time_t now_time() {
    return std::time(nullptr);
}

// Integer percentage, truncated: 250 of 1000 gives 25. A zero limit gives 0 rather than dividing
// by zero.
unsigned percent(uint64_t used, uint64_t limit) {
    return limit ? static_cast<unsigned>(used * 100 / limit) : 0;
}

// Vary values may hold any byte but the journal's separators.
std::string escape(const std::string& s) {
    // '%' is escaped too, so unescape can tell an escape from a literal byte: a tab becomes "%09"
    // and '%' becomes "%25".
    std::string out;
    for (char c : s) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02x", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// Reverses escape: "%" and the two hex digits after it become one byte. A '%' followed by fewer
// than two characters is copied as it is.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Keys that cannot be written as one journal field stay in memory only.
bool journal_safe(const std::string& key) {
    // A tab, CR or LF in a key would split the record into wrong fields or lines when it is read
    // back.
    return key.find_first_of("\t\r\n") == std::string::npos && key.size() < JOURNAL_LINE_MAX / 2;
}

// Fields in order: flags, key, size, mtime, atime, min_age, max_age, validate_age, lm_factor,
// digest, then an escaped vary. journal_read reads them back by these positions.
std::string record(const CACHEMAP& o) {
    char head[JOURNAL_LINE_MAX];
    const int n = std::snprintf(head, sizeof head, "%d\t%s\t%zu\t%lu\t%lu\t%u\t%u\t%u\t%u\t%s",
                                o.flags, o.key.c_str(), o.size, static_cast<unsigned long>(o.mtime),
                                static_cast<unsigned long>(o.atime), o.min_age, o.max_age,
                                o.validate_age, o.lm_factor, o.digest.c_str());
    // snprintf returns the length it wanted, so a longer record is cut to what fits in head; a
    // negative result gives an empty string.
    std::string out(
        head, n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof head - 1) : 0);
    // The eleventh field is present only for a non-empty vary, which journal_read then reads as
    // empty.
    if (!o.vary.empty()) out += "\t" + escape(o.vary);
    return out;
}

// Each tab ends a field, so empty fields are kept: "a\t\tb" gives {"a","","b"}, "a\t" gives
// {"a",""}, and an empty line gives one empty field.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        out.push_back(
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return out;
}

// Accepts only text strtoull consumes to the end without an error: "12x", "" and an out-of-range
// value are refused.
bool to_number(const std::string& s, unsigned long long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(s.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

}  // namespace

std::string CacheSection::object_path(const Store& store, const std::string& key) const {
    // The 32-digit MD5 of the key names the file.
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%.2x/%s", store.directory.c_str(), hash_key(256, key),
                  md5_string(key).c_str());
    return path;
}

// ---------------------------------------------------------------- journal

void CacheSection::journal_add(CACHEMAP* o) {
    // The journal is opened lazily in append mode. Any failure marks the store broken, which stops
    // all later appends to it.
    Store* s = o->store;
    if (!s || s->broken || !journal_safe(o->key)) return;
    const std::string path = s->directory + "/journal";
    if (s->journal_fd < 0) {
        s->journal_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (s->journal_fd < 0) {
            const int err = errno;
            putlog(LOG_ERRORS | LOG_CACHE, "%s: [system: open:%d:%s] unable to open file %s",
                   "journal_add", err, std::strerror(err), path.c_str());
            store_mark_broken(s, "journal", err);
            return;
        }
        putlog(LOG_DEBUG | LOG_CACHE, "opened new %s", path.c_str());
    }
    // One write per record: a record is either whole in the file or absent.
    if (!write_all(s->journal_fd, "\n" + record(*o))) {
        const int err = errno;
        putlog(LOG_ERRORS | LOG_CACHE, "%s: [system: write:%d:%s] failed to write to [%d] %s",
               "journal_add", err, std::strerror(err), s->journal_fd, path.c_str());
        // When errno is zero after a failed write, ENOSPC is reported.
        store_mark_broken(s, "journal", err ? err : ENOSPC);
        return;
    }
    ++s->journal_records;
    const unsigned limit = journal_limit_ ? journal_limit_ : JOURNAL_LIMIT_DEFAULT;
    // journal_write may decline during its 30-second gap. journal_records is not reset then, so
    // each later add tries again.
    if (s->journal_records >= limit) journal_write(s, false);
}

// When not forced, the first call only stamps the time. For example, if the first call stamps
// t=100, a call at t=120 returns and one at t=131 rewrites. The rewrite holds only this store's
// disk objects and so drops records of objects gone since.
void CacheSection::journal_write(Store* s, bool force) {
    const std::time_t now = now_time();
    if (!force) {
        const bool first = s->last_journal_write == 0;
        if (first || now - s->last_journal_write < JOURNAL_REWRITE_GAP) {
            if (first) s->last_journal_write = now;
            return;
        }
    }
    const std::string path = s->directory + "/journal";
    const std::string fresh = s->directory + "/journal.new";
    putlog(LOG_CACHE, "writing new journal for %s", s->directory.c_str());
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        putlog(LOG_ERRORS | LOG_CACHE, "failed to open new journal: %s", fresh.c_str());
        store_mark_broken(s, "journal.new", errno);
        return;
    }
    std::string text;
    // The new journal is built from map_ rather than copied from the old file, so it has one line
    // per object.
    for (auto& [key, o] : map_)
        if (o->store == s && (o->flags & CACHE_DISK) && journal_safe(key))
            text += record(*o) + "\n";
    bool ok = write_all(fd, text);
    if (ok && fsync(fd) != 0) {
        const int err = errno;
        putlog(LOG_ERRORS | LOG_CACHE, "%s: [system: fsync:%d:%s] unable to write in journal",
               "journal_write", err, std::strerror(err));
        ok = false;
    }
    if (close(fd) != 0)
        putlog(LOG_ERRORS | LOG_CACHE, "%s: [system: fclose] unable to close the file pointer",
               "journal_write");
    // A partial or unsynced journal.new is removed, so journal_read never falls back to it.
    if (!ok) {
        unlink(fresh.c_str());
        store_mark_broken(s, "journal.new", ENOSPC);
        return;
    }
    // The append descriptor still points to the old file, and appends made after the rename would
    // be lost. Once closed, journal_add reopens the new journal.
    if (s->journal_fd >= 0) {
        close(s->journal_fd);
        s->journal_fd = -1;
    }
    // rename replaces the old journal in one step: a crash leaves one of
    // the two whole.
    if (rename(fresh.c_str(), path.c_str()) != 0) {
        const int err = errno;
        putlog(LOG_ERRORS | LOG_CACHE, "%s: [system: rename:%d:%s] journal rename failed",
               "journal_write", err, std::strerror(err));
    }
    s->journal_records = 0;
    s->last_journal_write = now;
}

// journal.new is read only when journal is absent. Records override objects already in map_ unless
// they are in use.
void CacheSection::journal_read(Store* s) {
    std::string path = s->directory + "/journal";
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) {
        path = s->directory + "/journal.new";
        f = std::fopen(path.c_str(), "re");
    }
    if (!f) {
        putlog(LOG_CACHE, "store: %s journal missing, all cached objects have been lost",
               s->directory.c_str());
        return;
    }
    putlog(LOG_CACHE, "reading journal: %s", path.c_str());
    char buf[JOURNAL_LINE_MAX];
    while (std::fgets(buf, sizeof buf, f)) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        const std::vector<std::string> fields = split_tabs(line);
        // This skips empty and short lines, including the empty ones journal_add's leading newline
        // leaves.
        if (fields.size() < 5) continue;
        unsigned long long flags, size, mtime, atime;
        if (!to_number(fields[0], flags) || !to_number(fields[2], size) ||
            !to_number(fields[3], mtime) || !to_number(fields[4], atime) || fields[1].empty())
            continue;
        CACHEMAP* o = find_unlocked(fields[1]);
        // An object in use is left as it is.
        if (o && o->refcount > 0) continue;
        // When another store's record for the same key was read first, the one with the later
        // mtime wins; on equal mtimes this store takes it.
        if (o && o->store && o->store != s && o->mtime > static_cast<std::time_t>(mtime)) continue;
        if (!o) {
            o = new CACHEMAP();
            o->key = fields[1];
            map_[o->key] = o;
        }
        o->store = s;
        o->size = size;
        o->atime = static_cast<std::time_t>(atime);
        // Whether the object is in memory is this process's business, not
        // the record's. So is a scan: a record's mark may come from a
        // version that set it without one, or from older signatures.
        o->flags = (static_cast<int>(flags) & ~(CACHE_MEM | CACHE_READY | CACHE_CLEAN)) |
                   (o->flags & CACHE_MEM);
        o->mtime = static_cast<std::time_t>(mtime);
        unsigned long long v[4] = {0, 0, 0, 0};
        // Records without the four refresh fields get ages from select_refresh instead.
        if (fields.size() >= 9) {
            for (int i = 0; i < 4; ++i) to_number(fields[5 + i], v[i]);
            o->min_age = static_cast<unsigned>(v[0]);
            o->max_age = static_cast<unsigned>(v[1]);
            o->validate_age = static_cast<unsigned>(v[2]);
            o->lm_factor = static_cast<unsigned>(v[3]);
        } else {
            select_refresh(nullptr, o);
        }
        if (fields.size() >= 10) o->digest = fields[9];
        // This is cleared when absent, so an object read again does not keep an earlier vary.
        o->vary = fields.size() >= 11 ? unescape(fields[10]) : std::string();
    }
    std::fclose(f);
    // Only plain complete disk objects whose file is whole survive; the
    // rest (downloads cut off, invalidated objects) leave with their files.
    std::vector<CACHEMAP*> bad;
    // Every object of this store in map_ is checked here, not only those this read touched. The
    // flags cleared describe a process's work, not the stored file.
    for (auto& [key, o] : map_) {
        if (o->store != s || o->refcount > 0) continue;
        const bool mapped = o->flags & CACHE_MEM;
        o->flags &= ~(CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED | CACHE_VIOLATION |
                      CACHE_MEM | CACHE_READY | CACHE_BUFFERWAIT);
        if (mapped) o->flags |= CACHE_MEM;
        bool whole = !(o->flags & (CACHE_WRITING | CACHE_INVALID | CACHE_DISCARD)) &&
                     (o->flags & CACHE_DISK);
        // An object not held in memory must have its file on disk, of exactly the recorded size.
        if (whole && !mapped) {
            struct stat st {};
            whole = stat(object_path(*s, key).c_str(), &st) == 0 &&
                    static_cast<std::size_t>(st.st_size) == o->size;
        }
        if (!whole) {
            putlog(LOG_CACHE, "object %s final state was invalid: %d", key.c_str(), o->flags);
            bad.push_back(o);
            continue;
        }
        // The counters were zeroed by stores_update, so they are rebuilt from the surviving
        // objects only.
        ++s->entries;
        s->bytes_used += o->size;
    }
    // Bad objects are collected first and removed after the walk over map_. Each one's file is
    // queued for deletion and the object is detached from the store before it is removed.
    for (CACHEMAP* o : bad) {
        unlink_list_add(object_path(*s, o->key));
        o->flags &= ~CACHE_DISK;
        o->store = nullptr;
        remove_unlocked(o);
    }
}

// Each reload closes the append descriptors, then for each enabled store rebuilds its counters
// from its journal. The forced write then compacts that journal.
void CacheSection::stores_update() {
    for (auto& sp : stores_) {
        Store* s = sp.get();
        if (s->journal_fd >= 0) {
            close(s->journal_fd);
            s->journal_fd = -1;
        }
        if (!s->enabled || s->directory.empty()) continue;
        s->entries = 0;
        s->bytes_used = 0;
        s->full = false;
        s->broken = false;
        s->journal_records = 0;
        // mkdir's result is ignored, since an existing directory is fine; access decides whether
        // the store can be used.
        mkdir(s->directory.c_str(), 0755);
        if (access(s->directory.c_str(), W_OK | X_OK) != 0) {
            store_mark_broken(s, "directory not writable", errno);
            continue;
        }
        journal_read(s);
        journal_write(s, true);
    }
}

// ---------------------------------------------------------------- deletion

void CacheSection::unlink_list_add(const std::string& path) {
    {
        std::lock_guard guard(unlink_lock_);
        unlink_list_.push_back(path);
    }
    // The notify comes after the lock is released, so the woken thread does not block on it at
    // once.
    unlink_cond_.notify_one();
}

// This removes every copy of the path, so a new file written under that name is not deleted by an
// older request.
void CacheSection::unlink_list_zap(const std::string& path) {
    std::lock_guard guard(unlink_lock_);
    unlink_list_.erase(std::remove(unlink_list_.begin(), unlink_list_.end(), path),
                       unlink_list_.end());
}

void CacheSection::unlink_thread() {
    std::unique_lock lock(unlink_lock_);
    for (;;) {
        // Stopping wins over a non-empty list. Paths still listed are deleted by graceful_exit.
        unlink_cond_.wait(lock, [this] { return unlink_stop_ || !unlink_list_.empty(); });
        if (unlink_stop_) return;
        // The unlink happens under the list lock, so a path taken off the
        // list by a new file of the same name is never deleted after it.
        const std::string path = unlink_list_.front();
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            putlog(LOG_ERRORS | LOG_CACHE, "%s: delete failed, another %u to be deleted",
                   path.c_str(), static_cast<unsigned>(unlink_list_.size() - 1));
        unlink_list_.pop_front();
        lock.unlock();
        // The lock is released between deletions, so adders and zap are not held up. This paces
        // deletions at about one per 10 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock.lock();
    }
}

// This deletes what the unlink thread has not yet reached, synchronously. Then each usable store
// gets a forced journal rewrite under the cache lock, so the journals match map_.
void CacheSection::graceful_exit() {
    putlog(LOG_CACHE, "starting graceful exit");
    {
        std::lock_guard guard(unlink_lock_);
        for (const std::string& path : unlink_list_) unlink(path.c_str());
        unlink_list_.clear();
    }
    {
        CacheLock lock(*this);
        for (auto& s : stores_)
            if (s->enabled && !s->directory.empty() && !s->broken) journal_write(s.get(), true);
    }
    putlog(LOG_CACHE, "graceful exit done");
}

// ---------------------------------------------------------------- cleaning

void CacheSection::clean() {
    CacheLock lock(*this);
    clean_unlocked();
}

void CacheSection::clean_unlocked() {
    // cleaning_ prevents a nested clean while one runs.
    if (cleaning_) return;
    const std::time_t now = now_time();
    const unsigned interval = clean_interval_ ? clean_interval_ : 30;
    // Within the interval only warnings are given, once. warn_state_ goes to 1, and a finished
    // clean sets it back to 0, or to 2 if memory is still over the low mark.
    if (last_clean_ && now < last_clean_ + static_cast<std::time_t>(interval)) {
        if (warn_state_ == 0 &&
            (memory_bytes_ > memory_cache_size_ || memory_objects_ >= CACHE_MAX_MEMENTRIES)) {
            putlog(LOG_WARNINGS | LOG_CACHE,
                   "memory: [objects:bytes max_size:free_extra - %d:%zu %u:%u] can not clean for "
                   "next %d seconds",
                   static_cast<int>(memory_objects_), static_cast<std::size_t>(memory_bytes_),
                   memory_cache_size_, memory_free_extra_,
                   static_cast<int>(last_clean_ + interval - now));
            putlog(LOG_WARNINGS | LOG_CACHE,
                   "Memory cache size: %u bytes, Memory free extra: %u bytes maybe too less, if "
                   "system has more "
                   "free memory - increase Memory cache size, else increase Memory free extra",
                   memory_cache_size_, memory_free_extra_);
            for (auto& s : stores_)
                if (s->usable() && s->bytes_used >= s->size_limit) {
                    putlog(LOG_WARNINGS | LOG_CACHE,
                           "disk store: %s, entries: %d entries, bytes: %llu, used: %u%%",
                           s->directory.c_str(), s->entries,
                           static_cast<unsigned long long>(s->bytes_used),
                           percent(s->bytes_used, s->size_limit));
                    putlog(LOG_WARNINGS | LOG_CACHE,
                           "disk store %s is underdimensioned, please consider increasing it",
                           s->directory.c_str());
                }
            warn_state_ = 1;
        }
        return;
    }
    putlog(LOG_CACHE, "cleaning triggered");
    cleaning_ = true;
    last_clean_ = now;
    // Least recently accessed first: exactly the order the time slices of
    // a sliced scan would reach.
    std::vector<CACHEMAP*> idle;
    for (auto& [key, o] : map_)
        if (o->refcount == 0) idle.push_back(o);
    if (idle.empty()) {
        putlog(LOG_WARNINGS | LOG_CACHE, "no new objects to clean");
        cleaning_ = false;
        return;
    }
    std::sort(idle.begin(), idle.end(),
              [](const CACHEMAP* a, const CACHEMAP* b) { return a->atime < b->atime; });
    for (auto& s : stores_) {
        if (s->directory.empty()) continue;
        putlog(LOG_CACHE,
               "before cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, "
               "diskfull: %d",
               s->directory.c_str(), s->entries, static_cast<unsigned long long>(s->bytes_used),
               percent(s->bytes_used, s->size_limit), s->full ? 1 : 0);
        // A store under its limit gets the limit as its target, so none of its objects is
        // invalidated.
        if (!s->full && s->bytes_used < s->size_limit) {
            s->clean_target = s->size_limit;
        } else {
            // A small free_extra would clean a full store by next to nothing:
            // then a tenth of the store (at most 10000000 bytes) is freed.
            const uint64_t amount =
                s->free_extra >= STORE_FREE_DEFAULT
                    ? s->free_extra
                    : std::min<uint64_t>(STORE_FREE_DEFAULT,
                                         std::max<uint64_t>(s->free_extra, s->size_limit / 10));
            s->clean_target = s->size_limit > amount ? s->size_limit - amount : 0;
        }
    }
    putlog(LOG_CACHE, "before cleaning: memory: %d entries, bytes %llu, used: %u%%",
           static_cast<int>(memory_objects_), static_cast<unsigned long long>(memory_bytes_),
           percent(memory_bytes_, memory_cache_size_));
    // When memory is over its size, cleaning goes below it by free_extra. For example, 64,000,000
    // with 4,000,000 extra gives 60,000,000.
    unsigned memory_level = memory_cache_size_;
    if (memory_bytes_ > memory_cache_size_)
        memory_level =
            memory_cache_size_ > memory_free_extra_ ? memory_cache_size_ - memory_free_extra_ : 0;
    // Near the entry cap the count level drops to 500. With a cap of 10000, 9600 objects give
    // 9600+500 ≥ 10000, so memory objects are dropped while more than 500 remain.
    const unsigned count_level =
        memory_objects_ + 500 >= CACHE_MAX_MEMENTRIES ? 500 : CACHE_MAX_MEMENTRIES;
    const unsigned objects_before = memory_objects_;
    // Oldest first, and the levels are compared again for each object, so eviction stops once the
    // counters fall below them.
    for (CACHEMAP* o : idle) {
        if ((o->flags & CACHE_DISCARD) && now > o->mtime + 60) {
            remove_unlocked(o);
            continue;
        }
        if ((o->flags & CACHE_DISK) && o->store) {
            // The reference is taken before invalidate_unlocked.
            if (o->store->bytes_used > o->store->clean_target) {
                ++o->refcount;
                invalidate_unlocked(o);
                continue;
            }
            // Reaching an object of a store under its target clears that store's full mark.
            o->store->full = false;
        }
        if ((o->flags & CACHE_MEM) &&
            (memory_bytes_ > memory_level || memory_objects_ > count_level)) {
            // A disk-backed object loses only its memory copy; a memory-only one is removed.
            if (o->flags & CACHE_DISK)
                mem_delete(o);
            else
                remove_unlocked(o);
        }
    }
    putlog(LOG_CACHE, "after cleaning: memory: %d entries, bytes %llu, used: %u%%",
           static_cast<int>(memory_objects_), static_cast<unsigned long long>(memory_bytes_),
           percent(memory_bytes_, memory_cache_size_));
    // The objects were allocated by many worker threads: what they held
    // stays with the allocator unless it is handed back.
    if (memory_objects_ < objects_before) heap_release_request();
    // The low mark is the memory size less free_extra, or 0 when free_extra is larger.
    const unsigned low =
        memory_cache_size_ > memory_free_extra_ ? memory_cache_size_ - memory_free_extra_ : 0;
    if (memory_bytes_ > low) {
        warn_state_ = 2;
        putlog(LOG_WARNINGS | LOG_CACHE,
               "memory cache: underdimensioned, please consider increasing memory cache size");
    } else {
        warn_state_ = 0;
    }
    for (auto& s : stores_)
        if (!s->directory.empty())
            putlog(LOG_CACHE,
                   "after cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, "
                   "diskfull: %d",
                   s->directory.c_str(), s->entries, static_cast<unsigned long long>(s->bytes_used),
                   percent(s->bytes_used, s->size_limit), s->full ? 1 : 0);
    // Cleared on every path that set it, so the next clean can run.
    cleaning_ = false;
}
