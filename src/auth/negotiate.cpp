/*
 * Authenticates proxy clients with Negotiate and NTLM through a local GSSAPI acceptor.
 * setup_gss_service_name must run first: it registers the hooks in access_plugins, imports the
 * service principal, acquires accept credentials into the file-wide globals and sets the readiness
 * flags that later calls read. ntlm_communicate then runs the exchange. It decodes the
 * Proxy-Authorization token, reshapes short NTLM messages and feeds them to gss_accept_sec_context
 * under a mutex. While the mechanism asks for more, it answers with a challenge and reads the
 * client's next request header on the same connection; on completion the GSSAPI client name
 * becomes the connection's username.
 */
#include "auth/negotiate.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "auth/access.h"
#include "http/credentials_mask.h"
#include "http/encoding.h"
#include "http/header.h"
#include "http/header_io.h"
#include "logging/log.h"
#include "proxy/pipeline.h"
#include "runtime/settings.h"

namespace {

// The scheme keeps at most 15 characters, and at most 65533 characters of base64 text are decoded;
// longer input is cut, not refused.
constexpr std::size_t SCHEME_KEPT = 15, TOKEN_KEPT = 65533;
constexpr int HTTP_OK = 200, HTTP_AUTH = 407;
// Most messages one exchange may take (NTLM takes two from the client).
constexpr int MAX_LEGS = 4;
// Size of an NTLM negotiate message that lacks the eight-byte version field.
constexpr std::size_t NTLM_NEGOTIATE_SHORT = 32;

// Held only around gss_accept_sec_context, so many connections can be mid-exchange while the
// acceptor sees one call at a time.
std::mutex gss_mutex;  // serialises every call of the acceptor
// Written only by setup_gss_service_name. When it stays GSS_C_NO_NAME, credentials are acquired
// without naming a principal.
gss_name_t server_name = GSS_C_NO_NAME;
gss_cred_id_t global_server_creds = GSS_C_NO_CREDENTIAL;
// Set only after credentials were acquired; until then ntlm_communicate runs no acceptor and its
// result stays 407.
bool kerberos_ready = false;
bool ntlm_ready = false;  // the acceptor credentials include the NTLM mechanism
// The NTLMSSP mechanism (1.3.6.1.4.1.311.2.2.10), provided by a GSSAPI
// plugin such as gss-ntlmssp.
gss_OID_desc NTLMSSP_OID = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

// Asks the acquired credentials for their mechanism set and tests membership. An inquiry error or
// no set counts as absent, and the set is released before returning.
bool credentials_hold_mech(gss_OID_desc& mech) {
    OM_uint32 minor = 0;
    gss_OID_set mechs = GSS_C_NO_OID_SET;
    if (GSS_ERROR(
            gss_inquire_cred(&minor, global_server_creds, nullptr, nullptr, nullptr, &mechs)) ||
        mechs == GSS_C_NO_OID_SET)
        return false;
    int present = 0;
    gss_test_oid_set_member(&minor, &mech, mechs, &present);
    gss_release_oid_set(&minor, &mechs);
    return present != 0;
}

std::string status_text(OM_uint32 code, int type) {
    std::string out;
    OM_uint32 context = 0, minor = 0;
    // gss_display_status can give several messages for one code and keeps `context` non-zero until
    // the last. The loop joins them with "; " and stops early on a display error.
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
    // Gives "major text (minor text)": the first from the GSS codes, the second from the
    // mechanism's.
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
    // One byte is held back so the name stays NUL-terminated even when gethostname truncates it.
    if (gethostname(host, sizeof host - 1) != 0) {
        putlog(LOG_ERRORS, "gethostname failed: %s", std::strerror(errno));
        return "";
    }
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) {
        putlog(LOG_ERRORS, "getaddrinfo failed for %s", host);
        // Falls back to the short host name when the address lookup fails.
        return host;
    }
    char canonical[NI_MAXHOST] = {};
    std::string out = host;
    // Prefers the name from a reverse lookup of the first address (NI_NAMEREQD makes a missing
    // name an error), then the resolver's canonical name, and otherwise keeps the short name.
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
    // One context spans every leg of an exchange. The destructor deletes it, the client name and
    // the last output token on every return path.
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
    // An empty name on failure makes the caller refuse the exchange.
    if (GSS_ERROR(gss_display_name(&minor, name, &text, nullptr))) return "";
    std::string out(static_cast<const char*>(text.value), text.length);
    gss_release_buffer(&minor, &text);
    return out;
}

