#include "proxy/ftp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "http/filebuf.h"
#include "http/ftp_text.h"
#include "http/header.h"
#include "http/regexp.h"
#include "http/text.h"
#include "http/time_util.h"
#include "http/url.h"
#include "logging/log.h"
#include "net/connection.h"
#include "net/general.h"
#include "net/network.h"
#include "net/socket.h"
#include "net/unique_fd.h"
#include "proxy/pipeline.h"
#include "proxy/proto_http.h"
#include "proxy/templates.h"
#include "proxy/transfer.h"

namespace {

// What the log shows in place of an FTP password.
constexpr const char* PASSWORD_MASK = "********";
// A reply wait gives up after this many lines without the awaited final
// line, so a server that sends continuation lines forever cannot hold the
// worker.
constexpr int REPLY_LINES_MAX = 1000;
// A listing is read whole; one longer than this is cut (an endless listing
// ends here).
constexpr size_t LISTING_MAX = 16u << 20;
constexpr int FTP_TIMEOUT_DEFAULT = 60;

int ftp_timeout() {
    const int t = ftp_section != nullptr ? ftp_section->timeout_get() : 0;
    return t > 0 ? t : FTP_TIMEOUT_DEFAULT;
}

const char* ip(const CONNECTION_T* conn) {
    return conn->client_ip.c_str();
}

// Sends one command line on the control connection.
bool ftp_send(CONNECTION_T* conn, const std::string& line) {
    if (!conn->server_sock) return false;
    const std::string text = line + "\r\n";
    if (conn->server_sock->Write(text.data(), static_cast<int>(text.size())) < 0) return false;
    conn->server_sock->Flush();
    return true;
}

// Reads one reply line; nullopt when none came within the FTP time-out.
std::optional<std::string> ftp_line(CONNECTION_T* conn) {
    char line[1024];
    const int got = conn->server_sock->GetLine(line, sizeof line, ftp_timeout());
    if (got <= 0) return std::nullopt;
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    putlog(LOG_DEBUG | LOG_REQUESTS, "FTP: response: %s", text.c_str());
    return text;
}

// The code of a reply's final line ("227 ..."), or 0 for a continuation
// line ("220-...") or a line that carries no code.
int final_code(const std::string& line) {
    if (line.size() < 3 || !isdigit(static_cast<unsigned char>(line[0])) ||
        !isdigit(static_cast<unsigned char>(line[1])) ||
        !isdigit(static_cast<unsigned char>(line[2])))
        return 0;
    if (line.size() > 3 && line[3] != ' ') return 0;
    return std::atoi(line.substr(0, 3).c_str());
}

// Reads replies until one with code a or b (returned), an error reply
// (4xx or 5xx, returned as it is: no awaited code follows an error), or
// nothing within the time-out (-1); a of 0 takes any final reply. `text`
// receives the deciding line.
int ftp_code_wait(CONNECTION_T* conn, int a, int b, std::string* text = nullptr) {
    for (int lines = 0; lines < REPLY_LINES_MAX; ++lines) {
        const std::optional<std::string> line = ftp_line(conn);
        if (!line) return -1;
        const int code = final_code(*line);
        if (code == 0) continue;
        if (a == 0 || code == a || code == b || code >= 400) {
            if (text != nullptr) *text = *line;
            return code;
        }
    }
    return -1;
}

// The address of the FTP server at the other end of the control connection.
std::optional<sockaddr_storage> control_peer(const CONNECTION_T* conn) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(conn->server_sock->fd_get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
        return std::nullopt;
    return peer;
}

std::string address_text(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    return text;
}

std::string address_text(const in_addr& a) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Whether two socket addresses name the same host (ports aside).
bool same_host(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

// The data port of a PASV reply. Its address only lends the port: a
// different one is logged and ignored.
std::optional<uint16_t> pasv_port(CONNECTION_T* conn, const sockaddr_storage& server) {
    if (!ftp_send(conn, "PASV")) return std::nullopt;
    std::string reply;
    if (ftp_code_wait(conn, 0, 0, &reply) != 227) return std::nullopt;
    const size_t open = reply.find('(');
    const size_t close = reply.find(')', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    const std::optional<sockaddr_in> offered =
        ftpport_parse(std::string_view(reply).substr(open + 1, close - open - 1));
    if (!offered || offered->sin_port == 0) {
        putlog(LOG_WARNINGS | LOG_SECURITY, "ftp: [IP:%s] unusable PASV reply: %s", ip(conn),
               reply.c_str());
        return std::nullopt;
    }
    const auto& own = reinterpret_cast<const sockaddr_in&>(server);
    if (offered->sin_addr.s_addr != own.sin_addr.s_addr)
        putlog(LOG_WARNINGS | LOG_SECURITY,
               "ftp: [IP:%s] PASV address %s differs from the server's %s; using %s", ip(conn),
               address_text(offered->sin_addr).c_str(), address_text(server).c_str(),
               address_text(server).c_str());
    return ntohs(offered->sin_port);
}

// The data port the server offers in passive mode: EPSV first (RFC 2428,
// the one form an IPv6 server can answer), PASV when an IPv4 server
// refuses EPSV. A 229 reply that does not parse is not retried with PASV:
// the server answered, wrongly.
std::optional<uint16_t> passive_port(CONNECTION_T* conn, const sockaddr_storage& server) {
    if (!ftp_send(conn, "EPSV")) return std::nullopt;
    std::string reply;
    const int code = ftp_code_wait(conn, 0, 0, &reply);
    if (code == 229) {
        const std::optional<uint16_t> port = epsv_port_parse(reply);
        if (!port)
            putlog(LOG_WARNINGS | LOG_SECURITY, "ftp: [IP:%s] unusable EPSV reply: %s", ip(conn),
                   reply.c_str());
        return port;
    }
    if (code < 0 || server.ss_family != AF_INET) return std::nullopt;
    return pasv_port(conn, server);
}

// Opens a data connection and sends `command` on the control connection;
// returns the data descriptor once the server said it is sending (125 or
// 150), else an invalid one. The data connection always goes to the
// control connection's server address: a passive reply only lends its
// port, so a server cannot make the proxy connect elsewhere.
UniqueFd ftp_transfer_active(CONNECTION_T* conn, const std::string& command);

UniqueFd ftp_transfer_setup(CONNECTION_T* conn, const std::string& command) {
    if (ftp_section != nullptr && !ftp_section->passive_get())
        return ftp_transfer_active(conn, command);
    putlog(LOG_DEBUG | LOG_REQUESTS, "ftp: [IP:%s] setting up a PASV connection mode %s %s",
           ip(conn), conn->request_header->host.value_or("").c_str(), command.c_str());
    const std::optional<sockaddr_storage> server = control_peer(conn);
    if (!server) return UniqueFd();
    const std::optional<uint16_t> port = passive_port(conn, *server);
    if (!port) return UniqueFd();
    const std::string host = address_text(*server);
    UniqueFd data(net_connect(host.c_str(), *port, ftp_timeout()));
    if (!data.valid() || data.get() < 0) return UniqueFd();
    if (!ftp_send(conn, command)) return UniqueFd();
    const int code = ftp_code_wait(conn, 150, 125);
    if (code != 150 && code != 125) return UniqueFd();
    return data;
}

// Active mode: listens on the control connection's local address, tells
// the server with PORT (EPRT over IPv6), sends `command` and accepts the
// server's connection within the FTP time-out. A connection from any
// address other than the control connection's server is refused.
UniqueFd ftp_transfer_active(CONNECTION_T* conn, const std::string& command) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    const std::optional<sockaddr_storage> server = control_peer(conn);
    if (!server ||
        ::getsockname(conn->server_sock->fd_get(), reinterpret_cast<sockaddr*>(&local), &len) !=
            0 ||
        local.ss_family != server->ss_family)
        return UniqueFd();
    const socklen_t size = local.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (local.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(local).sin_port = 0;
    else
        reinterpret_cast<sockaddr_in6&>(local).sin6_port = 0;
    UniqueFd listener(::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    len = sizeof local;
    if (!listener.valid() ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&local), size) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return UniqueFd();
    std::string announce;
    if (local.ss_family == AF_INET) {
        const std::string hostport = ftpport_create(reinterpret_cast<const sockaddr_in&>(local));
        putlog(LOG_DEBUG | LOG_REQUESTS, "ftp: ftpport_create: %s", hostport.c_str());
        announce = "PORT " + hostport;
    } else {
        announce = "EPRT " + eprt_create(local);
    }
    if (!ftp_send(conn, announce) || ftp_code_wait(conn, 200, 200) != 200) return UniqueFd();
    if (!ftp_send(conn, command)) return UniqueFd();
    const int code = ftp_code_wait(conn, 150, 125);
    if (code != 150 && code != 125) return UniqueFd();
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, ftp_timeout() * 1000) <= 0) return UniqueFd();
    sockaddr_storage from{};
    len = sizeof from;
    UniqueFd data(
        ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
    if (!data.valid()) return UniqueFd();
    if (!same_host(from, *server)) {
        putlog(LOG_WARNINGS | LOG_SECURITY,
               "ftp: [IP:%s] data connection from %s refused: the server is %s", ip(conn),
               address_text(from).c_str(), address_text(*server).c_str());
        return UniqueFd();
    }
    return data;
}

// Reads from the data connection: -1 error or time-out, 0 end, else bytes.
ssize_t data_read(int fd, char* buf, size_t len) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, ftp_timeout() * 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        const ssize_t got = ::read(fd, buf, len);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

// Reads a whole data connection (at most LISTING_MAX bytes); nullopt when
// it failed before its end.
std::optional<std::string> ftp_transfer_string(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t got = data_read(fd, buf, sizeof buf);
        if (got < 0) return std::nullopt;
        if (got == 0) return out;
        out.append(buf, static_cast<size_t>(got));
        if (out.size() >= LISTING_MAX) return out;
    }
}

bool equal_method(const HEADER& request, const char* method) {
    return strcasecmp(request.method.value_or("").c_str(), method) == 0;
}

bool has_control_characters(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// A query parameter of the request's form part.
std::string form_value(std::string_view query, std::string_view name) {
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(start, end - start);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1));
        start = end + 1;
    }
    return "";
}

