// Status pages of the web interface (connections, DNS cache, server pool,
// headers, log buffer), the statistics pages and the metrics text.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "admin/html.h"
#include "admin/interface.h"
#include "http/header.h"
#include "http/regexp.h"
#include "http/text.h"
#include "logging/histogram.h"
#include "logging/log.h"
#include "logging/stats.h"
#include "net/clientpool.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "runtime/settings.h"
#include "runtime/threads.h"
#include "runtime/utf8.h"

namespace {

// The age in seconds from `then` to `now`; a `then` of 0 or less, or one later than `now`, gives
// "0". Example: now 1000 and then 940 give "60".
std::string age_text(time_t now, time_t then) {
    return std::to_string(static_cast<long long>(then > 0 && now >= then ? now - then : 0));
}

// Marks an empty method or URL as "NONE"; the result is escaped afterwards, like any other cell.
std::string or_none(const std::string& s) {
    return s.empty() ? std::string("NONE") : s;
}

// Writes one table row with one cell per entry; `n` chooses the class through row_class(). Heading
// rows pass 1, and data rows count up from 0.
void row(std::string& page, int n, std::initializer_list<std::string> cells) {
    page += std::string("<tr class=\"") + row_class(n) + "\">";
    for (const std::string& c : cells) page += "<td>" + c + "</td>";
    page += "</tr>\n";
}

// The heading cell spans `columns` columns and carries `heading_id` as its id, so that
// heading_script() can rewrite it later in the page.
void table_open(std::string& page, std::string_view heading_id, std::string_view heading,
                int columns) {
    page += "<tr><td align=\"center\"><table class=\"list\"><tr class=\"listhead\"><td colspan=\"" +
            std::to_string(columns) + "\" id=\"" + std::string(heading_id) + "\">" +
            std::string(heading) + "</td></tr>\n";
}

void table_close(std::string& page) {
    page += "</table></td></tr><tr><td><br></td></tr>\n";
}

// A script that replaces a table heading with a count, as the page is read.
void heading_script(std::string& page, std::string_view id, std::string_view text) {
    // `id` and `text` go into single-quoted script strings as they are. Every caller passes fixed
    // words and a number here.
    page += "<script type=\"text/javascript\">document.getElementById('" + std::string(id) +
            "').innerHTML = '<b>" + std::string(text) + "</b>';</script>\n";
}

// Case-insensitive pattern for the log page; null when empty or invalid.
struct LogPattern {
    // Null when reg_compile_field() gives no expression; fits() then lets every line through.
    RegexPtr regex;
    explicit LogPattern(const std::string& text) : regex(reg_compile_field(text)) {}
    // A reg_exec() result of 0 counts as a match.
    bool fits(const std::string& line) const { return !regex || reg_exec(regex.get(), line) == 0; }
};

void stats_display(std::string& page, Stats& stats) {
    for (const StatGroupValue& g : stats.snapshot()) {
        page += "<tr><td align=\"center\"><table class=\"smalldialog\">\n";
        page += "<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">" + html_attr(g.name) +
                "</td></tr>\n";
        int n = 0;
        for (const StatValue& c : g.counters) {
            std::string value;
            if (g.type == STATGROUP_SHARES) {
                // A whole-number share, truncated, with 0 when the group total is 0. Example: a
                // value of 3 out of 8 gives 300 / 8 = 37, shown as "3 (37%)".
                const int share = g.total == 0 ? 0 : static_cast<int>(c.value * 100 / g.total);
                value = std::to_string(c.value) + " (" + std::to_string(share) + "%)";
            } else if (c.kind == STAT_TEXT) {
                value = html_attr(c.text);
            } else if (c.kind == STAT_SIZE) {
                value = filesize(c.value);
            } else {
                value = std::to_string(c.value);
            }
            // Each group restarts `n` at 0, so row classes begin afresh in every group table.
            page += std::string("<tr class=\"") + row_class(n++) + "\"><td width=\"40%\">" +
                    html_attr(c.name) + "</td><td>" + value + "</td></tr>\n";
        }
        page += "</table></td></tr> <tr><td><br></td></tr>\n";
    }
}

// ------------------------------------------------------------------ metrics

std::string metric_word(std::string_view text) {
    // Letters and digits are kept in lower case. A run of any other characters becomes one
    // underscore, and none is written before the first letter or digit. Example: "  Bytes/s "
    // becomes "bytes_s".
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u))
            out += static_cast<char>(std::tolower(u));
        else if (!out.empty() && out.back() != '_')
            out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    // Trailing underscores have been trimmed, so the word can follow a prefix and take a suffix
    // such as "_total".
    return out;
}

