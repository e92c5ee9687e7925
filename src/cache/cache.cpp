/*
 * Keeps a keyed cache of HTTP responses. Each CACHEMAP holds the stored text (header, then body)
 * in memory and, when a store accepts it, in a file with a journal entry. cache_open finds or
 * creates an object, loads and checks it for a reader, or sets up a writer. The writer then calls
 * add for each block and ends with cache_close(writer = true), while readers follow through send
 * or read_filebuf, waiting on the object's condition variable. All object and counter state is
 * guarded by the section mutex: the *_unlocked methods expect it held and the public ones take it.
 * Reference counts keep objects alive after invalidation takes them out of the index.
 */
#include "cache/cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cache/freshness.h"
#include "config/fields.h"
#include "http/encoding.h"
#include "http/filebuf.h"
#include "logging/log.h"
#include "logging/write_all.h"
#include "net/connection.h"
#include "net/socket.h"
#include "runtime/heap.h"
#include "runtime/perflog.h"

// Set by the constructor and cleared by the destructor, only while it still points at that
// section.
CacheSection* cache_section = nullptr;

namespace {

// Field positions of the section and its entries.
enum GlobalField : size_t {
    G_ENABLED = 0,
    G_SERVE_VIOLATIONS,
    G_MEMORY_CACHE_SIZE,
    G_MEMORY_FREE_EXTRA,
    G_MIN_OBJECT_SIZE,
    G_MAX_OBJECT_SIZE,
    G_PREFETCH_WINDOW,
    G_ICP_PORT,
    G_ICP_TIMEOUT,
    G_STORE_POLICY,
    G_JOURNAL_LIMIT,
    G_CLEAN_INTERVAL,
};
// Positions within each item of the first subsection, which update reads as the list of stores.
enum StoreField : size_t {
    S_ENABLED = 0,
    S_COMMENT,
    S_PROFILES,
    S_DIRECTORY,
    S_SIZE_LIMIT,
    S_FREE_EXTRA,
    S_CHECKSUM
};
// Positions within each item of the second subsection, which update reads as the refresh rules,
// tried in order.
enum RefreshField : size_t {
    R_ENABLED = 0,
    R_COMMENT,
    R_PROFILES,
    R_CACHE,
    R_MIN_AGE,
    R_MAX_AGE,
    R_VALIDATE_AGE,
    R_LM_FACTOR
};

// Objects marked CACHE_DISCARD live this long after their mtime.
constexpr std::time_t DISCARD_AGE = 60;
// Body bytes written to a client per step while following a download.
constexpr std::size_t SEND_STEP = 65536;

// Wall-clock seconds; every age, window and interval in this file is compared in these units.
std::time_t now_time() {
    return std::time(nullptr);
}

}  // namespace

// Lowercase hex of the MD5 digest, two characters per byte, so a 16-byte digest gives 32
// characters.
std::string md5_hex(const char* data, std::size_t len) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data, len, md, &n, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

namespace {

// Offset of the body in a stored text: after the first empty line; 0 when
// there is none.
std::size_t header_end(std::string_view text) {
    // Both LF LF and LF CR LF end the header: "A: b\n\nx" returns 6, and "A\r\n\r\nx" returns 5
    // (the LF at 2, then CR LF at 3 and 4).
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        if (i + 1 < text.size() && text[i + 1] == '\n') return i + 2;
        if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
    }
    return 0;
}

// Whether an object holds the whole body its response announced (every
// complete object does). Such a body is served whole even when the object
// was invalidated after it arrived; only a download invalidated before its
// end is cut short.
bool arrived_whole(const CACHEMAP* o) {
    // The body is size minus header_length, floored at 0, and announced 0 never counts as whole;
    // for example header 200, announced 1000, size 1200 gives true.
    return o->announced > 0 && o->size - std::min(o->size, o->header_length) == o->announced;
}

// An empty pattern list fits any caller, even a null connection; otherwise only a connection whose
// profiles match (profile_find returns 1) fits.
bool profiles_fit(CONNECTION_T* conn, const std::vector<std::string>& patterns) {
    if (patterns.empty()) return true;
    if (!conn) return false;
    return profile_find(conn->profiles, patterns) == 1;
}

}  // namespace

CACHEMAP::CACHEMAP() {
    // ready is broadcast by add, close and invalidate to wake readers that follow a download.
    pthread_cond_init(&ready, nullptr);
}
CACHEMAP::~CACHEMAP() {
    pthread_cond_destroy(&ready);
    if (fd >= 0) close(fd);
}

CacheSection::CacheSection() : Section("cache", LOCK_MUTEX) {
    // Sets the global pointer and starts the thread running unlink_thread, which the destructor
    // stops before anything else is freed.
    map_.reserve(CACHE_BUCKETS);
    cache_section = this;
    unlink_thread_ = std::thread([this] { unlink_thread(); });
}

CacheSection::~CacheSection() {
    {
        // The stop flag is set under unlink_lock_ and the thread is joined before objects and
        // journals go, so it never runs against freed state.
        std::lock_guard guard(unlink_lock_);
        unlink_stop_ = true;
    }
    unlink_cond_.notify_all();
    if (unlink_thread_.joinable()) unlink_thread_.join();
    for (auto& [key, object] : map_) delete object;
    for (auto& store : stores_)
        if (store->journal_fd >= 0) close(store->journal_fd);
    if (cache_section == this) cache_section = nullptr;
}

