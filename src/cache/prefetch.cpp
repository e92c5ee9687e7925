/*
 * Scans HTML responses as they are relayed for links named by the prefetch rules, resolves them
 * against the page's URL and queues them. Worker threads then fetch each queued URL as a request
 * of the client that queued it, so the response lands in the cache. The per-thread `scan_state`
 * ties the scanner to one response: `block` rebuilds it when the exchange changes, and `tag_found`
 * reads the page URL from it. The queue is guarded by `queue_lock_`, while the settings and rules
 * are read under the section's own lock; the two are never held together.
 */
#include "cache/prefetch.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "cache/cache.h"
#include "cache/htmlstream.h"
#include "cache/room.h"
#include "config/fields.h"
#include "http/header.h"
#include "http/text.h"
#include "logging/log.h"
#include "net/connection.h"
#include "net/socket.h"
#include "proxy/pipeline.h"
#include "runtime/threads.h"

// The one live section. The constructor sets it and the destructor clears it; the free functions
// and the block hook do nothing while it is null.
PrefetchSection* prefetch_section = nullptr;

namespace {

// Indices into the field vectors of the global settings and of each rule item, in the order
// `update` reads them.
enum GlobalField : size_t { G_ENABLED = 0, G_WORKER_COUNT, G_QUEUE_SIZE, G_HOST_LIMIT };
enum RuleField : size_t {
    P_ENABLED = 0,
    P_COMMENT,
    P_PROFILES,
    P_TAG,
    P_ATTRIBUTE,
    P_URL_PATTERN,
    P_MAX_SIZE,
    P_MAX_DEPTH
};

constexpr const char* PREFETCH_USER_AGENT =
    "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";

// A missing header text gives an empty string.
std::string text_of(const HeaderText& t) {
    return t ? *t : std::string();
}

bool starts_with_nocase(const std::string& text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.data(), prefix, n) == 0;
}

// Removes "." and ".." segments of an absolute path.
std::string normalise_path(const std::string& path) {
    std::string query;
    std::string p = path;
    if (const std::size_t q = p.find('?'); q != std::string::npos) {
        query = p.substr(q);
        p.resize(q);
    }
    // Most links hold no "." or ".." segment: nothing to remove.
    if (p.starts_with("/") && p.find("/.") == std::string::npos) return p + query;
    std::vector<std::string> out;
    std::size_t start = 1;
    // The `<=` lets a trailing "/" produce a final empty segment, so "/a/" stays "/a/".
    while (start <= p.size()) {
        std::size_t slash = p.find('/', start);
        if (slash == std::string::npos) slash = p.size();
        const std::string seg = p.substr(start, slash - start);
        const bool last = slash == p.size();
        // A ".." drops one kept segment, or none at the root. As the last segment it leaves an
        // empty one so the slash stays: "/a/b/.." gives "/a/".
        if (seg == "..") {
            if (!out.empty()) out.pop_back();
            if (last) out.emplace_back();
        } else if (seg == ".") {
            if (last) out.emplace_back();
        } else {
            out.push_back(seg);
        }
        start = slash + 1;
    }
    std::string result;
    for (const auto& s : out) result += "/" + s;
    if (result.empty()) result = "/";
    return result + query;
}

// What a request on a pipeline connection asked for: "http://host:port/path".
std::string page_url(const HEADER& request) {
    return "http://" + text_of(request.host) + ":" + std::to_string(request.port) +
           text_of(request.file);
}

// The HTTP exchange as the pipeline's read callback sees it: one scanner
// per response, owned by the thread that relays it (one response at a time).
struct ScanState {
    const CONNECTION_T* conn = nullptr;
    const HEADER* response = nullptr;
    int request_count = -1;
    std::unique_ptr<HTMLStream> stream;
    std::string page;  // the page's URL, which its links are resolved against
};
// One per relaying thread, so it needs no lock. `fetch` resets it after a prefetch run on a worker
// thread.
thread_local ScanState scan_state;

