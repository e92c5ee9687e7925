/*
 * Authenticates users against directory servers and caches what the directory says about them.
 * LdapSection::update builds one LdapAuth per configured entry, decrypting bind passwords, and
 * then preloads every user of each valid entry into the DN cache. The cache maps a login and
 * domain to a DN and a list of profile components taken from that DN and from group DNs.
 * check_dn_cache serves fresh entries and asks the directory again for old or missing ones.
 * set_connection_dn puts a user's DN on the connection; auth_ldap then binds as that DN with the
 * password, so it needs set_connection_dn to have run first. Idle connections of every kind share
 * one pool, tagged by domain and level, and a timer started once by ldap_configure trims it.
 */
#include "auth/ldap.h"

#include <strings.h>
#include <sys/time.h>

#include <shared_mutex>

#include "auth/access.h"
#include "auth/ldap_text.h"
#include "auth/secret.h"
#include "logging/log.h"
#include "proxy/pipeline.h"
#include "runtime/settings.h"
#include "runtime/timers.h"

// Set by the LdapSection constructor and cleared by its destructor; the plugin lambdas and the
// free functions below read it on every call, so a destroyed section turns their calls into -1 or
// failure results.
LdapSection* ldap_section = nullptr;
LdapPool ldappool;

namespace {

// Field indexes of one entry item; index 6 is never read. ENTRY_FIELDS is the field count an item
// must reach before LdapAuth reads any field at all.
constexpr int F_ENABLED = 0, F_COMMENT = 1, F_SKIP_ON_HOST = 2, F_SERVER = 3, F_PORT = 4, F_SSL = 5,
              F_SIZE_LIMIT = 7, F_USER_FILTER = 8, F_GROUP_FILTER = 9, F_BIND_DN = 10,
              F_BIND_PASSWORD = 11, F_BASE_DN = 12, F_DOMAIN = 13, F_LOGIN_ATTRIBUTES = 14,
              F_GROUP_ATTRIBUTES = 15, ENTRY_FIELDS = 16;
// Field indexes of the section's own fields, read by update through field_text.
constexpr int G_ENABLED = 0, G_KEY_FILE = 1, G_CA_FILE = 2;
constexpr int DEFAULT_SIZE_LIMIT = 1024;
// Longest wait for a directory server, so that a server that is down never
// holds a worker for long.
constexpr int NETWORK_TIMEOUT_SECONDS = 5;
constexpr int LOG_LDAP_ERROR = LOG_ERRORS | LOG_SECURITY;
constexpr int LOG_LDAP_FAILED = LOG_WARNINGS | LOG_SECURITY;

// Compares sizes first, so strncasecmp covers both strings in full: "Corp" matches "CORP", while
// "corp" does not match "corpx".
bool iequal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Results that say the server was not reached, as opposed to a refusal.
bool unreachable(int rc) {
    // auth_ldap treats these results as a server that could not be asked and moves on to the next
    // one; any other failed bind counts as a refusal.
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT ||
           rc == LDAP_UNAVAILABLE || rc == LDAP_BUSY;
}

// Maps the result of auth_ldap to a log text: 1 succeeded, 0 refused, and anything else (-1
// included) means no server could decide.
const char* quarvelin_ldaperror(int result) {
    switch (result) {
        case 1:
            return "Authentication successful";
        case 0:
            return "Authentication failed";
        default:
            return "Authentication could not be performed";
    }
}

// ------------------------------------------------------------ DN cache

// Seconds a DN cache entry serves before the directory is asked again, and
// the period of the pool clean-up: the password cache's age (600 below 1).
int dn_cache_lifetime() {
    // For example, a password_cachexpire of 300 gives 300 seconds, and 0 or a negative value gives
    // 600.
    return settings().password_cachexpire >= 1 ? settings().password_cachexpire : 600;
}

// profiles holds the components of the user's own DN followed by those of each group DN added for
// the user; inserted is the time check_dn_cache uses to decide whether the entry is still fresh.
struct DnEntry {
    std::string login, dn, domain;
    StringList profiles;
    time_t inserted = 0;
};

class DnCache {
  public:
    // The bucket comes from the login alone, so entries with the same login in different domains
    // share a bucket, which lets a plain name find any of them.
    DnCache() : buckets_(DN_CACHE_BUCKETS) {}

