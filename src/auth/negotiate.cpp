#include "auth/negotiate.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "auth/access.h"
#include "http/encoding.h"
#include "http/header.h"
#include "logging/log.h"
#include "runtime/settings.h"

namespace {

constexpr std::size_t SCHEME_KEPT = 15, TOKEN_KEPT = 65533;
constexpr int HTTP_OK = 200, HTTP_AUTH = 407;

std::mutex gss_mutex;  // serialises every call of the acceptor
gss_name_t server_name = GSS_C_NO_NAME;
gss_cred_id_t global_server_creds = GSS_C_NO_CREDENTIAL;
bool kerberos_ready = false;

std::string status_text(OM_uint32 code, int type) {
    std::string out;
    OM_uint32 context = 0, minor = 0;
    do {
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(gss_display_status(&minor, code, type, GSS_C_NO_OID, &context, &text))) break;
        if (!out.empty()) out += "; ";
        out.append(static_cast<const char*>(text.value), text.length);
        gss_release_buffer(&minor, &text);
    } while (context != 0);
    return out;
}

std::string gss_error_text(OM_uint32 major, OM_uint32 minor) {
    return status_text(major, GSS_C_GSS_CODE) + " (" + status_text(minor, GSS_C_MECH_CODE) + ")";
}

// 0 when `major` shows no error; otherwise logs both status texts.
int check_gss_err(OM_uint32 major, OM_uint32 minor, const char* what, int line) {
    if (!GSS_ERROR(major)) return 0;
    putlog(LOG_ERRORS | LOG_SECURITY, "Kerberos: %s:%d failed: %s", what, line,
           gss_error_text(major, minor).c_str());
    return 1;
}

// The fully qualified local host name, or "" when it cannot be found.
std::string gethost_name() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        putlog(LOG_ERRORS, "gethostname failed: %s", std::strerror(errno));
        return "";
    }
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) {
        putlog(LOG_ERRORS, "getaddrinfo failed for %s", host);
        return host;
    }
    char canonical[NI_MAXHOST] = {};
    std::string out = host;
    if (getnameinfo(list->ai_addr, list->ai_addrlen, canonical, sizeof canonical, nullptr, 0,
                    NI_NAMEREQD) == 0)
        out = canonical;
    else if (list->ai_canonname)
        out = list->ai_canonname;
    freeaddrinfo(list);
    return out;
}

// The resources of one acceptor call, released on every path.
struct GssAuth {
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_name_t client = GSS_C_NO_NAME;
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = 0, minor = 0;
    ~GssAuth() {
        OM_uint32 m = 0;
        if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&m, &context, GSS_C_NO_BUFFER);
        if (client != GSS_C_NO_NAME) gss_release_name(&m, &client);
        gss_release_buffer(&m, &output);
    }
};

std::string client_name(gss_name_t name) {
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(gss_display_name(&minor, name, &text, nullptr))) return "";
    std::string out(static_cast<const char*>(text.value), text.length);
    gss_release_buffer(&minor, &text);
    return out;
}

