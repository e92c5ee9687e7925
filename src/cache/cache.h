// The object cache: complete HTTP responses (stored header text, then the
// body) keyed by request URL, held in memory and optionally in disk stores
// whose index survives restarts through a journal per store.
//
// CacheSection is at once the configuration section "cache" and the
// process-wide cache (`cache_section`). One mutex, the section's own,
// guards the object map, every object's fields, the store counters and the
// journals. Readers of an object still being written wait on the object's
// condition with that mutex.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/section.h"
#include "http/header.h"
#include "proxy/pipeline.h"

struct CONNECTION_T;
class Filebuf;
class Socket;

// Object flags.
constexpr int CACHE_WRITING = 0x1;
constexpr int CACHE_INVALID = 0x2;
constexpr int CACHE_EXPIRED = 0x4;
constexpr int CACHE_VALIDATE = 0x8;
constexpr int CACHE_PREFETCHED = 0x10;
constexpr int CACHE_VIOLATION = 0x20;
constexpr int CACHE_OFFLINE = 0x40;
constexpr int CACHE_DISK = 0x80;
constexpr int CACHE_MEM = 0x100;
constexpr int CACHE_READY = 0x200;
constexpr int CACHE_CLEAN = 0x400;
constexpr int CACHE_BUFFERWAIT = 0x800;
constexpr int CACHE_DISCARD = 0x1000;
constexpr int CACHE_FORCE = 0x2000;

constexpr unsigned CACHE_BUCKETS = 104729;
constexpr unsigned CACHE_MAX_MEMENTRIES = 2000;

// One disk store (an entry of the "store" subsection).
struct Store {
    bool enabled = true;
    std::string comment;
    std::vector<std::string> profiles;
    std::string directory;
    uint64_t size_limit = 0;
    unsigned free_extra = 0;
    bool checksum = false;
    // runtime
    int journal_fd = -1;
    unsigned journal_records = 0;
    int entries = 0;
    uint64_t bytes_used = 0;
    bool full = false;
    bool broken = false;  // unwritable or out of space: skipped until reconfigured
    std::time_t last_journal_write = 0;
    uint64_t clean_target = 0;

    bool usable() const { return enabled && !directory.empty() && size_limit > 0; }
};

// One refresh rule (an entry of the "refresh" subsection).
struct Refresh {
    bool enabled = true;
    std::vector<std::string> profiles;
    bool cache = true;
    unsigned min_age = 0, max_age = 0, validate_age = 0, lm_factor = 0;
};

// One cached object.
struct CACHEMAP {
    CACHEMAP();
    ~CACHEMAP();
    CACHEMAP(const CACHEMAP&) = delete;
    CACHEMAP& operator=(const CACHEMAP&) = delete;

    pthread_cond_t ready;  // appended data, end of writing
    int fd = -1;           // disk file while being written
    std::string key;
    std::string data;  // stored header text then body, while in memory
    int refcount = 0;
    std::size_t size = 0;  // bytes held (also while only on disk)
    std::size_t header_length = 0;
    int flags = 0;
    HeaderPtr header;  // parsed stored response header
    Store* store = nullptr;
    std::string digest = "0";
    std::string vary;  // request values the stored response varies on
    std::time_t atime = 0, mtime = 0, expires = 0, fresh_until = 0, last_modified = 0;
    unsigned min_age = 0, max_age = 0, validate_age = 0, lm_factor = 0;
    std::size_t announced = 0;    // body length the response announced
    std::time_t arrival_age = 0;  // age the response had on arrival (Age)
    bool verified = false;        // memory copy checked against its digest
    // The stored header text as a 304 answer updated it; empty: the one in
    // `data`. Kept apart because readers send `data` outside the lock.
    std::string updated_header;
};

class CacheSection final : public Section {
  public:
    CacheSection();
    ~CacheSection() override;
    void update() override;

