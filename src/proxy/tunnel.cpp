#include "proxy/tunnel.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>

#include "http/header.h"
#include "http/tls_hello.h"
#include "logging/log.h"
#include "net/socket.h"
#include "proxy/registries.h"
#include "proxy/stages.h"
#include "proxy/tls_inspector.h"
#include "proxy/verdict.h"
#include "runtime/ip_address.h"

namespace {

using Clock = std::chrono::steady_clock;

// How the wait for the client's hello ended.
enum class HelloEnd {
    parsed,        // the reader answered (see the hello's result)
    server_first,  // the server spoke before the client sent anything
    timed_out,     // no complete hello within the time allowed
    closed,        // the client went away or the read failed
};

struct HelloRead {
    HelloEnd end = HelloEnd::timed_out;
    TlsHello hello;
};

int poll_ms(const pollfd* fds, nfds_t n, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd copy[2] = {fds[0], fds[1]};
    int r;
    do r = ::poll(copy, n, static_cast<int>(left.count()));
    while (r < 0 && errno == EINTR);
    if (r > 0) return (copy[0].revents ? 1 : 0) | (copy[1].revents ? 2 : 0);
    return r;
}

// Reads the client's first bytes into its socket's input buffer, where they
// stay for whatever follows (the relay sends them on, the TLS handshake
// reads them first), until the hello reader answers. A server that speaks
// first carries another protocol than TLS: its tunnel is not looked into.
HelloRead hello_read(CONNECTION_T* conn, int timeout_ms) {
    Socket& client = *conn->client_sock;
    const pollfd fds[2] = {{client.fd_get(), POLLIN, 0}, {conn->server_sock->fd_get(), POLLIN, 0}};
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (client.in_count_get() > 0) {
            TlsHello hello =
                tls_hello_parse(std::string_view(client.in_data(), client.in_count_get()));
            if (hello.result != TlsHelloResult::need_more) return {HelloEnd::parsed, hello};
        }
        const int ready = poll_ms(fds, 2, deadline);
        if (ready < 0) return {HelloEnd::closed, {}};
        if (ready == 0) return {HelloEnd::timed_out, {}};
        if (ready & 1) {
            if (client.ReadWithin(nullptr, -1, 0) <= 0) return {HelloEnd::closed, {}};
        } else if (client.in_count_get() == 0) {
            return {HelloEnd::server_first, {}};
        } else {
            // The server spoke in the middle of a hello: wait for the client only.
            const pollfd only_client[2] = {fds[0], {-1, 0, 0}};
            const int r = poll_ms(only_client, 1, deadline);
            if (r <= 0) return {r == 0 ? HelloEnd::timed_out : HelloEnd::closed, {}};
            if (client.ReadWithin(nullptr, -1, 0) <= 0) return {HelloEnd::closed, {}};
        }
    }
}

// Pages a rule sends while it checks a tunnel's server name cannot reach
// the client, which already speaks TLS: while the rules run, the client
// socket is set aside and what they write goes to /dev/null.
class PageSink {
  public:
    explicit PageSink(CONNECTION_T* conn) : conn_(conn) {
        const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        real_ = std::move(conn_->client_sock);
        conn_->client_sock = std::make_unique<Socket>(fd);
    }
    ~PageSink() {
        if (real_) conn_->client_sock = std::move(real_);
    }
    PageSink(const PageSink&) = delete;
    PageSink& operator=(const PageSink&) = delete;
    bool ready() const { return real_ != nullptr; }

  private:
    CONNECTION_T* conn_;
    std::unique_ptr<Socket> real_;
};

std::string host_port(std::string_view host, int port) {
    std::string text(host);
    text.append(1, ':').append(std::to_string(port));
    return text;
}