// A label value as the text format carries it: valid UTF-8 with backslash,
// double quote and line feed escaped. The names come from clients and
// origins (host names, user names, content types) and may hold any bytes:
// an ill-formed sequence and every other control character (C0, DEL, C1)
// become U+FFFD, so that no origin can make a scrape unreadable.
std::string label_value(std::string_view text) {
    // U+FFFD in UTF-8.
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    while (!text.empty()) {
        uint32_t code = 0;
        // A length of 0 marks an ill-formed sequence.
        const std::size_t length = utf8_sequence(text, &code);
        // The three escapes are tested before the control-character range, so a line feed is
        // escaped rather than replaced.
        if (code == '\\')
            out += "\\\\";
        else if (code == '"')
            out += "\\\"";
        else if (code == '\n')
            out += "\\n";
        else if (length == 0 || code < 0x20 || (code >= 0x7F && code <= 0x9F))
            out += REPLACEMENT;
        else
            out.append(text.substr(0, length));
        // After an ill-formed sequence only one byte is skipped, so the loop still moves on and
        // the next byte is read afresh. Example: "a\x01b" gives "a", U+FFFD, "b".
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return out;
}

// The counters of a run-time named group by label value: names that differ
// only in bytes the label cannot carry become one sample with their sum, as
// a series may appear only once in a scrape.
std::vector<std::pair<std::string, std::size_t>> label_samples(
    const std::vector<StatValue>& counters) {
    // Samples keep the order in which each label first appears. The search is linear, which
    // matches the small tables that feed it.
    std::vector<std::pair<std::string, std::size_t>> samples;
    for (const StatValue& c : counters) {
        // Example: names "a\x01" and "a\x02" both become "a" followed by U+FFFD, so they become
        // one sample whose value is the sum of the two.
        std::string label = label_value(c.name);
        auto same = std::find_if(samples.begin(), samples.end(),
                                 [&](const auto& s) { return s.first == label; });
        if (same != samples.end())
            same->second += c.value;
        else
            samples.emplace_back(std::move(label), c.value);
    }
    return samples;
}

void family(std::string& out, const std::string& name, const char* type, const std::string& help) {
    // The HELP and TYPE lines open a family and must come before its samples.
    out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Groups whose counters are named at run time: one family with a label.
bool dynamic_group(std::string_view name) {
    // The test is on the group's raw name, before metric_word().
    return name == "hosts" || name == "mimes" || name == "users" || name == "ip addresses" ||
           name == "refusals";
}

std::string dynamic_help(const std::string& group) {
    if (group == "refusals")
        return "Requests answered by a filter instead of the origin, per filter (the access "
               "log's filter field).";
    // Every other dynamic group gets a generic help line naming the group.
    return "Requests counted per " + group + " (the most recently active ones).";
}

// Seconds from microseconds, as a Prometheus number: "0.025" for a bucket
// bound, every microsecond kept for a sum.
std::string seconds_text(std::uint64_t micros, bool exact) {
    char buf[48];
    // "%g" keeps six significant digits, which suits a bucket bound: 25000 µs gives "0.025". A sum
    // needs "%.6f": 1234567890 µs would come out as "1234.57" under "%g", but gives "1234.567890"
    // this way.
    std::snprintf(buf, sizeof buf, exact ? "%.6f" : "%g", static_cast<double>(micros) / 1e6);
    return buf;
}

// A histogram family: cumulative buckets ending with +Inf, then sum and count.
void histogram_text(std::string& out, const std::string& name, const std::string& help,
                    const LatencyHistogram::Snapshot& h) {
    family(out, name, "histogram", help);
    for (std::size_t i = 0; i < h.cumulative.size(); ++i) {
        // Every entry of `cumulative` past the last bound is labelled "+Inf".
        const std::string le =
            i < h.bounds_us.size() ? seconds_text(h.bounds_us[i], false) : "+Inf";
        out += name + "_bucket{le=\"" + le + "\"} " + std::to_string(h.cumulative[i]) + "\n";
    }
    out += name + "_sum " + seconds_text(h.sum_us, true) + "\n";
    out += name + "_count " + std::to_string(h.count) + "\n";
}

}  // namespace

// ------------------------------------------------------------------- pages

void interface_page_connections(std::string& page, const PageRequest&) {
    // One `now` serves every row, so the ages on the page are comparable.
    const time_t now = time(nullptr);
    table_open(page, "active connections", "Transferring", 6);
    row(page, 1, {"Client ID", "IP", "Requests", "Method", "URL", "Age"});
    int count = 0;
    {
        // Thread slots are read under threadlistlock, so each row shows one slot as it was at a
        // single moment.
        std::lock_guard<std::mutex> hold(threadlistlock);
        for (int i = 0; i < settings().MAXTHREADS; ++i) {
            const THREAD_SLOT& t = threads[i];
            // Only slots that are busy or transferring are listed; `count` is both the row index
            // and the total shown in the heading.
            if (t.state != THREAD_BUSY && t.state != THREAD_TRANSFERRING) continue;
            row(page, count++,
                {std::to_string(t.client_id.load()), html_attr(t.ip), std::to_string(t.request_no),
                 html_attr(or_none(t.method)), html_attr(or_none(t.url)),
                 age_text(now, t.started)});
        }
    }
    table_close(page);
    // The script has to come after the table, because it looks the heading up by id while the page
    // is read.
    heading_script(page, "active connections",
                   "Transferring Total Active Connections: " + std::to_string(count));
    // The idle keep-alive clients, listed by the client pool itself (its
    // script fills the heading with id "client pool").
    if (ClientPool* pool = clientpool_get()) {
        table_open(page, "client pool", "Client Connections in pool", 1);
        page += "<tr><td>";
        pool->show_connections(page);
        page += "</td></tr>\n";
        table_close(page);
    }
}

void interface_page_dnscache(std::string& page, const PageRequest&) {
    const time_t now = time(nullptr);
    std::vector<std::array<std::string, 3>> rows;
    // All rows are collected during the walk and written afterwards.
    dnscache_walk([&](const std::string& name, const std::string& address, time_t stored) {
        rows.push_back({html_attr(name), html_attr(address), age_text(now, stored)});
    });
    table_open(page, "dns cache", "DNS cache", 3);
    row(page, 1, {"Hostname", "IP address", "Age"});
    int n = 0;
    for (const auto& r : rows) row(page, n++, {r[0], r[1], r[2]});
    table_close(page);
}

void interface_page_pool(std::string& page, const PageRequest&) {
    const time_t now = time(nullptr);
    table_open(page, "connection pool", "Idle Outbound Cnnections in Pool:", 6);
    row(page, 1, {"Protocol", "Host", "Port", "Username", "Age", "Privacy"});
    int count = 0;
    if (ServerPool* pool = serverpool_get()) {
        std::vector<std::array<std::string, 6>> rows;
        pool->Walk([&](const serverpool_t& e) {
            // A null or empty user shows "(none)", and an owner below 0 shows "common".
            rows.push_back({html_attr(e.scheme), html_attr(e.host), std::to_string(e.port),
                            html_attr(e.user && !e.user->empty() ? *e.user : std::string("(none)")),
                            age_text(now, e.added),
                            e.owner < 0 ? std::string("common") : std::to_string(e.owner)});
        });
        for (const auto& r : rows) row(page, count++, {r[0], r[1], r[2], r[3], r[4], r[5]});
    }
    table_close(page);
    heading_script(page, "connection pool",
                   "Idle Outbound Cnnections in Pool: " + std::to_string(count));
}

void interface_page_headers(std::string& page, const PageRequest& req) {
    // The request of this page itself: its headers as received and as filtered, each in a table
    // whose title serves as both id and heading.
    const HEADER& request = *req.conn->request_header;
    for (const auto& [title, list] :
         {std::pair<const char*, const HeaderList*>{"Unfiltered", &request.headers},
          {"Filtered", &request.filtered_headers}}) {
        table_open(page, title, title, 2);
        int n = 0;
        for (const HTTP_HEADER& line : *list)
            row(page, n++, {html_attr(line.name), html_attr(line.value)});
        table_close(page);
    }
}

void interface_page_log(std::string& page, const PageRequest& req) {
    const std::string& pattern = req.cgi.get("pattern");
    // Clearing and resizing happen only when the request may change settings. Clearing comes
    // before resizing.
    if (req.may_change) {
        if (req.cgi.get("clear") == "on") logbuffer_clear(&log_buffer);
        if (req.cgi.has_value("size")) logbuffer_resize(&log_buffer, xatoi(req.cgi.get("size")));
    }
    int capacity = 0;
    {
        // The capacity is read under the buffer's read lock, after any resize, so the form shows
        // the size now in force.
        pthread_rwlock_rdlock(&log_buffer.lock);
        capacity = log_buffer.capacity;
        pthread_rwlock_unlock(&log_buffer.lock);
    }
    page +=
        "<tr><td align=\"center\"><form action=\"log\" method=\"POST\"><table class=\"bigdialog\">"
        "<tr class=\"listhead\"><td colspan=\"2\">Regular expression match</td></tr>"
        "<tr><td>Pattern</td><td><input type=\"text\" name=\"pattern\" size=\"80\" value=\"" +
        html_attr(pattern) +
        "\"></td></tr><tr><td>Log buffer size:</td><td><input type=\"text\" name=\"size\" "
        "value=\"" +
        std::to_string(capacity) +
        "\"></td></tr><tr><td>Clear</td><td><input type=\"checkbox\" name=\"clear\"></td></tr>"
        "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
        "value=\"Submit\"></td></tr></table>"
        "</form></td></tr><tr><td><br></td></tr>\n";
    // An empty or invalid pattern gives a null expression, and then every line is shown.
    LogPattern fit(pattern);
    std::vector<std::string> lines;
    logbuffer_walk(&log_buffer, [&](const std::string& line) {
        if (fit.fits(line)) lines.push_back(line);
    });
    page += "<tr><td align=\"center\"><table class=\"list\">\n";
    int n = 0;
    // Log lines are escaped with html_text(); the closing call also ends the table opened just
    // above.
    for (const std::string& line : lines) row(page, n++, {html_text(line)});
    table_close(page);
}

void interface_page_stats(std::string& page, const PageRequest&) {
    stats_display(page, global_stats());
}

void interface_page_userstats(std::string& page, const PageRequest& req) {
    std::shared_ptr<Stats> stats = req.conn->user_stats;
    // Without statistics for the client the page holds only this message.
    if (!stats) {
        page += "<tr><td align=\"center\">No statistics are kept for this client.</td></tr>\n";
        return;
    }
    page += "<tr><td align=\"center\" class=\"topmenu\">Statistics of " +
            html_attr(stats->name_get()) + "</td></tr>\n";
    stats_display(page, *stats);
}

std::string metrics_text() {
    std::string out;
    for (const StatGroupValue& g : global_stats().snapshot()) {
        const std::string group = metric_word(g.name);
        // A dynamic group becomes one counter family with a "name" label. Example: group "ip
        // addresses" gives quarvelin_ip_addresses_total{name="..."}.
        if (dynamic_group(g.name)) {
            const std::string name = "quarvelin_" + group + "_total";
            family(out, name, "counter", dynamic_help(g.name));
            for (const auto& [label, value] : label_samples(g.counters))
                out += name + "{name=\"" + label + "\"} " + std::to_string(value) + "\n";
            continue;
        }
        for (const StatValue& c : g.counters) {
            std::string name = "quarvelin_" + group + "_" + metric_word(c.name);
            const std::string help = g.name + ": " + c.name + ".";
            // strtod() reads the leading number, so "12.34 s" gives 12.34, and std::to_string()
            // writes it as "12.340000".
            if (c.kind == STAT_TEXT) {  // CPU times, "12.34 s"
                name += "_seconds_total";
                family(out, name, "counter", help + " CPU time in seconds.");
                out += name + " " + std::to_string(std::strtod(c.text.c_str(), nullptr)) + "\n";
            } else if (g.name == "system") {
                const bool bytes = c.kind == STAT_SIZE;
                if (bytes)
                    name += "_bytes";
                else
                    name += "_total";
                family(out, name, bytes ? "gauge" : "counter", help + (bytes ? " In bytes." : ""));
                out += name + " " + std::to_string(c.value) + "\n";
            } else {
                // Elsewhere every value is a counter. Sizes end in "_bytes_total".
                if (c.kind == STAT_SIZE) name += "_bytes";
                name += "_total";
                family(out, name, "counter", help + (c.kind == STAT_SIZE ? " In bytes." : ""));
                out += name + " " + std::to_string(c.value) + "\n";
            }
        }
    }
    // The request latency histogram always comes last, after all the stat groups.
    histogram_text(out, "quarvelin_request_duration_seconds",
                   "Time from the start of a request to its access record, in seconds.",
                   request_latency().snapshot());
    return out;
}