// Runs under the section's write lock (its mutex).
void CacheSection::update() {
    // The cache is on only when both its field and the section's own enabled flag say so.
    enabled_ = fields[G_ENABLED].value != 0 && enabled;
    serve_violations_ = fields[G_SERVE_VIOLATIONS].value != 0;
    memory_cache_size_ = fields[G_MEMORY_CACHE_SIZE].uvalue;
    memory_free_extra_ = fields[G_MEMORY_FREE_EXTRA].uvalue;
    min_object_size_ = fields[G_MIN_OBJECT_SIZE].uvalue;
    max_object_size_ = fields[G_MAX_OBJECT_SIZE].uvalue;
    prefetch_window_ = fields[G_PREFETCH_WINDOW].value;
    store_policy_ = fields[G_STORE_POLICY].value;
    journal_limit_ = fields[G_JOURNAL_LIMIT].uvalue;
    clean_interval_ = fields[G_CLEAN_INTERVAL].uvalue;
    // Each journal is synced and closed here, before the store list is rebuilt, so no descriptor
    // survives into a changed layout.
    for (auto& store : stores_)
        if (store->journal_fd >= 0) {
            fsync(store->journal_fd);
            close(store->journal_fd);
            store->journal_fd = -1;
        }
    // The objects keep pointers to their stores: the records are kept and
    // refreshed in place where the directory is unchanged.
    std::vector<std::unique_ptr<Store>> stores;
    if (!subsections.empty()) {
        for (const Item& item : subsections[0].items) {
            const FieldVector& f = item.fields;
            auto store = std::make_unique<Store>();
            store->directory = f[S_DIRECTORY].text;
            // An old record with the same directory is moved in, leaving a null in stores_ (hence
            // the null check). When two items name one directory, the second gets a fresh record.
            for (auto& old : stores_)
                if (old && old->directory == store->directory) store = std::move(old);
            store->enabled = f[S_ENABLED].value != 0;
            store->comment = f[S_COMMENT].text;
            store->profiles.assign(f[S_PROFILES].strings.begin(), f[S_PROFILES].strings.end());
            store->size_limit = f[S_SIZE_LIMIT].lvalue;
            store->free_extra = f[S_FREE_EXTRA].uvalue;
            store->checksum = f[S_CHECKSUM].value != 0;
            stores.push_back(std::move(store));
        }
    }
    // Objects of stores that are gone lose their disk side.
    for (auto it = map_.begin(); it != map_.end();) {
        CACHEMAP* o = it->second;
        bool kept = false;
        for (auto& s : stores)
            if (s.get() == o->store) kept = true;
        ++it;
        // Memory-only objects (no store) are untouched; an object that was disk-only and unused
        // loses all copies and is removed.
        if (kept || !o->store) continue;
        if (o->fd >= 0) {
            close(o->fd);
            o->fd = -1;
        }
        o->store = nullptr;
        o->flags &= ~CACHE_DISK;
        if (!(o->flags & CACHE_MEM) && o->refcount == 0) remove_unlocked(o);
    }
    // Old records that were not reused are destroyed here, after the loop above cut every object's
    // pointer to them.
    stores_ = std::move(stores);
    std::vector<Refresh> rules;
    if (subsections.size() > 1) {
        for (const Item& item : subsections[1].items) {
            const FieldVector& f = item.fields;
            Refresh r;
            r.enabled = f[R_ENABLED].value != 0;
            r.profiles.assign(f[R_PROFILES].strings.begin(), f[R_PROFILES].strings.end());
            r.cache = f[R_CACHE].value != 0;
            r.min_age = f[R_MIN_AGE].uvalue;
            r.max_age = f[R_MAX_AGE].uvalue;
            r.validate_age = f[R_VALIDATE_AGE].uvalue;
            r.lm_factor = f[R_LM_FACTOR].uvalue;
            rules.push_back(std::move(r));
        }
    }
    refresh_ = std::move(rules);
    stores_update();
    if (enabled_) cache_blocks_want();
}

// ---------------------------------------------------------------- look-up

CACHEMAP* CacheSection::find_unlocked(const std::string& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
}

// The first enabled rule whose profiles fit wins. Without a connection, only rules with no profile
// patterns apply. When no rule fits, the object keeps its default ages.
void CacheSection::select_refresh(CONNECTION_T* conn, CACHEMAP* object) {
    for (const Refresh& r : refresh_) {
        if (!r.enabled) continue;
        if (conn ? !profiles_fit(conn, r.profiles) : !r.profiles.empty()) continue;
        // A rule that forbids caching marks the object invalid unless CACHE_FORCE is set;
        // cache_open then drops it.
        if (!r.cache && !(object->flags & CACHE_FORCE)) object->flags |= CACHE_INVALID;
        object->min_age = r.min_age;
        object->max_age = r.max_age;
        object->validate_age = r.validate_age;
        object->lm_factor = r.lm_factor;
        return;
    }
}

Store* CacheSection::select_store(CONNECTION_T* conn) {
    // Any policy other than 0 or 1 yields no store, so objects stay memory-only.
    if (store_policy_ != 0 && store_policy_ != 1) return nullptr;
    Store* best = nullptr;
    double best_value = 0;
    for (auto& s : stores_) {
        if (!s->usable() || s->broken) continue;
        // Marks the store full as a side effect, but does not skip it on that ground here.
        if (s->bytes_used >= s->size_limit) s->full = true;
        if (!profiles_fit(conn, s->profiles)) continue;
        // Policy 0 compares bytes used. Policy 1 compares the whole percent used, truncated: 750
        // of 1000 gives 75. On ties the earlier store in the list stays chosen.
        const double value =
            store_policy_ == 0
                ? static_cast<double>(s->bytes_used)
                : static_cast<double>(static_cast<unsigned>(s->bytes_used * 100.0 / s->size_limit));
        if (!best || value < best_value) {
            best = s.get();
            best_value = value;
        }
    }
    return best;
}

