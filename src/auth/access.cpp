/*
 * Builds allow and deny entries from configuration items, matches a request against them, and
 * applies the winning entry to a connection, verifying Basic credentials when that entry demands
 * them. `update` rebuilds the entry lists. Each decision first builds an `AccessRequest` through
 * `request_of`, then takes the section's read lock and asks `responsible_unlocked`, which walks
 * the lists through `first_match` and `access_entry_match`. Password checks run with no lock held:
 * password cache first, then PAM or the LDAP plugin. `admit` then applies the entry and runs the
 * profile stage.
 */
#include "auth/access.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcre2posix.h>
#include <strings.h>

#include <utility>

#include "auth/password_cache.h"
#include "http/header.h"
#include "logging/log.h"
#include "logging/stats.h"
#include "proxy/pipeline.h"
#include "runtime/ip_address.h"

// Set by the `AccessSection` constructor, so it points at the section constructed last.
AccessSection* access_section = nullptr;
AccessPlugins access_plugins;

// A compiled case-insensitive user name pattern.
class UserPattern {
  public:
    // REG_NOSUB is used because callers only ask whether a name matches, never where. `ok_`
    // records whether compiling worked, so the destructor frees only a compiled expression.
    explicit UserPattern(const std::string& pattern) {
        ok_ = regcomp(&re_, pattern.c_str(), REG_ICASE | REG_NOSUB) == 0;
    }
    ~UserPattern() {
        if (ok_) regfree(&re_);
    }
    // Copying is deleted because two copies would free the same `regex_t` twice; entries share one
    // pattern through `shared_ptr` instead.
    UserPattern(const UserPattern&) = delete;
    UserPattern& operator=(const UserPattern&) = delete;

    bool ok() const { return ok_; }
    // Call this only after `ok()` is true; `username_compile` keeps only such patterns. The search
    // is unanchored, so "bob" also matches "bobby" unless the pattern is anchored.
    bool matches(const std::string& text) const {
        return regexec(&re_, text.c_str(), 0, nullptr, 0) == 0;
    }

  private:
    regex_t re_{};
    bool ok_ = false;
};

namespace {

// Positions of an entry's values in its item's FieldVector. `ENTRY_FIELDS` is their count; an item
// with fewer fields becomes a disabled entry.
constexpr int FIELD_ENABLED = 0, FIELD_COMMENT = 1, FIELD_LOG = 2, FIELD_GROUPS = 3,
              FIELD_INTERFACES = 4, FIELD_CLIENT_IPS = 5, FIELD_AUTHENTICATE = 6,
              FIELD_USERNAME = 7, FIELD_PASSWORD = 8, FIELD_PERMISSIONS = 9, FIELD_BYPASS = 10,
              FIELD_INTERFACE_USERNAME = 11, FIELD_INTERFACE_PASSWORD = 12, FIELD_ADD_PROFILES = 13,
              ENTRY_FIELDS = 14;
// Positions of the section's own fields; `update` gives each one a default when it is missing.
constexpr int GLOBAL_ALLOW_FIRST = 0, GLOBAL_NTLM = 1, GLOBAL_TRUSTED_PROXIES = 2;

// Every permission bit, granted by the default entry.
constexpr int PERM_ALL = PERM_INTERFACE | PERM_DEFAULT_ENTRY;

// The five-digit limit and the digits-only check keep `stoi` from throwing or overflowing. For
// example, "03128" fits port 3128, while "99999" parses but fits no real port.
bool port_fits(const std::string& text, int port) {
    if (text == "*") return true;
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return std::stoi(text) == port;
}

}  // namespace

// This entry decides when deny-first matching finds no deny entry. It grants `PERM_ALL` and counts
// under "default".
Access::Access() : permissions(PERM_ALL), stats(userstats_init("default")) {}

