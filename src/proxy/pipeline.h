// The request pipeline's contract with the policy areas (policy, auth and
// the areas that follow). An area includes this header and nothing else
// from proxy/; through it the area
//  - registers processors, hooks and protocol handlers (registries.h),
//  - fills its entries of the pipeline's slots (`pipeline_areas`),
//  - reads the request's URL commands (urlcommand.h),
//  - builds and sends template pages (templates.h, `template_send`),
//  - sends pages, resources and redirects of its own (reply.h),
//  - refuses a request through the one refusal path (verdict.h),
//  - discards an unread body and recognises interface requests.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "net/connection.h"
#include "proxy/registries.h"
#include "proxy/reply.h"
#include "proxy/templates.h"
#include "proxy/urlcommand.h"
#include "proxy/verdict.h"

struct HEADER;

// Parameters of a web-interface request (name to value, a later equal name
// replacing the earlier value).
using InterfaceParams = std::map<std::string, std::string, std::less<>>;
// A page of the web interface drawn by another area: appends its HTML rows
// to the framed `page`. `may_change` is true only for a POST from a page
// of the interface (its Origin or Referer), the one kind of request that
// may change state.
using InterfaceAreaPage = void (*)(std::string& page, CONNECTION_T* conn,
                                   const InterfaceParams& params, bool may_change);
class Filebuf;

// The reserved host name under which the proxy serves its own web interface.
// It lies in the ".invalid" top-level domain, which no real server can use.
inline constexpr std::string_view INTERFACE_HOST = "quarvelin.invalid";

// Permission bits the access section's default entry grants: every kind of
// request, URL commands and bypass.
constexpr int PERM_DEFAULT_ENTRY = PERM_PROXY | PERM_TRANSPARENT | PERM_TRANSPARENT_HOST |
                                   PERM_CONNECT | PERM_BYPASS | PERM_URLCOMMANDS;

// Result of a policy step that may answer the request itself.
constexpr int POLICY_CONTINUE = 0;  // go on with the next step
constexpr int POLICY_ANSWERED = 1;  // the area answered (page sent, log record set); stop