void send_text(CONNECTION_T* conn, const std::string& text) {
    if (!conn->client_sock || (conn->flags & FLAG_CLIENT_DONE)) return;
    conn->client_sock->Write(text.data(), static_cast<int>(text.size()));
}

// Ends a failed request: the page, its log status, the control connection
// left out of the pool.
int ftp_fail(CONNECTION_T* conn, const char* page, int page_status, int logged_status) {
    refuse(conn, {.page = page,
                  .page_status = page_status,
                  .logged_status = logged_status,
                  .filter = "-",
                  .reason = "-",
                  .logged_size = VERDICT_PAGE_SIZE});
    conn->keepalive_server = 0;
    return -1;
}

// USER / PASS / TYPE I. True when logged in.
bool ftp_login(CONNECTION_T* conn, const std::string& user, const std::string& password) {
    const std::string& host = conn->request_header->host.value_or("");
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!(conn->flags & FLAG_POOLED_SERVER)) {
            putlog(LOG_DEBUG | LOG_REQUESTS, "FTP: sending username: %s", user.c_str());
            ftp_send(conn, "USER " + user);
            const int code = ftp_code_wait(conn, 331, 230);
            if (code == 530) {
                putlog(LOG_ERRORS, "ftp: [IP:%s] authentication failed for user: %s", ip(conn),
                       user.c_str());
                ftp_fail(conn, "badauth", 530, 530);
                return false;
            }
            if (code == -1 || code >= 400) {
                putlog(LOG_ERRORS, "ftp: [IP:%s] connection failed to %s %s", ip(conn),
                       host.c_str(), conn->request_header->file.value_or("").c_str());
                ftp_fail(conn, "noconnect", 200, 503);
                return false;
            }
            if (code == 331) {
                // The password itself never reaches the log.
                putlog(LOG_DEBUG | LOG_REQUESTS, "FTP: sending password: %s", PASSWORD_MASK);
                ftp_send(conn, "PASS " + password);
                const int pass = ftp_code_wait(conn, 230, 202);
                if (pass != 230 && pass != 202) {
                    putlog(
                        LOG_WARNINGS | LOG_REQUESTS,
                        "ftp: [IP:%s] authentication failed for user: %s, reason: invalid password",
                        ip(conn), user.c_str());
                    ftp_fail(conn, "badauth", 200, 530);
                    return false;
                }
            }
        }
        ftp_send(conn, "TYPE I");
        if (ftp_code_wait(conn, 200, 200) == 200) {
            conn->flags |= FLAG_POOLED_SERVER;
            conn->keepalive_server = 1;
            return true;
        }
        if (!(conn->flags & FLAG_POOLED_SERVER)) break;
        // A pooled connection that no longer answers: log in afresh.
        conn->flags &= ~FLAG_POOLED_SERVER;
    }
    putlog(LOG_WARNINGS | LOG_REQUESTS, "ftp: [IP:%s] connection failed to %s %s", ip(conn),
           host.c_str(), conn->request_header->file.value_or("").c_str());
    ftp_fail(conn, "noconnect", 200, 503);
    return false;
}