    // A name with a domain ("alice@corp", "CORP\alice") matches login and
    // domain; a plain name the first entry with that login.
    bool find(const std::string& user, std::string& dn, StringList& profiles) {
        // Returns copies taken under the lock, so the caller keeps no reference into the cache.
        DnEntry e;
        if (!find_entry(user, e)) return false;
        dn = std::move(e.dn);
        profiles = std::move(e.profiles);
        return true;
    }
    // For example, "alice@corp" matches only the entry with login alice and domain corp, while
    // "alice" returns the first alice in the bucket in insertion order, whatever its domain. The
    // entry is copied out before the shared lock ends.
    bool find_entry(const std::string& user, DnEntry& found) {
        const std::string login = user_login(user);
        const std::string domain = has_domain(user) ? user_domain(user) : "";
        std::shared_lock lock(mutex_);
        for (const DnEntry& e : buckets_[dn_cache_bucket(login)]) {
            if (!iequal(e.login, login) || (!domain.empty() && !iequal(e.domain, domain))) continue;
            found = e;
            return true;
        }
        return false;
    }
    // Every entry, bucket by bucket.
    std::string export_text() {
        std::string out;
        std::shared_lock lock(mutex_);
        for (const auto& bucket : buckets_) {
            for (const DnEntry& e : bucket) {
                std::string profiles;
                for (const std::string& p : e.profiles)
                    profiles += (profiles.empty() ? "" : ",") + p;
                out += e.login + "\t" + e.domain + "\t" + profiles + "\n";
            }
        }
        return out;
    }
    // Keeps at most one entry per login and domain, compared without case: a new load replaces the
    // old entry, DN, profiles and time included.
    void put(DnEntry entry) {
        std::unique_lock lock(mutex_);
        auto& bucket = buckets_[dn_cache_bucket(entry.login)];
        for (DnEntry& e : bucket) {
            if (iequal(e.login, entry.login) && iequal(e.domain, entry.domain)) {
                e = std::move(entry);
                return;
            }
        }
        bucket.push_back(std::move(entry));
    }
    // A plain name removes that login's entries in every domain; "alice@corp" removes only the one
    // for corp.
    void remove(const std::string& user) {
        const std::string login = user_login(user);
        const std::string domain = has_domain(user) ? user_domain(user) : "";
        std::unique_lock lock(mutex_);
        auto& bucket = buckets_[dn_cache_bucket(login)];
        std::erase_if(bucket, [&](const DnEntry& e) {
            return iequal(e.login, login) && (domain.empty() || iequal(e.domain, domain));
        });
    }
    void clear() {
        std::unique_lock lock(mutex_);
        for (auto& bucket : buckets_) bucket.clear();
    }
    std::size_t size() {
        std::shared_lock lock(mutex_);
        std::size_t n = 0;
        for (const auto& bucket : buckets_) n += bucket.size();
        return n;
    }

  private:
    // A '@' or a backslash anywhere in the name counts as a domain part.
    static bool has_domain(const std::string& user) {
        return user.find('@') != std::string::npos || user.find('\\') != std::string::npos;
    }
    // Readers take a shared lock and writers an exclusive one; every public method takes the lock
    // itself.
    std::shared_mutex mutex_;
    std::vector<std::vector<DnEntry>> buckets_;
};

DnCache dn_cache;

// ------------------------------------------------------ connections

// Secures a new connection before any bind: TLS from the first byte
// (ldaps) or StartTLS. The server's certificate must verify against the
// configured CA file, or else the system's store, and name the server;
// the options go into a TLS context of this connection alone. Any failure
// ends the connection, so a password never goes out in clear text.
bool secure(LDAP* ld, const LdapAuth& e) {
    // Logs the step, the server, the code and the library's diagnostic text, then returns false so
    // that each failing step can simply return its result.
    const auto failed = [&](const char* step, int rc) {
        char* diagnostic = nullptr;
        ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic);
        putlog(LOG_LDAP_ERROR, "LDAP: %s with server %s:%d failed: [LDAP:%d:%s] %s", step,
               e.endpoint.host.c_str(), e.port, rc, ldap_err2string(rc),
               diagnostic ? diagnostic : "");
        ldap_memfree(diagnostic);
        return false;
    };
    // With DEMAND, a handshake whose certificate does not verify fails instead of going on.
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (rc == LDAP_OPT_SUCCESS && !e.ca_file.empty())
        rc = ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, e.ca_file.c_str());
    // The new context is built from the options set so far, so the certificate and CA options
    // above must be set before this call.
    const int client = 0;
    if (rc == LDAP_OPT_SUCCESS) rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client);
    // Without this the library's TLS handshake waits on a silent server
    // for ever; with it the handshake is bounded by the network time-out.
    if (rc == LDAP_OPT_SUCCESS) rc = ldap_set_option(ld, LDAP_OPT_CONNECT_ASYNC, LDAP_OPT_ON);
    if (rc != LDAP_OPT_SUCCESS) return failed("TLS set-up", rc);
    const bool start_tls = e.endpoint.transport == LdapTransport::start_tls;
    // For ldaps, ldap_connect opens the connection and does the handshake; for StartTLS, the
    // extended operation upgrades a plain connection.
    rc = start_tls ? ldap_start_tls_s(ld, nullptr, nullptr) : ldap_connect(ld);
    if (rc != LDAP_SUCCESS) return failed(start_tls ? "StartTLS" : "TLS connection", rc);
    // A successful call is not taken on trust: TLS must be in place on the connection before any
    // bind can follow.
    if (!ldap_tls_inplace(ld)) return failed("TLS connection", LDAP_CONNECT_ERROR);
    return true;
}