// Installed by `update` as the cache's reader of response blocks.
void block_hook(CONNECTION_T* conn, const char* bytes, int len) {
    if (prefetch_section) prefetch_section->block(conn, bytes, len);
}

// Refuses any control byte, space or non-ASCII byte anywhere in the URL.
bool url_acceptable(const std::string& url) {
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// Read without creating the room: a client's own request has depth 0.
int prefetch_depth(const CONNECTION_T& conn) {
    // `room_if` gives null when the connection has no room, whereas `room<>` would create one.
    const CacheRoom* room = conn.room_if<CacheRoom>();
    return room ? room->prefetch_depth : 0;
}

}  // namespace

std::string prefetch_url_host(const std::string& url) {
    if (!starts_with_nocase(url, "http://")) return std::string();
    const std::size_t start = 7;
    std::size_t end = url.find_first_of(":/?", start);
    if (end == std::string::npos) end = url.size();
    std::string host = url.substr(start, end - start);
    string_tolower(host);
    return host;
}

std::string prefetch_resolve(const std::string& page, const std::string& raw) {
    std::string value = raw;
    if (const std::size_t hash = value.find('#'); hash != std::string::npos) value.resize(hash);
    // Blanks around an attribute value are not part of it.
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
        value.pop_back();
    value.erase(0, value.find_first_not_of(" \t\r\n"));
    if (value.empty() || !starts_with_nocase(page, "http://")) return std::string();
    std::string url;
    // A colon not preceded by "/" marks an absolute URL, and only http is taken. Everything else
    // is relative to the page.
    if (value.find(':') != std::string::npos && !value.starts_with("/")) {
        if (!starts_with_nocase(value, "http://")) return std::string();
        std::size_t path = value.find('/', 7);
        std::string hostport =
            value.substr(7, path == std::string::npos ? std::string::npos : path - 7);
        // An empty host or one with user information is refused.
        if (hostport.empty() || hostport.find('@') != std::string::npos) return std::string();
        if (hostport.find(':') == std::string::npos) hostport += ":80";
        string_tolower(hostport);
        url = "http://" + hostport +
              normalise_path(path == std::string::npos ? "/" : value.substr(path));
    } else {
        const std::size_t path_start = page.find('/', 7);
        const std::string origin = page.substr(0, path_start);
        std::string page_path = path_start == std::string::npos ? "/" : page.substr(path_start);
        if (const std::size_t q = page_path.find('?'); q != std::string::npos) page_path.resize(q);
        if (value.starts_with("//"))
            return std::string();  // scheme-relative: other host, rarely wanted
        const std::string path =
            value.starts_with("/") ? value : page_path.substr(0, page_path.rfind('/') + 1) + value;
        url = origin + normalise_path(path);
    }
    return url_acceptable(url) ? url : std::string();
}

// Queues the client's own request URL at depth 1, but only for http or an unset protocol. The file
// is normalised by resolving it against the request's own URL.
void prefetch_queue_request(CONNECTION_T* conn) {
    if (!prefetch_section || !conn->request_header) return;
    const std::string protocol = text_of(conn->request_header->protocol);
    if (!protocol.empty() && strcasecmp(protocol.c_str(), "http") != 0) return;
    PREFETCH_QUEUE e;
    e.url = prefetch_resolve(page_url(*conn->request_header), text_of(conn->request_header->file));
    if (e.url.empty()) return;
    e.host = prefetch_url_host(e.url);
    e.depth = 1;
    e.client_id = conn->client_id;
    e.client_ip = conn->client_ip;
    e.interface_ip = conn->interface_ip;
    e.listen_port = conn->listen_port;
    prefetch_section->queue_add(std::move(e));
}