void finish_log(CONNECTION_T* conn, const char* mime) {
    conn->log_entry.status = 200;
    conn->log_entry.size = conn->bytes_to_client;
    conn->log_entry.mime = mime;
}

// The listing's own URL, as its page links to itself.
std::string listing_url(const HEADER& request, const std::string& path) {
    return "ftp://" + request.host.value_or("") +
           (request.port != 21 ? ":" + std::to_string(request.port) : "") + url_encode(path);
}

// Runs the listing form's action. Only a POST whose Referer is the listing
// itself may change the server: a link or a page elsewhere cannot make a
// client delete files. Replies are read, so the listing that follows sees
// the change. False (page sent) for a refused form.
bool form_actions(CONNECTION_T* conn, const std::string& path) {
    const HEADER& request = *conn->request_header;
    if (!equal_method(request, "POST")) return true;
    std::unique_ptr<Filebuf> owned;
    const Filebuf* body = conn->request_body.get();
    if (body == nullptr) {
        owned = http_transfer_filebuf(conn, SIDE_CLIENT);
        body = owned.get();
    }
    const std::string form = body != nullptr ? std::string(body->view()) : std::string();
    const std::string action = form_value(form, "action");
    if (action.empty()) return true;
    const std::string referer = request.referer.value_or("");
    const std::string own = listing_url(request, path);
    if (referer.compare(0, own.size(), own) != 0 ||
        (referer.size() > own.size() && referer[own.size()] != '?')) {
        putlog(LOG_SECURITY, "[IP:%s] ftp: form action %s refused: referer %s", ip(conn),
               action.c_str(), referer.c_str());
        refuse(conn, {.page = "badrequest",
                      .page_status = 403,
                      .logged_status = 403,
                      .filter = "-",
                      .reason = "FTP form without its listing as referer",
                      .close = true});
        return false;
    }
    const std::string argument = form_value(form, "argument");
    const std::string filename = form_value(form, "filename");
    if (has_control_characters(argument) || has_control_characters(filename)) {
        refuse(conn, {.page = "badrequest",
                      .page_status = 400,
                      .logged_status = 400,
                      .filter = "-",
                      .reason = "line break in FTP request",
                      .close = true});
        return false;
    }
    std::vector<std::string> commands;
    if (action == "mkdir" && !argument.empty()) commands.push_back("MKD " + argument);
    if (action == "raw" && !argument.empty()) commands.push_back(argument);
    if (action == "delete" && !filename.empty()) commands.push_back("DELE " + filename);
    if (action == "rmdir" && !filename.empty()) commands.push_back("RMD " + filename);
    if (action == "rename" && !filename.empty() && !argument.empty()) {
        commands.push_back("RNFR " + filename);
        commands.push_back("RNTO " + argument);
    }
    for (const std::string& command : commands) {
        putlog(LOG_REQUESTS, "ftp: [IP:%s] form action: %s", ip(conn), command.c_str());
        ftp_send(conn, command);
        ftp_code_wait(conn, 0, 0);  // any final reply
    }
    return true;
}

