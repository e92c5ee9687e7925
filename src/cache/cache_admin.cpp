// The two administration views of the object cache: the "cache" page of
// the web interface (fill of memory and stores; list and delete objects
// by URL pattern, time and size ranges) and the page of the "cache" URL
// command (the cached copy of one URL).
#include "cache/cache_admin.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/pattern.h"
#include "config/fields.h"
#include "http/filebuf.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/text.h"
#include "http/time_util.h"
#include "logging/log.h"
#include "net/connection.h"
#include "proxy/pipeline.h"

namespace {

constexpr const char* MONTHS[] = {"January",   "February", "March",    "April",
                                  "May",       "June",     "July",     "August",
                                  "September", "October",  "November", "December"};

// Every value taken from the request or from the cache goes through this before it enters the
// page, including the pattern echoed back into the form and each listed key.
std::string esc(std::string_view text) {
    return string_to_html(text, 0, 0);
}

// A missing field and a field sent empty both come back as an empty string, so callers cannot tell
// them apart.
std::string param(const InterfaceParams& params, std::string_view name) {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

// A whole decimal number in [lo, hi], or `fallback`.
int number_field(const InterfaceParams& params, std::string_view name, int lo, int hi,
                 int fallback) {
    // At most nine digits keeps std::stoi within int range, since 999999999 is below 2^31, and it
    // never throws. A sign, space or other non-digit gives the fallback, as does a value outside
    // [lo, hi]. For example, day "31" gives 31, while "32", "-1" or "" give the fallback.
    const std::string text = param(params, name);
    if (text.empty() || text.size() > 9) return fallback;
    for (char c : text)
        if (c < '0' || c > '9') return fallback;
    const int value = std::stoi(text);
    return value < lo || value > hi ? fallback : value;
}

}  // namespace

// Lengths are compared first, so only a whole name matches: "march" gives 2, but "Mar" or "" give
// 0, which is January.
int month_index(std::string_view name) {
    for (int i = 0; i < 12; ++i) {
        const std::string_view m = MONTHS[i];
        if (m.size() == name.size() && strncasecmp(m.data(), name.data(), m.size()) == 0) return i;
    }
    return 0;
}

// The defaults are taken in UTC from `now`. With the bound's checkbox on, the defaults are
// returned and the submitted fields are ignored.
CacheBound bound_read(const InterfaceParams& params, const std::string& prefix, bool after,
                      std::time_t now) {
    // The page's times are all UTC, as the stored ones it compares them with.
    std::tm cur{};
    gmtime_r(&now, &cur);
    CacheBound b;
    if (after) {
        b = {0, 1, 1970, 0, 0};
    } else {
        b = {cur.tm_mon, cur.tm_mday, cur.tm_year + 1900, cur.tm_hour, cur.tm_min};
    }
    if (param(params, prefix + (after ? "epoch" : "curtime")) == "on") return b;
    // The defaults are kept in `d` because `b` is overwritten field by field and each fallback
    // must be the default, not a value already changed. For example, mbday=40 keeps today's day.
    const CacheBound d = b;
    // The month changes only when its field was sent; a present but unknown name becomes January,
    // not the default.
    if (params.count(prefix + "month")) b.month = month_index(param(params, prefix + "month"));
    b.day = number_field(params, prefix + "day", 1, 31, d.day);
    b.year = number_field(params, prefix + "year", 1970, 9999, d.year);
    b.hour = number_field(params, prefix + "hour", 0, 23, d.hour);
    b.minute = number_field(params, prefix + "minute", 0, 59, d.minute);
    return b;
}

// Seconds are zero. timegm normalises impossible dates instead of rejecting them: 31 February 2023
// becomes 3 March.
std::time_t bound_time(const CacheBound& b) {
    std::tm t{};
    t.tm_mon = b.month;
    t.tm_mday = b.day;
    t.tm_year = b.year - 1900;
    t.tm_hour = b.hour;
    t.tm_min = b.minute;
    return timegm(&t);
}

// When "allsizes" is on, the size fields are not read, so the range stays 0 to the largest
// uint64_t and matches every object.
CacheFilter filter_read(const InterfaceParams& params, std::time_t now) {
    CacheFilter f;
    f.show = param(params, "show") == "yes";
    f.remove = param(params, "delete") == "on";
    f.pattern = param(params, "pattern");
    f.modified_after = bound_read(params, "ma", true, now);
    f.modified_before = bound_read(params, "mb", false, now);
    f.accessed_after = bound_read(params, "aa", true, now);
    f.accessed_before = bound_read(params, "ab", false, now);
    f.all_sizes = param(params, "allsizes") == "on";
    f.min_size = 0;
    f.max_size = std::numeric_limits<uint64_t>::max();
    if (!f.all_sizes) {
        const std::string min = param(params, "minsize"), max = param(params, "maxsize");
        if (!min.empty()) f.min_size = string_to_longfilesize(min);
        if (!max.empty()) f.max_size = string_to_longfilesize(max);
    }
    return f;
}

namespace {

// For example, 5 becomes "05", so the hour and minute boxes keep a fixed width.
std::string two_digits(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", n);
    return buf;
}

// The controls carry the same names that bound_read reads, so a submitted form redraws with the
// values it was read from.
void date_line(std::string& page, const char* label, const std::string& prefix, const CacheBound& b,
               bool after, bool checked) {
    page += "<tr><td>" + std::string(label) + "</td><td><select name=\"" + prefix + "month\">\n";
    for (int i = 0; i < 12; ++i)
        page += "<option value=\"" + std::string(MONTHS[i]) + "\" " +
                (i == b.month ? "selected" : "") + ">" + MONTHS[i] + "\n";
    page += "</select> <select name=\"" + prefix + "day\">\n";
    for (int d = 1; d <= 31; ++d)
        page += "<option value=\"" + std::to_string(d) + "\"" + (d == b.day ? " selected" : "") +
                ">" + std::to_string(d) + "\n";
    page += "</select> <input type=\"text\" name=\"" + prefix + "year\" size=\"4\" value=\"" +
            std::to_string(b.year) + "\"> <input type=\"text\" name=\"" + prefix +
            "hour\" size=\"2\" value=\"" + two_digits(b.hour) + "\">:<input type=\"text\" name=\"" +
            prefix + "minute\" size=\"2\" value=\"" + two_digits(b.minute) +
            "\"> <input type=\"checkbox\" name=\"" + prefix + (after ? "epoch" : "curtime") + "\"" +
            (checked ? " checked" : "") + "> " + (after ? "Epoch time" : "Current time") +
            "</td></tr>\n";
}

// The hidden "show" field makes every submit list results. The delete checkbox is always drawn
// unchecked, so resubmitting the result page does not delete again.
void form_draw(std::string& page, const CacheFilter& f, const InterfaceParams& params) {
    auto on = [&](const char* name) { return param(params, name) == "on"; };
    page +=
        "<form action=\"cache\" method=\"POST\"><input type=\"hidden\" name=\"show\" "
        "value=\"yes\">\n";
    page += "<table class=\"list\">\n<tr><th colspan=\"2\">Regular expression match</th></tr>\n";
    page += "<tr><td>Pattern</td><td><input type=\"text\" name=\"pattern\" size=\"50\" value=\"" +
            esc(f.pattern) + "\"></td></tr>\n";
    date_line(page, "Modified after", "ma", f.modified_after, true, on("maepoch"));
    date_line(page, "Modified before", "mb", f.modified_before, false, on("mbcurtime"));
    date_line(page, "Accessed after", "aa", f.accessed_after, true, on("aaepoch"));
    date_line(page, "Accessed before", "ab", f.accessed_before, false, on("abcurtime"));
    // An unbounded maximum is drawn as an empty box; filter_read skips an empty field, so the
    // limit stays unbounded on the next submit.
    const std::string max = f.max_size == std::numeric_limits<uint64_t>::max()
                                ? std::string()
                                : std::to_string(f.max_size);
    page += "<tr><td>File size</td><td><input type=\"checkbox\" name=\"allsizes\"" +
            std::string(f.all_sizes ? " checked" : "") +
            "> All sizes <input type=\"text\" name=\"minsize\" size=\"10\" value=\"" +
            std::to_string(f.min_size) +
            "\"> - <input type=\"text\" name=\"maxsize\" size=\"10\" value=\"" + max +
            "\"> bytes</td></tr>\n";
    page += "<tr><td>Delete matches</td><td><input type=\"checkbox\" name=\"delete\"></td></tr>\n";
    page +=
        "<tr><td colspan=\"2\"><input type=\"submit\" "
        "value=\"Submit\"></td></tr>\n</table>\n</form>\n";
}

std::string text_of(const HeaderText& t) {
    return t ? *t : std::string();
}

}  // namespace

// Without a cache section, the page is left as it was.
void interface_page_cache(std::string& page, CONNECTION_T*, const InterfaceParams& params,
                          bool may_change) {
    if (!cache_section) return;
    CacheFilter f = filter_read(params, std::time(nullptr));
    // Deleting changes state: only from a POST of our own pages.
    if (!may_change) f.remove = false;
    CacheAdmin::page(page, f, params);
}

void cache_show(CONNECTION_T* conn) {
    const HEADER* request = conn->request_header.get();
    if (!request || !cache_section) return;
    // The title is built the way cache_key builds a key, with "http" when the request has no
    // scheme.
    const std::string title =
        "Cache information for " +
        esc(text_of(request->protocol).empty() ? std::string("http") : text_of(request->protocol)) +
        "://" + esc(text_of(request->host)) + ":" + std::to_string(request->port) +
        esc(text_of(request->file));
    std::string page = page_head(conn, title, false);
    page += "<table class=\"list\">\n<tr><th colspan=\"2\">" + title + "</th></tr>\n";
    // Empty header text and flags without CACHE_WRITING make this a lookup only; the returned
    // reference is released right after the rows are read.
    CACHEMAP* o =
        cache_section->cache_open(conn, cache_key(*request), std::string(), CACHE_OFFLINE);
    if (o) {
        page += CacheAdmin::object_rows(o);
        cache_section->cache_close(o, false);
    } else {
        // This branch closes the table itself; on a hit, object_rows closes it before the header
        // block.
        page += "<tr><td colspan=\"2\">Nothing found</td></tr>\n</table>\n";
    }
    page += "</body></html>\n";
    page_reply(conn, page);
}

void CacheAdmin::page(std::string& page, const CacheFilter& f, const InterfaceParams& params) {
    CacheSection& c = *cache_section;
    const CachePattern pattern(f.pattern);
    // The form has minutes: a "before" bound takes in its whole minute, so
    // that objects of the current minute are within "Current time".
    const std::time_t ma = bound_time(f.modified_after), mb = bound_time(f.modified_before) + 59;
    const std::time_t aa = bound_time(f.accessed_after), ab = bound_time(f.accessed_before) + 59;
    // The bounds are computed before locking; the lock is then held through the whole walk and the
    // deletions.
    CacheLock lock(c);
    page += "<table class=\"list\">\n<tr><th colspan=\"2\">Cache information</th></tr>\n";
    // The product is formed in 64 bits: 5,000,000 bytes of a 20,000,000-byte limit gives 25%. A
    // zero limit shows 0% rather than dividing.
    const unsigned percent =
        c.memory_cache_size_
            ? static_cast<unsigned>(uint64_t(c.memory_bytes_) * 100 / c.memory_cache_size_)
            : 0;
    page += "<tr class=\"listeven\"><td>Memory cache</td><td>" + std::to_string(c.memory_objects_) +
            " entries / " + std::to_string(c.memory_bytes_) + " bytes / " +
            std::to_string(percent) + "% used</td></tr>\n";
    for (const auto& store : c.stores_) {
        if (store->directory.empty()) continue;
        // The ratio is taken in double, so bytes_used * 100 cannot overflow.
        const unsigned used = store->size_limit
                                  ? static_cast<unsigned>(double(store->bytes_used) * 100.0 /
                                                          double(store->size_limit))
                                  : 0;
        page += "<tr><td>Disk cache " + esc(store->directory) + "</td><td>" +
                std::to_string(store->entries) + " entries / " + std::to_string(store->bytes_used) +
                " bytes / " + std::to_string(used) + "% used</td></tr>\n";
    }
    page += "</table>\n";
    form_draw(page, f, params);
    if (!f.show) return;
    if (pattern.bad()) {
        page += "<p>The pattern is not a valid regular expression.</p>\n";
        return;
    }
    page +=
        "<table "
        "class=\"list\">\n<tr><th>URL</th><th>Size</th><th>Mem</th><th>Disk</th><th>Users</th></"
        "tr>\n";
    int listed = 0, in_use = 0;
    std::vector<CACHEMAP*> doomed;
    // The time and size tests come first. A referenced object that passes them is counted as in
    // use before the pattern is tried, and it is never listed or deleted.
    for (const auto& [key, o] : c.map_) {
        if (o->mtime < ma || o->mtime > mb || o->atime < aa || o->atime > ab) continue;
        if (o->size < f.min_size || o->size > f.max_size) continue;
        if (o->refcount != 0) {
            ++in_use;
            continue;
        }
        if (!pattern.matches(o->key)) continue;
        if (f.remove) {
            doomed.push_back(o);
            continue;
        }
        const std::size_t sep = o->key.find("://");
        if (sep == std::string::npos || sep > 15) continue;
        page += std::string("<tr class=\"") + (listed % 2 ? "listodd" : "listeven") +
                "\"><td><a href=\"" + esc(o->key.substr(0, sep)) + "://xx--cache." +
                esc(o->key.substr(sep + 3)) + "\">" + esc(o->key) +
                "</a></td><td align=\"right\">" + std::to_string(o->size) +
                "</td><td align=\"center\">" + ((o->flags & CACHE_MEM) ? "yes" : "no") +
                "</td><td align=\"center\">" + ((o->flags & CACHE_DISK) ? "yes" : "no") +
                "</td><td>" + std::to_string(o->refcount) + "</td></tr>\n";
        ++listed;
    }
    // Invalidation edits the table: done after the walk. The reference
    // taken first makes invalidation remove the object at once.
    for (CACHEMAP* o : doomed) {
        ++o->refcount;
        c.invalidate_unlocked(o);
    }
    // Deleted objects are not part of the "listed" count.
    page += "<tr><td colspan=\"2\" align=\"left\">listed " + std::to_string(listed) +
            " files</td><td colspan=\"2\" align=\"right\">another " + std::to_string(in_use) +
            " files that were in use</td></tr>\n</table>\n";
    if (!doomed.empty()) page += "<p>deleted " + std::to_string(doomed.size()) + " files</p>\n";
}

// This takes the section lock itself, so callers such as cache_show call it without holding that
// lock.
std::string CacheAdmin::object_rows(CACHEMAP* o) {
    CacheLock lock(*cache_section);
    std::string rows;
    if ((o->flags & CACHE_DISK) && o->store)
        rows += "<tr><td>Path</td><td>" + esc(o->store->directory) + "</td></tr>\n";
    rows += "<tr><td>Size</td><td>" + std::to_string(o->size) + " bytes</td></tr>\n";
    rows += "<tr><td>Retrieved</td><td>" + http_date(o->mtime) + "</td></tr>\n";
    if (o->last_modified)
        rows += "<tr><td>Last modified</td><td>" + http_date(o->last_modified) + "</td></tr>\n";
    if (o->expires) rows += "<tr><td>Expires</td><td>" + http_date(o->expires) + "</td></tr>\n";
    if (o->fresh_until)
        rows += "<tr><td>Fresh until</td><td>" + http_date(o->fresh_until) + "</td></tr>\n";
    rows += "<tr><td>Minimum age</td><td>" + std::to_string(o->min_age) + "</td></tr>\n";
    rows += "<tr><td>Maximum age</td><td>" + std::to_string(o->max_age) + "</td></tr>\n";
    rows += "<tr><td>Validate age</td><td>" + std::to_string(o->validate_age) + "</td></tr>\n";
    rows += "<tr><td>Last-Modified time factor</td><td>" + std::to_string(o->lm_factor) +
            "</td></tr>\n";
    rows += "<tr><td>MD5 sum</td><td>" + esc(o->digest) + "</td></tr>\n";
    rows += "<tr><td>Flags</td><td>" + esc(CacheSection::flag_string(o->flags)) + "</td></tr>\n";
    // The header is shown only while `data` holds at least the header's bytes; an object whose
    // data is not in memory shows an empty block.
    const std::string_view stored = o->data.size() >= o->header_length
                                        ? std::string_view(o->data).substr(0, o->header_length)
                                        : std::string_view();
    // This closes the table that cache_show opened for the title row.
    rows += "</table>\n<h3>Header</h3>\n<pre>" + esc(stored) + "</pre>\n";
    return rows;
}