// Handles the "queue" parameter of the prefetch page, then writes the form and the queued URLs
// with alternating row classes.
void interface_page_prefetch(std::string& page, CONNECTION_T* conn, const InterfaceParams& params,
                             bool may_change) {
    if (!prefetch_section) return;
    auto it = params.find("queue");
    if (it != params.end() && !it->second.empty()) {
        const std::string url =
            may_change ? prefetch_resolve("http://localhost:80/", it->second) : "";
        if (!url.empty() && url.find("://localhost:80/") == std::string::npos) {
            PREFETCH_QUEUE e;
            e.url = url;
            e.host = prefetch_url_host(url);
            e.depth = 1;
            e.client_id = conn ? conn->client_id : 0;
            if (conn) {
                e.client_ip = conn->client_ip;
                e.interface_ip = conn->interface_ip;
                e.listen_port = conn->listen_port;
            }
            page += prefetch_section->queue_add(std::move(e)) ? "<p>URL queued</p>\n"
                                                              : "<p>URL not queued</p>\n";
        } else if (!may_change) {
            page += "<p>Queueing needs a POST from this page</p>\n";
        } else {
            page += "<p>Not an http URL</p>\n";
        }
    }
    page +=
        "<form action=\"prefetch\" method=\"POST\"><table class=\"list\">\n"
        "<tr><th colspan=\"2\">Add URL to prefetch queue</th></tr>\n"
        "<tr><td>URL</td><td><input type=\"text\" name=\"queue\" size=\"60\"> "
        "<input type=\"submit\" value=\"Add\"></td></tr>\n</table></form>\n";
    page += "<table class=\"list\">\n<tr><th>Queued URL</th></tr>\n";
    bool even = true;
    for (const std::string& u : prefetch_section->queued_urls()) {
        page += std::string("<tr class=\"") + (even ? "listeven" : "listodd") + "\"><td>" +
                string_to_html(u, 0, 0) + "</td></tr>\n";
        even = !even;
    }
    page += "</table>\n";
}

PrefetchSection::PrefetchSection() : Section("prefetch", LOCK_MUTEX) {
    prefetch_section = this;
}

// Workers are stopped before the global is cleared, so none runs against a section that is going
// away.
PrefetchSection::~PrefetchSection() {
    stop();
    if (prefetch_section == this) prefetch_section = nullptr;
}

// The worker count is clamped to 0..64, and the sizes to 0 or more. A queue size of 0 makes
// `queue_add` refuse everything, while a host limit of 0 means no per-host limit. The rules are
// rebuilt whole and swapped in. Each URL pattern is compiled once here and shared by copies of the
// rule.
void PrefetchSection::update() {
    enabled_ = fields[G_ENABLED].value != 0 && enabled;
    worker_count_ = std::clamp(fields[G_WORKER_COUNT].value, 0, 64);
    queue_size_ = std::max(fields[G_QUEUE_SIZE].value, 0);
    host_limit_ = std::max(fields[G_HOST_LIMIT].value, 0);
    std::vector<Prefetch> rules;
    if (!subsections.empty()) {
        for (const Item& item : subsections[0].items) {
            const FieldVector& f = item.fields;
            Prefetch r;
            r.enabled = f[P_ENABLED].value != 0;
            r.comment = f[P_COMMENT].text;
            r.profiles.assign(f[P_PROFILES].strings.begin(), f[P_PROFILES].strings.end());
            r.tag = f[P_TAG].text;
            r.attribute = f[P_ATTRIBUTE].text;
            if (!f[P_URL_PATTERN].text.empty())
                r.url_pattern = std::make_shared<const CachePattern>(f[P_URL_PATTERN].text);
            r.max_size = f[P_MAX_SIZE].uvalue;
            r.max_depth = f[P_MAX_DEPTH].value;
            rules.push_back(std::move(r));
        }
    }
    rules_ = std::move(rules);
    // Responses are scanned only when there is something to find; the hook
    // joins the cache's own reader of response blocks.
    if (enabled_) cache_prefetch_hook_set(block_hook);
}

// The worker count is read under the section lock and that lock is released before `queue_lock_`
// is taken, as in `queue_add`. Threads start once: a later call, or a call after `stop`, does
// nothing. `running_` counts only the threads actually created.
void PrefetchSection::init_threads() {
    mutex_lock();
    const int count = worker_count_;
    unlock();
    std::lock_guard guard(queue_lock_);
    if (started_ || stopping_) return;
    started_ = true;
    // Workers take slots of the thread table, like every thread that logs
    // for a client and shows on the connections page.
    for (int i = 0; i < count; ++i)
        if (thread_create_internal(
                [](void* self) { static_cast<PrefetchSection*>(self)->worker(); }, this) >= 0)
            ++running_;
}