// The listing form's regular-expression filter. Returns the notice for the
// page: empty, or why the listing is shown unfiltered.
std::string filter_listing(CONNECTION_T* conn, std::vector<dir_t>& entries,
                           const std::string& pattern) {
    const size_t total = entries.size();
    const DirFilterResult result = dir_list_filter(entries, pattern);
    if (!result.abandoned) return {};
    putlog(LOG_WARNINGS | LOG_REQUESTS,
           "ftp: [IP:%s] listing filter %s abandoned after %zu of %zu entries: over its budget of "
           "%llu matching steps or %lld ms of CPU",
           ip(conn), pattern.c_str(), result.examined, total,
           static_cast<unsigned long long>(LISTING_FILTER_STEPS),
           static_cast<long long>(LISTING_FILTER_CPU.count()));
    return "Regexp match abandoned: the pattern needs too much work for this listing; every entry "
           "is shown.";
}

int serve_directory(CONNECTION_T* conn, const std::string& path, std::string_view query) {
    const HEADER& request = *conn->request_header;
    const std::string host = request.host.value_or("");
    if (path.empty() || path.back() != '/') {
        send_text(conn, "HTTP/1.1 302 Found\r\nLocation: ftp://" + host +
                            (request.port != 21 ? ":" + std::to_string(request.port) : "") +
                            url_encode(path + "/") + "\r\nContent-Length: 0\r\n\r\n");
        conn->client_sock->Flush();
        conn->log_entry.status = 302;
        return 1;
    }
    if (!form_actions(conn, path)) {
        conn->keepalive_server = 0;
        return -1;
    }
    UniqueFd data = ftp_transfer_setup(conn, "LIST");
    std::optional<std::string> listing =
        data.valid() ? ftp_transfer_string(data.get()) : std::nullopt;
    data.reset();
    if (!listing) {
        putlog(LOG_ERRORS, "ftp: [IP:%s] failed to LIST %s %s", ip(conn), host.c_str(),
               path.c_str());
        return ftp_fail(conn, "noconnect", 200, 503);
    }
    ftp_code_wait(conn, 226, 250);
    // The "raw" URL command shows the listing as the server sent it.
    if (url_command_find(conn->url_commands, "raw") != nullptr) {
        Filebuf raw;
        raw.Add(*listing);
        if (url_command_pages.Show("raw", conn, &raw)) {
            conn->log_entry.status = 200;
            conn->log_entry.size = conn->bytes_to_client;
            return 1;
        }
    }
    std::vector<dir_t> entries = dir_list_parse(*listing);
    const std::string notice = form_value(query, "action") == "rematch"
                                   ? filter_listing(conn, entries, form_value(query, "argument"))
                                   : std::string();
    const std::string order = form_value(query, "order");
    const std::string field = form_value(query, "field");
    const int field_number = field == "name" ? 1 : field == "size" ? 2 : field == "date" ? 3 : 0;
    if ((order == "ascending" || order == "descending") && field_number != 0) {
        dir_list_sort(entries, order == "descending" ? 1 : 0, field_number);
    } else if (ftp_section != nullptr && ftp_section->sortfield_get() != 0) {
        dir_list_sort(entries, ftp_section->sortorder_get(), ftp_section->sortfield_get());
    }
    const std::string page = dirlist_page(host, request.port, path, entries, notice);
    send_text(
        conn,
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-cache\r\n"
        "Content-Length: " +
            std::to_string(page.size()) + "\r\n\r\n");
    send_text(conn, page);
    conn->client_sock->Flush();
    conn->bytes_to_client += page.size();
    finish_log(conn, "text/html");
    return 1;
}

