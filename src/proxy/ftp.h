// FTP gateway: ftp:// requests of HTTP clients, served over the control
// connection the pipeline opened to the FTP server. Files are relayed to
// the client; directories are rendered as an HTML listing.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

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
// Keeps the entries whose names match `pattern` (POSIX extended, without
// regard to case); an empty or invalid pattern keeps all.
void dir_list_filter(std::vector<dir_t>& list, const std::string& pattern);
// Stable sort: order 0 ascending, 1 descending; field 1 name (without
// case), 2 size (directories first when ascending), 3 date; any other
// field keeps the order.
void dir_list_sort(std::vector<dir_t>& list, int order, int field);
// The HTML page of a listing of ftp://host:port/path. Every name is
// escaped in the text and encoded in the links.
std::string dirlist_page(const std::string& host, int port, const std::string& path,
                         const std::vector<dir_t>& list);

// Serves an ftp:// request: 1 when answered normally, -1 on failure (a page
// has been sent and the control connection is not pooled).
int protocol_ftp(CONNECTION_T* conn);
