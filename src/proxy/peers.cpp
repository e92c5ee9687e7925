#include "proxy/peers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "http/encoding.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/text.h"
#include "logging/log.h"
#include "net/connection.h"
#include "net/network.h"
#include "net/socket.h"
#include "net/unique_fd.h"
#include "proxy/ntlm_client.h"
#include "proxy/reply.h"
#include "proxy/templates.h"
#include "proxy/transfer.h"
#include "runtime/dispatch.h"
#include "runtime/settings.h"

namespace {

const std::string& origin_host(const CONNECTION_T* conn) {
    static const std::string none;
    return conn->request_header && conn->request_header->host ? *conn->request_header->host : none;
}

int origin_port(const CONNECTION_T* conn) {
    return conn->request_header ? conn->request_header->port : 0;
}

// Reads exactly `len` bytes from the peer within the connection's read
// time-out for each wait; false on a short read.
bool read_exact(CONNECTION_T* conn, unsigned char* dst, int len) {
    int have = 0;
    while (have < len) {
        const int got = conn->server_sock->Read(reinterpret_cast<char*>(dst) + have, len - have,
                                                conn->read_timeout);
        if (got <= 0) return false;
        have += got;
    }
    return true;
}

bool send_bytes(CONNECTION_T* conn, const std::string& bytes) {
    if (conn->server_sock->Write(bytes.data(), static_cast<int>(bytes.size())) < 0) return false;
    conn->server_sock->Flush();
    return true;
}

void put_port(std::string& out, int port) {
    out += static_cast<char>((port >> 8) & 0xff);
    out += static_cast<char>(port & 0xff);
}

std::string basic_credentials(const CONNECTION_T* conn) {
    const std::string pair = conn->proxy_user + ":" + conn->proxy_password;
    return "Basic " +
           to64frombits(reinterpret_cast<const unsigned char*>(pair.data()), pair.size());
}

// Drops the body of a peer's answer to CONNECT (Content-Length only; an
// answer without one carries no body the handshake has to skip).
bool drop_answer_body(CONNECTION_T* conn, const HEADER& answer) {
    std::uint64_t left = (answer.flags & HEADER_HAS_LENGTH) ? answer.content_length : 0;
    char sink[4096];
    while (left > 0) {
        const int want =
            left < sizeof sink ? static_cast<int>(left) : static_cast<int>(sizeof sink);
        const int got = conn->server_sock->Read(sink, want, conn->read_timeout);
        if (got <= 0) return false;
        left -= static_cast<std::uint64_t>(got);
    }
    return true;
}

bool is_basic_challenge(const HEADER& answer) {
    return answer.proxy_authenticate_value &&
           strncasecmp(answer.proxy_authenticate_value->c_str(), "Basic", 5) == 0;
}

// Drops a 407's body and resends the request with the upstream proxy's
// Basic credentials.
void send_basic_response(CONNECTION_T* conn) {
    http_transfer_discard(conn, SIDE_SERVER);
    const std::string credentials = conn->proxy_user + ":" + conn->proxy_password;
    conn->proxy_authorization =
        "Basic " + to64frombits(reinterpret_cast<const unsigned char*>(credentials.data()),
                                credentials.size());
    header_send(conn->request_header.get(), conn, SIDE_SERVER, HEADER_KIND_TO_PROXY);
    conn->proxy_authorization.clear();
}

// The request as the negotiate message goes out: without its body (which
// the parent only takes with the authenticate message), as a GET when it
// had one. Restores the request when it goes.
class BodylessRequest {
  public:
    explicit BodylessRequest(HEADER& request)
        : request_(request),
          method_(request.method),
          flags_(request.flags),
          length_(request.content_length),
          chunked_(request.chunked) {
        const bool body =
            request.chunked || ((request.flags & HEADER_HAS_LENGTH) && request.content_length > 0);
        if (!body) return;
        request.method = "GET";
        request.chunked = 0;
        request.content_length = 0;
        request.flags &= ~HEADER_HAS_LENGTH;
    }
    ~BodylessRequest() {
        request_.method = method_;
        request_.flags = flags_;
        request_.content_length = length_;
        request_.chunked = chunked_;
    }
    BodylessRequest(const BodylessRequest&) = delete;
    BodylessRequest& operator=(const BodylessRequest&) = delete;