// The creator holds the first reference. The map entry for the key is overwritten, so callers
// first remove or invalidate any object already under it.
CACHEMAP* CacheSection::create_unlocked(CONNECTION_T* conn, const std::string& key, int flags) {
    auto* o = new CACHEMAP();
    o->flags = flags | CACHE_READY;
    select_refresh(conn, o);
    o->key = key;
    o->mtime = now_time();
    o->refcount = 1;
    map_[key] = o;
    return o;
}

// Requires o->store to be set. On success the object counts toward the memory totals like one
// filled by add.
bool CacheSection::load_from_disk_unlocked(CACHEMAP* o) {
    const std::string path = object_path(*o->store, o->key);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        putlog(LOG_ERRORS | LOG_CACHE, "failed to open cache file: %s", path.c_str());
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        putlog(LOG_ERRORS | LOG_CACHE,
               "%s [system: fstat:%d:%s] unable to return information about %s", "cache_open", err,
               std::strerror(err), path.c_str());
        close(fd);
        return false;
    }
    // A file whose size is not the journaled one was not completed (or was
    // changed behind the cache's back): it is never served.
    if (static_cast<std::size_t>(st.st_size) != o->size) {
        putlog(LOG_ERRORS | LOG_CACHE, "file meta information didn't match journaled data");
        close(fd);
        return false;
    }
    std::string data(o->size, '\0');
    std::size_t got = 0;
    // pread loop: a read error or early end of file stops it, and the size check below fails the
    // load.
    while (got < data.size()) {
        const ssize_t n = pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got != data.size()) return false;
    o->data = std::move(data);
    o->flags |= CACHE_MEM;
    memory_bytes_ += o->size;
    ++memory_objects_;
    performance_log.set_cache_mmaps_created(1);
    return true;
}

bool CacheSection::md5_check(CACHEMAP* o) {
    // Bytes are checked once, when they come back from disk: memory
    // copies made here do not change behind the cache's back.
    if ((o->flags & CACHE_WRITING) || o->verified) return true;
    if (!o->store || !o->store->checksum) {
        o->digest = "0";
        return true;
    }
    const std::string got = md5_hex(o->data.data(), o->data.size());
    // A recorded digest of "0", empty, or starting with '(' is treated as none, so the computed
    // one is adopted without comparing.
    if (o->digest == "0" || o->digest.empty() || o->digest[0] == '(') {
        o->digest = got;
        o->verified = true;
        return true;
    }
    if (o->digest == got) {
        o->verified = true;
        return true;
    }
    putlog(LOG_ERRORS | LOG_CACHE, "%s: mismatch, expected: [%s] got: [%s]", "md5_check",
           o->digest.c_str(), got.c_str());
    return false;
}

void CacheSection::md5_again(CACHEMAP* o) {
    // Recomputed when writing ends, over the final stored text; "0" when the store keeps no
    // checksums.
    o->digest = (o->store && o->store->checksum) ? md5_hex(o->data.data(), o->data.size()) : "0";
    o->verified = true;
}

namespace {

// The freshness of an object stored at `mtime`, under its refresh rule.
Freshness freshness_of(const CACHEMAP* o, std::time_t now, std::time_t mtime) {
    // check_header fills the expiry fields from the stored header, so o->header must already be
    // parsed.
    Freshness f;
    f.now = now;
    f.mtime = mtime;
    f.min_age = o->min_age;
    f.max_age = o->max_age;
    f.validate_age = o->validate_age;
    f.lm_factor = o->lm_factor;
    check_header(*o->header, f);
    return f;
}

}  // namespace

void CacheSection::freshness_unlocked(CACHEMAP* o) {
    const Freshness f = freshness_of(o, now_time(), o->mtime);
    o->expires = f.expires;
    o->fresh_until = f.fresh_until;
    o->last_modified = f.last_modified;
    // Both flags are cleared first, so a fresh result removes an earlier expired or violation
    // mark.
    o->flags &= ~(CACHE_EXPIRED | CACHE_VIOLATION);
    if (f.expired) o->flags |= CACHE_EXPIRED;
    if (f.violation) o->flags |= CACHE_VIOLATION;
}

// A response already stale when it arrives, with no Last-Modified or
// entity tag to revalidate it by, is never served without a full answer from the origin
// (which fails its validation and replaces it): storing it would only
// churn the object and race its readers. A prefetched object is the
// exception: it is served unvalidated within the prefetch window.
bool CacheSection::never_fresh_unlocked(const CACHEMAP* o, std::time_t now) const {
    if (o->flags & CACHE_PREFETCHED) return false;
    // Judged as if stored arrival_age seconds ago: an arrival age of 120 gives mtime now - 120.
    const Freshness f = freshness_of(o, now, now - o->arrival_age);
    return f.expired && !f.last_modified && entity_tag(*o->header).empty();
}

// The largest body kept: max_object_size (0: none of its own), and never
// more than the memory cache holds, since an object is held whole in
// memory while it is written and whenever it is served. 0: no limit.
unsigned CacheSection::object_limit() const {
    // Examples: max 0 with memory 1000 gives 1000; max 500 with memory 1000 gives 500; both 0
    // gives 0 (no limit).
    if (!max_object_size_) return memory_cache_size_;
    if (!memory_cache_size_) return max_object_size_;
    return std::min(max_object_size_, memory_cache_size_);
}