// Clearing the queue and setting `stopping_` makes each worker exit at its next wait. The wait
// then lasts until every counted worker has decremented `running_`.
void PrefetchSection::stop() {
    {
        std::lock_guard guard(queue_lock_);
        stopping_ = true;
        queue_.clear();
    }
    queue_cond_.notify_all();
    // A fetch in progress ends within the network timeouts.
    std::unique_lock guard(queue_lock_);
    queue_cond_.wait(guard, [this] { return running_ == 0; });
}

// Refusals are checked in this order: stopping, queue full, already cached, same URL queued, host
// limit reached. With a host limit of 2 and two entries for "h" already queued, a third is
// refused. Returns true only when the entry was added.
bool PrefetchSection::queue_add(PREFETCH_QUEUE entry) {
    mutex_lock();
    const int queue_size = queue_size_, host_limit = host_limit_;
    unlock();
    std::unique_lock guard(queue_lock_);
    if (stopping_) return false;
    if (static_cast<int>(queue_.size()) >= queue_size) {
        putlog(LOG_WARNINGS | LOG_PREFETCH,
               "max quesize: %d cannot add this request into prefetch queue, consider increasing "
               "the queuesize",
               queue_size);
        return false;
    }
    if (cache_section && cache_section->exists(entry.url)) {
        putlog(LOG_DEBUG | LOG_PREFETCH, "url already cached");
        return false;
    }
    int same_host = 0;
    for (const auto& q : queue_) {
        if (q.url == entry.url) return false;
        if (q.host == entry.host) ++same_host;
    }
    if (host_limit > 0 && same_host >= host_limit) {
        putlog(LOG_WARNINGS | LOG_PREFETCH,
               "max hostlimit: %d cannot add this request into prefetch queue, consider increasing "
               "the hostlimit",
               host_limit);
        return false;
    }
    putlog(LOG_PREFETCH, "url added to queue: %s", entry.url.c_str());
    queue_.push_back(std::move(entry));
    guard.unlock();
    // Stop waits on the same condition: every waiter looks.
    queue_cond_.notify_all();
    return true;
}

std::vector<std::string> PrefetchSection::queued_urls() {
    std::lock_guard guard(queue_lock_);
    std::vector<std::string> out;
    for (const auto& q : queue_) out.push_back(q.url);
    return out;
}

std::size_t PrefetchSection::queued_count() {
    std::lock_guard guard(queue_lock_);
    return queue_.size();
}

// `stopping_` is checked before the queue, so no fetch starts after `stop`. The exit path
// decrements `running_` and notifies, so `stop`'s wait sees it.
void PrefetchSection::worker() {
    for (;;) {
        PREFETCH_QUEUE entry;
        {
            std::unique_lock guard(queue_lock_);
            queue_cond_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                --running_;
                queue_cond_.notify_all();
                return;
            }
            entry = std::move(queue_.front());
            queue_.pop_front();
        }
        // Log lines of the fetch are attributed to the client that queued the URL.
        thread_set_clientid(entry.client_id);
        fetch(entry);
    }
}