// The file's size as the server answers SIZE (RFC 3659), the only number
// the response's framing may rest on: a listing's size column is free text
// ("1,234", "-1"). Nullopt when the server has no SIZE or its answer is not
// one plain number.
std::optional<uint64_t> ftp_size(CONNECTION_T* conn, const std::string& path) {
    if (!ftp_send(conn, "SIZE " + path)) return std::nullopt;
    std::string reply;
    if (ftp_code_wait(conn, 0, 0, &reply) != 213) return std::nullopt;
    const std::optional<uint64_t> size = ftp_size_reply_parse(reply);
    if (!size)
        putlog(LOG_WARNINGS | LOG_REQUESTS, "ftp: [IP:%s] unusable SIZE reply for %s: %s", ip(conn),
               path.c_str(), reply.c_str());
    return size;
}

// The file's modification time as the server answers MDTM (RFC 3659), to
// the second; nullopt when the server has no MDTM or its answer is no
// time.
std::optional<time_t> ftp_mdtm(CONNECTION_T* conn, const std::string& path) {
    if (!ftp_send(conn, "MDTM " + path)) return std::nullopt;
    std::string reply;
    if (ftp_code_wait(conn, 0, 0, &reply) != 213) return std::nullopt;
    const std::optional<time_t> when = ftp_mdtm_reply_parse(reply);
    if (!when)
        putlog(LOG_WARNINGS | LOG_REQUESTS, "ftp: [IP:%s] unusable MDTM reply for %s: %s", ip(conn),
               path.c_str(), reply.c_str());
    return when;
}

// After a file's body went through the response path: the client
// connection is kept only when it got exactly the body its header
// announced, the control connection only when the server ended the
// transfer as it should.
void transfer_finish(CONNECTION_T* conn, std::unique_ptr<Socket>& data, const GatewayEnd& end,
                     std::optional<uint64_t> length, const std::string& path) {
    const unsigned long long announced = length.value_or(0);
    if (end.refused) {
        // The rest of the file is not wanted: closing the data connection
        // aborts the transfer, and the server's final reply to it (426, or
        // 226 when all was sent) leaves the control connection reusable.
        data.reset();
        if (ftp_code_wait(conn, 0, 0) < 0) conn->keepalive_server = 0;
        return;
    }
    bool complete = false;
    if (!length) {
        // Without a length the body ends where the data connection does.
        complete = !(conn->flags & FLAG_TRANSFER_FAILED);
    } else if (!end.body_ended) {
        putlog(LOG_WARNINGS | LOG_REQUESTS,
               "ftp: [IP:%s] %s ended before its %llu bytes; client closed", ip(conn), path.c_str(),
               announced);
    } else {
        // The client has its whole body; the server's end of file tells
        // whether it meant the same length.
        char byte;
        const ssize_t more = data->in_count > 0 ? 1 : data_read(data->fd_get(), &byte, 1);
        complete = more == 0;
        if (more > 0)
            putlog(LOG_WARNINGS | LOG_SECURITY,
                   "ftp: [IP:%s] %s brought more than its %llu bytes; the rest dropped and the "
                   "client closed",
                   ip(conn), path.c_str(), announced);
    }
    if (complete) {
        const int code = ftp_code_wait(conn, 226, 250);
        if (code != 226 && code != 250) conn->keepalive_server = 0;
        return;
    }
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
}

