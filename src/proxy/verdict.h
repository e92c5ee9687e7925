// The one refusal path: every answer the proxy gives in place of the
// origin's (a block page, an error page, a refusal without a page) is one
// `Verdict` value handed to `refuse`, which sends its page and records it.
#pragma once

#include <cstdint>
#include <string>

#include "logging/log.h"
#include "net/connection.h"

// `Verdict::logged_size` value that logs the size of the page sent.
constexpr std::int64_t VERDICT_PAGE_SIZE = -1;

// What the proxy answers and what the log records. The page status and the
// logged status differ on purpose in places: a block page goes out as a
// plain 200 page, so browsers show it, while the log counts a refusal (403).
struct Verdict {
    std::string page;         // template sent to the client; empty: no page from here
    int page_status = 200;    // status line of the page (a template entry may override it)
    int logged_status = 403;  // status of the log record
    std::string page_filter;  // FILTER variable of the page; empty: unset
    std::string page_reason;  // REASON variable of the page; empty: unset
    std::string filter = "security-restrictions";  // filter name of the log record
    std::string reason;                            // reason of the log record
    bool close = false;                            // the client connection closes after the answer
    std::int64_t logged_size = 0;                  // size of the log record, or VERDICT_PAGE_SIZE
    unsigned cache_code = LOG_CACHE_DENIED;        // cache result of the log record
};

// Sets the page's variables, sends the page (when the verdict names one and
// the client can still take it) and records the verdict in the log record.
// A verdict without a page may go with a reply prepared by a processor
// (stage 7): FLAG_VERDICT tells the pipeline that sends that reply to keep
// the logged status, which need not be the reply's status line.
void refuse(CONNECTION_T* conn, const Verdict& verdict);

// The log-record half of `refuse`, apart from any I/O: cache code, peer code
// LOG_PEER_DIRECT, peer "quarvelin", status, filter, reason and size
// (`page_size` stands in for VERDICT_PAGE_SIZE).
void verdict_record(LogEntry& entry, const Verdict& verdict, std::int64_t page_size);
