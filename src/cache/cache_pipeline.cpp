// Where the request pipeline meets the object cache: look-up before the
// network, revalidation, serving stored objects, and storing responses
// while they are relayed.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <ctime>

#include "cache/cache.h"
#include "cache/freshness.h"
#include "cache/room.h"
#include "http/filebuf.h"
#include "http/header.h"
#include "http/time_util.h"
#include "logging/log.h"
#include "net/connection.h"
#include "proxy/pipeline.h"

namespace {

// Hop-by-hop fields and fields that belong to one client never enter a
// stored header.
constexpr const char* UNSTORED_FIELDS[] = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Set-Cookie", "Set-Cookie2", "Age", "Warning"};

std::string text_of(const HeaderText& t) {
    return t ? *t : std::string();
}

// The names of a stored vary key ("name=value" lines).
std::vector<std::string> vary_key_names(const std::string& key) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= key.size() && !key.empty()) {
        const std::size_t nl = key.find('\n', start);
        const std::string line =
            key.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        names.push_back(line.substr(0, line.find('=')));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return names;
}

void send_status(CONNECTION_T* conn);

// Every value of the header lines named `name`, joined by ", ".
std::string field_values(const HEADER& h, const char* name) {
    std::string out;
    for (const HTTP_HEADER& line : h.headers) {
        if (strcasecmp(line.name.c_str(), name) != 0) continue;
        if (!out.empty()) out += ", ";
        out += line.value;
    }
    return out;
}

// Replaces the request's lines named `name` (none when `value` is empty)
// in the received and the filtered lists alike.
void request_field_set(HEADER& h, const char* name, const std::string& value) {
    for (HeaderList* list : {&h.headers, &h.filtered_headers}) {
        std::erase_if(*list, [&](const HTTP_HEADER& line) {
            return strcasecmp(line.name.c_str(), name) == 0;
        });
        if (!value.empty() && (list == &h.headers || (h.flags & HEADER_FILTERED)))
            list->push_back({1, name, value});
    }
}

// The object key of a Location or Content-Location value that names the
// request's own origin (an absolute URL or an absolute path); empty for
// any other.
std::string same_origin_key(const HEADER& request, std::string_view value) {
    const std::string request_key = cache_key(request);
    const std::size_t path_at = request_key.find('/', request_key.find("://") + 3);
    const std::string origin = request_key.substr(0, path_at);
    if (value.starts_with("/") && !value.starts_with("//")) return origin + std::string(value);
    const HeaderPtr other =
        http_header_parse_request("GET " + std::string(value) + " HTTP/1.1\r\n\r\n");
    if (!other || other->type != HEADER_PROXY_FORM) return std::string();
    const std::string key = cache_key(*other);
    return key.starts_with(origin + "/") ? key : std::string();
}

// A successful answer to a request with an unsafe method makes the stored
// responses of its URL and of the same-origin Location and
// Content-Location it names out of date (RFC 9111 section 4.4).
void invalidate_after_unsafe(const HEADER& request, const HEADER& response) {
    static constexpr const char* SAFE[] = {"GET", "HEAD", "OPTIONS", "TRACE"};
    if (!request.method || response.code < 200 || response.code >= 400) return;
    for (const char* safe : SAFE)
        if (*request.method == safe) return;
    if (request.type != HEADER_PROXY_FORM && request.type != HEADER_ORIGIN_FORM) return;
    cache_section->invalidate_key(cache_key(request));
    for (const std::string& value :
         {text_of(response.location), field_values(response, "Content-Location")}) {
        if (value.empty()) continue;
        const std::string key = same_origin_key(request, value);
        if (!key.empty()) cache_section->invalidate_key(key);
    }
}

// The stored header as the answer to a conditional request it matches.
std::string not_modified_text(const std::string& text) {
    const std::size_t eol = text.find('\n');
    if (eol == std::string::npos) return text;
    return "HTTP/1.1 304 Not Modified\r" + text.substr(eol);
}

// The request's stored object, or null.
CACHEMAP* object_of(const CONNECTION_T* conn) {
    const CacheRoom* room = conn->room_if<CacheRoom>();
    return room ? room->object : nullptr;
}