int serve_file(CONNECTION_T* conn, const std::string& path) {
    const HEADER& request = *conn->request_header;
    const std::string host = request.host.value_or("");
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    ftp_send(conn, "CWD " + parent);
    const int cwd = ftp_code_wait(conn, 250, 550);
    if (cwd == -1) return ftp_fail(conn, "noconnect", 200, 503);
    if (cwd == 550) {
        putlog(LOG_REQUESTS, "ftp: [IP:%s] file not found %s %s", ip(conn), host.c_str(),
               path.c_str());
        return ftp_fail(conn, "nofile", 200, 404);
    }
    if (cwd != 250) {
        putlog(LOG_ERRORS, "ftp: [IP:%s]Bad response from FTP server for %s %s", ip(conn),
               host.c_str(), path.c_str());
        return ftp_fail(conn, "badresponse", 200, 503);
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + ftp_content_type(name) + "\r\n";
    std::optional<time_t> modified = ftp_mdtm(conn, path);
    if (!modified) {
        // Without MDTM the parent's listing dates the file (to the minute
        // at best).
        UniqueFd list = ftp_transfer_setup(conn, "LIST");
        std::optional<std::string> listing =
            list.valid() ? ftp_transfer_string(list.get()) : std::nullopt;
        list.reset();
        if (!listing) {
            putlog(LOG_ERRORS, "ftp: [IP:%s] failed to LIST %s %s", ip(conn), host.c_str(),
                   parent.c_str());
            return ftp_fail(conn, "noconnect", 200, 404);
        }
        ftp_code_wait(conn, 226, 250);
        const std::vector<dir_t> entries = dir_list_parse(*listing);
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const dir_t& e) { return e.name == name; });
        if (entry != entries.end()) modified = entry->time;
    }
    if (modified) {
        // The cache revalidates a stored copy by this date.
        head += "Last-Modified: " + http_date(*modified) + "\r\n";
    } else {
        putlog(LOG_WARNINGS | LOG_REQUESTS,
               "ftp: [IP:%s] failed to retrieve FTP file information %s %s", ip(conn), host.c_str(),
               path.c_str());
    }
    const std::optional<uint64_t> length = ftp_size(conn, path);
    if (length) {
        head += "Content-Length: " + std::to_string(*length) + "\r\n";
    } else {
        // No length to frame the body by: it ends where the connection does.
        conn->keepalive_client = 0;
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    bool retr_failed = false;
    const auto open = [&]() -> std::unique_ptr<Socket> {
        UniqueFd fd = ftp_transfer_setup(conn, "RETR " + path);
        if (!fd.valid()) {
            retr_failed = true;
            return nullptr;
        }
        return std::make_unique<Socket>(fd.release());
    };
    std::unique_ptr<Socket> data;
    GatewayEnd end;
    const int result = protocol_gateway_respond(conn, head, open, data, end);
    if (retr_failed) {
        putlog(LOG_ERRORS, "ftp: [IP:%s] failed to retrieve FTP file %s %s", ip(conn), host.c_str(),
               path.c_str());
        return ftp_fail(conn, "nofile", 200, 404);
    }
    if (end.body_opened && data) transfer_finish(conn, data, end, length, path);
    return result;
}

}  // namespace

// ---------------------------------------------------------------- listing

namespace {

void split_blanks(std::string_view line, std::vector<std::string_view>& columns) {
    columns.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        columns.push_back(line.substr(i, j - i));
        i = j;
    }
}

std::string join_from(const std::vector<std::string_view>& columns, size_t first) {
    std::string out;
    for (size_t k = first; k < columns.size(); ++k) {
        if (k > first) out += ' ';
        out.append(columns[k]);
    }
    return out;
}

bool parse_time(const std::string& text, const char* format, struct tm& tm) {
    const char* end = strptime(text.c_str(), format, &tm);
    return end != nullptr && *end == '\0';
}

}  // namespace

