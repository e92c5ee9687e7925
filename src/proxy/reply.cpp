#include "proxy/reply.h"

#include "http/header.h"
#include "http/header_io.h"
#include "net/socket.h"
#include "proxy/stages.h"

namespace {

bool client_gone(const CONNECTION_T* conn) {
    return (conn->flags & FLAG_CLIENT_DONE) || !conn->client_sock || conn->client_sock->closed;
}

}  // namespace

void reply_send(CONNECTION_T* conn, int status, const std::string& content_type,
                const std::string& body, const ReplyHeaders& headers, bool with_length) {
    if (client_gone(conn)) return;
    HeaderPtr response = header_new();
    response->type = HEADER_RESPONSE;
    response->code = status;
    if (!content_type.empty()) response->content_type = content_type;
    if (with_length) {
        response->flags |= HEADER_HAS_LENGTH;
        response->content_length = body.size();
    } else {
        conn->keepalive_client = 0;
    }
    for (const auto& [name, value] : headers) response->headers.push_back({1, name, value});
    header_send(response.get(), conn, 0, HEADER_KIND_TO_CLIENT);
    if (!(conn->flags & FLAG_HEAD) && !body.empty())
        conn->client_sock->Write(body.data(), static_cast<int>(body.size()));
    conn->client_sock->Flush();
    LogEntry& entry = conn->log_entry;
    entry.status = static_cast<unsigned>(status);
    entry.size = body.size();
    entry.mime = content_type;
}

void page_reply(CONNECTION_T* conn, const std::string& page) {
    reply_send(conn, 200, "text/html", page, {{"Cache-Control", "no-cache"}});
}

void redirect_reply(CONNECTION_T* conn, const std::string& location, const ReplyHeaders& headers) {
    if (client_gone(conn)) return;
    HeaderPtr response = header_new();
    response->type = HEADER_RESPONSE;
    response->code = 302;
    response->location = location;
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = 0;
    for (const auto& [name, value] : headers) response->headers.push_back({1, name, value});
    header_send(response.get(), conn, 0, HEADER_KIND_TO_CLIENT);
    conn->client_sock->Flush();
}

int refusal_status(const CONNECTION_T* conn, int status, int logged_status) {
    if (!conn->request_header || conn->request_header->type != HEADER_CONNECT) return status;
    if (logged_status >= 400) return logged_status;
    return status >= 300 ? status : 403;
}

int builtin_page(const std::string& title, CONNECTION_T* conn, int status, const char* text) {
    if ((conn->flags & FLAG_CLIENT_DONE) || !conn->client_sock || conn->client_sock->closed)
        return 0;
    status = refusal_status(conn, status, status);
    std::string body = "<html><head><title>" + title + "</title></head><body><h1>" + title +
                       "</h1><p>" + text + "</p></body></html>\n";
    reply_send(conn, status, "text/html", body,
               {{"X-Template", title}, {"Cache-Control", "no-cache"}});
    LogEntry& entry = conn->log_entry;
    entry.cache_code = LOG_CACHE_MISS;
    entry.peer_code = LOG_PEER_DIRECT;
    entry.peer = "quarvelin";
    entry.size = body.size();
    entry.status = static_cast<unsigned>(status);
    entry.mime = "text/html";
    return 1;
}

int template_send(const std::string& name, CONNECTION_T* conn, int status) {
    int sent = template_sender ? template_sender(name, conn, status)
                               : builtin_page(name, conn, status, "");
    // A client that got no answer must not be left waiting on a kept
    // connection for one.
    if (!sent) conn->keepalive_client = 0;
    return sent;
}