// Entry points of the policy areas that the request pipeline calls. Each
// area sets its entries once at start-up (from its section's constructor),
// before worker threads exist; they are only read afterwards. An entry left
// empty means the area is not part of this build, and the step behaves as
// its comment says.
struct PipelineAreas {
    // Sends template `name` as the complete response (TemplateSection::send):
    // 1 when a page was sent. Empty: a plain built-in page titled with the
    // template's name is sent with `status`.
    int (*template_send)(const std::string& name, CONNECTION_T* conn, int status) = nullptr;
    // Serves a request for the web interface (interface_handle_request).
    // Empty: a plain page saying that the interface is not available.
    void (*interface_handle_request)(CONNECTION_T* conn) = nullptr;
    // Permissions a request holds before the access processors (stage 7)
    // run. The access section sets 0 here: its processor grants them.
    int initial_permissions = PERM_DEFAULT_ENTRY;
    // The client address logged for a request: a forwarded-for value only
    // when a trusted proxy sent it (AccessSection::client_address). Empty:
    // the request's X-Forwarded-For value whenever it carries one.
    std::string (*client_address)(CONNECTION_T* conn) = nullptr;
    // Category look-up of a newly parsed request (sitecat_first). Empty: none.
    void (*sitecat_first)(CONNECTION_T* conn) = nullptr;
    // Recomputes the request's profiles (ProfileSection::profiles_update).
    // Empty: no profiles.
    void (*profiles_update)(CONNECTION_T* conn) = nullptr;
    // Applies the limits (LimitSection::check_and_block): POLICY_ANSWERED
    // when the request was blocked. Empty: no limits.
    int (*limits_check_and_block)(CONNECTION_T* conn) = nullptr;
    // Sets the request's download and upload allowances from the limits,
    // without blocking (LimitSection::allowances_set): run before the request
    // body is read, so an upload over its limit is refused before any body
    // byte is taken. Empty: no limits.
    void (*limits_allowances)(CONNECTION_T* conn) = nullptr;
    // Accounts a finished request (LimitSection::update). Empty: nothing.
    void (*limits_update)(CONNECTION_T* conn) = nullptr;
    // Page of the "limits" URL command (limits_show). Empty: no page, the
    // command has no effect.
    void (*limits_show)(CONNECTION_T* conn) = nullptr;
    // Redirections (RedirectSection::redirect_do(conn, 0)): POLICY_ANSWERED
    // when the request was redirected. Empty: none.
    int (*redirect_do)(CONNECTION_T* conn, int kind) = nullptr;
    // Request header filter (HeaderSection::filter(conn, 1)). Empty: none.
    void (*header_filter)(CONNECTION_T* conn, int kind) = nullptr;
    // Pages of the "profiles", "cache" and "filter" URL commands and the
    // prefetch queue of "prefetch". Empty: the command has no effect.
    void (*show_profiles)(CONNECTION_T* conn) = nullptr;
    void (*cache_show)(CONNECTION_T* conn) = nullptr;
    void (*filter_check_show)(CONNECTION_T* conn) = nullptr;
    void (*prefetch_queue_add)(CONNECTION_T* conn) = nullptr;
    void (*show_proxytest)(CONNECTION_T* conn) = nullptr;
    // Cache look-up of the request (unless "fresh" or not cacheable): sets
    // conn->cache_object and the log record's cache code (1 hit, 2 miss),
    // marks a revalidation with FLAG_REVALIDATE, or answers the request
    // itself (error object, stored status) and returns POLICY_ANSWERED.
    // Empty: nothing is cached; cache code 2.
    int (*cache_lookup)(CONNECTION_T* conn) = nullptr;
    // Whether the object cache holds `url` (CacheSection::exists), for the
    // ICP server's answers. Empty: every query is a miss.
    bool (*cache_exists)(const std::string& url) = nullptr;
    // End of a request with a cache object: discards it after a failed
    // transfer, else closes it (complete when FLAG_CACHE_STORE is set).
    // Empty: nothing.
    void (*cache_finish)(CONNECTION_T* conn) = nullptr;
    // Route choice (ForwardSection::forward_do): sets proxy_type, proxy_host
    // and proxy_port. Empty: direct.
    void (*forward_do)(CONNECTION_T* conn) = nullptr;
    // The CARP member the request was routed to did not accept the
    // connection: marks it down for a while and routes the request again
    // (the next member, or direct). Empty: the failure stands.
    void (*forward_failed)(CONNECTION_T* conn) = nullptr;
    // Negotiation with a SOCKS4, SOCKS5 or upstream CONNECT peer over the
    // freshly connected conn->server_sock (proxy_socks4, proxy_socks5,
    // proxy_connect): true when the route is open. Empty: those routes fail.
    bool (*proxy_negotiate)(CONNECTION_T* conn) = nullptr;
    // Answers a 407 of the upstream proxy by sending the request again with
    // credentials (proxy_authenticate): true on success. Empty: the 407 is
    // passed on.
    bool (*proxy_authenticate)(CONNECTION_T* conn, HEADER* answer) = nullptr;
    // Whether the response is served from a cache object (not being stored
    // now) that clamd already found clean (cache_mark_scanned): the
    // antivirus scan is skipped. Empty: never.
    bool (*cache_object_clean)(CONNECTION_T* conn) = nullptr;
    // Sees every block of a response body read from the server (prefetch
    // parser, cache object). Empty: nothing.
    void (*response_block)(CONNECTION_T* conn, const char* bytes, int len) = nullptr;
    // Whether the cache object being written is also read by another
    // request, so the download may go on without this client. Empty: no.
    bool (*cache_shared)(CONNECTION_T* conn) = nullptr;
    // Sends the client the status answer of a cache object whose buffering
    // deadline passed (CacheSection::send_status). Empty: nothing is sent.
    void (*cache_send_status)(CONNECTION_T* conn) = nullptr;
    // MIME filter once the response header has arrived
    // (MimeSection::check_and_block): 1 when the response may pass, 0 when
    // it was blocked and a page sent. Empty: every response passes.
    int (*mime_check_and_block)(CONNECTION_T* conn) = nullptr;
    // Page of the "mime" URL command (MimeSection::check_show), shown in
    // place of the response. Empty: the command has no effect.
    void (*mime_check_show)(CONNECTION_T* conn) = nullptr;
    // Stored response header text of the request's cache object, with the
    // Age and Warning fields of a served object: false when there is none.
    // Empty: nothing is served from a cache.
    bool (*cache_headers)(CONNECTION_T* conn, std::string& text) = nullptr;
    // Answer of the origin to a revalidation of the request's cache object
    // (conn->response_header): true when the object is validated and is
    // served; false when it was discarded and the answer is delivered.
    bool (*cache_revalidated)(CONNECTION_T* conn) = nullptr;
    // A response from the origin is about to be delivered: opens a cache
    // object for it when request and response may be stored (sets
    // conn->cache_object and FLAG_CACHE_STORE). Empty: nothing is stored.
    void (*cache_store_open)(CONNECTION_T* conn) = nullptr;
    // Writes the body of the request's cache object to the client,
    // following a download in progress; the body bytes sent, -1 on failure.
    long long (*cache_send)(CONNECTION_T* conn) = nullptr;
    // Copies the body of the request's cache object into `body`, once it is
    // complete: false when it is not to be had.
    bool (*cache_read_filebuf)(CONNECTION_T* conn, Filebuf& body) = nullptr;
    // clamd answered clean for `scanned`, the buffered body of the
    // request's cache object: the object is marked scanned (CACHE_CLEAN)
    // when its stored body is exactly those bytes, once its own
    // Content-Encoding is undone. Empty: nothing is marked.
    void (*cache_mark_scanned)(CONNECTION_T* conn, const Filebuf& scanned) = nullptr;
    // Pages of the "variables" and "cookies" URL commands. Empty: the
    // command has no effect.
    void (*show_variables)(CONNECTION_T* conn) = nullptr;
    void (*cookies_show)(CONNECTION_T* conn) = nullptr;
    // Pages of the "headers" URL command (the request's and the response's
    // header text, once the response header is read) and of "raw" (the
    // whole response body, read into `body`, shown as text). Empty: the
    // command has no effect.
    void (*show_headers)(CONNECTION_T* conn) = nullptr;
    void (*show_raw)(CONNECTION_T* conn, Filebuf& body) = nullptr;
    // Pages of the web interface's menu that other areas draw, by menu path
    // without the slash ("cache", "prefetch", "urlbl", "ldap", "password",
    // "sitecat"). A path left out shows that the page is not part of this
    // build.
    std::map<std::string, InterfaceAreaPage, std::less<>> interface_area_pages;
    // Text of the web interface's "/ldapcache" document: every user of the
    // directory cache, one per line. Empty: the document has no entries.
    std::string (*ldap_cache_document)() = nullptr;
    // FTP gateway (protocol_ftp). Empty: ftp is refused like an unknown
    // scheme.
    int (*protocol_ftp)(CONNECTION_T* conn) = nullptr;
};

extern PipelineAreas pipeline_areas;

// Sends template `name` through pipeline_areas.template_send (or the plain
// built-in page); returns 1 when a page was sent.
int template_send(const std::string& name, CONNECTION_T* conn, int status);

// Reads the body of `side`'s message and drops it.
void http_transfer_discard(CONNECTION_T* conn, int side);

// Serves one request the proxy makes itself (prefetching): reads its head
// from conn's client socket and runs it through the whole pipeline, with
// the same checks, cache and exchange as a client's request, but writes no
// access-log line. The caller owns the connection and closes it.
void pipeline_serve_internal(CONNECTION_T* conn);

// Whether the request is for the web interface (the reserved interface host,
// or in origin form a first path segment naming it); false for a null
// connection or request.
bool isthis_interface_request(CONNECTION_T* conn);