// get_simple_ld: a connection to the entry's server with version 3, the
// size and time limits, and bounded network waits; secured by TLS when
// the entry asks for it.
LdapHandle open_connection(const LdapAuth& e, int size_limit) {
    const std::string uri = ldap_uri(e.endpoint, e.port);
    LDAP* raw = nullptr;
    int rc = ldap_initialize(&raw, uri.c_str());
    if (rc != LDAP_SUCCESS || !raw) {
        putlog(LOG_LDAP_ERROR, "ldap_init: [LDAP:%d:%s]", rc, ldap_err2string(rc));
        return {};
    }
    // The handle owns the connection from here on, so each early return of an empty handle
    // releases it.
    LdapHandle ld(raw);
    const int version = LDAP_VERSION3;
    if ((rc = ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version)) != LDAP_OPT_SUCCESS) {
        putlog(LOG_LDAP_ERROR, "[LDAP:%d:%s] incompatible version, server %s:%d", rc,
               ldap_err2string(rc), e.server.c_str(), e.port);
        return {};
    }
    // The smaller of the requested limit and the one the library reports wins: a request of 1024
    // against a reported 500 gives 500, and a reported 0 keeps 1024.
    int limit = size_limit;
    int server_limit = 0;
    if (ldap_get_option(raw, LDAP_OPT_SIZELIMIT, &server_limit) == LDAP_OPT_SUCCESS &&
        server_limit > 0 && server_limit < limit) {
        putlog(LOG_SECURITY, "[LDAP: max record query limit] supported: %d, server %s:%d",
               server_limit, e.server.c_str(), e.port);
        limit = server_limit;
    }
    ldap_set_option(raw, LDAP_OPT_SIZELIMIT, &limit);
    // The server-side time limit in seconds; a CLIENT_POOL_TIMEOUT of 0 or less gives 1. A failure
    // to set it is only logged and the connection is still used.
    const int time_limit = settings().CLIENT_POOL_TIMEOUT > 0 ? settings().CLIENT_POOL_TIMEOUT : 1;
    if ((rc = ldap_set_option(raw, LDAP_OPT_TIMELIMIT, &time_limit)) != LDAP_OPT_SUCCESS)
        putlog(LOG_LDAP_ERROR, "[LDAP:%d:%s] incompatible timelimit, server %s:%d", rc,
               ldap_err2string(rc), e.server.c_str(), e.port);
    // The network time-out bounds the connect and the time-out bounds each synchronous operation;
    // both results are ignored.
    const timeval wait{NETWORK_TIMEOUT_SECONDS, 0};
    ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &wait);
    ldap_set_option(raw, LDAP_OPT_TIMEOUT, &wait);
    // A plain transport skips TLS; a secured one that fails TLS returns an empty handle, which
    // closes the connection.
    if (e.endpoint.transport != LdapTransport::plain && !secure(raw, e)) return {};
    return ld;
}