// Runs the link as a request of the client that queued it, through the
// whole pipeline: its access, filter and limit checks decide, and the
// response is stored in the cache as prefetched. The request comes in and
// its answer goes out over a socket pair whose far end is drained.
void PrefetchSection::fetch(const PREFETCH_QUEUE& entry) {
    // The URL may have been cached since it was queued.
    if (cache_section && cache_section->exists(entry.url)) return;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        putlog(LOG_ERRORS | LOG_PREFETCH, "socketpair failed for %s", entry.url.c_str());
        return;
    }
    // The request is written into the far end before serving, so the pipeline reads it from
    // `fds[0]` as if a client had sent it.
    const int far = fds[1];
    const std::string hostport = entry.url.substr(7, entry.url.find('/', 7) - 7);
    const std::string head =
        "GET " + entry.url + " HTTP/1.1\r\nHost: " + hostport + "\r\nReferer: " + entry.url +
        "\r\nUser-Agent: " + PREFETCH_USER_AGENT + "\r\nConnection: close\r\n\r\n";
    if (write(far, head.data(), head.size()) != static_cast<ssize_t>(head.size())) {
        close(fds[0]);
        close(far);
        return;
    }
    // Reads and discards everything the pipeline answers, so the pipeline never waits on a full
    // socket buffer. It ends when `read` returns 0 or fails.
    std::thread drain([far] {
        char buf[16384];
        while (read(far, buf, sizeof buf) > 0) {
        }
    });
    {
        auto conn = std::make_unique<CONNECTION_T>();
        conn->client_sock = std::make_unique<Socket>(fds[0]);
        conn->client_id = entry.client_id;
        conn->client_ip = entry.client_ip.empty() ? std::string("127.0.0.1") : entry.client_ip;
        conn->interface_ip =
            entry.interface_ip.empty() ? std::string("127.0.0.1") : entry.interface_ip;
        conn->listen_port = entry.listen_port;
        conn->flags = FLAG_PREFETCH;
        // Pages fetched here are scanned at this depth, and their links are queued at depth + 1.
        conn->room<CacheRoom>().prefetch_depth = entry.depth;
        conn->keepalive_client = 0;
        putlog(LOG_PREFETCH, "prefetching %s", entry.url.c_str());
        // Runs on this worker thread, and the block hook runs here too, so `scan_state` is this
        // thread's. Resetting it afterwards leaves no pointer to the connection freed at the end
        // of this block.
        pipeline_serve_internal(conn.get());
        scan_state = ScanState();
    }  // closes our end: the drain sees the end of the stream
    drain.join();
    close(far);
    drop_oversized(entry);
}

// A rule's `max_size` bounds what a prefetch keeps: an object over it is
// dropped once stored (the pipeline sets its own download allowance).
void PrefetchSection::drop_oversized(const PREFETCH_QUEUE& entry) {
    // A `max_size` of -1 means no limit. The body is the stored size less the header text, and
    // never less than 0. For example, 5000 bytes with 300 of headers gives 4700, which exceeds a
    // limit of 4096 and is invalidated.
    if (entry.max_size < 0 || !cache_section) return;
    CACHEMAP* o = cache_section->cache_open(nullptr, entry.url, std::string(), CACHE_OFFLINE);
    if (!o) return;
    const std::string stored = cache_section->cachemap_headers(o);
    const std::size_t body = cache_section->get_cachemap_size(o) -
                             std::min(stored.size(), cache_section->get_cachemap_size(o));
    // The object is closed before it is invalidated.
    cache_section->cache_close(o, false);
    if (body > static_cast<std::size_t>(entry.max_size)) {
        putlog(LOG_PREFETCH, "prefetched object over its size limit dropped: %s",
               entry.url.c_str());
        cache_section->invalidate_key(entry.url);
    }
}

// The previous scanner and the room's pointer are cleared first, so a response that is not scanned
// leaves nothing behind. Only uncompressed text/html over http, or over an unset protocol, is
// scanned. `Callback` keeps the first registration per tag name, so rules sharing a tag share one
// call, and `tag_found` picks the rule again.
void PrefetchSection::setup_callbacks(CONNECTION_T* conn) {
    scan_state.stream.reset();
    if (CacheRoom* room = conn->room_if<CacheRoom>()) room->html_stream = nullptr;
    const HEADER* request = conn->request_header.get();
    const HEADER* response = conn->response_header.get();
    if (!request || !response || !response->content_type || response->content_encoding) return;
    if (!starts_with_nocase(*response->content_type, "text/html")) return;
    if (!text_of(request->protocol).empty() &&
        !starts_with_nocase(text_of(request->protocol), "http"))
        return;
    if (starts_with_nocase(text_of(request->protocol), "https")) return;
    SectionReadGuard guard(*this);
    if (!enabled_) return;
    std::unique_ptr<HTMLStream> stream;
    for (const Prefetch& r : rules_) {
        if (!r.enabled || r.tag.empty() || r.attribute.empty()) continue;
        if (!r.profiles.empty() && profile_find(conn->profiles, r.profiles) != 1) continue;
        if (!stream) stream = std::make_unique<HTMLStream>();
        stream->Callback(r.tag.c_str(), tag_found, conn);
    }
    if (stream) scan_state.page = page_url(*request);
    scan_state.stream = std::move(stream);
    // `block` compares this pointer with the thread's scanner to notice that another setup has
    // replaced it.
    if (scan_state.stream) conn->room<CacheRoom>().html_stream = scan_state.stream.get();
}

