// The per-client connection record carried through the whole pipeline.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/fields.h"
#include "logging/log.h"
#include "net/request_variables.h"
#include "net/rooms.h"
#include "net/socket.h"

struct HEADER;
class Filebuf;

// Owners of a request's messages. HEADER and Filebuf belong to the HTTP
// layer above this one, so their deleters are declared here and defined with
// the types (http/header.cpp, http/filebuf.cpp); a connection record can then
// be destroyed anywhere.
struct HeaderDelete {
    HeaderDelete() = default;
    HeaderDelete(std::default_delete<HEADER>) {}  // takes over a plain unique_ptr
    void operator()(HEADER* header) const;
};
struct FilebufDelete {
    FilebufDelete() = default;
    FilebufDelete(std::default_delete<Filebuf>) {}  // takes over a plain unique_ptr
    void operator()(Filebuf* buffer) const;
};
using HeaderPtr = std::unique_ptr<HEADER, HeaderDelete>;
using FilebufPtr = std::unique_ptr<Filebuf, FilebufDelete>;
class Stats;

// Bits of CONNECTION_T::flags (a stage sets a bit, later stages test it);
// cleared after every request. A bit that one area alone reads lives in that
// area's room instead.
constexpr int FLAG_BUFFERED = 0x1;  // response body read whole before sending
constexpr int FLAG_PROXY_AUTH_TRIED = 0x10;
constexpr int FLAG_OFFLINE = 0x20;        // answer from the cache only
constexpr int FLAG_PROCESS = 0x40;        // response may be processed
constexpr int FLAG_POOLED_SERVER = 0x80;  // server socket came from the pool / FTP logged in
constexpr int FLAG_LIMIT_CACHED = 0x100;  // transfer limits apply to cached objects
constexpr int FLAG_PREFETCH = 0x200;      // request made by the prefetcher
constexpr int FLAG_FORCED_ENCODING = 0x400;
constexpr int FLAG_TRANSFER_FAILED = 0x800;
constexpr int FLAG_HTTPS = 0x1000;
constexpr int FLAG_HTTPS2 = 0x2000;
constexpr int FLAG_CLIENT_DONE = 0x4000;  // nothing more is written to the client
constexpr int FLAG_HEAD = 0x10000;
constexpr int FLAG_CARP = 0x20000;
constexpr int FLAG_UNBUFFERED_UPLOAD = 0x40000;
// The log record holds the request's verdict (refuse); a reply sent
// afterwards keeps it.
constexpr int FLAG_VERDICT = 0x80000;

// Bits of CONNECTION_T::permissions.
constexpr int PERM_INTERFACE = 0x1;  // the web interface beyond "/userstats"
constexpr int PERM_PROXY = 0x2;
constexpr int PERM_TRANSPARENT = 0x4;
constexpr int PERM_TRANSPARENT_HOST = 0x8;
constexpr int PERM_CONNECT = 0x10;
constexpr int PERM_BYPASS = 0x20;
constexpr int PERM_URLCOMMANDS = 0x40;

// Values of proxy_type.
constexpr int PROXY_HTTP = 0;
constexpr int PROXY_SOCKS4 = 1;
constexpr int PROXY_SOCKS5 = 2;
constexpr int PROXY_HTTP_TUNNEL = 3;
constexpr int PROXY_DIRECT = 4;

// One URL command taken from the request URL ("xx--name[value]."); the
// commands themselves are handled in policy/urlcommand.h.
struct url_command_t {
    std::string name;                  // compared without regard to case
    std::optional<std::string> value;  // none when written without brackets
};
using UrlCommands = std::vector<url_command_t>;

// The object cache's part in a request, set by the cache area and read by
// the pipeline and the areas that treat a stored answer differently (limits,
// antivirus, forwarding).
enum class CacheUse : std::uint8_t {
    none,        // the answer comes from the network and is not stored
    hit,         // the answer is served from a stored object
    revalidate,  // a stored object is being revalidated: a conditional request is sent
    store,       // the answer from the network is being stored
};

constexpr uint64_t ALLOWANCE_UNLIMITED = UINT64_MAX;