// Simple bind. The password is never empty here: an empty one would make
// an unauthenticated (anonymous) bind succeed.
int simple_bind(LDAP* ld, const std::string& dn, const std::string& password) {
    putlog(LOG_DEBUG | LOG_SECURITY, "user:%s pwd:%s", dn.c_str(), SECRET_MASK);
    // LDAP_INAPPROPRIATE_AUTH is not among the unreachable results, so auth_ldap counts an empty
    // password as a refusal, not as a server that is down.
    if (password.empty()) return LDAP_INAPPROPRIATE_AUTH;
    berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

// Binds with the entry's own credentials. Without a bind DN the entry
// searches anonymously; a bind DN whose password is unknown never binds.
int service_bind(LDAP* ld, const LdapAuth& e) {
    // With no bind DN no bind is sent at all and success is reported, so the connection searches
    // with whatever identity it already had.
    if (e.bind_dn.empty()) return LDAP_SUCCESS;
    if (!e.bind_password_known) {
        putlog(LOG_LDAP_ERROR, "LDAP: no usable bind password for [%s]; not binding",
               e.bind_dn.c_str());
        return LDAP_INAPPROPRIATE_AUTH;
    }
    return simple_bind(ld, e.bind_dn, e.bind_password);
}

// Frees search results when they leave scope, on error returns too.
struct MsgFree {
    void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MsgFree>;

// An empty string when the library gives no DN for the entry.
std::string entry_dn(LDAP* ld, LDAPMessage* entry) {
    char* dn = ldap_get_dn(ld, entry);
    std::string out = dn ? dn : "";
    ldap_memfree(dn);
    return out;
}

// Copies each value with its own length, so binary values and embedded zero bytes survive; an
// absent attribute gives an empty list.
std::vector<std::string> values_of(LDAP* ld, LDAPMessage* entry, const std::string& attribute) {
    std::vector<std::string> out;
    berval** values = ldap_get_values_len(ld, entry, attribute.c_str());
    if (!values) return out;
    for (int i = 0; values[i]; ++i) out.emplace_back(values[i]->bv_val, values[i]->bv_len);
    ldap_value_free_len(values);
    return out;
}

// The attribute array points into `attributes`, which must outlive the call. The search covers the
// whole subtree below base_dn and returns values, not only attribute names. A size limit of 0 sets
// no client-side limit. The result is stored even when rc is an error, so the entries that came
// before LDAP_SIZELIMIT_EXCEEDED can still be read.
int search(LDAP* ld, const LdapAuth& e, const std::string& filter, const StringList& attributes,
           int size_limit, Message& result) {
    std::vector<char*> attrs;
    for (const std::string& a : attributes) attrs.push_back(const_cast<char*>(a.c_str()));
    attrs.push_back(nullptr);
    timeval wait{NETWORK_TIMEOUT_SECONDS, 0};
    LDAPMessage* raw = nullptr;
    const int rc = ldap_search_ext_s(ld, e.base_dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                                     attrs.data(), 0, nullptr, nullptr, &wait, size_limit, &raw);
    result.reset(raw);
    return rc;
}

// groupinfo_t: one collected user of a search.
using GroupPool = std::vector<DnEntry>;

// A linear search by login and domain, both compared without case.
DnEntry* collected(GroupPool& pool, const std::string& login, const std::string& domain) {
    for (DnEntry& u : pool)
        if (iequal(u.login, login) && iequal(u.domain, domain)) return &u;
    return nullptr;
}

// For example, "bob@corp" gives login bob and domain corp, and it is dropped when the entry has a
// domain other than corp; a plain "bob" takes the entry's domain, or "_NA_" when the entry has
// none. Empty logins and pairs already collected are skipped, so the first DN seen for a pair
// wins. The profiles start with the components of the user's own DN.
void register_user(GroupPool& pool, const LdapAuth& e, const std::string& value,
                   const std::string& dn) {
    std::string login = value, domain = e.domain.empty() ? "_NA_" : e.domain;
    if (const auto at = value.find('@'); at != std::string::npos) {
        login = value.substr(0, at);
        domain = value.substr(at + 1);
        if (!e.domain.empty() && !iequal(e.domain, domain)) return;
    }
    if (login.empty() || collected(pool, login, domain)) return;
    DnEntry user{login, dn, domain, {}, time(nullptr)};
    dn_components_add(dn, user.profiles);
    pool.push_back(std::move(user));
}

// A group's components go to every collected user whose DN or login name
// is `member` (optionally followed by "@" and a domain).
void add_group(GroupPool& pool, const std::string& member, const std::string& group_dn) {
    // For example, a member "bob@corp" matches a user whose DN is that string, whose login is
    // "bob@corp", or whose login is "bob".
    const std::string login = user_login(member);
    for (DnEntry& u : pool)
        if (iequal(u.dn, member) || iequal(u.login, member) || iequal(u.login, login))
            dn_components_add(group_dn, u.profiles);
}

// quarvelin_ldap_to_cache: loads the users matching `value` ("*": all)
// into the DN cache. The number of entries the user search returned, or
// -1 on an error.
int ldap_to_cache(LDAP* ld, const LdapAuth& e, const std::string& value, int size_limit) {
    // The search filter and the registration of users both depend on login attributes, so without
    // them nothing is searched.
    if (e.login_attributes.empty()) {
        putlog(LOG_LDAP_ERROR, "Error %s ", "in Ldap Rule atleast 1 Login attribute required");
        return -1;
    }
    if (!ld) {
        putlog(LOG_LDAP_ERROR, "Error %s ", "in obtaining Ldap Pointer to proceed");
        return -1;
    }
    // The value "*" builds a filter that matches every user; init_routine uses it to preload the
    // whole directory.
    const std::string filter = ldap_user_filter(e.user_filter, e.login_attributes, value);
    StringList attributes = e.login_attributes;
    for (const std::string& a : e.group_attributes) attributes.push_back(a);
    putlog(LOG_DEBUG | LOG_SECURITY, "bind_filter: [%s]", filter.c_str());
    putlog(LOG_DEBUG | LOG_SECURITY, "attributes: [%s]", attributes.join().c_str());
    Message result;
    int rc = search(ld, e, filter, attributes, size_limit, result);
    // LDAP_SIZELIMIT_EXCEEDED is accepted: the entries returned up to the limit are still cached.
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
        putlog(LOG_LDAP_ERROR, "[LDAP:%d:%s] user search [%s] under [%s] pMsg is %s", rc,
               ldap_err2string(rc), filter.c_str(), e.base_dn.c_str(), ldap_err2string(rc));
        return -1;
    }
    // count is the number of directory entries, not of users collected; one entry with several
    // login values can add several users.
    const int count = result ? ldap_count_entries(ld, result.get()) : 0;
    putlog(LOG_DEBUG | LOG_SECURITY, "user search returned %d matching entries", count);
    GroupPool pool;
    for (LDAPMessage* m = ldap_first_entry(ld, result.get()); m; m = ldap_next_entry(ld, m)) {
        const std::string dn = entry_dn(ld, m);
        for (const std::string& attribute : e.login_attributes)
            for (const std::string& v : values_of(ld, m, attribute)) register_user(pool, e, v, dn);
        // With a group filter, group attributes on user entries are ignored, and membership comes
        // only from the separate group search below.
        if (!e.group_filter.empty()) continue;
        for (const std::string& attribute : e.group_attributes)
            for (const std::string& group : values_of(ld, m, attribute)) add_group(pool, dn, group);
    }
    // The group search runs only when users were collected, and it has no size limit. A failed
    // group search is logged, but the users are still cached, without group profiles.
    if (!e.group_filter.empty() && !pool.empty()) {
        putlog(LOG_DEBUG | LOG_SECURITY, "GROUP FILTER: %s", e.group_filter.c_str());
        Message groups;
        rc = search(ld, e, e.group_filter, e.group_attributes, 0, groups);
        if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
            putlog(LOG_LDAP_ERROR, "[LDAP:%d:%s] group search [%s] under [%s]", rc,
                   ldap_err2string(rc), e.group_filter.c_str(), e.base_dn.c_str());
        } else {
            for (LDAPMessage* m = ldap_first_entry(ld, groups.get()); m;
                 m = ldap_next_entry(ld, m)) {
                const std::string group_dn = entry_dn(ld, m);
                for (const std::string& attribute : e.group_attributes)
                    for (const std::string& member : values_of(ld, m, attribute))
                        add_group(pool, member, group_dn);
            }
        }
    }
    putlog(LOG_SECURITY, "ldap: entries returned [%d] refreshed [%zu]", count, pool.size());
    // Each put replaces any cached entry with the same login and domain.
    for (DnEntry& user : pool) dn_cache.put(std::move(user));
    return count;
}