// An NTLM authenticate message whose payload starts right after the six
// security buffers and the flags (offset 64, no version field, as curl
// sends it) gets a zeroed version field inserted, and its buffer offsets
// moved past it: the same message in the layout the acceptor decodes.
void ntlm_authenticate_with_version(std::string& token) {
    // The message holds an eight-byte signature and a four-byte type. Six eight-byte security
    // buffers follow from offset 12, each with a two-byte length at its start and a four-byte
    // offset at +4, then four flag bytes that end at 64.
    constexpr std::size_t SHORT_HEADER = 64, VERSION_SIZE = 8, BUFFERS = 6, FIRST_BUFFER = 12;
    if (token.size() < SHORT_HEADER) return;
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(token[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(token[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(token[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(token[at + 3])) << 24;
    };
    // Finds the lowest offset among non-empty buffers; only a payload starting exactly at 64 means
    // there is no version field. If every buffer is empty, lowest stays UINT32_MAX and the token
    // is left alone.
    std::uint32_t lowest = UINT32_MAX;
    for (std::size_t i = 0; i < BUFFERS; ++i) {
        const std::size_t at = FIRST_BUFFER + 8 * i;
        const unsigned length =
            static_cast<unsigned char>(token[at]) | static_cast<unsigned char>(token[at + 1]) << 8;
        if (length > 0) lowest = std::min(lowest, u32(at + 4));
    }
    if (lowest != SHORT_HEADER) return;
    // Every offset moves by eight, including those of empty buffers, so a payload at 64 ends up at
    // 72, exactly where the inserted zeros end.
    for (std::size_t i = 0; i < BUFFERS; ++i) {
        const std::size_t at = FIRST_BUFFER + 8 * i + 4;
        const std::uint32_t moved = u32(at) + VERSION_SIZE;
        for (int b = 0; b < 4; ++b) token[at + b] = static_cast<char>((moved >> (8 * b)) & 0xff);
    }
    token.insert(SHORT_HEADER, VERSION_SIZE, '\0');
}

// The Proxy-Authorization of the current request split into scheme and
// decoded token; false when there is none or it does not decode.
bool credentials_of(CONNECTION_T* conn, std::string& scheme, std::string& token) {
    // A missing header, a missing Proxy-Authorization, or no space between scheme and token each
    // count as no credentials.
    if (!conn->request_header) return false;
    const HeaderText& value = conn->request_header->proxy_authorization;
    if (!value) return false;
    const auto space = value->find(' ');
    if (space == std::string::npos) return false;
    scheme = value->substr(0, std::min(space, SCHEME_KEPT));
    token.clear();
    // A token that decodes to nothing also fails, which makes the caller answer 407.
    return from64tobits(token, std::string_view(*value).substr(space + 1, TOKEN_KEPT)) > 0;
}

// Sends `auth_challenge` in a 407 (401 for a transparent request) and makes
// the client's next request header the request's: 0, or -1 when the client
// gave no usable answer (the connection is then not kept alive).
int send_auth_request_to_client(CONNECTION_T* conn) {
    const char* ip = conn->client_ip.c_str();
    // An origin-form request line marks a transparent request, which gets 401 with
    // WWW-Authenticate instead of 407 with Proxy-Authenticate.
    const bool transparent = conn->request_header->type == HEADER_ORIGIN_FORM;
    HeaderPtr reply = header_new();
    reply->type = HEADER_RESPONSE;
    reply->code = transparent ? 401 : 407;
    reply->flags |= HEADER_HAS_LENGTH;
    reply->content_length = 0;
    reply->headers.push_back({1, transparent ? "WWW-Authenticate" : "Proxy-Authenticate",
                              conn->room<AuthRoom>().auth_challenge});
    // The exchange goes on over this client connection, so the connection is kept open after the
    // challenge.
    conn->keepalive_client = 1;
    // A body sent with the refused request is read and dropped, so the next read starts at the
    // client's next header.
    if ((conn->request_header->flags & HEADER_HAS_LENGTH) &&
        conn->request_header->content_length > 0) {
        putlog(LOG_WARNINGS | 0x1, "%s:%d must recieve the POSTDATA and discard it", __FILE__,
               __LINE__);
        http_transfer_discard(conn, 0);
    }
    if (header_send(reply.get(), conn, 0, HEADER_KIND_TO_CLIENT) <= 0) {
        conn->keepalive_client = 0;
        return -1;
    }
    // Waits up to read_timeout for the next header; a missing or unparsable one ends the exchange.
    const std::optional<std::string> text = header_get(conn, 0, conn->read_timeout);
    HeaderPtr next = text ? http_header_parse_request(*text) : nullptr;
    if (!next) {
        putlog(LOG_ERRORS | LOG_SECURITY, "[IP:%s] no response from client", ip);
        conn->keepalive_client = 0;
        return -1;
    }
    if (log_wants(LOG_DEBUG))
        putlog(LOG_DEBUG, "[IP:%s] client authentication response headers:\n%s", ip,
               header_text_masked(*text).c_str());
    if (!next->proxy_authorization) {
        putlog(LOG_WARNINGS | LOG_SECURITY,
               "[IP:%s] [request:%d] NULL Proxy-Authorization Headers recieved:\n%s", ip,
               conn->request_count, header_text_masked(*text).c_str());
        conn->keepalive_client = 0;
        return -1;
    }
    // The new header replaces the request's own, so the caller's next leg reads its
    // Proxy-Authorization.
    conn->request_header = std::move(next);
    return 0;
}

// The local acceptor: one security context for the whole exchange on this
// client connection; every further message the mechanism needs is asked
// for with a 407 carrying its token. Kerberos completes in one step.
int try_kerberos_authentication(CONNECTION_T* conn) {
    const char* ip = conn->client_ip.c_str();
    GssAuth auth;
    // At most MAX_LEGS accept calls are made; an exchange that still wants more after four ends
    // with 407.
    for (int leg = 0; leg < MAX_LEGS; ++leg) {
        putlog(LOG_DEBUG, "%s:%d: request:%d auth_header:\n%s", __FILE__, __LINE__,
               conn->request_count, "[credentials masked]");
        std::string scheme, token;
        if (!credentials_of(conn, scheme, token)) return HTTP_AUTH;
        // A raw NTLM token starts with the "NTLMSSP" signature and carries its message type at
        // byte 8: 1 for negotiate, 3 for authenticate.
        if (token.rfind("NTLMSSP", 0) == 0) {
            const int type = token.size() > 8 ? static_cast<unsigned char>(token[8]) : 0;
            putlog(LOG_WARNINGS | LOG_SECURITY, "%s:%d: received type %d NTLM token", __FILE__,
                   __LINE__, type);
            // A negotiate message without its optional version field (as
            // curl sends it) gets the field zeroed, which means the same.
            if (type == 1 && token.size() == NTLM_NEGOTIATE_SHORT) token.append(8, '\0');
            if (type == 3) ntlm_authenticate_with_version(token);
        }
        gss_buffer_desc input{token.size(), token.data()};
        OM_uint32 m = 0;
        // Frees the previous leg's output token before the call writes a new one.
        gss_release_buffer(&m, &auth.output);
        {
            std::lock_guard lock(gss_mutex);
            auth.major = gss_accept_sec_context(&auth.minor, &auth.context, global_server_creds,
                                                &input, GSS_C_NO_CHANNEL_BINDINGS, &auth.client,
                                                nullptr, &auth.output, nullptr, nullptr, nullptr);
        }
        // Any GSS error ends the exchange with 407, and the error text goes to the security log.
        if (GSS_ERROR(auth.major)) {
            putlog(LOG_ERRORS | LOG_SECURITY, "[IP:%s] %s:%d could not validate: %s", ip,
                   scheme.c_str(), conn->request_count,
                   gss_error_text(auth.major, auth.minor).c_str());
            return HTTP_AUTH;
        }
        // The exchange is complete when CONTINUE_NEEDED is clear: the authenticated name becomes
        // the username, the state becomes authenticated and the challenge is emptied.
        if (!(auth.major & GSS_S_CONTINUE_NEEDED)) {
            const std::string user = client_name(auth.client);
            if (user.empty()) return HTTP_AUTH;
            conn->username = user;
            conn->room<AuthRoom>().ntlm_state = NTLM_AUTHENTICATED;
            conn->room<AuthRoom>().auth_challenge.clear();
            putlog(LOG_SECURITY, "kerberos: %s:%d: User %s authenticated", scheme.c_str(),
                   conn->request_count, user.c_str());
            return HTTP_OK;
        }
        // The next challenge is the client's own scheme, plus a space and the base64 output token
        // when the mechanism produced one; an empty output leaves, for example, "NTLM" alone.
        conn->room<AuthRoom>().auth_challenge = scheme;
        if (auth.output.length > 0)
            conn->room<AuthRoom>().auth_challenge +=
                " " + to64frombits(static_cast<const unsigned char*>(auth.output.value),
                                   auth.output.length);
        putlog(LOG_WARNINGS | LOG_SECURITY, "%s:%d: state:%d  challenge:[%s]", __FILE__, __LINE__,
               conn->room<AuthRoom>().ntlm_state, scheme.c_str());
        // A failed send or an unusable answer gives 407; otherwise the loop repeats with the new
        // header.
        if (send_auth_request_to_client(conn) < 0) return HTTP_AUTH;
    }
    return HTTP_AUTH;
}

}  // namespace

int setup_gss_service_name() {
    // The hooks are registered before anything can fail, so readiness can always be asked; it
    // reads false until setup succeeds.
    access_plugins.ntlm_communicate = [](CONNECTION_T* conn) { (void)ntlm_communicate(conn); };
    access_plugins.negotiate_ready = kerberos_is_ready;
    access_plugins.ntlm_ready = ntlm_is_ready;
    const std::string& principal = settings().krbSrvPrinc;
    putlog(principal.empty() ? LOG_WARNINGS | LOG_SECURITY : LOG_SECURITY,
           "GSS setup: Kerberos Service Principal: %s",
           principal.empty() ? "NULL" : principal.c_str());
    OM_uint32 major = 0, minor = 0;
    std::string shown = principal;
    // The literal text "GSS_C_NO_NAME" skips the name import, and credentials are then acquired
    // without a name.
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
            putlog(LOG_DEBUG | LOG_SECURITY,
                   "GSS Setup: calling gss_import_name for service principal: %s",
                   principal.c_str());
        }
        gss_buffer_desc name{shown.size(), shown.data()};
        major = gss_import_name(&minor, &name, type, &server_name);
        // An import failure returns -1, and both readiness flags stay false.
        if (check_gss_err(major, minor, "gss_import_name", __LINE__)) return -1;
    }
    // Accept-only credentials for the default mechanisms, with no lifetime limit.
    major = gss_acquire_cred(&minor, server_name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
                             &global_server_creds, nullptr, nullptr);
    if (GSS_ERROR(major)) {
        putlog(LOG_ERRORS | LOG_SECURITY, "security: kerberos: failed: %s for %s",
               gss_error_text(major, minor).c_str(),
               shown.empty() ? "any principal" : shown.c_str());
        return -1;
    }
    kerberos_ready = true;
    // NTLM is offered only when the acquired credentials include the NTLMSSP mechanism; Kerberos
    // alone is enough for setup to succeed.
    ntlm_ready = credentials_hold_mech(NTLMSSP_OID);
    putlog(LOG_SECURITY, "GSS setup: NTLM %s",
           ntlm_ready ? "accepted" : "not accepted (no NTLM mechanism credentials)");
    return 0;
}

bool kerberos_is_ready() {
    return kerberos_ready;
}

bool ntlm_is_ready() {
    return kerberos_ready && ntlm_ready;
}

int ntlm_communicate(CONNECTION_T* conn) {
    const char* ip = conn->client_ip.c_str();
    int result = HTTP_AUTH;
    if (kerberos_ready)
        result = try_kerberos_authentication(conn);
    else
        putlog(LOG_WARNINGS | LOG_SECURITY, "[IP:%s] kerberos: not setup", ip);
    // The connection's state, not only this call's result, decides success. The log names NTLM or
    // Negotiate according to the connection's auth_scheme.
    if (conn->room<AuthRoom>().ntlm_state == NTLM_AUTHENTICATED) {
        putlog(LOG_SECURITY, "[IP:%s] kerberos: %s:%d %s authenticated", ip,
               conn->room<AuthRoom>().auth_scheme == AUTH_SCHEME_NTLM ? "NTLM" : "Negotiate",
               conn->request_count, conn->username.c_str());
        return HTTP_OK;
    }
    // No authentication service is known to this proxy: what the local
    // acceptor cannot finish ends here with a new challenge.
    return result == HTTP_OK ? HTTP_OK : HTTP_AUTH;
}