// Sets the request's object and what the cache does with it (none without
// an object).
void object_set(CONNECTION_T* conn, CACHEMAP* o, CacheUse use) {
    if (o != nullptr || conn->room_if<CacheRoom>() != nullptr) conn->room<CacheRoom>().object = o;
    conn->cache_use = o != nullptr ? use : CacheUse::none;
}

void release(CONNECTION_T* conn) {
    cache_section->cache_close(object_of(conn), false);
    object_set(conn, nullptr, CacheUse::none);
}

int lookup(CONNECTION_T* conn) {
    HEADER* request = conn->request_header.get();
    // A request with credentials is never answered from the shared cache.
    if (!cache_section || !request || !cacheable_request(*request) || request->authorization)
        return POLICY_CONTINUE;
    const std::string key = cache_key(*request);
    const bool offline = conn->flags & FLAG_OFFLINE;
    CACHEMAP* o = cache_section->cache_open(conn, key, std::string(), offline ? CACHE_OFFLINE : 0);
    if (!o) return POLICY_CONTINUE;
    object_set(conn, o, CacheUse::hit);
    // The request's own Cache-Control applies unless it asks for the cache
    // alone.
    const CacheSection::HitView view = cache_section->hit_view(o, offline ? nullptr : request);
    if (view.flags & CACHE_INVALID) {
        // Another request invalidated the object after it was opened here
        // (a failed validation, a download cut short): the page is fetched
        // anew, as on a miss.
        putlog(LOG_CACHE, "invalidated while opened: %s", key.c_str());
        release(conn);
        return POLICY_CONTINUE;
    }
    if (view.flags & CACHE_BUFFERWAIT) {
        send_status(conn);
        release(conn);
        return POLICY_ANSWERED;
    }
    // A response that varies is served only to requests with the same
    // values of the named fields.
    if (!view.vary.empty() && vary_key(*request, vary_key_names(view.vary)) != view.vary) {
        putlog(LOG_CACHE, "vary mismatch: %s", key.c_str());
        release(conn);
        return POLICY_CONTINUE;
    }
    putlog(LOG_CACHE, "hit: %s", key.c_str());
    CacheRoom& room = conn->room<CacheRoom>();
    room.stale_forbidden = view.stale_forbidden;
    room.client_if_none_match = field_values(*request, "If-None-Match");
    room.client_if_modified_since = text_of(request->if_modified_since);
    if (!offline && (view.flags & CACHE_VALIDATE)) {
        conn->cache_use = CacheUse::revalidate;
        // The validators are the stored entity tag and Last-Modified, which
        // an origin compares with its own; the time stored only when there
        // is neither. They replace the client's own: the origin's answer
        // is about the stored response, and the client's are applied to
        // that afterwards.
        request_field_set(*request, "If-None-Match", view.etag);
        if (view.last_modified)
            request->if_modified_since = http_date(view.last_modified);
        else if (view.etag.empty())
            request->if_modified_since = http_date(view.mtime);
        else
            request->if_modified_since.reset();
    }
    conn->log_entry.cache_code = LOG_CACHE_HIT;
    return POLICY_CONTINUE;
}

bool headers(CONNECTION_T* conn, std::string& text) {
    const CacheRoom* room = conn->room_if<CacheRoom>();
    if (!room || !room->object) return false;
    text = cache_section->served_headers(room->object, room->validated);
    if (text.empty()) return false;
    if (room->client_if_none_match.empty() && room->client_if_modified_since.empty()) return true;
    const HeaderPtr stored = http_header_parse_response(text);
    if (stored && stored->code == 200 &&
        not_modified_for(room->client_if_none_match, room->client_if_modified_since, *stored))
        text = not_modified_text(text);
    return true;
}