Access::Access(const Item& item) {
    const FieldVector& f = item.fields;
    // A short item yields an entry that never matches; its stats stay null and no pattern is
    // compiled.
    if (f.size() < ENTRY_FIELDS) {
        enabled = false;
        return;
    }
    enabled = f[FIELD_ENABLED].value == 1;
    comment = f[FIELD_COMMENT].text;
    log = f[FIELD_LOG].value == 1;
    groups = f[FIELD_GROUPS].strings;
    interfaces = f[FIELD_INTERFACES].strings;
    client_ips = f[FIELD_CLIENT_IPS].ip_ranges;
    authenticate = f[FIELD_AUTHENTICATE].value == 1;
    username = f[FIELD_USERNAME].text;
    password = f[FIELD_PASSWORD].text;
    permissions = f[FIELD_PERMISSIONS].value;
    bypass = f[FIELD_BYPASS].value;
    interface_username = f[FIELD_INTERFACE_USERNAME].text;
    interface_password = f[FIELD_INTERFACE_PASSWORD].text;
    add_profiles = f[FIELD_ADD_PROFILES].strings;
    // The statistics label is the comment, or else the subsection name and item id, such as "x 7"
    // for item 7 of subsection "x".
    stats =
        userstats_init(comment.empty() ? item.subsection + " " + std::to_string(item.id) : comment);
    username_compile();
}

void Access::username_compile() {
    // The old pattern is dropped first, so a failed or skipped compile leaves no name condition
    // rather than a stale one.
    username_pattern.reset();
    if (!authenticate || username.empty()) return;
    auto pattern = std::make_shared<UserPattern>(username);
    if (pattern->ok())
        username_pattern = std::move(pattern);
    else
        putlog(LOG_ERRORS, "failed to compile regular expression: %s", username.c_str());
}

// ---------------------------------------------------------------- matching

bool access_interface_fits(const StringList& interfaces, const std::string& interface_ip,
                           int listen_port) {
    if (interfaces.empty()) return true;
    for (const std::string& entry : interfaces) {
        if (entry == "*:*") return true;
        // An IPv6 address is written in brackets: "[::1]:3128".
        const bool bracketed = !entry.empty() && entry.front() == '[';
        // For "[::1]:3128", "]:" is found at 4, so colon is 5, the port text is "3128" and the
        // address is "[::1]". When "]:" is missing, npos + 1 wraps to 0, and the check on the next
        // line rejects it.
        const auto colon = bracketed ? entry.find("]:") + 1 : entry.find(':');
        if (colon == std::string::npos || (bracketed && colon == 0)) continue;
        if (!port_fits(entry.substr(colon + 1), listen_port)) continue;
        const std::string address = entry.substr(0, colon);
        if (address == "*" || (interface_ip.size() <= 15 && address == interface_ip)) return true;
        if (bracketed && ip_literal_valid(address) &&
            ip_parse(host_unbracket(address)) == ip_parse(interface_ip))
            return true;
    }
    return false;
}

// Patterns are tried in order, and the first one whose name is held decides. When none is held, a
// list that contained any "!" pattern admits (1), else it refuses (0). For example,
// {"!guests","staff"} gives 1 both for {"staff"} and for {"other"}. An empty `have` gives 0 even
// for a list of exclusions only.
int access_groups_fit(const StringList& have, const StringList& patterns) {
    if (patterns.empty()) return 1;
    if (have.empty()) return 0;
    bool negated_seen = false;
    for (const std::string& pattern : patterns) {
        const bool negated = !pattern.empty() && pattern[0] == '!';
        negated_seen = negated_seen || negated;
        const std::string name = negated ? pattern.substr(1) : pattern;
        for (const std::string& held : have)
            if (held == name) return negated ? 0 : 1;
    }
    return negated_seen ? 1 : 0;
}

