// FTP gateway: ftp:// requests of HTTP clients, served over the control
// connection the pipeline opened to the FTP server. Files are relayed to
// the client; directories are rendered as an HTML listing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "http/regexp.h"

struct CONNECTION_T;

// One entry of a directory listing, in listing order.
struct dir_t {
    int type = 0;       // 1 directory, 0 other
    unsigned mode = 0;  // permission bits
    std::string owner;
    std::string group;
    uint64_t size = 0;
    struct tm tm_time {};
    time_t time = 0;
    std::string name;  // a directory's name ends in "/"
};

// Parses a LIST reply (Unix or DOS style lines); unparsable lines are
// logged and skipped.
std::vector<dir_t> dir_list_parse(std::string_view buffer);
// The work one listing filter may do over all its entries: a pattern that
// backtracks catastrophically stops within a fraction of a second of CPU
// however long the listing (the per-match limits alone would allow
// minutes over a large listing), while an ordinary pattern takes a few
// dozen steps per name. The CPU ceiling holds where steps get dear: a
// back-reference over a name of megabytes.
constexpr std::uint64_t LISTING_FILTER_STEPS = 20'000'000;
constexpr std::chrono::milliseconds LISTING_FILTER_CPU{500};

// What dir_list_filter did.
struct DirFilterResult {
    bool abandoned = false;    // the budget ran out: the list is left whole
    std::size_t examined = 0;  // entries matched before it stopped
};
// Keeps the entries whose names match `pattern` (Perl syntax, without
// regard to case); an empty or invalid pattern keeps all. The matches
// together run under `budget`; a filter that needs more is abandoned and
// keeps all, as an invalid pattern does.
DirFilterResult dir_list_filter(std::vector<dir_t>& list, const std::string& pattern,
                                RegBudget& budget);
// The same under a budget of LISTING_FILTER_STEPS and LISTING_FILTER_CPU.
DirFilterResult dir_list_filter(std::vector<dir_t>& list, const std::string& pattern);
// Stable sort: order 0 ascending, 1 descending; field 1 name (without
// case), 2 size (directories first when ascending), 3 date; any other
// field keeps the order.
void dir_list_sort(std::vector<dir_t>& list, int order, int field);
// The HTML page of a listing of ftp://host:port/path. Every name is
// escaped in the text and encoded in the links; a non-empty `notice` is
// shown above the table.
std::string dirlist_page(const std::string& host, int port, const std::string& path,
                         const std::vector<dir_t>& list, std::string_view notice = {});

// Serves an ftp:// request: 1 when answered normally, -1 on failure (a page
// has been sent and the control connection is not pooled).
int protocol_ftp(CONNECTION_T* conn);