  private:
    HEADER& request_;
    HeaderText method_;
    int flags_;
    std::uint64_t length_;
    int chunked_;
};

void send_with_credentials(CONNECTION_T* conn, std::string credentials) {
    conn->proxy_authorization = std::move(credentials);
    header_send(conn->request_header.get(), conn, SIDE_SERVER, HEADER_KIND_TO_PROXY);
    conn->proxy_authorization.clear();
}

// Ends a failed NTLM exchange. Once a message went out the parent
// connection is in the middle of a handshake and cannot carry anything
// else, so it is dropped; the caller then answers the client.
bool ntlm_failed(CONNECTION_T* conn, const char* problem, bool started) {
    putlog(LOG_ERRORS | LOG_REQUESTS, "[IP:%s] error in NTLM forwarding: %s",
           conn->client_ip.c_str(), problem);
    if (started) {
        conn->keepalive_server = 0;
        conn->server_sock.reset();
    }
    return false;
}

// Reads the parent's answer to the negotiate message: a 407 carrying its
// NTLM challenge on a connection it keeps open. Returns the challenge
// bytes; the answer's body is dropped.
std::optional<std::string> read_ntlm_challenge(CONNECTION_T* conn, const char*& problem) {
    const std::optional<std::string> text = header_get(conn, SIDE_SERVER, conn->read_timeout);
    if (!text) {
        problem = "upstream proxy closed the connection during the NTLM exchange";
        return std::nullopt;
    }
    HeaderPtr answer = http_header_parse_response(*text);
    if (!answer) {
        putlog(LOG_ERRORS, "[IP:%s] failed to parse header received from upstream proxy server",
               conn->client_ip.c_str());
        problem = "unparseable answer";
        return std::nullopt;
    }
    if (answer->code != 407 || !answer->proxy_authenticate_value) {
        problem = "upstream proxy sent no NTLM challenge";
        return std::nullopt;
    }
    std::optional<std::string> challenge =
        ntlm_challenge_decode(*answer->proxy_authenticate_value, problem);
    if (!challenge) return std::nullopt;
    if (answer->keep_alive == 0) {
        problem = "upstream proxy closes the connection after its NTLM challenge";
        return std::nullopt;
    }
    // The body is dropped through the response record, which the caller's
    // own 407 occupies meanwhile.
    std::swap(conn->response_header, answer);
    http_transfer_discard(conn, SIDE_SERVER);
    std::swap(conn->response_header, answer);
    return challenge;
}

// NTLM towards the parent, on the connection that carried its 407: the
// negotiate message, the parent's challenge, then the request again with
// the authenticate message, whose answer the caller reads. One round only.
bool send_ntlm_response(CONNECTION_T* conn, const HEADER& answer) {
    if (answer.keep_alive == 0)
        return ntlm_failed(conn, "upstream proxy closes the connection after its 407", false);
    http_transfer_discard(conn, SIDE_SERVER);
    const char* problem = nullptr;
    std::optional<std::string> challenge;
    {
        BodylessRequest bodyless(*conn->request_header);
        send_with_credentials(
            conn, "NTLM " + ntlm_negotiate_message(conn->proxy_user, conn->proxy_domain));
        challenge = read_ntlm_challenge(conn, problem);
    }
    if (!challenge) return ntlm_failed(conn, problem, true);
    const std::optional<std::string> reply = ntlm_authenticate_message(
        *challenge, conn->proxy_user, conn->proxy_domain, conn->proxy_password, problem);
    if (!reply) return ntlm_failed(conn, problem, true);
    send_with_credentials(conn, "NTLM " + *reply);
    return true;
}

bool is_ntlm_challenge(const HEADER& answer) {
    return answer.proxy_authenticate_value &&
           answer.proxy_authenticate_value->compare(0, 4, "NTLM") == 0;
}

// The credentials answering a tunnel peer's first 407: Basic, or the NTLM
// negotiate message; empty for any other challenge.
std::string first_credentials(CONNECTION_T* conn, const HEADER& answer) {
    if (is_basic_challenge(answer)) return basic_credentials(conn);
    if (is_ntlm_challenge(answer))
        return "NTLM " + ntlm_negotiate_message(conn->proxy_user, conn->proxy_domain);
    return std::string();
}

// The authenticate message answering a tunnel peer's NTLM challenge, its
// body dropped; nullopt with `problem` set when the exchange cannot go on.
std::optional<std::string> ntlm_connect_reply(CONNECTION_T* conn, const HEADER& answer,
                                              const char*& problem) {
    problem = "upstream proxy sent no NTLM challenge";
    if (!answer.proxy_authenticate_value) return std::nullopt;
    const std::optional<std::string> challenge =
        ntlm_challenge_decode(*answer.proxy_authenticate_value, problem);
    if (!challenge) return std::nullopt;
    problem = "upstream proxy closes the connection after its NTLM challenge";
    if (answer.keep_alive == 0 || !drop_answer_body(conn, answer)) return std::nullopt;
    return ntlm_authenticate_message(*challenge, conn->proxy_user, conn->proxy_domain,
                                     conn->proxy_password, problem);
}

// The method negotiation of RFC 1928, with the user name and password login
// of RFC 1929 when the server picks it. The login is offered only when this
// peer has credentials, and only in the lengths that method can carry; a
// server that picks a method it was not offered is refused.
bool socks5_authenticate(CONNECTION_T* conn) {
    const std::string& user = conn->proxy_user;
    const std::string& password = conn->proxy_password;
    const bool login_offered =
        !user.empty() && !password.empty() && user.size() <= 255 && password.size() <= 255;
    const std::string greeting =
        login_offered ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    unsigned char reply[2];
    if (!send_bytes(conn, greeting) || !read_exact(conn, reply, 2) || reply[0] != 5) return false;
    if (reply[1] == 0x00) return true;
    if (reply[1] != 0x02 || !login_offered) return false;
    std::string login;
    login += '\x01';
    login += static_cast<char>(user.size());
    login += user;
    login += static_cast<char>(password.size());
    login += password;
    return send_bytes(conn, login) && read_exact(conn, reply, 2) && reply[1] == 0;
}

}  // namespace