// Any change of connection, response, request count or room scanner rebuilds the scanner before
// the chunk is fed. A `len` of 0 or less feeds nothing.
void PrefetchSection::block(CONNECTION_T* conn, const char* bytes, int len) {
    ScanState& s = scan_state;
    // The request's room, and the parser in it, go with every request.
    const CacheRoom* room = conn->room_if<CacheRoom>();
    HTMLStream* current = room ? room->html_stream : nullptr;
    if (s.conn != conn || s.response != conn->response_header.get() ||
        s.request_count != conn->request_count || current != s.stream.get()) {
        s.conn = conn;
        s.response = conn->response_header.get();
        s.request_count = conn->request_count;
        setup_callbacks(conn);
    }
    if (s.stream && len > 0) s.stream->Add(bytes, static_cast<std::size_t>(len));
}

// Only the first enabled rule that matches the client's profiles and the tag name is used. Within
// it, the first attribute of its name that resolves and passes the URL pattern wins. The read
// guard is released before `queue_add`, which takes the section's lock itself.
void PrefetchSection::tag_found(HTMLStream&, const htmlstream_node& node, void* arg) {
    auto* conn = static_cast<CONNECTION_T*>(arg);
    if (!prefetch_section || !conn->request_header) return;
    PrefetchSection& self = *prefetch_section;
    // Set up with the scanner, for the page being scanned on this thread.
    const std::string& page = scan_state.page;
    PREFETCH_QUEUE entry;
    {
        SectionReadGuard guard(self);
        for (const Prefetch& r : self.rules_) {
            if (!r.enabled || r.tag.empty() || r.attribute.empty()) continue;
            if (!r.profiles.empty() && profile_find(conn->profiles, r.profiles) != 1) continue;
            if (strcasecmp(r.tag.c_str(), node.tag->name.c_str()) != 0) continue;
            // The depth limit ends the search for the whole tag. With `max_depth` 2, links from a
            // client page are queued at depth 1 and links from a depth-1 page at depth 2, but
            // links from a depth-2 page are not queued.
            if (r.max_depth > 0 && prefetch_depth(*conn) >= r.max_depth) return;
            for (const auto& a : node.tag->attributes) {
                if (strcasecmp(a.name.c_str(), r.attribute.c_str()) != 0) continue;
                const std::string url = prefetch_resolve(page, a.value);
                if (url.empty()) continue;
                if (r.url_pattern && !r.url_pattern->matches(url)) continue;
                entry.url = url;
                // A rule size of 0 becomes -1, which `drop_oversized` reads as no limit.
                entry.max_size = r.max_size ? static_cast<int>(r.max_size) : -1;
                break;
            }
            break;
        }
    }
    if (entry.url.empty()) return;
    entry.host = prefetch_url_host(entry.url);
    entry.depth = prefetch_depth(*conn) + 1;
    entry.client_id = conn->client_id;
    entry.client_ip = conn->client_ip;
    entry.interface_ip = conn->interface_ip;
    entry.listen_port = conn->listen_port;
    self.queue_add(std::move(entry));
}

// Does nothing when no section exists.
void prefetch_stop() {
    if (prefetch_section) prefetch_section->stop();
}