// The local acceptor. Kerberos through SPNEGO completes in one step; an
// exchange that would need a second message is not continued here.
int try_kerberos_authentication(CONNECTION_T* conn) {
    const char* ip = conn->client_ip.c_str();
    if (!conn->request_header) return HTTP_AUTH;
    putlog(LOG_DEBUG, "%s:%d: request:%d auth_header:\n%s", __FILE__, __LINE__, conn->request_count,
           "[Proxy-Authorization masked]");
    const HeaderText& value = conn->request_header->proxy_authorization;
    if (!value) return HTTP_AUTH;
    const auto space = value->find(' ');
    if (space == std::string::npos) return HTTP_AUTH;
    const std::string scheme = value->substr(0, std::min(space, SCHEME_KEPT));
    const std::string token64 = value->substr(space + 1, TOKEN_KEPT);
    std::string token;
    if (from64tobits(token, token64) <= 0) return HTTP_AUTH;
    if (token.rfind("NTLMSSP", 0) == 0) {
        const int type = token.size() > 8 ? static_cast<unsigned char>(token[8]) : 0;
        putlog(LOG_WARNINGS | LOG_SECURITY, "%s:%d: received type %d NTLM token", __FILE__, __LINE__,
               type);
        return HTTP_AUTH;
    }
    gss_buffer_desc input{token.size(), token.data()};
    GssAuth auth;
    {
        std::lock_guard lock(gss_mutex);
        auth.major = gss_accept_sec_context(&auth.minor, &auth.context, global_server_creds, &input,
                                            GSS_C_NO_CHANNEL_BINDINGS, &auth.client, nullptr,
                                            &auth.output, nullptr, nullptr, nullptr);
    }
    if (GSS_ERROR(auth.major)) {
        putlog(LOG_ERRORS | LOG_SECURITY, "[IP:%s] %s:%d could not validate: %s", ip, scheme.c_str(),
               conn->request_count, gss_error_text(auth.major, auth.minor).c_str());
        return HTTP_AUTH;
    }
    if (auth.major & GSS_S_CONTINUE_NEEDED) {
        putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] %s:%d: exchange needs another step; refused", ip,
               scheme.c_str(), conn->request_count);
        return HTTP_AUTH;
    }
    const std::string user = client_name(auth.client);
    if (user.empty()) return HTTP_AUTH;
    conn->username = user;
    conn->ntlm_state = NTLM_AUTHENTICATED;
    putlog(LOG_SECURITY, "kerberos: %s:%d: User %s authenticated", scheme.c_str(), conn->request_count,
           user.c_str());
    return HTTP_OK;
}

}  // namespace

int setup_gss_service_name() {
    access_plugins.ntlm_communicate = [](CONNECTION_T* conn) { (void)ntlm_communicate(conn); };
    access_plugins.negotiate_ready = kerberos_is_ready;
    const std::string& principal = settings().krbSrvPrinc;
    putlog(principal.empty() ? LOG_WARNINGS | LOG_SECURITY : LOG_SECURITY,
           "GSS setup: Kerberos Service Principal: %s", principal.empty() ? "NULL" : principal.c_str());
    OM_uint32 major = 0, minor = 0;
    std::string shown = principal;
    if (principal == "GSS_C_NO_NAME") {
        server_name = GSS_C_NO_NAME;
    } else {
        gss_OID type = const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME);
        if (principal.empty()) {
            const std::string host = gethost_name();
            if (host.empty()) {
                putlog(LOG_ERRORS | LOG_SECURITY,
                       "%s:%d: Local hostname could not be determined. Please specify the service "
                       "principal\n",
                       __FILE__, __LINE__);
                return -1;
            }
            shown = "HTTP@" + host;
            type = GSS_C_NT_HOSTBASED_SERVICE;
        } else {
            putlog(LOG_DEBUG | LOG_SECURITY, "GSS Setup: calling gss_import_name for service principal: %s",
                   principal.c_str());
        }
        gss_buffer_desc name{shown.size(), shown.data()};
        major = gss_import_name(&minor, &name, type, &server_name);
        if (check_gss_err(major, minor, "gss_import_name", __LINE__)) return -1;
    }
    major = gss_acquire_cred(&minor, server_name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
                             &global_server_creds, nullptr, nullptr);
    if (GSS_ERROR(major)) {
        putlog(LOG_ERRORS | LOG_SECURITY, "security: kerberos: failed: %s for %s",
               gss_error_text(major, minor).c_str(), shown.empty() ? "any principal" : shown.c_str());
        return -1;
    }
    kerberos_ready = true;
    return 0;
}

bool kerberos_is_ready() { return kerberos_ready; }

int ntlm_communicate(CONNECTION_T* conn) {
    const char* ip = conn->client_ip.c_str();
    int result = HTTP_AUTH;
    if (kerberos_ready)
        result = try_kerberos_authentication(conn);
    else
        putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] kerberos: not setup", ip);
    if (conn->ntlm_state == NTLM_AUTHENTICATED) {
        putlog(LOG_SECURITY, "[IP:%s] kerberos: %s:%d %s authenticated", ip,
               conn->auth_scheme == AUTH_SCHEME_NTLM ? "NTLM" : "Negotiate", conn->request_count,
               conn->username.c_str());
        return HTTP_OK;
    }
    // No authentication service is known to this proxy: what the local
    // acceptor cannot finish ends here with a new challenge.
    return result == HTTP_OK ? HTTP_OK : HTTP_AUTH;
}