CACHEMAP* CacheSection::cache_open(CONNECTION_T* conn, const std::string& key,
                                   const std::string& header_text, int flags,
                                   std::time_t arrival_age) {
    CacheLock lock(*this);
    if (!enabled_) return nullptr;
    const bool storing = flags & CACHE_WRITING;
    // Connections flagged FLAG_CARP never store.
    if (storing && conn && (conn->flags & FLAG_CARP)) return nullptr;
    const std::time_t now = now_time();
    CACHEMAP* o = find_unlocked(key);
    // The prefetched mark lapses once prefetch_window_ seconds have passed since mtime.
    if (o && (o->flags & CACHE_PREFETCHED) && now - o->mtime > prefetch_window_)
        o->flags &= ~CACHE_PREFETCHED;
    if (o && storing) {
        // An existing object is replaced only when nobody uses it and it is outside its prefetch
        // window; otherwise the store request is refused.
        if (o->refcount > 0 || (o->flags & CACHE_PREFETCHED)) {
            if (o->flags & CACHE_PREFETCHED)
                putlog(LOG_CACHE, "attempted to recreate cached file within prefetch window");
            return nullptr;
        }
        putlog(LOG_CACHE, "recreating file");
        invalidate_unlocked(o);
        o = nullptr;
    }
    if (o) {
        if (o->flags & CACHE_WRITING) {
            // A download in progress: the caller follows it.
            ++o->refcount;
        } else {
            if (!(o->flags & CACHE_MEM) && (o->flags & CACHE_DISK)) {
                // A disk-only object is loaded only while it has no users. A failed load
                // invalidates it only when unused; either way the caller gets nothing.
                if (o->refcount > 0 || !o->store || !load_from_disk_unlocked(o)) {
                    if (o->refcount == 0) invalidate_unlocked(o);
                    return nullptr;
                }
            }
            if (!md5_check(o)) {
                ++o->refcount;  // invalidating gives up this reference only
                invalidate_unlocked(o);
                return nullptr;
            }
            ++o->refcount;
        }
    } else {
        // A reader's miss creates nothing.
        if (!storing) return nullptr;
        o = create_unlocked(conn, key, flags);
    }
    // Step 5: use the object.
    if (o->flags & CACHE_INVALID) {
        putlog(LOG_CACHE, "refresh: uncachable: %s", o->key.c_str());
        drop_unlocked(o);
        return nullptr;
    }
    if ((o->flags & CACHE_DISCARD) && now - o->mtime > DISCARD_AGE) {
        drop_unlocked(o);
        return nullptr;
    }
    o->atime = now;
    if (storing) {
        // May be null, in which case add_unlocked keeps the object in memory only.
        o->store = select_store(conn);
        o->header = http_header_parse_response(header_text);
        o->header_length = header_text.size();
        if (!o->header) {
            putlog(LOG_CACHE, "corrupt object: %s", o->key.c_str());
            drop_unlocked(o);
            return nullptr;
        }
        // Without Content-Length the announced length is 0, and close_unlocked then never accepts
        // the object as complete.
        o->announced = (o->header->flags & HEADER_HAS_LENGTH) ? o->header->content_length : 0;
        // Clamped to [0, now], so a negative age counts as 0.
        o->arrival_age = std::clamp<std::time_t>(arrival_age, 0, now);
        const unsigned limit = object_limit();
        if (limit && o->announced > limit && !(o->flags & CACHE_FORCE)) {
            putlog(LOG_CACHE, "file size: %zu exceeds maxsize: %u", o->announced, limit);
            drop_unlocked(o);
            return nullptr;
        }
        if (never_fresh_unlocked(o, now)) {
            putlog(LOG_CACHE, "not stored (always stale, no validator): %s", o->key.c_str());
            drop_unlocked(o);
            return nullptr;
        }
        // The announced length is the origin's word: room is reserved for it
        // only up to what the memory cache may hold.
        o->data.reserve(std::min<std::size_t>(o->header_length + o->announced, memory_cache_size_));
        // The header text is the first block. A failure here comes from the size check in
        // add_unlocked, which has already dropped the object.
        if (add_unlocked(o, header_text.data(), header_text.size()) != 0) return nullptr;
        putlog(LOG_DEBUG | LOG_CACHE, "cache header offset: %zu", o->header_length);
    } else {
        if (!o->header) {
            // Set only after a disk load or a mem_delete; the header is parsed from the
            // revalidated text when there is one, else from the stored bytes.
            const std::size_t end = header_end(o->data);
            if (end == 0) {
                putlog(LOG_CACHE, "corrupt object: %s", o->key.c_str());
                drop_unlocked(o);
                return nullptr;
            }
            o->header_length = end;
            o->header = http_header_parse_response(o->updated_header.empty()
                                                       ? std::string_view(o->data).substr(0, end)
                                                       : std::string_view(o->updated_header));
        }
        if (!o->header || !cacheable_response(*o->header)) {
            putlog(LOG_CACHE, "corrupt object: %s", o->key.c_str());
            drop_unlocked(o);
            return nullptr;
        }
        // Read back from a store, the length is known only from the header.
        o->announced = o->header->content_length;
        freshness_unlocked(o);
        // Violating objects are served only when serve_violations is on or the caller passed
        // CACHE_OFFLINE; otherwise the reader's reference is released.
        if ((o->flags & CACHE_VIOLATION) && !serve_violations_ && !(flags & CACHE_OFFLINE)) {
            close_unlocked(o, false);
            return nullptr;
        }
    }
    housekeeping_unlocked(o);
    return o;
}

