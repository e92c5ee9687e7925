// The stage-7 processor: credentials, challenges, verification and the
// pages the access section answers with itself.
#include <strings.h>

#include "auth/access.h"
#include "auth/password_cache.h"
#include "http/encoding.h"
#include "http/filebuf.h"
#include "http/header.h"
#include "logging/log.h"
#include "net/general.h"
#include "proxy/pipeline.h"
#include "runtime/settings.h"

namespace {

constexpr std::size_t REALM_MAX = 255;
constexpr std::size_t SCHEME_MAX = 9;

bool iequal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string realm_get() {
    std::string realm = settings().proxyhost;
    if (realm.empty() && general_section) realm = general_section->hostname_get();
    if (realm.size() > REALM_MAX) realm.resize(REALM_MAX);
    return realm;
}

// Replaces the prepared reply by `header` with the content of `name`'s
// template (empty when there is none) in `body`.
void template_reply(CONNECTION_T* conn, Filebuf* body, const std::string& name, int status) {
    std::string content, content_type = "text/html";
    int code = 0;
    if (template_section) {
        TemplateContent tc = template_section->get(conn, name, &code);
        if (tc.body) content.assign(tc.body->data, tc.body->size);
        if (!tc.content_type.empty()) content_type = tc.content_type;
    } else {
        bool parse = false;
        template_builtin(name, content, content_type, parse);
    }
    HeaderPtr header = header_new();
    header->type = HEADER_RESPONSE;
    header->code = code > 0 ? code : status;
    header->content_type = content_type;
    header->headers.push_back({1, "Cache-Control", "no-cache"});
    if (body) {
        Filebuf page;
        page.Add(content);
        body->Swap(&page);
    }
    conn->response_header = std::move(header);
}

// A 401 (transparent) or 407 challenge with an empty body. With `ntlm` on,
// Negotiate and NTLM are offered only when an exchange in that scheme can
// complete: a client that picks a scheme nobody can finish would meet 407
// after 407.
void challenge(CONNECTION_T* conn, Filebuf* body, bool transparent, bool ntlm) {
    conn->response_header = auth_header(transparent, false, realm_get().c_str());
    if (ntlm) {
        const char* name = transparent ? "WWW-Authenticate" : "Proxy-Authenticate";
        auto& fields = conn->response_header->headers;
        auto at = fields.begin();
        if (access_plugins.negotiate_ready && access_plugins.negotiate_ready())
            at = fields.insert(at, {1, name, "Negotiate"}) + 1;
        if (access_plugins.ntlm_ready && access_plugins.ntlm_ready())
            fields.insert(at, {1, name, "NTLM"});
    }
    if (body) body->Resize(0);
}

// Credentials come in Authorization only for a transparent request to the
// proxy itself; other requests use Proxy-Authorization. The realm (the
// proxy's host name) is read only for a transparent request.
const HeaderText* credentials_of(const HEADER& request, bool transparent) {
    if (!transparent) return &request.proxy_authorization;
    const std::string realm = realm_get();
    if (request.host_header && !iequal(*request.host_header, realm)) return nullptr;
    if (request.host && !request.host->empty() && !iequal(*request.host, realm)) return nullptr;
    return &request.authorization;
}

int password_command(CONNECTION_T* conn, Filebuf* body, const std::string& address) {
    const url_command_t* command = url_command_find(conn->url_commands, "password");
    if (!command || !command->value) return 0;
    const std::string& user = *command->value;
    const int count = password_cache_user_remove(user);
    putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] %d records for user: %s flushed from cache",
           address.c_str(), count, user.c_str());
    conn->variables["USERNAME"] = user;
    conn->variables["PASSCOUNT"] = std::to_string(count);
    report_password_change(conn, body);
    return 1;
}

void load_directory_data(CONNECTION_T* conn, const std::string& user) {
    if (access_plugins.set_connection_dn) access_plugins.set_connection_dn(conn, user);
}

int without_credentials(AccessSection& s, CONNECTION_T* conn, Filebuf* body, bool transparent) {
    if (!s.check_and_setup(conn)) {
        access_block(conn, body);
        return 1;
    }
    // The client address is counted here by the statistics area.
    if (!conn->auth_required) {
        unset_access_error_code(conn);
        return 0;
    }
    const bool ntlm = s.is_ntlm_enabled();
    if (ntlm && conn->room<AuthRoom>().ntlm_state == NTLM_AUTHENTICATED) {
        const std::string user = conn->username;
        load_directory_data(conn, user);
        s.check_and_setup(conn, user, user);
        if (!conn->auth_required) {
            unset_access_error_code(conn);
            return 0;
        }
        putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] access restrictions: blocked user[%s]",
               s.client_address(conn).c_str(), user.c_str());
    }
    set_access_error_code(conn, transparent ? 3 : 2);
    challenge(conn, body, transparent, ntlm);
    if (!(conn->request_header->flags & HEADER_HAS_AUTH)) conn->keepalive_client = 0;
    return 1;
}