// For example, a size limit of 0 or less gives 1024.
int effective_size_limit(const LdapAuth& e) {
    return e.size_limit < 1 ? DEFAULT_SIZE_LIMIT : e.size_limit;
}

// The periodic clean-up of the pool, started by the start-up hook.
void ldap_clean(void*) {
    // With the section gone or disabled, every idle connection is closed and the DN cache is
    // emptied; otherwise only stale connections and those past the bound go.
    if (!ldap_section || !ldap_section->ldap_enabled()) {
        ldappool.Clean(true);
        dn_cache.clear();
        return;
    }
    ldappool.Clean(false);
}

// Returns an empty string when the fields end before index i.
std::string field_text(const FieldVector& f, int i) {
    return static_cast<int>(f.size()) > i ? f[i].text : std::string();
}

}  // namespace

int ldap_configure(void*, void*) {
    // The static flag keeps the timer from being added twice over repeated configure events. While
    // there are no process timers, the call returns without setting the flag, so a later event can
    // try again.
    static bool started = false;
    if (started || !process_timers()) return 0;
    started = true;
    timers_add(*process_timers(), dn_cache_lifetime(), 1, ldap_clean, nullptr);
    return 0;
}

// ------------------------------------------------------------ entries

LdapAuth::LdapAuth(const Item& item) {
    const FieldVector& f = item.fields;
    // An item with fewer fields leaves every member at its default value.
    if (f.size() < ENTRY_FIELDS) return;
    enabled = f[F_ENABLED].value == 1;
    comment = f[F_COMMENT].text;
    skip_on_host = f[F_SKIP_ON_HOST].text;
    server = f[F_SERVER].text;
    port = f[F_PORT].value;
    // The ssl flag and the server text together decide the endpoint, including its transport.
    ssl = f[F_SSL].value == 1;
    endpoint = ldap_server(server, ssl);
    size_limit = f[F_SIZE_LIMIT].value;
    user_filter = f[F_USER_FILTER].text;
    group_filter = f[F_GROUP_FILTER].text;
    bind_dn = f[F_BIND_DN].text;
    bind_password = f[F_BIND_PASSWORD].text;  // encrypted form until the reload decrypts it
    base_dn = f[F_BASE_DN].text;
    domain = f[F_DOMAIN].text;
    login_attributes = f[F_LOGIN_ATTRIBUTES].strings;
    group_attributes = f[F_GROUP_ATTRIBUTES].strings;
}