void CacheSection::housekeeping_unlocked(CACHEMAP* o) {
    const std::time_t now = now_time();
    // With no clean interval configured, 30 seconds is used.
    const unsigned interval = clean_interval_ ? clean_interval_ : 30;
    // Example: memory cache 1000 with free extra 200 gives a level of 800; free extra at or above
    // the cache size gives 0.
    const unsigned level =
        memory_cache_size_ > memory_free_extra_ ? memory_cache_size_ - memory_free_extra_ : 0;
    if (warn_state_ <= 2 && memory_bytes_ > level && last_clean_ && now < last_clean_ + interval)
        warn_state_ = 3;
    Store* s = o ? o->store : nullptr;
    if (s && s->bytes_used >= s->size_limit) s->full = true;
    // A clean runs when the memory entry count reaches its maximum, when memory bytes exceed the
    // cache size, or when this object's store is full.
    if (memory_objects_ >= CACHE_MAX_MEMENTRIES || memory_bytes_ > memory_cache_size_ ||
        (s && s->full))
        clean_unlocked();
}

// ---------------------------------------------------------------- writing

bool CacheSection::disk_begin_unlocked(CACHEMAP* o) {
    Store* s = o->store;
    const std::string path = object_path(*s, o->key);
    const std::string dir = path.substr(0, path.rfind('/'));
    // Only the file's own parent directory is created; an existing one is accepted.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        store_mark_broken(s, dir.c_str(), errno);
        return false;
    }
    // Runs before the file at this path is truncated and reopened.
    unlink_list_zap(path);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        store_mark_broken(s, s->directory.c_str(), errno);
        return false;
    }
    o->fd = fd;
    ++s->entries;
    o->flags |= CACHE_DISK;
    // A journal entry is written as soon as the file exists, and again on close and on
    // invalidation.
    journal_add(o);
    return true;
}

// A store that cannot take files is skipped from now on: one log line, and
// the objects meant for it stay in memory.
void CacheSection::store_mark_broken(Store* s, const char* what, int err) {
    // ENOSPC marks the store full even when it was already broken; the log line is written once.
    if (err == ENOSPC) s->full = true;
    if (s->broken) return;
    s->broken = true;
    putlog(LOG_ERRORS | LOG_CACHE, "store: %s: %s [%d:%s], store skipped", s->directory.c_str(),
           what, err, std::strerror(err));
}

int CacheSection::add_unlocked(CACHEMAP* o, const char* bytes, std::size_t len) {
    if (o->flags & CACHE_INVALID) return -1;
    // The first block decides where the object lives: a file in its store when one opens,
    // otherwise memory only.
    if (!(o->flags & CACHE_MEM)) {
        if (o->store && !o->store->broken && disk_begin_unlocked(o)) {
        } else {
            if (o->store) o->store = nullptr;
            putlog(LOG_DEBUG | LOG_CACHE, "caching only in memory");
            o->flags &= ~CACHE_DISK;
        }
        o->flags |= CACHE_MEM;
        ++memory_objects_;
        performance_log.set_cache_mmaps_created(1);
    }
    o->data.append(bytes, len);
    o->size = o->data.size();
    memory_bytes_ += len;
    if (o->fd >= 0) {
        // A short write loses the disk copy.
        if (write_all(o->fd, bytes, len) < len) {
            // The disk copy is lost; the object goes on in memory only.
            store_mark_broken(o->store, "write", errno ? errno : ENOSPC);
            close(o->fd);
            o->fd = -1;
            // The failed block is counted before disk_delete subtracts the whole size, so the
            // store total balances. Example: 1000 bytes counted, a 200-byte block fails, size is
            // now 1200; adding 200 gives 1200, which disk_delete then removes.
            o->store->bytes_used += len;
            disk_delete(o);
            o->store = nullptr;
        } else {
            o->store->bytes_used += len;
            if (o->store->bytes_used >= o->store->size_limit) o->store->full = true;
        }
    }
    // The limit applies to the body only; the header bytes are not counted.
    const std::size_t body = o->size - std::min(o->size, o->header_length);
    const unsigned limit = object_limit();
    if (limit && body > limit && !(o->flags & CACHE_FORCE)) {
        putlog(LOG_CACHE, "invalidating object: file size: %zu exceeds maxsize: %u", body, limit);
        drop_unlocked(o);
        return -1;
    }
    // More than one reference means followers besides the writer may be waiting.
    if (o->refcount > 1) pthread_cond_broadcast(&o->ready);
    return 0;
}

int CacheSection::add(CACHEMAP* o, const char* bytes, std::size_t len) {
    CacheLock lock(*this);
    return add_unlocked(o, bytes, len);
}

void CacheSection::close_unlocked(CACHEMAP* o, bool writer) {
    // A reader gives up its reference. An invalid object is deleted by its last user; otherwise
    // only atime is refreshed.
    if (!writer) {
        --o->refcount;
        // A reader of a download in progress only lets go.
        if (o->flags & CACHE_WRITING) return;
        if (o->flags & CACHE_INVALID) {
            if (o->refcount <= 0) remove_unlocked(o);
        } else {
            touch_unlocked(o, 0);
        }
        return;
    }
    if (o->fd >= 0) {
        close(o->fd);
        o->fd = -1;
    }
    if (o->flags & CACHE_INVALID) {
        if (--o->refcount <= 0) remove_unlocked(o);
        return;
    }
    o->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
    // Example: an announced length of 0 means any object with a body is incomplete, and an empty
    // body is always rejected, so a response without Content-Length is never kept.
    const std::size_t body = o->size - std::min(o->size, o->header_length);
    // Only a body of exactly the announced length is a complete object:
    // anything else was cut short on its way and is never served.
    if (body == 0 || body != o->announced || o->size < min_object_size_) {
        if (body != o->announced)
            putlog(LOG_CACHE, "incomplete object: %s: %zu of %zu bytes", o->key.c_str(), body,
                   o->announced);
        else if (body > 0 || min_object_size_)
            putlog(LOG_CACHE, "file size: %zu less than minsize: %u", o->size, min_object_size_);
        invalidate_unlocked(o);  // gives up the writer's reference, wakes readers
        return;
    }
    // The mtime is moved back by arrival_age, so served Age includes the time the response had
    // spent upstream.
    --o->refcount;
    md5_again(o);
    o->atime = now_time();
    o->mtime = o->atime - o->arrival_age;
    journal_add(o);
    pthread_cond_broadcast(&o->ready);
    housekeeping_unlocked(o);
}