// Applies the site rules to `name` as to the host of a request: the site's
// categories, the profiles keyed on them and on the host, and every request
// check (URL filter, URL blacklists, DNS blacklist). True when one refused
// it; the refusal is in the log record.
bool site_rules_refuse(CONNECTION_T* conn, const std::string& name, int port) {
    HEADER& request = *conn->request_header;
    request.host = name;
    header_complete(&request);
    PageSink sink(conn);
    if (!sink.ready()) {
        refuse(conn, {.logged_status = 503, .filter = "-", .reason = "no page sink"});
        return true;
    }
    // The categories found for the CONNECT host are not the name's.
    conn->rooms.end_request();
    pipeline_stages.Run(Stage::arrival, conn);
    pipeline_stages.Run(Stage::profiles, conn);
    conn->flags &= ~FLAG_VERDICT;
    const bool refused =
        processors.Execute(STAGE_REQCHECK, conn, nullptr) == 1 || (conn->flags & FLAG_VERDICT) != 0;
    // Nothing reached the client.
    if (refused) conn->log_entry.size = 0;
    return refused;
}

bool same_host(std::string_view a, std::string_view b) {
    const std::string x(host_unbracket(a)), y(host_unbracket(b));
    return strcasecmp(x.c_str(), y.c_str()) == 0;
}

// Refuses the tunnel for what its hello was; nothing is shown.
TunnelPlan refuse_hello(CONNECTION_T* conn, int status, const char* reason, const char* what) {
    putlog(LOG_SECURITY | LOG_NETWORK, "[IP:%s] CONNECT %s: %s, tunnel closed",
           conn->client_ip.c_str(), conn->log_entry.url.c_str(), what);
    refuse(conn, {.logged_status = status, .filter = "tls", .reason = reason});
    return TunnelPlan::close;
}

// Terminates the client's TLS for `name` and turns the connection into an
// inspected tunnel; closes it when that fails (logged).
TunnelPlan inspect(CONNECTION_T* conn, const std::string& host, const std::string& name, int port,
                   int timeout_ms) {
    std::shared_ptr<SSL_CTX> context =
        tls_inspector().ServerContext(std::string(host_unbracket(name)));
    if (!context) {
        putlog(LOG_ERRORS | LOG_NETWORK, "[IP:%s] CONNECT %s: no certificate for %s, tunnel closed",
               conn->client_ip.c_str(), conn->log_entry.url.c_str(), name.c_str());
        return TunnelPlan::close;
    }
    if (!conn->client_sock->AcceptTls(context.get(), timeout_ms)) return TunnelPlan::close;
    putlog(LOG_DEBUG | LOG_REQUESTS, "[IP:%s] inspecting the tunnel to %s:%d (CONNECT %s)",
           conn->client_ip.c_str(), name.c_str(), port, host.c_str());
    conn->tunnel_host = name;
    conn->tunnel_port = port;
    conn->tunnel_proxy_authorization = conn->client_proxy_authorization;
    // The CONNECT's connection reaches the address the client asked for;
    // the first request starts TLS on it.
    if (conn->proxy_type == PROXY_DIRECT) conn->tunnel_server = std::move(conn->server_sock);
    conn->server_sock.reset();
    conn->keepalive_server = 0;
    return TunnelPlan::inspect;
}

}  // namespace

