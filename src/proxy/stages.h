// The stages of the request pipeline at which the areas join it.
//
// Each area registers what it does at named stages from its one
// registration function (`<area>_area_register`), which app/ calls from
// its ordered list of areas at start-up, before worker threads exist;
// afterwards the registries are only read (by many threads, without a
// lock). The pipeline runs whatever is registered; a stage with nothing
// registered behaves as its comment says. The content processors, hooks and
// protocol handlers of registries.h and the object cache (object_cache.h)
// are the other ways in.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.h"
#include "proxy/registries.h"

struct HEADER;
class Filebuf;

// Permission bits the access section's default entry grants: every kind of
// request, URL commands and bypass.
constexpr int PERM_DEFAULT_ENTRY = PERM_PROXY | PERM_TRANSPARENT | PERM_TRANSPARENT_HOST |
                                   PERM_CONNECT | PERM_BYPASS | PERM_URLCOMMANDS;

// Result of a stage callback that may answer the request itself.
constexpr int POLICY_CONTINUE = 0;  // go on with the next step
constexpr int POLICY_ANSWERED = 1;  // the area answered (page sent, log record set); stop

// The points of a request at which `StageCallbacks::Run` runs, in the order
// a request meets them. Every callback gets the connection and returns
// POLICY_CONTINUE or POLICY_ANSWERED; a stage's callbacks run in
// registration order and the first that answers ends the stage. Where a
// comment says "result ignored" the callbacks always continue.
enum class Stage : int {
    // A request head was parsed and its URL commands taken out
    // (handle_request), before its profiles are first computed: the
    // category look-up starts. Result ignored. Empty: nothing.
    arrival = 0,
    // The request's profiles are computed again because something they
    // depend on is now known: after arrival, after the request header
    // rewrite, after authentication, at the limits, for a transparent
    // request, and once the response header is read (not when
    // prefetching). Result ignored. Empty: no profiles.
    profiles,
    // admission_run begins, before authentication and before any body byte
    // is read: the limits set the request's download and upload allowances,
    // so an upload over its limit is refused before its body is taken.
    // Result ignored. Empty: no limits.
    admission,
    // After authentication and the request processors: the limits block a
    // request over them. POLICY_ANSWERED: blocked, a page was sent.
    // Empty: no limits.
    limits,
    // Redirections of the request (also of a transparent one).
    // POLICY_ANSWERED: redirected, the answer was sent. Empty: none.
    request_redirect,
    // Request header filter, before the request's kind is admitted. Result
    // ignored. Empty: none.
    request_filter,
    // Route choice, before the upstream connection: sets proxy_type,
    // proxy_host and proxy_port. Result ignored. Empty: direct.
    route,
    // The CARP member the request was routed to did not accept the
    // connection: it is marked down for a while and the request routed again
    // (the next member, or direct). Result ignored. Empty: the failure stands.
    route_failed,
    // A 301 or 302 from the origin with a Location: its redirections.
    // Result ignored. Empty: none.
    response_redirect,
    // Response header filter, before the response header is sent. Result
    // ignored. Empty: none.
    response_filter,
    // The response header has arrived (MIME filter). POLICY_ANSWERED: the
    // response was blocked and a page sent. Empty: every response passes.
    response_check,
    // The request has ended (its transfer done or failed): the limits
    // account it. Result ignored. Empty: nothing.
    end,
};

using StageFunc = int (*)(CONNECTION_T*);

// Area callbacks keyed by stage, kept in registration order.
class StageCallbacks {
  public:
    // Appends fn for stage. Returns 1, or 0 (registry unchanged) when fn is
    // already registered for stage.
    int Add(Stage stage, StageFunc fn);
    // Calls the callbacks of stage in order until one answers; returns
    // POLICY_ANSWERED then, else POLICY_CONTINUE (also when none is
    // registered).
    int Run(Stage stage, CONNECTION_T* conn) const;

  private:
    struct Entry {
        Stage stage;
        StageFunc fn;
    };
    std::vector<Entry> entries_;
};

extern StageCallbacks pipeline_stages;

// Pages of URL commands ("profiles", "cache", "headers", ...) drawn by the
// areas, by command name. The pipeline looks for a command at the point
// where its page can be drawn: the request-time commands ("limits",
// "prefetch", "profiles", "cache", "filter", "proxytest") during admission,
// the response-time ones ("mimeprofiles", "variables", "cookies",
// "headers", "mime", "raw") once the response header is read. A page gets
// the connection and, for "raw" only, the response body read whole (null
// for every other command). A command without a page has no effect.
class UrlCommandPages {
  public:
    using PageFunc = void (*)(CONNECTION_T* conn, Filebuf* body);
    // Sets the page of `command`, replacing an earlier one.
    void Add(const std::string& command, PageFunc fn);
    // Draws the page of `command` in place of the response: false (nothing
    // done) when no area registered one.
    bool Show(std::string_view command, CONNECTION_T* conn, Filebuf* body = nullptr) const;

  private:
    std::map<std::string, PageFunc, std::less<>> pages_;
};

extern UrlCommandPages url_command_pages;

// Parameters of a web-interface request (name to value, a later equal name
// replacing the earlier value).
using InterfaceParams = std::map<std::string, std::string, std::less<>>;
// A page of the web interface drawn by another area: appends its HTML rows
// to the framed `page`. `may_change` is true only for a POST from a page
// of the interface (its Origin or Referer), the one kind of request that
// may change state.
using InterfaceAreaPage = void (*)(std::string& page, CONNECTION_T* conn,
                                   const InterfaceParams& params, bool may_change);

