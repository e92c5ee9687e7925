// Access control: the allow and deny entries that decide whether a client
// may use the proxy, whether and as whom it must authenticate, and what its
// request starts with (profiles, bypassed filters, permissions and the web
// interface login). Basic credentials are verified through the password
// cache and PAM; LDAP and NTLM/Negotiate join through `access_plugins`.
//
// The decision runs as the stage-7 processor `access_auth`, registered by
// the section's constructor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/room.h"
#include "config/fields.h"
#include "config/section.h"
#include "net/connection.h"

class Filebuf;
class Stats;
class UserPattern;

// Values of AuthRoom::auth_scheme.
constexpr int AUTH_SCHEME_BASIC = 0;
constexpr int AUTH_SCHEME_NTLM = 1;
constexpr int AUTH_SCHEME_NEGOTIATE = 2;
// AuthRoom::ntlm_state of an authenticated connection.
constexpr int NTLM_AUTHENTICATED = 2;
// Longest user name or password accepted for verification.
constexpr std::size_t ACCESS_CREDENTIAL_MAX = 510;

// One allow or deny entry, read by position from its item.
class Access {
  public:
    // The default entry: enabled, every text and list empty, authenticate
    // false, every permission, no bypass.
    Access();
    // Copies the fields of `item` and compiles the user name pattern (a
    // pattern that does not compile is logged and sets no condition).
    explicit Access(const Item& item);
    // Compiles `username` as the case-insensitive pattern of an entry with
    // `authenticate` true; logs a pattern that does not compile.
    void username_compile();

    bool enabled = true;
    std::string comment;
    bool log = false;
    StringList groups;
    StringList interfaces;
    IpRangeList client_ips;
    bool authenticate = false;
    std::string username;
    std::string password;
    int permissions = 0;
    int bypass = 0;
    std::string interface_username;
    std::string interface_password;
    StringList add_profiles;

    std::shared_ptr<const UserPattern> username_pattern;  // null: no condition
    std::shared_ptr<Stats> stats;  // per-entry statistics, shared with connections
};

// What one entry is matched against. Null user or password: none given.
struct AccessRequest {
    int listen_port = 0;
    std::string interface_ip;                      // listening address, dotted form
    std::string client_address;                    // see AccessSection::client_address
    const char* address_source = "connection ip";  // or "xforwardedfor"
    const std::string* user = nullptr;
    const std::string* password = nullptr;
    std::string ntlm_user;  // user established by NTLM/Negotiate; takes precedence
    StringList user_groups;
};

// Result of matching one entry.
enum class AccessMatch {
    no,           // the entry does not apply
    yes,          // the entry applies
    bad_address,  // the entry tests the client address, which is no address
};

// Whether the listening socket fits one of `interfaces` ("addr:port", each
// side "*" or exact; "*:*" fits all; a string without ":" never fits).
// An empty list fits everything.
bool access_interface_fits(const StringList& interfaces, const std::string& interface_ip,
                           int listen_port);
// The conditions of one entry (enabled, interfaces, client addresses, user
// name, groups, literal password).
AccessMatch access_entry_match(const Access& entry, const AccessRequest& request);
// Fit of a pattern list against names held: empty patterns fit; "!" negates;
// the first pattern whose name is held decides.
int access_groups_fit(const StringList& have, const StringList& patterns);

// Optional verifiers that other areas provide; each stays empty until its
// area sets it at start-up (before worker threads exist).
struct AccessPlugins {
    // LDAP bind of user and password: 1 accepted, 0 refused, other values
    // an error. Empty: users known to the directory cannot log in.
    int (*auth_ldap)(CONNECTION_T* conn, const std::string& user,
                     const std::string& password) = nullptr;
    // Loads the user's directory name and groups into the connection
    // (user_dn, user_groups). Empty: no directory data.
    void (*set_connection_dn)(CONNECTION_T* conn, const std::string& user) = nullptr;
    // One step of the NTLM/Negotiate exchange with the authentication
    // service; sets ntlm_state, username and the challenge on success.
    // Empty: those schemes are not accepted.
    void (*ntlm_communicate)(CONNECTION_T* conn) = nullptr;
    // Whether a Negotiate or an NTLM exchange can complete; the challenge
    // offers only those schemes. Empty: the scheme is not offered.
    bool (*negotiate_ready)() = nullptr;
    bool (*ntlm_ready)() = nullptr;
};
extern AccessPlugins access_plugins;

class AccessSection : public Section {
  public:
    // Registers the section (access_auth and the access defaults join the
    // pipeline in auth_area_register).
    AccessSection();
    void update() override;

    // The responsible entry for the request (a copy, taken under the read
    // lock), or nullopt when access is refused. `user`, `password` may be
    // null.
    std::optional<Access> check(CONNECTION_T* conn, const std::string* user,
                                const std::string* password);
    // Decision without credentials: 1 allowed (entry applied), 0 refused
    // (log record set for the refusal).
    int check_and_setup(CONNECTION_T* conn);
    // Decision with credentials, including their verification; leaves
    // auth_required set when the client must authenticate again.
    void check_and_setup(CONNECTION_T* conn, const std::string& user, const std::string& password);
    // Applies `entry` to the request.
    void setup(CONNECTION_T* conn, const Access& entry);
    bool is_ntlm_enabled();
    // Logs a PAM result; codes meaning wrong credentials are remembered as
    // refusals in the password cache.
    void display_pam_msg(int code, const std::string& user, const std::string& password);

    // The client address used for matching and logging: the request's
    // X-Forwarded-For value when the connection comes from a trusted
    // forwarding proxy, else the connection's address. `source` receives
    // "xforwardedfor" or "connection ip".
    std::string client_address(const CONNECTION_T* conn, const char** source = nullptr);

  private:
    AccessRequest request_of(CONNECTION_T* conn, const std::string* user,
                             const std::string* password);
    bool verify(CONNECTION_T* conn, const std::string& user, const std::string& password);
    void admit(CONNECTION_T* conn, const Access& entry);
    // The responsible entry for `request`, or null when access is refused.
    // Caller holds the read lock; the entry lives until it is released.
    const Access* responsible_unlocked(const AccessRequest& request) const;

    bool allow_first_ = true;
    bool ntlm_ = false;
    IpRangeList trusted_proxies_;  // empty: nobody's X-Forwarded-For is used
    std::vector<Access> allow_;
    std::vector<Access> deny_;
    Access default_entry_;
};

extern AccessSection* access_section;

// Logged text of a PAM result code; "" for 0 and codes above 32.
const char* pam_message(int code);
// Whether a PAM result means wrong credentials (remembered as a refusal).
bool pam_code_remembered(int code);
// Verifies the pair against the PAM service named by -x: authentication,
// then the account check, both refusing empty passwords. 0 on success,
// else the first PAM result that failed.
int auth_pam(const std::string& user, const std::string& password);

// Splits decoded Basic credentials: true when the Base64 `text` decodes to
// more than 3 bytes holding ":", with user before the first ":" and
// password after it.
bool basic_decode(std::string_view text, std::string& user, std::string& password);

// The stage-7 processor: 0 when the request may go on, 1 when a reply (a
// challenge, a refusal page or the "password" command's page) was prepared
// in conn->response_header and `body`.
int access_auth(CONNECTION_T* conn, Filebuf* body);
// Prepare the "noaccess" refusal page, or the page of the "password"
// command, as the reply.
void access_block(CONNECTION_T* conn, Filebuf* body);
void report_password_change(CONNECTION_T* conn, Filebuf* body);