void CacheSection::cache_close(CACHEMAP* o, bool writer) {
    if (!o) return;
    CacheLock lock(*this);
    close_unlocked(o, writer);
}

void CacheSection::touch_unlocked(CACHEMAP* o, int full) {
    o->atime = now_time();
    // Only full == 1 resets mtime and writes a journal entry for an object on disk.
    if (full == 1) o->mtime = o->atime;
    if ((o->flags & CACHE_DISK) && o->store && full == 1) journal_add(o);
}

void CacheSection::touch(CACHEMAP* o, int full) {
    CacheLock lock(*this);
    touch_unlocked(o, full);
}

// ---------------------------------------------------------------- removal

void CacheSection::invalidate_unlocked(CACHEMAP* o) {
    // Marked and journaled once, however many times it is invalidated.
    if (!(o->flags & CACHE_INVALID)) {
        putlog(LOG_CACHE, "invalidated: %s", o->key.c_str());
        o->flags |= CACHE_INVALID;
        if (o->flags & CACHE_DISK) journal_add(o);
    }
    // An invalid object leaves the index and its store at once, so that a
    // new one can take its key (and its file) while old users still hold
    // it: they read its memory copy.
    if (o->fd >= 0) {
        close(o->fd);
        o->fd = -1;
    }
    // The file goes now when a memory copy exists or only the caller holds the object. A disk-only
    // object with other users keeps its file until remove_unlocked.
    if ((o->flags & CACHE_DISK) && ((o->flags & CACHE_MEM) || o->refcount < 2)) disk_delete(o);
    auto it = map_.find(o->key);
    // Erased only when the entry is this object, since a newer object may already own the key.
    if (it != map_.end() && it->second == o) map_.erase(it);
    // Precondition: the caller holds one reference, which this call gives up. As the last holder
    // it deletes the object; otherwise it clears CACHE_WRITING and wakes followers, who then see
    // CACHE_INVALID.
    if (o->refcount < 2) {
        remove_unlocked(o);
        return;
    }
    --o->refcount;
    o->flags &= ~CACHE_WRITING;
    pthread_cond_broadcast(&o->ready);
}

void CacheSection::invalidate(CACHEMAP* o) {
    if (!o) return;
    CacheLock lock(*this);
    invalidate_unlocked(o);
}

void CacheSection::invalidate_key(const std::string& key) {
    CacheLock lock(*this);
    CACHEMAP* o = find_unlocked(key);
    if (!o) return;
    // An extra reference is taken so that invalidating consumes it rather than one held by the
    // object's users.
    ++o->refcount;
    invalidate_unlocked(o);
}

void CacheSection::drop_unlocked(CACHEMAP* o) {
    invalidate_unlocked(o);
    if (memory_objects_ >= CACHE_MAX_MEMENTRIES) clean_unlocked();
}

// Deletes the object; no caller may touch o afterwards.
void CacheSection::remove_unlocked(CACHEMAP* o) {
    if (o->fd >= 0) {
        close(o->fd);
        o->fd = -1;
    }
    if (o->flags & CACHE_MEM) mem_delete(o);
    if (o->flags & CACHE_DISK) disk_delete(o);
    auto it = map_.find(o->key);
    if (it != map_.end() && it->second == o) map_.erase(it);
    delete o;
}

void CacheSection::mem_delete(CACHEMAP* o) {
    putlog(LOG_DEBUG | LOG_CACHE, "unmapping: %s", o->key.c_str());
    // Counters are floored at 0. The swap frees the buffer's capacity as well as its contents.
    memory_bytes_ -= std::min<uint64_t>(memory_bytes_, o->data.size());
    if (memory_objects_ > 0) --memory_objects_;
    performance_log.set_cache_mmaps_deleted(1);
    std::string().swap(o->data);
    // The header is reset so that cache_open reparses it after a reload, and verified is cleared
    // so the digest is checked again.
    o->header.reset();
    o->verified = false;
    o->flags &= ~CACHE_MEM;
}

void CacheSection::disk_delete(CACHEMAP* o) {
    if (!o->store) return;
    putlog(LOG_DEBUG | LOG_CACHE, "unlinking: %s", o->key.c_str());
    // The file is queued for removal by path rather than unlinked here; store counters are floored
    // at 0.
    unlink_list_add(object_path(*o->store, o->key));
    o->store->bytes_used -= std::min<uint64_t>(o->store->bytes_used, o->size);
    if (o->store->entries > 0) --o->store->entries;
    o->flags &= ~CACHE_DISK;
}

void CacheSection::force_clean() {
    CacheLock lock(*this);
    std::vector<CACHEMAP*> idle;
    // Idle objects are collected first, because remove_unlocked erases map entries and would break
    // this loop.
    for (auto& [key, o] : map_)
        if (o->refcount == 0) idle.push_back(o);
    putlog(LOG_CACHE, "flushing %u objects from the memory", static_cast<unsigned>(idle.size()));
    for (CACHEMAP* o : idle) remove_unlocked(o);
    if (!idle.empty()) heap_release_request();
}