// ------------------------------------------------------------ pool

LdapHandle LdapPool::Find(const std::string& domain, int level) {
    // Takes the first idle connection, in insertion order, whose level is at least `level` and
    // whose domain matches without case; an empty domain matches any. The connection leaves the
    // pool, so only one caller uses it at a time. Returns an empty handle when nothing matches.
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->level < level || (!domain.empty() && !iequal(it->domain, domain))) continue;
        LdapHandle ld = std::move(it->ld);
        idle_.erase(it);
        putlog(LOG_DEBUG, "ldap pool: %zu idle connections", idle_.size());
        return ld;
    }
    return {};
}

void LdapPool::Add(LdapHandle ld, const std::string& domain, int level) {
    if (!ld) return;
    // The bound is MAXTHREADS / 20, so 200 threads give 10. When the pool is full the oldest
    // connection is dropped before the new one goes in; a bound of 0 keeps a single idle
    // connection.
    const std::size_t bound = static_cast<std::size_t>(settings().MAXTHREADS / 20);
    std::lock_guard lock(mutex_);
    if (!idle_.empty() && idle_.size() >= bound) idle_.erase(idle_.begin());
    idle_.push_back({std::move(ld), domain, level, time(nullptr)});
}

// Keeps a connection only when it is not stale and its index is at most the bound. For example,
// with a CLIENT_POOL_TIMEOUT of 60, a connection returned 70 seconds ago is dropped. With `all`
// set, every connection is dropped. Returns the number dropped.
int LdapPool::Clean(bool all) {
    const std::size_t bound = static_cast<std::size_t>(settings().MAXTHREADS / 20);
    const time_t now = time(nullptr);
    std::lock_guard lock(mutex_);
    const std::size_t before = idle_.size();
    if (before == 0) return 0;
    std::vector<Pooled> kept;
    for (std::size_t i = 0; i < idle_.size(); ++i) {
        const bool stale = now - idle_[i].returned >= settings().CLIENT_POOL_TIMEOUT;
        if (!all && !stale && i <= bound) kept.push_back(std::move(idle_[i]));
    }
    const int closed = static_cast<int>(before - kept.size());
    idle_ = std::move(kept);
    putlog(LOG_SECURITY, "ldap: deleted %d out of % d connections", closed,
           static_cast<int>(before));
    return closed;
}