// The web interface: the server of its requests (the admin area), the
// pages of its menu other areas draw, by menu path without the slash
// ("cache", "prefetch", "urlbl", "ldap", "password", "sitecat"), and its
// text documents other areas supply, by name ("ldapcache").
class InterfacePages {
  public:
    using ServerFunc = void (*)(CONNECTION_T* conn);
    using DocumentFunc = std::string (*)();
    void ServerSet(ServerFunc fn) { server_ = fn; }
    // Serves a request for the interface: false (nothing done) when no
    // server is registered; the pipeline then answers that the interface is
    // not available.
    bool Serve(CONNECTION_T* conn) const;
    void PageAdd(const std::string& path, InterfaceAreaPage fn);
    // The page of `path`, or null: a path left out shows that the page is
    // not part of this build.
    InterfaceAreaPage Page(std::string_view path) const;
    void DocumentAdd(const std::string& name, DocumentFunc fn);
    // The text of document `name`; empty when no area supplies it (the
    // document has no entries).
    std::string Document(std::string_view name) const;

  private:
    ServerFunc server_ = nullptr;
    std::map<std::string, InterfaceAreaPage, std::less<>> pages_;
    std::map<std::string, DocumentFunc, std::less<>> documents_;
};

extern InterfacePages interface_pages;

// What the access area decides before its processor (STAGE_AUTH) runs.
// Unset, a request starts with every permission of the access section's
// default entry (PERM_DEFAULT_ENTRY) and its logged client address is its
// X-Forwarded-For value whenever it carries one.
class AccessDefaults {
  public:
    using ClientAddressFunc = std::string (*)(CONNECTION_T* conn);
    // `permissions`: those a request holds before the access processor
    // grants its own (the access area sets 0). `client_address`: the
    // client address logged for a request (a forwarded-for value only when a
    // trusted proxy sent it).
    void Set(int permissions, ClientAddressFunc client_address);
    int InitialPermissions() const { return permissions_; }
    // Sets the client address of conn's log record.
    void LogClient(CONNECTION_T* conn) const;

  private:
    int permissions_ = PERM_DEFAULT_ENTRY;
    ClientAddressFunc client_address_ = nullptr;
};

extern AccessDefaults access_defaults;

// Handshakes with upstream peers: negotiation with a SOCKS4, SOCKS5 or
// upstream CONNECT peer over the freshly connected conn->server_sock, and
// the answer to an upstream proxy's 407 (the request sent again with
// credentials). Registered by app/ from the pipeline's own peers code.
class UpstreamPeers {
  public:
    using NegotiateFunc = bool (*)(CONNECTION_T* conn);
    using AuthenticateFunc = bool (*)(CONNECTION_T* conn, HEADER* answer);
    void Set(NegotiateFunc negotiate, AuthenticateFunc authenticate);
    // True when the route is open. Unset: those routes fail.
    bool Negotiate(CONNECTION_T* conn) const { return negotiate_ && negotiate_(conn); }
    // Whether a 407 can be answered at all. Unset: the 407 is passed on.
    bool CanAuthenticate() const { return authenticate_ != nullptr; }
    // True when the request went out again with credentials.
    bool Authenticate(CONNECTION_T* conn, HEADER* answer) const {
        return authenticate_ && authenticate_(conn, answer);
    }

  private:
    NegotiateFunc negotiate_ = nullptr;
    AuthenticateFunc authenticate_ = nullptr;
};

extern UpstreamPeers upstream_peers;

// Readers of the blocks of response bodies read from origins (the cache
// object being stored, the prefetcher's parser). Each reader comes with a
// test of whether it wants blocks now (a reader may start wanting them
// when its area is enabled, and then keeps wanting them). While none wants
// them, response bodies may be spliced from socket to socket.
class ResponseBlockReaders {
  public:
    using ReaderFunc = void (*)(CONNECTION_T* conn, const char* bytes, int len);
    using WantedFunc = bool (*)();
    // Whether the reader parses this response's body as text, so that an
    // encoded body is read whole and decoded for it.
    using ParsesFunc = bool (*)(const CONNECTION_T* conn);
    void Add(ReaderFunc reader, WantedFunc wanted, ParsesFunc parses = nullptr);
    // Whether some reader wants blocks.
    bool Wanted() const;
    // Whether some reader parses this response's body (none registered: no).
    bool ParsesBody(const CONNECTION_T* conn) const;
    // Hands one block to every reader that wants blocks.
    void Read(CONNECTION_T* conn, const char* bytes, int len) const;

  private:
    struct Entry {
        ReaderFunc reader;
        WantedFunc wanted;
        ParsesFunc parses;
    };
    std::vector<Entry> entries_;
};

extern ResponseBlockReaders response_block_readers;

// Gateways to other protocols the pipeline serves itself, keyed by URL
// scheme (the FTP gateway under "ftp"); registered by app/ from the
// pipeline's own code. A module's handler of the same scheme (`protocols`)
// comes first. Empty: the scheme is refused like an unknown one.
extern Protocols gateway_protocols;

// Sender of template pages (TemplateSection::send, set when the template
// section is created): sends template `name` as the complete response and
// returns 1 when a page was sent. Null: a plain built-in page titled with
// the template's name is sent instead (template_send), and an origin's
// error status gets no template page.
using TemplateSendFunc = int (*)(const std::string& name, CONNECTION_T* conn, int status);
extern TemplateSendFunc template_sender;

// Score of the request's host in a site category by its name (as the site
// category rules spell it), set by the reputation area; -1 when the score
// is unknown (no look-up, a failed one, an unknown category). Null: every
// score is unknown.
using SiteCategoryScoreFunc = int (*)(CONNECTION_T* conn, const std::string& category);
extern SiteCategoryScoreFunc site_category_score;