std::vector<dir_t> dir_list_parse(std::string_view buffer) {
    std::vector<dir_t> list;
    std::vector<std::string_view> columns;
    time_t now = time(nullptr);
    struct tm today {};
    gmtime_r(&now, &today);
    size_t start = 0;
    while (start < buffer.size()) {
        size_t end = buffer.find('\n', start);
        if (end == std::string_view::npos) end = buffer.size();
        std::string_view line = buffer.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || strncasecmp(std::string(line.substr(0, 5)).c_str(), "total", 5) == 0)
            continue;
        split_blanks(line, columns);
        size_t count = columns.size();
        for (size_t k = 0; k < columns.size(); ++k)
            if (columns[k] == "->") {
                count = k;
                break;
            }
        const std::string text(line);
        dir_t entry;
        // DOS style: date, time, size or "<DIR>", then a name that may hold
        // blanks itself (so four columns or more, below the nine of Unix).
        const bool dos = count >= 4 && count < 9 &&
                         parse_time(std::string(columns[0]) + " " + std::string(columns[1]),
                                    "%m-%d-%y %I:%M%p", entry.tm_time);
        if (dos) {
            entry.name = join_from(columns, 3);
            entry.size = ftp_listing_size(columns[2]).value_or(0);
            entry.type = strcasestr(std::string(columns[2]).c_str(), "dir") != nullptr ? 1 : 0;
            entry.mode = mode_parse("drwxr-xr-x");
        } else if (count >= 9) {
            const std::string when = std::string(columns[5]) + " " + std::string(columns[6]) + " " +
                                     std::string(columns[7]);
            const bool has_clock = columns[7].find(':') != std::string_view::npos;
            if (!parse_time(when, has_clock ? "%b %d %H:%M" : "%b %d %Y", entry.tm_time)) continue;
            if (has_clock) entry.tm_time.tm_year = today.tm_year;
            entry.name = join_from(columns, 8);
            if (columns[0].front() == 'l') {
                const size_t arrow = entry.name.find(" ->");
                if (arrow != std::string::npos) entry.name.resize(arrow);
            }
            entry.size = ftp_listing_size(columns[4]).value_or(0);
            entry.owner = std::string(columns[2]);
            entry.group = std::string(columns[3]);
            entry.mode = mode_parse(columns[0]);
            entry.type = columns[0].front() == 'd' ? 1 : 0;
        } else {
            putlog(LOG_ERRORS | LOG_NETWORK, "FTP: columns: %d: unparsable ftp dir entry: %s",
                   static_cast<int>(count), text.c_str());
            continue;
        }
        putlog(LOG_DEBUG | LOG_HEADER, "FTP: columns: %d: parsing ftp dir entry: %s",
               static_cast<int>(count), text.c_str());
        entry.time = timegm(&entry.tm_time);
        if (entry.type == 1) entry.name += '/';
        list.push_back(std::move(entry));
    }
    return list;
}

// The pattern comes from the request, so it is matched under the regex
// layer's per-match limits and under one budget for the whole listing.
DirFilterResult dir_list_filter(std::vector<dir_t>& list, const std::string& pattern,
                                RegBudget& budget) {
    DirFilterResult result;
    if (pattern.empty()) return result;
    RegexPtr compiled = reg_compile(pattern, REG_COMPILE_ICASE | REG_COMPILE_COUNTED);
    if (!compiled) return result;
    std::vector<bool> keep(list.size());
    for (; result.examined < list.size(); ++result.examined) {
        const RegResult r = reg_match(compiled.get(), list[result.examined].name, budget);
        if (r == RegResult::budget) {
            result.abandoned = true;
            return result;
        }
        keep[result.examined] = r == RegResult::match;
    }
    size_t next = 0;
    for (size_t k = 0; k < list.size(); ++k) {
        if (!keep[k]) continue;
        if (next != k) list[next] = std::move(list[k]);
        ++next;
    }
    list.resize(next);
    return result;
}

DirFilterResult dir_list_filter(std::vector<dir_t>& list, const std::string& pattern) {
    RegBudget budget(LISTING_FILTER_STEPS, LISTING_FILTER_CPU);
    return dir_list_filter(list, pattern, budget);
}

void dir_list_sort(std::vector<dir_t>& list, int order, int field) {
    const bool descending = order == 1;
    auto before = [&](const dir_t& a, const dir_t& b) {
        switch (field) {
            case 1: {
                const int c = strcasecmp(a.name.c_str(), b.name.c_str());
                return descending ? c > 0 : c < 0;
            }
            case 2:
                if (a.type != b.type) return descending ? a.type < b.type : a.type > b.type;
                return descending ? a.size > b.size : a.size < b.size;
            case 3:
                return descending ? a.time > b.time : a.time < b.time;
            default:
                return false;
        }
    };
    std::stable_sort(list.begin(), list.end(), before);
}