// Sets auth_scheme from a scheme recognised by its beginning; -1 when the
// scheme is not recognised.
int scheme_of(const std::string& scheme) {
    if (scheme.size() > SCHEME_MAX) return -1;
    if (scheme.rfind("Basic", 0) == 0) return AUTH_SCHEME_BASIC;
    if (scheme.rfind("NTLM", 0) == 0) return AUTH_SCHEME_NTLM;
    if (scheme.rfind("Negotiate", 0) == 0) return AUTH_SCHEME_NEGOTIATE;
    return -1;
}

void ntlm_step(AccessSection& s, CONNECTION_T* conn) {
    if (conn->room<AuthRoom>().ntlm_state != NTLM_AUTHENTICATED) {
        if (access_plugins.ntlm_communicate) access_plugins.ntlm_communicate(conn);
        conn->auth_required = 1;
    }
    if (conn->room<AuthRoom>().ntlm_state != NTLM_AUTHENTICATED) return;
    const std::string user = conn->username;
    load_directory_data(conn, user);
    s.check_and_setup(conn, user, user);
    if (conn->auth_required)
        putlog(LOG_WARNINGS | LOG_SECURITY, "IP:%s] NTLM user [%s] denied by access restrictions",
               s.client_address(conn).c_str(), user.c_str());
}

int with_credentials(AccessSection& s, CONNECTION_T* conn, Filebuf* body, bool transparent,
                     const std::string& value) {
    const bool ntlm = s.is_ntlm_enabled();
    const auto space = value.find(' ');
    if (space == std::string::npos) {
        putlog(LOG_ERRORS | LOG_SECURITY, "[IP:%s] invalid authorization header",
               s.client_address(conn).c_str());
    } else {
        const int scheme = scheme_of(value.substr(0, space));
        if (scheme >= 0) conn->room<AuthRoom>().auth_scheme = scheme;
        std::string user, password;
        if (scheme == AUTH_SCHEME_BASIC) {
            if (basic_decode(std::string_view(value).substr(space + 1), user, password)) {
                load_directory_data(conn, user);
                s.check_and_setup(conn, user, password);
            }
        } else if (ntlm && (conn->room<AuthRoom>().auth_scheme == AUTH_SCHEME_NTLM ||
                            conn->room<AuthRoom>().auth_scheme == AUTH_SCHEME_NEGOTIATE)) {
            ntlm_step(s, conn);
        }
    }
    if (!conn->auth_required) {
        unset_access_error_code(conn);
        return 0;
    }
    challenge(conn, body, transparent, ntlm);
    conn->keepalive_client = 0;
    if (ntlm) set_access_error_code(conn, 8);
    return 1;
}

// The client's Proxy-Authorization is meant for this proxy alone (the
// user's own password, in Basic): once the access check has read it, it
// leaves the request, so that no later stage, external program or peer sees
// it. The connection keeps it for this request only, for a peer configured
// to take the client's credentials.
void set_aside_proxy_credentials(CONNECTION_T* conn) {
    HEADER* request = conn->request_header.get();
    if (request == nullptr) return;
    if (request->proxy_authorization)
        conn->client_proxy_authorization = std::move(*request->proxy_authorization);
    header_remove_proxy_credentials(*request);
}

int authenticate(CONNECTION_T* conn, Filebuf* body) {
    AccessSection& s = *access_section;
    const std::string address = s.client_address(conn);
    // The log names the client by the address the access rules used: a
    // forwarded-for value only when a trusted proxy sent it.
    conn->log_entry.client = address;
    if (password_command(conn, body, address)) return 1;
    const HEADER& request = *conn->request_header;
    const bool transparent = request.type == HEADER_ORIGIN_FORM;
    const HeaderText* credentials = credentials_of(request, transparent);
    if (!credentials || !*credentials || (*credentials)->empty())
        return without_credentials(s, conn, body, transparent);
    return with_credentials(s, conn, body, transparent, **credentials);
}

}  // namespace

bool basic_decode(std::string_view text, std::string& user, std::string& password) {
    std::string u, p;
    // More than 3 bytes decoded, the colon included: "a:b" is too short.
    if (!basic_credentials_decode(text, u, p) || u.size() + p.size() < 3) return false;
    user = std::move(u);
    password = std::move(p);
    return true;
}

void access_block(CONNECTION_T* conn, Filebuf* body) {
    putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] Access Denied by Access Restrictions",
           access_section ? access_section->client_address(conn).c_str() : conn->client_ip.c_str());
    template_reply(conn, body, "noaccess", 200);
}

void report_password_change(CONNECTION_T* conn, Filebuf* body) {
    template_reply(conn, body, "password", 200);
}

int access_auth(CONNECTION_T* conn, Filebuf* body) {
    if (!access_section || !conn->request_header) return 0;
    const int result = authenticate(conn, body);
    // An NTLM or Negotiate exchange may have replaced the request header:
    // the credentials are taken from the one that goes on.
    set_aside_proxy_credentials(conn);
    return result;
}