bool revalidated(CONNECTION_T* conn) {
    CACHEMAP* o = object_of(conn);
    const HEADER& response = *conn->response_header;
    putlog(LOG_DEBUG | LOG_CACHE, "validating: server response: %d last modified: %s",
           response.code, response.last_modified ? response.last_modified->c_str() : "NULL");
    const std::time_t stored_lm = cache_section->get_lmtime(o);
    const std::time_t answer_lm =
        response.last_modified ? http_date_parse(*response.last_modified) : 0;
    const bool same = response.code == 200 && answer_lm &&
                      answer_lm == (stored_lm ? stored_lm : cache_section->get_mtime(o));
    const std::string url = text_of(conn->request_header->url);
    if (response.code == 304 || same) {
        if (response.code != 304) conn->keepalive_server = 0;
        conn->log_entry.cache_code = LOG_CACHE_REFRESH_HIT;
        conn->cache_use = CacheUse::hit;
        conn->room<CacheRoom>().validated = true;
        if (response.code == 304) cache_section->update_header(o, response);
        cache_section->validated(o);
        putlog(LOG_CACHE, "validated: %s", url.c_str());
        return true;
    }
    conn->log_entry.cache_code = LOG_CACHE_REFRESH_MISS;
    putlog(LOG_CACHE, "failed validation: %s", url.c_str());
    cache_section->invalidate(o);
    object_set(conn, nullptr, CacheUse::none);
    return false;
}

void store_open(CONNECTION_T* conn) {
    const HEADER* request = conn->request_header.get();
    const HEADER* response = conn->response_header.get();
    if (!request || !response || object_of(conn) || !cache_section || !cache_section->enabled_get())
        return;
    invalidate_after_unsafe(*request, *response);
    if (!cacheable_request(*request) || !cacheable_response(*response) || !response->raw) return;
    const std::string key = cache_key(*request);
    if (const char* refusal = shared_cache_refusal(*request, *response)) {
        putlog(LOG_CACHE, "not stored (%s): %s", refusal, key.c_str());
        // The origin's newest word is not to keep this response: an older
        // stored one is not served in its place either.
        cache_section->invalidate_key(key);
        return;
    }
    std::string text = *response->raw;
    for (const char* name : UNSTORED_FIELDS) text = header_text_without(text, name);
    for (const std::string& name : connection_names(*response))
        text = header_text_without(text, name);
    const int flags = CACHE_WRITING | ((conn->flags & FLAG_PREFETCH) ? CACHE_PREFETCHED : 0);
    CACHEMAP* o = cache_section->cache_open(conn, key, text, flags, response_age(*response));
    if (!o) return;
    cache_section->vary_set(o, vary_key(*request, vary_names(*response)));
    object_set(conn, o, CacheUse::store);
}

// The prefetcher's scanner, when prefetching is on.
void (*prefetch_hook)(CONNECTION_T* conn, const char* bytes, int len) = nullptr;
// Set once the cache or the prefetcher is enabled, and kept: from then on
// response bodies are read block by block instead of spliced.
std::atomic<bool> blocks_wanted{false};

void block(CONNECTION_T* conn, const char* bytes, int len) {
    if (prefetch_hook) prefetch_hook(conn, bytes, len);
    CACHEMAP* o = object_of(conn);
    if (conn->cache_use != CacheUse::store || !o || len <= 0) return;
    if (cache_section->add(o, bytes, static_cast<std::size_t>(len)) != 0) {
        // The object was dropped, and the writer's reference with it.
        object_set(conn, nullptr, CacheUse::none);
    }
}

void finish(CONNECTION_T* conn) {
    CACHEMAP* o = object_of(conn);
    const bool writer = conn->cache_use == CacheUse::store;
    object_set(conn, nullptr, CacheUse::none);
    if (!o) return;
    if (writer && (conn->flags & FLAG_TRANSFER_FAILED))
        cache_section->invalidate(o);
    else
        cache_section->cache_close(o, writer);
}

bool shared(CONNECTION_T* conn) {
    CACHEMAP* o = object_of(conn);
    return o && cache_section->users(o) > 1;
}