    // Looks up (flags without CACHE_WRITING) or creates for writing an
    // object. `header_text` is the response header block when writing,
    // `arrival_age` the age the response already had (response_age).
    // The returned object holds one reference for the caller.
    CACHEMAP* cache_open(CONNECTION_T* conn, const std::string& key, const std::string& header_text,
                         int flags, std::time_t arrival_age = 0);
    // Appends body bytes: 0, or -1 when the object was dropped.
    int add(CACHEMAP* object, const char* bytes, std::size_t len);
    // Releases the caller's reference; the writer's close completes it.
    void cache_close(CACHEMAP* object, bool writer);
    // The request's own Cache-Control: may mark the object CACHE_VALIDATE.
    void check(CACHEMAP* object, const HEADER& request);
    void validated(CACHEMAP* object);
    // Puts the fields of a 304 answer in place of the stored ones (those
    // the answer carries) and recomputes the object's freshness.
    void update_header(CACHEMAP* object, const HEADER& answer);
    void touch(CACHEMAP* object, int full);
    void invalidate(CACHEMAP* object);
    void invalidate_key(const std::string& key);
    void force_clean();
    // Writes the body to `sock`, following a download in progress. Returns
    // the body bytes written, -1 when the socket failed.
    long long send(CACHEMAP* object, Socket* sock);
    // Copies the body into `out`, waiting until writing has ended.
    bool read_filebuf(CACHEMAP* object, Filebuf& out);

    // What the pipeline needs to serve a hit, read under one lock; with a
    // request, its Cache-Control is applied first (check).
    struct HitView {
        int flags = 0;
        std::string vary;
        std::time_t mtime = 0;
        std::time_t last_modified = 0;
        std::string etag;  // the stored entity tag, empty when none
        // The stored response forbids serving it stale (must-revalidate,
        // proxy-revalidate, no-cache or s-maxage), even with the origin
        // out of reach.
        bool stale_forbidden = false;
    };
    HitView hit_view(CACHEMAP* object, const HEADER* request);
    // The stored header text as served: with its Age field, and the
    // Warning of a stale object unless it was validated just now.
    std::string served_headers(CACHEMAP* object, bool validated);

    std::string cachemap_headers(CACHEMAP* object);
    std::size_t get_cachemap_size(CACHEMAP* object);
    std::time_t get_mtime(CACHEMAP* object);
    std::time_t get_lmtime(CACHEMAP* object);
    // Marks the object CACHE_CLEAN when its complete stored body is exactly
    // `scanned`, the bytes clamd found clean, either as stored or once its
    // Content-Encoding is undone. True when it was marked.
    bool mark_scanned(CACHEMAP* object, std::string_view scanned);
    int flag_get(CACHEMAP* object);
    void flag_set(CACHEMAP* object, int flags);
    void flag_unset(CACHEMAP* object, int flags);
    bool exists(const std::string& key);
    // The ICP settings of the section's fields, read under its lock.
    ObjectCache::IcpSettings icp_settings();
    std::string vary_of(CACHEMAP* object);
    void vary_set(CACHEMAP* object, std::string vary);
    int users(CACHEMAP* object);
    static std::string flag_string(int flags);

    bool enabled_get();
    uint64_t memory_bytes_get();
    unsigned memory_objects_get();

    // Disk side.
    void clean();
    void graceful_exit();

  private:
    // settings
    bool enabled_ = false;
    bool serve_violations_ = false;
    unsigned memory_cache_size_ = 0;
    unsigned memory_free_extra_ = 0;
    unsigned min_object_size_ = 0;
    unsigned max_object_size_ = 0;
    int prefetch_window_ = 0;
    int store_policy_ = 0;
    unsigned journal_limit_ = 0;
    unsigned clean_interval_ = 0;
    std::vector<std::unique_ptr<Store>> stores_;
    std::vector<Refresh> refresh_;