// Owned by one thread at a time. Text fields are std::string (empty means
// "none"). The sockets are owned here; the request-scoped pointers to other
// areas' records (headers, body, stream, cache object, URL commands) are
// released by the per-request reset before the record is freed.
//
// The record holds what the pipeline itself or more than one area reads.
// State that one area alone keeps lives in that area's room (see
// net/rooms.h): room<T>() creates it on first use, the per-request reset
// clears request-scoped rooms, and the record's end destroys the rest.
struct CONNECTION_T {
    // The client descriptor is in the client pool's readiness set (one-shot:
    // disarmed while a worker serves the connection, armed again when it is
    // parked), so parking it again takes one system call.
    bool client_pool_watched = false;
    int thread_index = 0;
    uint32_t client_id = 0;
    int flags = 0;
    // Credentials are (still) wanted from the client. Shared by two areas:
    // the access area sets and clears it, an exclusive external program
    // that refused sets its EXTERNAL_AUTH_REFUSED bit (scan area), and each
    // reads what the other set. Connection-scoped: nothing clears it between
    // requests; only an access decision that admits the client does.
    int auth_required = 0;
    // The access section verified credentials for this request (set by the
    // stage-7 decision, cleared before it).
    bool credentials_verified = false;
    std::unique_ptr<Socket> client_sock;
    std::unique_ptr<Socket> server_sock;
    std::string client_ip;
    int listen_port = 0;
    std::string interface_ip;
    int request_count = 0;
    int keepalive_client = -1;
    int keepalive_server = -1;
    // The server socket's bytes_in when the request was last sent: equal
    // after a failed read means no byte of the response arrived.
    int64_t server_bytes_at_send = 0;
    time_t buffer_deadline = 0;
    uint64_t bytes_to_client = 0;
    uint64_t download_allowance = ALLOWANCE_UNLIMITED;
    uint64_t bytes_from_client = 0;
    uint64_t upload_allowance = ALLOWANCE_UNLIMITED;
    std::string proxy_authorization;
    std::string proxy_host;
    int proxy_port = 0;
    int proxy_type = PROXY_DIRECT;
    std::string log_user;
    std::string username;
    // The user's directory entry: found by the LDAP look-up (access area),
    // read by the profile rules (policy area).
    std::string user_dn;
    StringList user_groups;
    // The chosen peer's credentials: forwarding chooses them with the peer,
    // the pipeline sends them. Like the route above, cleared by peer_reset()
    // at the end of every request and whenever another peer is chosen.
    std::string proxy_user, proxy_password;
    std::string proxy_domain;  // NTLM domain for the peer; empty: the peer's own
    // The chosen peer takes the client's own Proxy-Authorization (its
    // `client_credentials` setting); without it the client's credentials
    // never leave the proxy.
    bool proxy_client_credentials = false;
    // The client's Proxy-Authorization, taken out of the request once the
    // access area has read it, so that no later stage, program or peer sees
    // it; sent on only to a peer that takes it. Request-scoped.
    std::string client_proxy_authorization;
    // The access entry's web interface account, checked by the interface
    // pages (admin area).
    std::string interface_username, interface_password;
    int permissions = 0;
    int bypass_flags = 0;
    UrlCommands url_commands;  // in the order they appeared; empty: none
    StringList profiles;
    // What the object cache does with this request; the object itself is
    // the cache area's own state. Request-scoped.
    CacheUse cache_use = CacheUse::none;
    HeaderPtr request_header;
    HeaderPtr response_header;
    FilebufPtr request_body;
    RequestVariables variables;
    LogEntry log_entry;
    std::shared_ptr<Stats> user_stats;
    // The private upstream connection this client owns in the server pool;
    // it lives as long as the client connection, across requests.
    int tunnel_owner = -1;
    // Inside an inspected CONNECT tunnel: the server the client's TLS ends
    // here for (its hello's name, else the CONNECT host) and the tunnel's
    // port; every request on the connection is an https:// request to
    // them. Empty on every other connection. Connection-scoped.
    std::string tunnel_host;
    int tunnel_port = 0;
    // The Proxy-Authorization the tunnel's CONNECT carried: browsers send
    // credentials on the CONNECT only, so each request inside gets them
    // again and passes the same access check as on a plain connection.
    std::string tunnel_proxy_authorization;
    // The inspected tunnel's own connection to its origin between requests:
    // first the CONNECT's (TLS starts on it with the first request), then
    // the one the last request left reusable. Kept here rather than in the
    // shared server pool, where many busy tunnels would push each other's
    // connections out.
    std::unique_ptr<Socket> tunnel_server;
    int connect_timeout = 60;
    int read_timeout = 60;
    int keepalive_timeout = 60;
    Rooms rooms;

    // The room of type T, created with its defaults on first use.
    template <class T>
    T& room() {
        return rooms.get<T>();
    }
    // The room of type T if this request (or connection) has one.
    template <class T>
    const T* room_if() const {
        return rooms.find<T>();
    }
    template <class T>
    T* room_if() {
        return rooms.find<T>();
    }

    // Forgets the route chosen for the current request: direct, no peer, no
    // peer credentials. On a keep-alive connection the next request chooses
    // its own peer, so nothing of one peer (above all its user and password)
    // may reach another.
    void peer_reset();
};

// A record with every default (no sockets, no rooms).
std::unique_ptr<CONNECTION_T> connection_new();
// Closes a private upstream connection owned by this client, then frees the
// record. Sockets, headers, body and cache object must already be released.
void connection_free(std::unique_ptr<CONNECTION_T> connection);
// Counts a closed connection, logs it, closes the client socket and frees
// the record. Accepts null (only the counter changes).
void net_close(std::unique_ptr<CONNECTION_T> connection);