void send_status(CONNECTION_T* conn) {
    CACHEMAP* o = object_of(conn);
    if (!o) return;
    // The writer's client stops waiting: later requests for the object get
    // this page too until the download ends, and it is not recreated.
    if (conn->cache_use == CacheUse::store)
        cache_section->flag_set(o, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
    const std::string stored = cache_section->cachemap_headers(o);
    const HeaderPtr header = http_header_parse_response(stored);
    conn->variables["TRANSFERRED"] = std::to_string(cache_section->get_cachemap_size(o));
    conn->variables["MTIME"] = std::to_string(static_cast<long long>(cache_section->get_mtime(o)));
    conn->variables["SIZE"] = header && (header->flags & HEADER_HAS_LENGTH)
                                  ? std::to_string(header->content_length)
                                  : std::string("0");
    template_send("downloading", conn, 200);
}

long long send_body(CONNECTION_T* conn) {
    CACHEMAP* o = object_of(conn);
    if (!o) return -1;
    const long long sent = cache_section->send(o, conn->client_sock.get());
    if (sent < 0) {
        conn->keepalive_client = 0;
        conn->flags |= FLAG_TRANSFER_FAILED;
    }
    return sent;
}

bool read_body(CONNECTION_T* conn, Filebuf& body) {
    CACHEMAP* o = object_of(conn);
    return o && cache_section->read_filebuf(o, body);
}

// A body cut short is never the object's: the object is dropped anyway.
void mark_scanned(CONNECTION_T* conn, const Filebuf& scanned) {
    CACHEMAP* o = object_of(conn);
    if (!o || (conn->flags & FLAG_TRANSFER_FAILED)) return;
    cache_section->mark_scanned(o, scanned.view());
}

// A stored body clamd found clean is not scanned again.
bool object_clean(CONNECTION_T* conn) {
    CACHEMAP* o = object_of(conn);
    return o && conn->cache_use == CacheUse::hit && (cache_section->flag_get(o) & CACHE_CLEAN);
}

// The object cache as the pipeline, the ICP server and the forwarding
// rules see it.
class Cache final : public ObjectCache {
  public:
    int Lookup(CONNECTION_T* conn) override { return lookup(conn); }
    bool Revalidated(CONNECTION_T* conn) override { return revalidated(conn); }
    bool MayServeStale(CONNECTION_T* conn) override {
        const CacheRoom* room = conn->room_if<CacheRoom>();
        return room && room->object && !room->stale_forbidden;
    }
    bool StoredHeader(CONNECTION_T* conn, std::string& text) override {
        return headers(conn, text);
    }
    long long SendBody(CONNECTION_T* conn) override { return send_body(conn); }
    bool ReadBody(CONNECTION_T* conn, Filebuf& body) override { return read_body(conn, body); }
    void SendDownloadStatus(CONNECTION_T* conn) override { send_status(conn); }
    void StoreOpen(CONNECTION_T* conn) override { store_open(conn); }
    bool Shared(CONNECTION_T* conn) override { return shared(conn); }
    void Finish(CONNECTION_T* conn) override { finish(conn); }
    bool ScannedClean(CONNECTION_T* conn) override { return object_clean(conn); }
    void MarkScanned(CONNECTION_T* conn, const Filebuf& scanned) override {
        mark_scanned(conn, scanned);
    }
    bool Exists(const std::string& url) override {
        return cache_section != nullptr && cache_section->exists(url);
    }
    IcpSettings Icp() override {
        return cache_section != nullptr ? cache_section->icp_settings() : IcpSettings{};
    }
};

Cache cache;

}  // namespace

std::string cache_key(const HEADER& request) {
    std::string scheme = text_of(request.protocol);
    if (scheme.empty()) scheme = "http";
    return scheme + "://" + text_of(request.host) + ":" + std::to_string(request.port) +
           text_of(request.file);
}

ObjectCache& cache_object_cache() {
    return cache;
}

void cache_response_block(CONNECTION_T* conn, const char* bytes, int len) {
    block(conn, bytes, len);
}

bool cache_parses_body(const CONNECTION_T* conn) {
    const CacheRoom* room = conn->room_if<CacheRoom>();
    return room && room->html_stream;
}

bool cache_blocks_wanted() {
    return blocks_wanted.load(std::memory_order_acquire);
}

void cache_blocks_want() {
    blocks_wanted.store(true, std::memory_order_release);
}

void cache_prefetch_hook_set(void (*hook)(CONNECTION_T* conn, const char* bytes, int len)) {
    prefetch_hook = hook;
    cache_blocks_want();
}