// ---------------------------------------------------------------- serving

void CacheSection::check(CACHEMAP* o, const HEADER& request) {
    CacheLock lock(*this);
    check_unlocked(o, request);
}

namespace {

// A shared cache may serve a stale response when its origin cannot be
// reached, unless the response forbids it; s-maxage carries
// proxy-revalidate's meaning.
bool stale_forbidden(const HEADER* stored) {
    // Any s-maxage value of 0 or more counts, alongside the three directives.
    if (stored == nullptr || !stored->cache_control) return false;
    const std::string& cc = *stored->cache_control;
    return has_directive(cc, "must-revalidate") || has_directive(cc, "proxy-revalidate") ||
           has_directive(cc, "no-cache") || directive_value(cc, "s-maxage") >= 0;
}

}  // namespace

CacheSection::HitView CacheSection::hit_view(CACHEMAP* o, const HEADER* request) {
    CacheLock lock(*this);
    // Checking first makes the returned flags include CACHE_VALIDATE for this request.
    if (request) check_unlocked(o, *request);
    return {o->flags, o->vary, o->mtime, o->last_modified,
            o->header ? entity_tag(*o->header) : std::string(),
            // Whether it may be served stale matters only when it is to
            // be revalidated.
            (o->flags & CACHE_VALIDATE) != 0 && stale_forbidden(o->header.get())};
}

std::string CacheSection::served_headers(CACHEMAP* o, bool validated) {
    std::string stored;
    std::vector<std::pair<std::string, std::string>> lines;
    {
        CacheLock lock(*this);
        if (o->updated_header.empty())
            stored.assign(o->data, 0, o->header_length);
        else
            stored = o->updated_header;
        // Age is floored at 0: an mtime 100 seconds back gives "Age: 100".
        lines.emplace_back("Age", std::to_string(std::max<std::time_t>(0, now_time() - o->mtime)));
        if ((o->flags & CACHE_EXPIRED) && !validated)
            lines.emplace_back("Warning", "110 stale cache");
    }
    // An empty stored header is returned as is, without the added lines.
    return stored.empty() ? stored : header_text_with(stored, lines);
}

void CacheSection::check_unlocked(CACHEMAP* o, const HEADER& request) {
    o->flags &= ~CACHE_VALIDATE;
    // Prefetched objects are never marked for validation.
    if (o->flags & CACHE_PREFETCHED) return;
    Freshness f;
    f.now = now_time();
    f.mtime = o->mtime;
    f.expires = o->expires;
    f.fresh_until = o->fresh_until;
    if (o->header && o->header->cache_control)
        f.must_revalidate = has_directive(*o->header->cache_control, "must-revalidate") ||
                            has_directive(*o->header->cache_control, "proxy-revalidate");
    if (request_wants_validation(request, f, o->flags & CACHE_EXPIRED)) o->flags |= CACHE_VALIDATE;
}

void CacheSection::validated(CACHEMAP* o) {
    CacheLock lock(*this);
    o->flags &= ~CACHE_VALIDATE;
    // A full touch resets mtime, so Age starts again from 0.
    touch_unlocked(o, 1);
    // Fresh again from now on, by the (possibly updated) stored fields.
    if (o->header) freshness_unlocked(o);
}

void CacheSection::update_header(CACHEMAP* o, const HEADER& answer) {
    CacheLock lock(*this);
    const std::string stored =
        o->updated_header.empty() ? o->data.substr(0, o->header_length) : o->updated_header;
    // Only the header text changes; the stored body and header_length stay as they were. A failed
    // parse leaves the object untouched.
    std::string text = header_text_updated(stored, answer);
    HeaderPtr parsed = http_header_parse_response(text);
    if (!parsed) return;
    o->header = std::move(parsed);
    o->updated_header = std::move(text);
}

long long CacheSection::send(CACHEMAP* o, Socket* sock) {
    if (!sock) return -1;
    // Locked by hand because the mutex is released around every socket write.
    mutex_lock();
    if (o->flags & CACHE_WRITING) putlog(LOG_DEBUG | LOG_CACHE, "sending file while being written");
    // Only the body is sent: sending starts after the stored header.
    std::size_t sent = o->header_length;
    std::string chunk;
    long long result = 0;
    for (;;) {
        // Waits only while nothing new is stored and a live download is still writing.
        while (sent >= o->size && (o->flags & CACHE_WRITING) && !(o->flags & CACHE_INVALID))
            cond_wait(o->ready);
        if (sent >= o->size) {
            // Writing ended: an invalidated download was cut short, unless
            // its whole body had arrived.
            if ((o->flags & CACHE_INVALID) && !arrived_whole(o)) result = -1;
            break;
        }
        const bool complete = !(o->flags & CACHE_WRITING);
        // During a download the data buffer may grow and move while the lock is released, so at
        // most SEND_STEP bytes are copied out per step.
        const std::size_t end = complete ? o->size : std::min(o->size, sent + SEND_STEP);
        // A complete object does not change any more: its bytes are written
        // straight from the object, protected by the caller's reference.
        const char* from;
        if (complete) {
            from = o->data.data() + sent;
        } else {
            chunk.assign(o->data, sent, end - sent);
            from = chunk.data();
        }
        unlock();
        const int n = sock->Write(from, static_cast<int>(end - sent));
        mutex_lock();
        if (n < 0) {
            result = -1;
            break;
        }
        sent = end;
    }
    const std::size_t body = sent - std::min(sent, o->header_length);
    unlock();
    sock->Flush();
    // Returns the body bytes written, or -1 on a write failure or a cut-short download.
    return result < 0 ? -1 : static_cast<long long>(body);
}