    // runtime
    std::unordered_map<std::string, CACHEMAP*> map_;
    uint64_t memory_bytes_ = 0;
    unsigned memory_objects_ = 0;
    std::time_t last_clean_ = 0;
    int warn_state_ = 0;
    bool cleaning_ = false;

    // deletion queue (own lock; never takes the section mutex)
    std::mutex unlink_lock_;
    std::condition_variable unlink_cond_;
    std::deque<std::string> unlink_list_;
    bool unlink_stop_ = false;
    std::thread unlink_thread_;

    friend class CacheLock;
    friend struct CacheTestAccess;
    friend struct CacheAdmin;  // the administration pages (cache_admin.cpp)

    // object life (caller holds the mutex)
    CACHEMAP* find_unlocked(const std::string& key);
    CACHEMAP* create_unlocked(CONNECTION_T* conn, const std::string& key, int flags);
    void select_refresh(CONNECTION_T* conn, CACHEMAP* object);
    void check_unlocked(CACHEMAP* object, const HEADER& request);
    Store* select_store(CONNECTION_T* conn);
    bool load_from_disk_unlocked(CACHEMAP* object);
    bool md5_check(CACHEMAP* object);
    void md5_again(CACHEMAP* object);
    void freshness_unlocked(CACHEMAP* object);
    bool never_fresh_unlocked(const CACHEMAP* object, std::time_t now) const;
    unsigned object_limit() const;
    int add_unlocked(CACHEMAP* object, const char* bytes, std::size_t len);
    bool disk_begin_unlocked(CACHEMAP* object);
    void close_unlocked(CACHEMAP* object, bool writer);
    void touch_unlocked(CACHEMAP* object, int full);
    void invalidate_unlocked(CACHEMAP* object);
    void drop_unlocked(CACHEMAP* object);
    void remove_unlocked(CACHEMAP* object);
    void mem_delete(CACHEMAP* object);
    void disk_delete(CACHEMAP* object);
    void housekeeping_unlocked(CACHEMAP* object);
    void clean_unlocked();
    void store_mark_broken(Store* store, const char* what, int err);

    // journal and stores (store.cpp)
    std::string object_path(const Store& store, const std::string& key) const;
    void journal_add(CACHEMAP* object);
    void journal_write(Store* store, bool force);
    void journal_read(Store* store);
    void stores_update();
    void unlink_list_add(const std::string& path);
    void unlink_list_zap(const std::string& path);
    void unlink_thread();
};

// Holds the cache section's mutex for a scope.
class CacheLock {
  public:
    explicit CacheLock(CacheSection& s) : s_(s) { s_.mutex_lock(); }
    ~CacheLock() { s_.unlock(); }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

  private:
    CacheSection& s_;
};

extern CacheSection* cache_section;

// The 32-digit lowercase hexadecimal MD5 of `len` bytes (object digests).
std::string md5_hex(const char* data, std::size_t len);

// The object key of a request: scheme://host:port/path.
std::string cache_key(const HEADER& request);

// The "cache" page of the web interface and the "cache" URL command's page
// (cache_admin.cpp).
void interface_page_cache(std::string& page, CONNECTION_T* conn, const InterfaceParams& params,
                          bool may_change);
void cache_show(CONNECTION_T* conn);

// The object cache the pipeline uses (cache_pipeline.cpp).
ObjectCache& cache_object_cache();
// Whether the prefetcher parses this response's body.
bool cache_parses_body(const CONNECTION_T* conn);
// Reader of the blocks of responses read from origins: stores them in the
// request's cache object and hands them to the prefetcher.
void cache_response_block(CONNECTION_T* conn, const char* bytes, int len);
// Whether the reader wants blocks: only once the cache (or the prefetcher)
// is enabled; until then response bodies may be spliced from socket to
// socket.
bool cache_blocks_wanted();
void cache_blocks_want();
// Lets the prefetcher see the same blocks (set before workers exist).
void cache_prefetch_hook_set(void (*hook)(CONNECTION_T* conn, const char* bytes, int len));