std::string dirlist_page(const std::string& host, int port, const std::string& path,
                         const std::vector<dir_t>& list, std::string_view notice) {
    auto esc = [](std::string_view t) { return string_to_html(t, 0, 0); };
    const std::string title =
        "Directory listing for ftp://" + host + ":" + std::to_string(port) + path;
    std::string page = page_head(nullptr, esc(title), false) + "<h1>" + esc(path) + "</h1>\n";
    if (!notice.empty()) page += "<p class=\"notice\">" + esc(notice) + "</p>\n";
    page += "<table class=\"list\">\n<tr>";
    for (const char* field : {"name", "size", "date"})
        page += std::string("<th>") + field + " <a href=\"?order=descending&amp;field=" + field +
                "\">&uarr;</a> <a href=\"?order=ascending&amp;field=" + field +
                "\">&darr;</a></th>";
    page += "</tr>\n";
    bool even = true;
    for (const dir_t& entry : list) {
        page += std::string("<tr class=\"") + (even ? "listeven" : "listodd") +
                "\"><td><a href=\"" + esc(url_encode(entry.name)) + "\">" + esc(entry.name) +
                "</a></td><td>" +
                (entry.type == 1 ? std::string("DIR") : esc(filesize(entry.size))) + "</td><td>" +
                esc(http_date(entry.time)) + "</td></tr>\n";
        even = !even;
    }
    page += "</table>\n<form method=\"get\" action=\"" + esc(url_encode(path)) +
            "\">\n<p>Regexp match <input type=\"hidden\" name=\"action\" value=\"rematch\">"
            "<input type=\"text\" name=\"argument\"> <input type=\"submit\" "
            "value=\"Filter\"></p>\n</form>\n"
            "<form method=\"post\" action=\"" +
            esc(url_encode(path)) + "\">\n<p>Entry name <input type=\"text\" name=\"filename\">\n";
    for (const auto& [label, value] : {std::pair{"Delete", "delete"},
                                       {"Rename", "rename"},
                                       {"Mkdir", "mkdir"},
                                       {"Rmdir", "rmdir"},
                                       {"Raw command", "raw"}})
        page += std::string("<input type=\"radio\" name=\"action\" value=\"") + value + "\">" +
                label + "\n";
    page +=
        "<input type=\"text\" name=\"argument\"> <input type=\"submit\" "
        "value=\"Submit\"></p>\n</form>\n"
        "</body></html>\n";
    return page;
}

// ---------------------------------------------------------------- request

int protocol_ftp(CONNECTION_T* conn) {
    if (!conn->request_header || !conn->server_sock) return ftp_fail(conn, "noconnect", 200, 503);
    const HEADER& request = *conn->request_header;
    const std::string url = request.url.value_or("");
    putlog((conn->flags & FLAG_PREFETCH) ? LOG_PREFETCH : LOG_REQUESTS, "%s %s",
           request.method.value_or("GET").c_str(), url.c_str());
    const std::string file = request.file.value_or("/");
    const size_t question = file.find('?');
    const std::string_view query = question == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(file).substr(question + 1);
    std::string path = url_decode(file.substr(0, question));
    if (path.empty()) path = "/";
    std::string user = request.username.value_or("");
    std::string password = request.password.value_or("");
    if (user.empty()) {
        user = ftp_section != nullptr ? ftp_section->username_get() : "anonymous";
        password = ftp_section != nullptr ? ftp_section->password_get() : "";
    }
    // No decoded line break may reach the control connection: it would end
    // the command and start another of the client's choosing.
    if (has_control_characters(path) || has_control_characters(user) ||
        has_control_characters(password)) {
        putlog(LOG_SECURITY, "[IP:%s] ftp: line break in the request refused: %s", ip(conn),
               url.c_str());
        refuse(conn, {.page = "badrequest",
                      .page_status = 400,
                      .logged_status = 400,
                      .filter = "-",
                      .reason = "line break in FTP request",
                      .close = true});
        conn->keepalive_server = 0;
        return -1;
    }
    if (!ftp_login(conn, user, password)) return -1;
    ftp_send(conn, "CWD " + path);
    const int cwd = ftp_code_wait(conn, 250, 550);
    if (cwd == -1) {
        putlog(LOG_ERRORS | LOG_REQUESTS, "ftp: [IP:%s] failed to change directory to %s", ip(conn),
               path.c_str());
        return ftp_fail(conn, "noconnect", 200, 503);
    }
    const int result = cwd == 250 ? serve_directory(conn, path, query) : serve_file(conn, path);
    if (result < 0) conn->keepalive_server = 0;
    return result;
}