std::size_t LdapPool::size() {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

// ------------------------------------------------------------ section

LdapSection::LdapSection() : Section("ldap") {
    // The lambdas read ldap_section at call time, so after the destructor has cleared it they
    // answer -1 or do nothing.
    ldap_section = this;
    access_plugins.auth_ldap = [](CONNECTION_T* conn, const std::string& user,
                                  const std::string& password) {
        return ldap_section ? ldap_section->auth_ldap(conn, user, password) : -1;
    };
    access_plugins.set_connection_dn = [](CONNECTION_T* conn, const std::string& user) {
        (void)set_connection_dn(conn, user);
    };
}

// Clears the global only when it still points here, so a newer section keeps its own.
LdapSection::~LdapSection() {
    if (ldap_section == this) ldap_section = nullptr;
    access_plugins.auth_ldap = nullptr;
    access_plugins.set_connection_dn = nullptr;
}

// The cache and the pool are emptied first, so no DN or connection from the previous configuration
// is used again.
void LdapSection::update() {
    dn_cache.clear();
    ldappool.Clean(true);
    enabled_ = fields.size() > G_ENABLED && fields[G_ENABLED].value == 1;
    key_file_ = field_text(fields, G_KEY_FILE);
    ca_file_ = field_text(fields, G_CA_FILE);
    std::optional<std::string> key;
    if (!key_file_.empty()) {
        std::string error;
        // When the key cannot be loaded, no password can be decrypted, so every entry that has a
        // bind DN ends up with an unknown bind password.
        key = secret_key_load(key_file_, error);
        if (!key) putlog(LOG_LDAP_ERROR, "LDAP: key file %s: %s", key_file_.c_str(), error.c_str());
    }
    std::vector<LdapAuth> entries;
    if (!subsections.empty()) {
        for (const Item& item : subsections[0].items) {
            LdapAuth e(item);
            e.ca_file = ca_file_;
            std::optional<std::string> password;
            // A password is decrypted only with a key and a stored value. An empty result also
            // counts as unknown, so service_bind then refuses to bind as that DN.
            if (key && !e.bind_password.empty()) password = secret_decrypt(*key, e.bind_password);
            if (!e.bind_dn.empty() && !password)
                putlog(LOG_LDAP_ERROR, "LDAP: bind password of [%s] cannot be decrypted",
                       e.bind_dn.c_str());
            e.bind_password_known = password && !password->empty();
            e.bind_password = e.bind_password_known ? *password : std::string();
            // For example, a skip_on_host of "proxy1" with a proxyhost of "PROXY1" makes the entry
            // invalid on that host.
            const bool skipped =
                !e.skip_on_host.empty() && iequal(e.skip_on_host, settings().proxyhost);
            // Invalid entries stay in the list, but every loop over entries_ skips them.
            e.valid = e.enabled && e.port > 0 && !e.base_dn.empty() && !e.endpoint.host.empty() &&
                      !e.domain.empty() && !e.login_attributes.empty() && !skipped;
            entries.push_back(std::move(e));
        }
    }
    entries_ = std::move(entries);
    if (enabled_) init_routine();
}

// Read under the section's read guard, like ldap_enabled below.
std::string LdapSection::key_file() {
    SectionReadGuard guard(*this);
    return key_file_;
}

bool LdapSection::ldap_enabled() {
    SectionReadGuard guard(*this);
    return enabled_;
}

LdapHandle LdapSection::service_connection(const LdapAuth& e) {
    // A pooled connection for the entry's domain at service level or above is tried first.
    if (LdapHandle ld = ldappool.Find(e.domain, LDAP_LEVEL_SERVICE)) {
        // Rebinding also proves that the pooled connection still works.
        if (service_bind(ld.get(), e) == LDAP_SUCCESS) return ld;
    }
    // If the bind on a fresh connection fails, the handle is released on return.
    LdapHandle ld = open_connection(e, effective_size_limit(e));
    if (!ld) return {};
    const int rc = service_bind(ld.get(), e);
    if (rc != LDAP_SUCCESS) {
        putlog(LOG_LDAP_ERROR, "[LDAP:%d:%s] bind as [%s] failed, server %s:%d", rc,
               ldap_err2string(rc), e.bind_dn.c_str(), e.server.c_str(), e.port);
        return {};
    }
    return ld;
}

void LdapSection::init_routine() {
    // Preloads every valid entry's users and then pools the connection, so the first lookups can
    // reuse it.
    for (const LdapAuth& e : entries_) {
        if (!e.valid) continue;
        LdapHandle ld = service_connection(e);
        if (!ld) continue;
        ldap_to_cache(ld.get(), e, "*", effective_size_limit(e));
        ldappool.Add(std::move(ld), e.domain, LDAP_LEVEL_SERVICE);
    }
}

// Entries of other domains are skipped when the name carries one, and each search has a size limit
// of 1. Returns 1 as soon as one entry finds the user, 0 when some entry searched and none found
// the user, and -1 when no entry could be searched. For example, with two entries, a first server
// that is down and a second that finds nothing give 0.
int LdapSection::load_user(const std::string& user) {
    const std::string domain = user_domain(user);
    int result = -1;
    for (const LdapAuth& e : entries_) {
        if (!e.valid || (!domain.empty() && !iequal(e.domain, domain))) continue;
        LdapHandle ld = service_connection(e);
        if (!ld) continue;
        const int found = ldap_to_cache(ld.get(), e, user, 1);
        ldappool.Add(std::move(ld), e.domain, LDAP_LEVEL_SERVICE);
        if (found > 0) return 1;
        if (found == 0) result = 0;
    }
    return result;
}

int LdapSection::check_dn_cache(const std::string& user, std::string& dn, StringList& groups) {
    DnEntry cached;
    const bool known = dn_cache.find_entry(user, cached);
    // Fresh means younger than the lifetime: with a lifetime of 600, an entry loaded 599 seconds
    // ago is served, and one loaded 600 seconds ago is asked for again.
    if (known && time(nullptr) - cached.inserted < dn_cache_lifetime()) {
        dn = std::move(cached.dn);
        groups = std::move(cached.profiles);
        return 0;
    }
    // A miss, or an entry older than the refresh interval: ask the
    // directory, so that group changes are seen.
    SectionReadGuard guard(*this);
    const int loaded = enabled_ && !user.empty() ? load_user(user) : -1;
    // After a load the cache is read again; a miss there still gives -1.
    if (loaded > 0) return dn_cache.find(user, dn, groups) ? 0 : -1;
    // Not cached and not found in the directory: unknown.
    if (!known) return -1;
    if (loaded == 0) {
        // The directory answered without the user: the user is gone.
        dn_cache.remove(user);
        return -1;
    }
    // No directory could be asked: keep what was known for another
    // interval rather than ask again on every request.
    cached.inserted = time(nullptr);
    dn = cached.dn;
    groups = cached.profiles;
    dn_cache.put(std::move(cached));
    return 0;
}

int LdapSection::auth_ldap(CONNECTION_T* conn, const std::string& user,
                           const std::string& password) {
    // Success is logged at security level, and refusals and failures at the failed level.
    const auto report = [&](int result) {
        putlog(result == 1 ? LOG_SECURITY : LOG_LDAP_FAILED, "LDAP: %s",
               quarvelin_ldaperror(result));
        return result;
    };
    // Binds as conn->user_dn, which set_connection_dn must have set. Unreachable results are left
    // for the callers to log.
    const auto bind_logged = [&](LDAP* ld) {
        const int rc = simple_bind(ld, conn->user_dn, password);
        if (!unreachable(rc))
            putlog(rc == LDAP_SUCCESS ? LOG_SECURITY : LOG_LDAP_FAILED,
                   "LDAP: authentication %s: user[%s]", rc == LDAP_SUCCESS ? "succeeded" : "failed",
                   user.c_str());
        return rc;
    };
    SectionReadGuard guard(*this);
    if (!enabled_) return -1;
    // Never an unauthenticated bind: an empty password or an unknown DN
    // would make a simple bind succeed anonymously.
    if (password.empty() || conn->user_dn.empty()) return report(0);
    const std::string domain = user_domain(user);
    // A pooled connection at failed level or above for the user's domain (any domain when the name
    // has none). The new bind replaces whatever identity the connection had.
    if (LdapHandle ld = ldappool.Find(domain, LDAP_LEVEL_FAILED)) {
        const int rc = bind_logged(ld.get());
        if (rc == LDAP_SUCCESS) {
            // A successful bind is pooled at bound level and a refused one at failed level, so
            // both can serve the next request.
            ldappool.Add(std::move(ld), domain, LDAP_LEVEL_BOUND);
            return report(1);
        }
        if (!unreachable(rc)) {
            ldappool.Add(std::move(ld), domain, LDAP_LEVEL_FAILED);
            return report(0);
        }
        // A pooled connection whose server went away: try afresh below.
    }
    bool refused = false;
    // Every valid entry is tried in order, whatever its domain, each on a fresh connection.
    for (const LdapAuth& e : entries_) {
        if (!e.valid) continue;
        putlog(LOG_DEBUG | LOG_SECURITY, "LDAP: user [%s] domain [%s] base [%s]", user.c_str(),
               e.domain.c_str(), e.base_dn.c_str());
        LdapHandle ld = open_connection(e, effective_size_limit(e));
        if (!ld) continue;
        const int rc = bind_logged(ld.get());
        if (rc == LDAP_SUCCESS) {
            ldappool.Add(std::move(ld), e.domain, LDAP_LEVEL_BOUND);
            return report(1);
        }
        if (unreachable(rc)) {
            putlog(LOG_LDAP_ERROR, "[LDAP:%d:%s] server %s:%d not reached", rc, ldap_err2string(rc),
                   e.server.c_str(), e.port);
            continue;
        }
        // A refusal from one server does not end the loop: a later server may still accept the
        // credentials.
        refused = true;
        ldappool.Add(std::move(ld), e.domain, LDAP_LEVEL_FAILED);
    }
    // -1 when no server refused, that is, when every server was unreachable or could not be
    // opened.
    return report(refused ? 0 : -1);
}

int set_connection_dn(CONNECTION_T* conn, const std::string& user) {
    std::string dn;
    StringList groups;
    // Any failure clears the DN and the groups, and a warning is logged only while LDAP is
    // enabled.
    if (!ldap_section || ldap_section->check_dn_cache(user, dn, groups) != 0) {
        // Directory data of an earlier user of this connection never stays.
        conn->user_dn.clear();
        conn->user_groups.clear();
        if (ldap_section && ldap_section->ldap_enabled())
            putlog(LOG_WARNINGS | LOG_SECURITY, "LDAP: [IP:%s] DN not found for user %s",
                   conn->client_ip.c_str(), user.c_str());
        return -1;
    }
    conn->user_dn = dn;
    conn->user_groups = groups;
    StringList parts;
    dn_components_add(dn, parts);
    // Returns the number of components dn_components_add yields for the DN, counted into a list
    // that starts empty.
    return static_cast<int>(parts.size());
}

// Only removes the user's entries; the other arguments are ignored, so the next lookup asks the
// directory.
void update_dn_cache(const std::string& user, const std::string&, const StringList&) {
    dn_cache.remove(user);
}

std::size_t dn_cache_size() {
    return dn_cache.size();
}

bool ldap_user_info(const std::string& user, LdapUserInfo& info) {
    std::string dn;
    StringList groups;
    // check_dn_cache refreshes or loads the entry first; then find_entry copies it in full, login
    // and domain included.
    if (!ldap_section || ldap_section->check_dn_cache(user, dn, groups) != 0) return false;
    DnEntry e;
    if (!dn_cache.find_entry(user, e)) return false;
    info = {e.login, e.dn, e.domain, e.profiles};
    return true;
}

// The text for the web interface's ldapcache document.
std::string dn_cache_export() {
    return dn_cache.export_text();
}
