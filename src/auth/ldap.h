// Directory access: Basic logins verified by binding to the directory as
// the user, and for every user the directory name and the "LDAP profiles"
// (the components of the user's DN and of the DNs of the user's groups),
// which become the request's `user_groups`.
//
// Users live in the process-wide DN cache, filled from every directory when
// the section loads and user by user on a miss; idle directory connections
// wait in `LdapPool` for reuse. The section joins the access decision
// through `access_plugins` (set by its constructor).
#pragma once

#include <ldap.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/ldap_text.h"
#include "config/fields.h"
#include "config/section.h"
#include "net/connection.h"
#include "proxy/pipeline.h"

struct LdapUnbind {
    void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using LdapHandle = std::unique_ptr<LDAP, LdapUnbind>;

// Levels of a pooled connection. Only a connection at the service level
// is bound as the entry's own account (or never bound, for anonymous
// searches); one that a user bound on, successfully or not, never serves a
// search again, so searches never run with a user's rights.
constexpr int LDAP_LEVEL_FAILED = 0;   // a user bind failed, or anonymous use
constexpr int LDAP_LEVEL_BOUND = 2;    // bound successfully as a user
constexpr int LDAP_LEVEL_SERVICE = 3;  // bound as the entry's service account

// One directory entry of the section, read by position.
struct LdapAuth {
    LdapAuth() = default;
    explicit LdapAuth(const Item& item);

    bool enabled = false;
    std::string comment, skip_on_host, server;
    int port = 0;
    bool ssl = false;
    LdapServer endpoint;  // host and transport, from `server` and `ssl`
    std::string ca_file;  // the section's CA file; "" for the system's store
    int size_limit = 1024;
    std::string user_filter, group_filter, bind_dn;
    std::string bind_password;  // decrypted at reload; empty when unknown
    bool bind_password_known = false;
    std::string base_dn, domain;
    StringList login_attributes, group_attributes;
    bool valid = false;  // computed at reload
};

// Idle directory connections, each with its domain, level and the time it
// was returned; bounded by MAXTHREADS / 20.
class LdapPool {
  public:
    // Removes and returns the first connection of at least `level` whose
    // domain equals `domain` ignoring case (any when `domain` is empty).
    LdapHandle Find(const std::string& domain, int level);
    void Add(LdapHandle ld, const std::string& domain, int level);
    // all: closes every connection; otherwise those idle for the
    // client-pool time-out and those beyond the bound. Returns the count.
    int Clean(bool all);
    std::size_t size();

  private:
    struct Pooled {
        LdapHandle ld;
        std::string domain;
        int level = 0;
        time_t returned = 0;
    };
    std::mutex mutex_;
    std::vector<Pooled> idle_;  // oldest first
};

extern LdapPool ldappool;

class LdapSection : public Section {
  public:
    // Registers the section and the access plugins (its start-up hook and
    // pages join the pipeline in auth_area_register).
    LdapSection();
    ~LdapSection() override;
    // Reload: empties the DN cache and the pool, rebuilds the entries
    // (bind passwords decrypted), and loads every user when enabled.
    void update() override;

    bool ldap_enabled();
    // 1 authenticated, 0 refused, -1 when no directory could be asked.
    int auth_ldap(CONNECTION_T* conn, const std::string& user, const std::string& password);
    // 0 when the user is in the DN cache (DN and profiles copied), after an
    // on-demand directory lookup when needed; -1 otherwise.
    int check_dn_cache(const std::string& user, std::string& dn, StringList& groups);

    // Path of the configured key file ("" when none is named).
    std::string key_file();

  private:
    // Loads every user of every valid entry. Caller holds a lock.
    void init_routine();
    // Loads one user from the entries of the user's domain. Caller holds a
    // lock. 1 when a directory knew the user, 0 when a directory answered
    // without it, -1 when no directory could be asked.
    int load_user(const std::string& user);
    // A pooled or new connection bound with the entry's own credentials.
    LdapHandle service_connection(const LdapAuth& entry);

    bool enabled_ = false;
    std::string key_file_, ca_file_;
    std::vector<LdapAuth> entries_;
};

extern LdapSection* ldap_section;

// Loads the user's DN and profiles into the connection (cleared when the
// directory does not know the user); the number of DN components, or -1.
int set_connection_dn(CONNECTION_T* conn, const std::string& user);
// Drops the user's DN cache entry so that the next lookup reloads it.
void update_dn_cache(const std::string& user, const std::string& dn, const StringList& groups);
// Number of users in the DN cache.
std::size_t dn_cache_size();
// One user as the DN cache holds it.
struct LdapUserInfo {
    std::string login, dn, domain;
    StringList profiles;
};
// The user's cache entry, looked up in the directory on a miss; false when
// no directory knows the user.
bool ldap_user_info(const std::string& user, LdapUserInfo& info);
// Every cached user as login name, domain and comma-joined profiles,
// tab-separated, one per line.
std::string dn_cache_export();
// Start-up hook (EVENT_CONFIGURED): starts the periodic clean-up of the
// connection pool and the DN cache, once.
int ldap_configure(void*, void*);
// Web interface pages: "ldap" shows users of the DN cache, "password"
// encrypts a bind password with the configured key.
void interface_page_ldap(std::string& page, CONNECTION_T* conn, const InterfaceParams& params,
                         bool may_change);
void interface_page_password(std::string& page, CONNECTION_T* conn, const InterfaceParams& params,
                             bool may_change);