int proxy_socks4(CONNECTION_T* conn) {
    const std::optional<in_addr> address = net_dns(origin_host(conn).c_str());
    if (!address) return PEER_NO_DNS;
    std::string request;
    request += '\x04';
    request += '\x01';
    put_port(request, origin_port(conn));
    request.append(reinterpret_cast<const char*>(&address->s_addr), 4);
    request += settings().username;
    request += '\0';
    if (!send_bytes(conn, request)) return PEER_REFUSED;
    unsigned char reply[8];
    if (!read_exact(conn, reply, sizeof reply)) return PEER_REFUSED;
    switch (reply[1]) {
        case 90:
            return PEER_OK;
        case 91:
            return PEER_REFUSED;
        case 92:
        case 93:
            return PEER_IDENT_FAILED;
        default:
            return PEER_FAILED;
    }
}

int proxy_socks5(CONNECTION_T* conn) {
    if (!socks5_authenticate(conn)) return PEER_REFUSED;
    const std::string& host = origin_host(conn);
    if (host.empty() || host.size() > 255) return PEER_REFUSED;
    unsigned char reply[4];
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(host.size());
    request += host;
    put_port(request, origin_port(conn));
    if (!send_bytes(conn, request) || !read_exact(conn, reply, 4) || reply[0] != 5 || reply[1] != 0)
        return PEER_REFUSED;
    // The bound address the server reports is read and not used.
    int rest = 2;
    if (reply[3] == 3) {
        unsigned char length;
        if (!read_exact(conn, &length, 1)) return PEER_REFUSED;
        rest = length + 2;
    } else if (reply[3] == 4) {
        rest = 18;
    } else if (reply[3] == 1) {
        rest = 6;
    }
    unsigned char bound[257];
    return read_exact(conn, bound, rest) ? PEER_OK : PEER_REFUSED;
}

int proxy_connect(CONNECTION_T* conn) {
    const std::string target = origin_host(conn) + ":" + std::to_string(origin_port(conn));
    std::string credentials;  // Proxy-Authorization of the next CONNECT
    bool tried = false;
    bool ntlm_pending = false;  // negotiate message sent, challenge awaited
    for (;;) {
        std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
        if (!credentials.empty()) request += "Proxy-Authorization: " + credentials + "\r\n";
        request += "\r\n";
        if (!send_bytes(conn, request)) return PEER_REFUSED;
        const std::optional<std::string> text = header_get(conn, SIDE_SERVER, conn->read_timeout);
        HeaderPtr answer = text ? http_header_parse_response(*text) : nullptr;
        if (!answer && ntlm_pending)
            ntlm_failed(conn, "upstream proxy closed the connection during the NTLM exchange",
                        false);
        if (!answer) return PEER_REFUSED;
        if (answer->code == 407 && ntlm_pending) {
            ntlm_pending = false;
            const char* problem = nullptr;
            std::optional<std::string> reply = ntlm_connect_reply(conn, *answer, problem);
            if (!reply) {
                ntlm_failed(conn, problem, false);
                return PEER_REFUSED;
            }
            credentials = "NTLM " + *reply;
            continue;
        }
        if (answer->code == 407 && !tried &&
            !(credentials = first_credentials(conn, *answer)).empty()) {
            putlog(LOG_DEBUG | LOG_REQUESTS,
                   "[IP:%s]authentication required by proxy server for CONNECT to %s",
                   conn->client_ip.c_str(), target.c_str());
            conn->flags |= FLAG_PROXY_AUTH_TRIED;
            tried = true;
            ntlm_pending = credentials.starts_with("NTLM ");
            if (!drop_answer_body(conn, *answer) || answer->keep_alive == 0) return PEER_REFUSED;
            continue;
        }
        // Only an opened tunnel carries the request; a refusal's body must
        // never be read as the origin's answer.
        if (answer->code < 200 || answer->code > 299) {
            putlog(LOG_ERRORS | LOG_REQUESTS, "[IP:%s] proxy answered %d to CONNECT %s",
                   conn->client_ip.c_str(), answer->code, target.c_str());
            return PEER_REFUSED;
        }
        return PEER_OK;
    }
}

