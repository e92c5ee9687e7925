// Prefetching: while an HTML page passes through the proxy, HTMLStream
// reports the tags named by the "prefetch" rules; their links are queued
// and worker threads fetch them into the object cache, each through the
// whole request pipeline with the identity of the client whose page
// named it, so that a link that client may not fetch is not fetched.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache/pattern.h"
#include "config/section.h"
#include "proxy/pipeline.h"

struct CONNECTION_T;

// One rule of the "prefetch_entry" subsection.
struct Prefetch {
    bool enabled = true;
    std::string comment;
    std::vector<std::string> profiles;
    std::string tag;
    std::string attribute;
    std::shared_ptr<const CachePattern> url_pattern;  // null: any URL
    unsigned max_size = 0;
    int max_depth = 0;
};

// One queued link, with who queued it.
struct PREFETCH_QUEUE {
    uint32_t client_id = 0;
    int depth = 0;
    int max_size = -1;
    std::string url;   // absolute http URL
    std::string host;  // lower case
    std::string client_ip, interface_ip;
    int listen_port = 0;
};

// Resolves a link found on the page `page_url` (absolute "http://host:port/path"):
// a value with ":" is absolute, one starting with "/" keeps its own path,
// any other is relative to the page's directory; "." and ".." segments are
// removed and a fragment dropped. Empty when the result is not an http URL
// or holds blanks or control characters.
std::string prefetch_resolve(const std::string& page_url, const std::string& value);
// The host of an absolute http URL, lower case.
std::string prefetch_url_host(const std::string& url);

class PrefetchSection final : public Section {
  public:
    PrefetchSection();
    ~PrefetchSection() override;
    void update() override;

    // Starts `worker_count` workers (once, at start-up).
    void init_threads();
    // Stops the workers in order: queued links are dropped, a fetch in
    // progress ends, then every worker is joined.
    void stop();
    // Queues a link: false (and a log line) when it was dropped.
    bool queue_add(PREFETCH_QUEUE entry);
    // Registers the scanner for an HTML response passing on `conn`.
    void setup_callbacks(CONNECTION_T* conn);
    // Sees a block of a response body (the scanner is set up on the first).
    void block(CONNECTION_T* conn, const char* bytes, int len);

    std::vector<std::string> queued_urls();
    std::size_t queued_count();

  private:
    friend struct PrefetchAccess;
    void worker();
    void fetch(const PREFETCH_QUEUE& entry);
    void drop_oversized(const PREFETCH_QUEUE& entry);
    static void tag_found(class HTMLStream& stream, const struct htmlstream_node& node, void* arg);

    // settings (section lock)
    bool enabled_ = false;
    int worker_count_ = 0;
    int queue_size_ = 0;
    int host_limit_ = 0;
    std::vector<Prefetch> rules_;

    // queue (own lock, so the scanner never waits on a fetch)
    std::mutex queue_lock_;
    std::condition_variable queue_cond_;
    std::deque<PREFETCH_QUEUE> queue_;
    bool stopping_ = false;
    int running_ = 0;  // workers started and not yet ended
    bool started_ = false;
};

extern PrefetchSection* prefetch_section;

// Page of the "prefetch" URL command: queues the request's own URL for the
// client that sent it; the pipeline answers with a template page.
void prefetch_queue_request(CONNECTION_T* conn);
// The "prefetch" page of the web interface: the queue, and a form that
// queues a URL.
void interface_page_prefetch(std::string& page, CONNECTION_T* conn, const InterfaceParams& params,
                             bool may_change);

// Stops the prefetch workers, if any (at SIGTERM).
void prefetch_stop();
