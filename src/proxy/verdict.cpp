#include "proxy/verdict.h"

#include "http/header.h"
#include "proxy/reply.h"

void verdict_record(LogEntry& entry, const Verdict& verdict, std::int64_t page_size) {
    entry.cache_code = verdict.cache_code;
    entry.peer_code = LOG_PEER_DIRECT;
    entry.peer = "quarvelin";
    entry.status = static_cast<unsigned>(verdict.logged_status);
    const std::int64_t size =
        verdict.logged_size == VERDICT_PAGE_SIZE ? page_size : verdict.logged_size;
    entry.size = static_cast<decltype(entry.size)>(size < 0 ? 0 : size);
    entry.filter_name = verdict.filter;
    entry.filter_reason = verdict.reason;
}

namespace {

bool connect_request(const CONNECTION_T* conn) {
    return conn->request_header && conn->request_header->type == HEADER_CONNECT;
}

}  // namespace

void refuse(CONNECTION_T* conn, const Verdict& verdict) {
    conn->variables.erase("FILTER");
    conn->variables.erase("REASON");
    if (!verdict.page_filter.empty()) conn->variables["FILTER"] = verdict.page_filter;
    if (!verdict.page_reason.empty()) conn->variables["REASON"] = verdict.page_reason;
    // A refused CONNECT closes its connection after the answer.
    if (verdict.close || connect_request(conn)) conn->keepalive_client = 0;
    // A page that was sent leaves its size in the log record.
    conn->log_entry.size = 0;
    if (!verdict.page.empty())
        template_send(verdict.page, conn,
                      refusal_status(conn, verdict.page_status, verdict.logged_status));
    verdict_record(conn->log_entry, verdict, static_cast<std::int64_t>(conn->log_entry.size));
    conn->flags |= FLAG_VERDICT;
}