TunnelPlan tunnel_plan(CONNECTION_T* conn, const std::string& host, int port) {
    conn->log_entry.url = host_port(host, port);
    TlsInspector& inspector = tls_inspector();
    const ServerNamePolicy policy = inspector.NamePolicy();
    if (!policy.read_hello) {
        return inspector.Chosen(conn, host, false)
                   ? inspect(conn, host, host, port, policy.hello_timeout_ms)
                   : TunnelPlan::relay;
    }
    const HelloRead read = hello_read(conn, policy.hello_timeout_ms);
    switch (read.end) {
        case HelloEnd::server_first:
            return TunnelPlan::relay;
        case HelloEnd::closed:
            if (conn->client_sock->in_count_get() == 0) return TunnelPlan::close;
            return refuse_hello(conn, 400, "truncated TLS hello",
                                "the client left in the middle of its TLS hello");
        case HelloEnd::timed_out:
            return refuse_hello(conn, 408, "no TLS hello", "no complete TLS hello in time");
        case HelloEnd::parsed:
            break;
    }
    switch (read.hello.result) {
        case TlsHelloResult::not_tls:
            return TunnelPlan::relay;
        case TlsHelloResult::too_large:
            return refuse_hello(conn, 400, "TLS hello too large", "TLS hello too large");
        case TlsHelloResult::malformed:
        case TlsHelloResult::need_more:
            return refuse_hello(conn, 400, "malformed TLS hello", "malformed TLS hello");
        case TlsHelloResult::no_name:
        case TlsHelloResult::name:
            break;
    }
    const bool named = read.hello.result == TlsHelloResult::name;
    const std::string name = named ? read.hello.name : host;
    if (named) conn->log_entry.url = host_port(name, port);
    if (named && !same_host(name, host) && policy.refuse_mismatch)
        return refuse_hello(conn, 403, "server name differs from CONNECT host",
                            "the TLS server name differs from the CONNECT host");
    // The CONNECT host passed the rules on admission; a name of its own is
    // checked too.
    const bool refused = named && !same_host(name, host) && site_rules_refuse(conn, name, port);
    if (refused)
        putlog(LOG_URLFILTER, "[IP:%s] blocked: CONNECT %s (TLS server name of CONNECT %s)",
               conn->client_ip.c_str(), conn->log_entry.url.c_str(), host.c_str());
    if (inspector.Chosen(conn, name, refused))
        return inspect(conn, host, name, port, policy.hello_timeout_ms);
    return refused ? TunnelPlan::close : TunnelPlan::relay;
}

namespace {

// The host a request inside a tunnel names: its absolute URL's, else its
// Host header's (without the port), else none.
std::string named_host(const HEADER& request) {
    if (request.type == HEADER_PROXY_FORM) return request.host.value_or("");
    if (!request.host_header) return {};
    std::string value = *request.host_header;
    const auto colon = value.rfind(':');
    if (colon != std::string::npos && value.find(']', colon) == std::string::npos)
        value.resize(colon);
    return value;
}

bool request_fits_tunnel(const CONNECTION_T* conn, const HEADER& request) {
    if (request.type == HEADER_CONNECT) return false;
    if (request.type == HEADER_PROXY_FORM &&
        (request.protocol.value_or("") != "https" || request.port != conn->tunnel_port))
        return false;
    const std::string named = named_host(request);
    return named.empty() || same_host(named, conn->tunnel_host);
}

}  // namespace

bool tunnel_request_adopt(CONNECTION_T* conn) {
    if (conn->tunnel_host.empty() || !conn->request_header) return true;
    HEADER& request = *conn->request_header;
    if (!request_fits_tunnel(conn, request)) {
        putlog(LOG_SECURITY, "[IP:%s] Breach: request inside the tunnel to %s names another host",
               conn->client_ip.c_str(), conn->tunnel_host.c_str());
        refuse(conn, {.page = "badrequest",
                      .page_status = 400,
                      .logged_status = 400,
                      .filter = "-",
                      .reason = "host differs from the tunnel's",
                      .close = true});
        return false;
    }
    request.protocol = "https";
    request.host = conn->tunnel_host;
    request.port = conn->tunnel_port;
    if (request.port == 443)
        request.flags |= HEADER_DEFAULT_PORT;
    else
        request.flags &= ~HEADER_DEFAULT_PORT;
    request.type = HEADER_PROXY_FORM;
    header_complete(&request);
    if (!request.proxy_authorization && !conn->tunnel_proxy_authorization.empty())
        request.proxy_authorization = conn->tunnel_proxy_authorization;
    conn->flags |= FLAG_HTTPS | FLAG_HTTPS2;
    return true;
}