bool CacheSection::read_filebuf(CACHEMAP* o, Filebuf& out) {
    CacheLock lock(*this);
    if (o->flags & CACHE_WRITING) putlog(LOG_DEBUG | LOG_CACHE, "reading file while being written");
    while ((o->flags & CACHE_WRITING) && !(o->flags & CACHE_INVALID)) cond_wait(o->ready);
    if ((o->flags & CACHE_INVALID) && !arrived_whole(o)) return false;
    if (o->size > o->header_length)
        out.Add(o->data.data() + o->header_length,
                static_cast<unsigned>(o->size - o->header_length));
    return true;
}

// ---------------------------------------------------------------- accessors

std::string CacheSection::cachemap_headers(CACHEMAP* o) {
    CacheLock lock(*this);
    if (!o->updated_header.empty()) return o->updated_header;
    return o->data.substr(0, o->header_length);
}
std::size_t CacheSection::get_cachemap_size(CACHEMAP* o) {
    CacheLock lock(*this);
    return o->size - std::min(o->size, o->header_length);
}
std::time_t CacheSection::get_mtime(CACHEMAP* o) {
    CacheLock lock(*this);
    return o->mtime;
}
std::time_t CacheSection::get_lmtime(CACHEMAP* o) {
    CacheLock lock(*this);
    return o->last_modified;
}
bool CacheSection::mark_scanned(CACHEMAP* o, std::string_view scanned) {
    std::string coded;
    std::string coding;
    {
        CacheLock lock(*this);
        // Only live objects held in memory, with at least a whole header, can be marked.
        if ((o->flags & CACHE_INVALID) || !(o->flags & CACHE_MEM) || o->size < o->header_length)
            return false;
        const std::string_view body = std::string_view(o->data).substr(o->header_length);
        if (body == scanned) {
            o->flags |= CACHE_CLEAN;
            return true;
        }
        if (!o->header || !o->header->content_encoding || body.empty()) return false;
        // The scan saw the decoded content: decode a copy, outside the lock.
        coded.assign(body);
        coding = *o->header->content_encoding;
    }
    Filebuf decoded;
    decoded.Add(coded);
    // Decode must return 1 and its output must equal the scanned text.
    if (decoded.Decode(coding.c_str()) != 1 || decoded.view() != scanned) return false;
    CacheLock lock(*this);
    // The object may have been invalidated while the lock was released for decoding.
    if (o->flags & CACHE_INVALID) return false;
    o->flags |= CACHE_CLEAN;
    return true;
}

int CacheSection::flag_get(CACHEMAP* o) {
    CacheLock lock(*this);
    return o->flags;
}
void CacheSection::flag_set(CACHEMAP* o, int flags) {
    CacheLock lock(*this);
    o->flags |= flags;
}
void CacheSection::flag_unset(CACHEMAP* o, int flags) {
    CacheLock lock(*this);
    o->flags &= ~flags;
}
ObjectCache::IcpSettings CacheSection::icp_settings() {
    // Takes the section's read guard rather than the cache lock; a field past the end of the list
    // reads as 0.
    SectionReadGuard guard(*this);
    const auto value = [this](size_t k) { return k < fields.size() ? fields[k].value : 0; };
    return {.port = value(G_ICP_PORT), .timeout_ms = value(G_ICP_TIMEOUT)};
}

bool CacheSection::exists(const std::string& key) {
    CacheLock lock(*this);
    return find_unlocked(key) != nullptr;
}
void CacheSection::vary_set(CACHEMAP* o, std::string vary) {
    CacheLock lock(*this);
    o->vary = std::move(vary);
}
int CacheSection::users(CACHEMAP* o) {
    CacheLock lock(*this);
    return o->refcount;
}
std::string CacheSection::vary_of(CACHEMAP* o) {
    CacheLock lock(*this);
    return o->vary;
}
bool CacheSection::enabled_get() {
    CacheLock lock(*this);
    return enabled_;
}
uint64_t CacheSection::memory_bytes_get() {
    CacheLock lock(*this);
    return memory_bytes_;
}
unsigned CacheSection::memory_objects_get() {
    CacheLock lock(*this);
    return memory_objects_;
}

std::string CacheSection::flag_string(int flags) {
    // Bits are named in table order and joined by ", ": CACHE_MEM | CACHE_DISK gives "CACHE_DISK,
    // CACHE_MEM". Bits not in the table are ignored, and 0 gives an empty string.
    static const std::pair<int, const char*> names[] = {
        {CACHE_WRITING, "CACHE_WRITING"},
        {CACHE_INVALID, "CACHE_INVALID"},
        {CACHE_EXPIRED, "CACHE_EXPIRED"},
        {CACHE_VALIDATE, "CACHE_VALIDATE"},
        {CACHE_PREFETCHED, "CACHE_PREFETCHED"},
        {CACHE_VIOLATION, "CACHE_VIOLATION"},
        {CACHE_OFFLINE, "CACHE_OFFLINE"},
        {CACHE_DISK, "CACHE_DISK"},
        {CACHE_MEM, "CACHE_MEM"},
        {CACHE_CLEAN, "CACHE_CLEAN"},
        {CACHE_BUFFERWAIT, "CACHE_BUFFERWAIT"},
        {CACHE_DISCARD, "CACHE_DISCARD"},
        {CACHE_FORCE, "CACHE_FORCE"},
    };
    std::string out;
    for (const auto& [bit, name] : names) {
        if (!(flags & bit)) continue;
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}