namespace {

// A name from NTLM/Negotiate outranks the name given with the request.
bool user_conditions(const Access& entry, const AccessRequest& request) {
    const std::string* user = !request.ntlm_user.empty() ? &request.ntlm_user : request.user;
    if (entry.authenticate) {
        if (entry.username_pattern && user && !entry.username_pattern->matches(*user)) return false;
        // With no user yet, an authenticating entry still applies, and `setup` then sets
        // `auth_required` so the client is asked for credentials.
        return !user || access_groups_fit(request.user_groups, entry.groups) == 1;
    }
    // A non-authenticating entry without a name takes only requests that give no user. An entry
    // with a name needs an exact, case-sensitive match. Its literal password is compared only when
    // a password was given.
    if (entry.username.empty()) {
        if (user) return false;
    } else if (user && *user != entry.username) {
        return false;
    }
    return entry.password.empty() || !request.password || *request.password == entry.password;
}

}  // namespace

AccessMatch access_entry_match(const Access& entry, const AccessRequest& request) {
    if (!entry.enabled) return AccessMatch::no;
    if (!access_interface_fits(entry.interfaces, request.interface_ip, request.listen_port))
        return AccessMatch::no;
    // The client address is parsed only when the entry tests addresses; the cheaper checks run
    // first.
    if (!entry.client_ips.ranges().empty()) {
        const std::optional<IpAddress> parsed = ip_parse(request.client_address);
        if (!parsed) return AccessMatch::bad_address;
        if (!entry.client_ips.has(*parsed)) return AccessMatch::no;
    }
    return user_conditions(entry, request) ? AccessMatch::yes : AccessMatch::no;
}