bool proxy_negotiate(CONNECTION_T* conn) {
    if (!conn->server_sock || !conn->request_header) return false;
    switch (conn->proxy_type) {
        case PROXY_SOCKS4:
            return proxy_socks4(conn) == PEER_OK;
        case PROXY_SOCKS5:
            return proxy_socks5(conn) == PEER_OK;
        case PROXY_HTTP_TUNNEL:
            return proxy_connect(conn) == PEER_OK;
        default:
            return true;
    }
}

bool proxy_authenticate(CONNECTION_T* conn, HEADER* answer) {
    if (answer == nullptr || !answer->proxy_authenticate_value) return false;
    if (is_ntlm_challenge(*answer)) {
        putlog(LOG_DEBUG | LOG_REQUESTS, "[IP:%s] got NTLM header", conn->client_ip.c_str());
        return send_ntlm_response(conn, *answer);
    }
    if (!is_basic_challenge(*answer)) return false;
    send_basic_response(conn);
    return true;
}

namespace {

std::string html(std::string_view text) {
    return string_to_html(text, 0, 0);
}

// Reads a request header (up to the empty line) from `fd` within `seconds`;
// empty when none came.
std::string read_head(int fd, int seconds) {
    std::string head;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (dispatch::blocking_poll(&p, 1, seconds * 1000) <= 0) break;
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) break;
        head.append(buf, static_cast<size_t>(got));
    }
    const size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) return std::string();
    head.resize(end + 4);
    return head;
}

}  // namespace

std::optional<std::string> proxy_test(CONNECTION_T* conn) {
    if (!conn->server_sock) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(conn->server_sock->fd_get(), reinterpret_cast<sockaddr*>(&local), &len) !=
            0 ||
        local.sin_family != AF_INET)
        return std::nullopt;
    local.sin_port = 0;
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    len = sizeof local;
    if (!listener.valid() ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return std::nullopt;
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);
    const std::string target = std::string(address) + ":" + std::to_string(ntohs(local.sin_port));
    std::string request = "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!conn->proxy_user.empty())
        request += "Proxy-Authorization: " + basic_credentials(conn) + "\r\n";
    request += "Connection: close\r\n\r\n";
    // The connection to the peer is spent on the test.
    conn->keepalive_server = 0;
    if (!send_bytes(conn, request)) return std::nullopt;
    pollfd p{listener.get(), POLLIN, 0};
    if (dispatch::blocking_poll(&p, 1, conn->connect_timeout * 1000) <= 0) return std::nullopt;
    UniqueFd back(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!back.valid()) return std::nullopt;
    std::string head = read_head(back.get(), conn->connect_timeout);
    if (head.empty()) return std::nullopt;
    static constexpr char kAnswer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    // The answer only lets the peer finish cleanly; if it cannot be written,
    // the test has its result all the same. (A (void) cast does not silence
    // glibc's warn_unused_result under _FORTIFY_SOURCE.)
    if (::write(back.get(), kAnswer, sizeof kAnswer - 1) < 0) return head;
    return head;
}

void show_proxytest(CONNECTION_T* conn) {
    const HEADER& request = *conn->request_header;
    std::string body = page_head(
        nullptr, html("Proxy test for " + request.host.value_or("") + request.file.value_or("")),
        false);
    if (conn->proxy_type != PROXY_HTTP || !conn->server_sock) {
        body += "<p>Not forwarding through HTTP proxy</p>\n";
    } else if (const std::optional<std::string> head = proxy_test(conn)) {
        body += "<p>" +
                html("Headers received from " + conn->proxy_host + ":" +
                     std::to_string(conn->proxy_port)) +
                "</p>\n<pre>" + html(*head) + "</pre>\n";
    } else {
        body += "<p>" +
                html(conn->proxy_host + ":" + std::to_string(conn->proxy_port) +
                     " failed to connect back") +
                "</p>\n";
    }
    body += "</body></html>\n";
    page_reply(conn, body);
}