namespace {

// The first matching entry of `list`, or null. A client address that is
// no address makes the whole list fail (logged once).
const Access* first_match(const std::vector<Access>& list, const AccessRequest& request) {
    // A `bad_address` result stops the walk and returns null, so no later entry of that list is
    // tried.
    for (const Access& entry : list) {
        switch (access_entry_match(entry, request)) {
            case AccessMatch::yes:
                return &entry;
            case AccessMatch::no:
                break;
            case AccessMatch::bad_address:
                putlog(LOG_ERRORS | LOG_SECURITY, "%s malformatted: %s", request.address_source,
                       request.client_address.c_str());
                return nullptr;
        }
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- section

AccessSection::AccessSection() : Section("access") {
    access_section = this;
}

// A missing field keeps its default: allow-first on, NTLM off, no trusted proxies. Subsection 0
// gives the allow entries and subsection 1 the deny entries; any further subsections are ignored.
void AccessSection::update() {
    allow_first_ =
        fields.size() > GLOBAL_ALLOW_FIRST ? fields[GLOBAL_ALLOW_FIRST].value == 1 : true;
    ntlm_ = fields.size() > GLOBAL_NTLM && fields[GLOBAL_NTLM].value == 1;
    trusted_proxies_ = fields.size() > GLOBAL_TRUSTED_PROXIES
                           ? fields[GLOBAL_TRUSTED_PROXIES].ip_ranges
                           : IpRangeList();
    // The new lists are built aside and swapped in at the end; the old entries are destroyed when
    // this function returns.
    std::vector<Access> allow, deny;
    if (!subsections.empty())
        for (const Item& item : subsections[0].items) allow.emplace_back(item);
    if (subsections.size() > 1)
        for (const Item& item : subsections[1].items) deny.emplace_back(item);
    allow_.swap(allow);
    deny_.swap(deny);
}

bool AccessSection::is_ntlm_enabled() {
    // The read lock is taken because `update` may rewrite `ntlm_`.
    SectionReadGuard guard(*this);
    return ntlm_;
}

std::string AccessSection::client_address(const CONNECTION_T* conn, const char** source) {
    if (source) *source = "connection ip";
    const HEADER* request = conn->request_header.get();
    // Only a non-empty X-Forwarded-For value makes the lock worth taking; other requests return
    // without it.
    if (!request || !request->x_forwarded_for || request->x_forwarded_for->empty())
        return conn->client_ip;
    SectionReadGuard guard(*this);
    // An empty list would contain every address: here it trusts nobody.
    if (trusted_proxies_.ranges().empty() ||
        !trusted_proxies_.has(std::string_view(conn->client_ip)))
        return conn->client_ip;
    if (source) *source = "xforwardedfor";
    // The header value is returned whole, as received.
    return *request->x_forwarded_for;
}

// `client_address` takes the read lock itself, so callers build the request before taking their
// own guard.
AccessRequest AccessSection::request_of(CONNECTION_T* conn, const std::string* user,
                                        const std::string* password) {
    AccessRequest request;
    request.listen_port = conn->listen_port;
    request.interface_ip = conn->interface_ip;
    request.client_address = client_address(conn, &request.address_source);
    request.user = user;
    request.password = password;
    request.ntlm_user = conn->username;
    request.user_groups = conn->user_groups;
    return request;
}

const Access* AccessSection::responsible_unlocked(const AccessRequest& request) const {
    // In allow-first mode, a client must match an allow entry and no deny entry.
    if (allow_first_) {
        const Access* allowed = first_match(allow_, request);
        if (!allowed || first_match(deny_, request)) return nullptr;
        return allowed;
    }
    // In deny-first mode, no deny match means the all-permission default entry decides. A deny
    // match can still be overridden by a matching allow entry.
    if (!first_match(deny_, request)) return &default_entry_;
    return first_match(allow_, request);
}

std::optional<Access> AccessSection::check(CONNECTION_T* conn, const std::string* user,
                                           const std::string* password) {
    const AccessRequest request = request_of(conn, user, password);
    SectionReadGuard guard(*this);
    // The copy shares the entry's stats and pattern with the list through `shared_ptr`.
    if (const Access* entry = responsible_unlocked(request)) return *entry;
    return std::nullopt;
}

void AccessSection::setup(CONNECTION_T* conn, const Access& entry) {
    // Credentials are required by an authenticating entry, or by one that has both a literal name
    // and a literal password.
    if (entry.authenticate || (!entry.username.empty() && !entry.password.empty()))
        conn->auth_required = 1;
    else  // in place: the name keeps its storage from request to request
        conn->log_user.assign("anonymous@").append(client_address(conn));
    // Profiles are rebuilt from scratch for each request, and duplicates in the entry are added
    // once.
    conn->profiles.clear();
    for (const std::string& profile : entry.add_profiles) {
        if (conn->profiles.has(profile)) continue;
        conn->profiles.push_back(profile);
        if (entry.log) putlog(LOG_PROFILES, "%s Profile: %s", "Added", profile.c_str());
    }
    // Bypass flags are added to those already set, while permissions are replaced.
    conn->bypass_flags |= entry.bypass;
    conn->permissions = entry.permissions;
    conn->interface_username = entry.interface_username;
    conn->interface_password = entry.interface_password;
    // The shared record's count changes atomically; the previous record is
    // released when its last holder lets go.
    conn->user_stats = entry.stats;
}

void AccessSection::admit(CONNECTION_T* conn, const Access& entry) {
    // `setup` may set `auth_required`; clearing it last means an admitted request is not
    // challenged again.
    setup(conn, entry);
    // Only an entry that demands credentials has checked them: one that
    // admits anybody vouches for nobody.
    conn->credentials_verified =
        entry.authenticate || (!entry.username.empty() && !entry.password.empty());
    bypass_check(conn);
    pipeline_stages.Run(Stage::profiles, conn);
    conn->auth_required = 0;
}

int AccessSection::check_and_setup(CONNECTION_T* conn) {
    // Every request passes here: the entry is applied under the read lock
    // rather than copied out of it.
    const AccessRequest request = request_of(conn, nullptr, nullptr);
    {
        SectionReadGuard guard(*this);
        if (const Access* entry = responsible_unlocked(request)) {
            setup(conn, *entry);
            return 1;
        }
    }
    // Refusals are logged after the lock is released; `client_address` takes it again for the log
    // line.
    putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] access policy has refused connection on port %d",
           client_address(conn).c_str(), conn->listen_port);
    refuse(conn, {.filter = "access-section", .reason = "access policy restrictions"});
    return 0;
}

// Verifies the pair through the password cache, then PAM or LDAP. Runs
// without any lock held: the directory and PAM may block for long. True
// when the pair is accepted; otherwise auth_required is set.
bool AccessSection::verify(CONNECTION_T* conn, const std::string& user,
                           const std::string& password) {
    const std::string address = client_address(conn);
    // Only a definite accept or refusal from the cache decides; any other result falls through to
    // PAM or LDAP.
    if (!password_cache_off()) {
        const int cached = check_password_cache(user, password);
        if (cached == PASSWORD_ACCEPTED) return true;
        if (cached == PASSWORD_REFUSED) {
            putlog(LOG_WARNINGS | LOG_SECURITY,
                   "[IP:%s] password cache: authentication failed for %s", address.c_str(),
                   user.c_str());
            conn->auth_required = 1;
            return false;
        }
    }
    // Users known to the directory hold at least two groups (the parts of
    // their DN count among them); everyone else is a PAM user.
    if (conn->user_groups.size() < 2) {
        const int result = auth_pam(user, password);
        if (result != 0) {
            display_pam_msg(result, user, password);
            conn->auth_required = 1;
            return false;
        }
        putlog(LOG_SECURITY, "[IP:%s] PAM: authentication succeeded for %s", address.c_str(),
               user.c_str());
        // Only a PAM success is cached here.
        update_password_cache(user, password, PASSWORD_ACCEPTED);
        return true;
    }
    // A missing LDAP plugin gives -1, which is handled like a directory error.
    const int result =
        access_plugins.auth_ldap ? access_plugins.auth_ldap(conn, user, password) : -1;
    if (result == 1) {
        putlog(LOG_SECURITY, "[IP:%s] LDAP: authentication %s for %s", address.c_str(),
               "successful", user.c_str());
        update_password_cache(user, password, PASSWORD_ACCEPTED);
        return true;
    }
    // Only a definite refusal is cached. After an error the pair is not remembered, so the next
    // attempt asks the directory again.
    if (result == 0) update_password_cache(user, password, PASSWORD_REFUSED);
    conn->auth_required = 1;
    return false;
}

void AccessSection::check_and_setup(CONNECTION_T* conn, const std::string& user,
                                    const std::string& password) {
    const std::string address = client_address(conn);
    // With the credentials given, entries with a literal name and password can match.
    std::optional<Access> entry = check(conn, &user, &password);
    if (entry && entry->authenticate) {
        // Empty or overlong credentials are refused before the cache, PAM or LDAP sees them.
        if (user.empty() || password.empty() || user.size() > ACCESS_CREDENTIAL_MAX ||
            password.size() > ACCESS_CREDENTIAL_MAX) {
            conn->auth_required = 1;
            putlog(LOG_WARNINGS | LOG_SECURITY,
                   "[IP:%s] authentication failed either username or password is more than 510 "
                   "characters",
                   address.c_str());
            // A request without credentials is the challenge, not a failure.
            if (!user.empty() || !password.empty())
                global_stats().Increment("authentication", "failures");
            return;
        }
        // The connection's NTLM/Negotiate identity vouches for that user
        // only: any other name still has its password verified.
        const bool established =
            conn->room<AuthRoom>().ntlm_state == NTLM_AUTHENTICATED && user == conn->username;
        if (!established && !verify(conn, user, password)) {
            global_stats().Increment("authentication", "failures");
            return;
        }
        admit(conn, *entry);
    } else if (entry) {
        putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] authentication succeeded for %s", address.c_str(),
               user.c_str());
        admit(conn, *entry);
    } else if (conn->request_header && conn->request_header->proxy_authorization &&
               (entry = check(conn, nullptr, nullptr))) {
        setup(conn, *entry);
        // A name was given, and no entry took it with its password.
        if (conn->auth_required && !user.empty())
            global_stats().Increment("authentication", "failures");
    } else {
        conn->auth_required = 1;
        putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] authentication failed for %s@%s",
               address.c_str(), user.c_str(), address.c_str());
    }
    // The name replaces the "anonymous@" form `setup` may have written, and the user is counted
    // only when no challenge is pending.
    if (!conn->auth_required) {
        conn->log_user = user + "@" + address;
        stat_count_name(nullptr, "users", user);
    }
}
