/*
 * Provides the time-window tests used by limits and profile rules, and the rules that add or
 * remove profile names on a connection. update builds one Profile per item of the first
 * subsection, by field position. profiles_update evaluates the rules in order under the read lock.
 * A rule that applies changes conn->profiles at once, so later rules see those changes. It then
 * runs the optional site-category hook, writes the log string and applies the general properties.
 * The rest builds diagnostic pages and the field search of Item::match.
 */
#include "policy/profiles.h"

#include <algorithm>
#include <optional>

#include "config/entry_fields.h"
#include "http/filebuf.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/text.h"
#include "logging/log.h"
#include "net/connection.h"
#include "net/general.h"
#include "proxy/pipeline.h"
#include "runtime/settings.h"

// Set by the constructor and cleared only by the destructor of the same instance.
ProfileSection* profile_section = nullptr;
// Optional hook, called after the rules on every update while it is set.
void (*profiles_sitecat_second)(CONNECTION_T* conn) = nullptr;

// ----------------------------------------------------------- time windows

void tm_components(const struct tm& now, int out[tm_partial::COUNT]) {
    // Year is made absolute and month stays zero-based as in struct tm. compare_with_bound walks
    // these slots by index, so the component enum's order decides which one is more significant.
    out[tm_partial::YEAR] = now.tm_year + 1900;
    out[tm_partial::MONTH] = now.tm_mon;
    out[tm_partial::MDAY] = now.tm_mday;
    out[tm_partial::WDAY] = now.tm_wday;
    out[tm_partial::HOUR] = now.tm_hour;
    out[tm_partial::MINUTE] = now.tm_min;
}

namespace ef = entry_fields;

namespace {

// Lexicographic comparison of now with a bound over the bound's active
// components: negative when now is earlier, 0 when equal, positive later.
int compare_with_bound(const int now[tm_partial::COUNT], const tm_partial& bound) {
    // Inactive components are skipped, so a bound with none active compares equal to any time.
    // Example: with a bound whose only active components are month 5 and hour 8, a time in month 5
    // at hour 7 gives -1.
    for (int c = 0; c < tm_partial::COUNT; ++c) {
        if (!bound.active[c] || now[c] == bound.value[c]) continue;
        return now[c] < bound.value[c] ? -1 : 1;
    }
    return 0;
}

}  // namespace

// The time is inside when it falls between from and to in that lexicographic order. Example: from
// month 2 day 10 and to month 3 day 5 admit month 2 day 20, because day 20 is after 10 and month 2
// is before 3.
int in_absolutetimerange(const struct tm& now, const tm_partial& from, const tm_partial& to) {
    int n[tm_partial::COUNT];
    tm_components(now, n);
    return compare_with_bound(n, from) >= 0 && compare_with_bound(n, to) <= 0 ? 1 : 0;
}

// Each date component is an independent range, so day of month 1..7 with weekday 1..5 means
// weekdays in the first seven days. With an hour set, hour and minute form a time of day. From
// 8:30 to 17:15, the time 8:10 is out, 12:40 is in because minutes are checked only on the end
// hours, and 17:20 is out. Without any hour, minutes are a range within every hour.
int in_alltimerange(const struct tm& now, const tm_partial& from, const tm_partial& to) {
    int n[tm_partial::COUNT];
    tm_components(now, n);
    for (int c : {tm_partial::YEAR, tm_partial::MONTH, tm_partial::MDAY, tm_partial::WDAY}) {
        if (from.active[c] && n[c] < from.value[c]) return 0;
        if (to.active[c] && n[c] > to.value[c]) return 0;
    }
    const int H = tm_partial::HOUR, M = tm_partial::MINUTE;
    if (from.active[H] || to.active[H]) {
        if (from.active[H]) {
            if (n[H] < from.value[H]) return 0;
            if (n[H] == from.value[H] && from.active[M] && n[M] < from.value[M]) return 0;
        }
        if (to.active[H]) {
            if (n[H] > to.value[H]) return 0;
            if (n[H] == to.value[H] && to.active[M] && n[M] > to.value[M]) return 0;
        }
        return 1;
    }
    if (from.active[M] && n[M] < from.value[M]) return 0;
    if (to.active[M] && n[M] > to.value[M]) return 0;
    return 1;
}

// ------------------------------------------------------------ profile rules

namespace {

// Field positions of a profile rule.
enum ProfileField : size_t {
    PROF_ENABLED = 0,
    PROF_COMMENT = 1,
    PROF_LOG = 2,
    PROF_GROUPS = 3,
    PROF_PROFILES = 4,
    PROF_PROTOCOL = 5,
    PROF_HOST = 6,
    PROF_FILE = 7,
    PROF_RESPONSE_MIME = 8,
    PROF_PORTS = 9,
    PROF_URL_COMMANDS = 10,
    PROF_PROXY_HOST = 11,
    PROF_REQUEST_HEADERS = 12,
    PROF_RESPONSE_HEADERS = 13,
    PROF_MONTH = 14,
    PROF_DAY_OF_MONTH = 15,
    PROF_DAY_OF_WEEK = 16,
    PROF_HOUR = 17,
    PROF_MINUTE = 18,
    PROF_RECURRING = 19,
    PROF_ADD_PROFILES = 20,
    PROF_REMOVE_PROFILES = 21,
};

// A pattern that must match `text`; a missing text fails the condition.
bool pattern_holds(const Regex* pattern, const HeaderText& text) {
    return pattern == nullptr || (text.has_value() && reg_exec(pattern, *text) == 0);
}

}  // namespace

// Window fields are copied the same way as in Limit: only active fields set the from and to
// components.
Profile::Profile(const Item& item) {
    const FieldVector& fv = item.fields;
    enabled = ef::field(fv, PROF_ENABLED).value != 0;
    comment = ef::field(fv, PROF_COMMENT).text;
    log = ef::field(fv, PROF_LOG).value != 0;
    groups = ef::field(fv, PROF_GROUPS).strings;
    profiles = ef::field(fv, PROF_PROFILES).strings;
    protocol = reg_compile_field(ef::field(fv, PROF_PROTOCOL).text);
    host = reg_compile_field(ef::field(fv, PROF_HOST).text);
    file = reg_compile_field(ef::field(fv, PROF_FILE).text);
    response_mime = reg_compile_field(ef::field(fv, PROF_RESPONSE_MIME).text);
    ports = ef::field(fv, PROF_PORTS).port_ranges;
    url_commands = ef::field(fv, PROF_URL_COMMANDS).strings;
    proxy_host = reg_compile_field(ef::field(fv, PROF_PROXY_HOST).text);
    request_headers = reg_compile_field(ef::field(fv, PROF_REQUEST_HEADERS).text);
    response_headers = reg_compile_field(ef::field(fv, PROF_RESPONSE_HEADERS).text);
    const std::pair<size_t, tm_partial::Component> windows[] = {
        {PROF_MONTH, tm_partial::MONTH},
        {PROF_DAY_OF_MONTH, tm_partial::MDAY},
        {PROF_DAY_OF_WEEK, tm_partial::WDAY},
        {PROF_HOUR, tm_partial::HOUR},
        {PROF_MINUTE, tm_partial::MINUTE}};
    for (const auto& [k, c] : windows) {
        const Field& f = ef::field(fv, k);
        if (!f.active) continue;
        from.set(c, f.value);
        to.set(c, f.value2);
    }
    recurring = ef::field(fv, PROF_RECURRING).value != 0;
    add_profiles = ef::field(fv, PROF_ADD_PROFILES).strings;
    remove_profiles = ef::field(fv, PROF_REMOVE_PROFILES).strings;
}

// Checks go from the cheapest to the regular expressions. The port test is skipped when there is
// no request, but any header pattern needs its header. proxy_host_name is called only when this
// rule has a proxy-host pattern.
bool Profile::applies(const CONNECTION_T& conn, const struct tm& now,
                      const std::function<const std::string&()>& proxy_host_name) const {
    if (!enabled) return false;
    if (!profile_find(conn.user_groups, groups)) return false;
    if (!profile_find(conn.profiles, profiles)) return false;
    const HEADER* request = conn.request_header.get();
    const HEADER* response = conn.response_header.get();
    if (!ports.empty() && request != nullptr && !ports.has(request->port)) return false;
    if (response_mime &&
        (response == nullptr || !pattern_holds(response_mime.get(), response->content_type)))
        return false;
    if (request_headers &&
        (request == nullptr || !pattern_holds(request_headers.get(), request->raw)))
        return false;
    if (response_headers &&
        (response == nullptr || !pattern_holds(response_headers.get(), response->raw)))
        return false;
    if (protocol || host || file) {
        if (request == nullptr) return false;
        if (!pattern_holds(protocol.get(), request->protocol) ||
            !pattern_holds(host.get(), request->host) || !pattern_holds(file.get(), request->file))
            return false;
    }
    // Passes when any one of the connection's URL commands is in the rule's list.
    if (!url_commands.empty()) {
        bool listed =
            std::any_of(conn.url_commands.begin(), conn.url_commands.end(),
                        [this](const url_command_t& c) { return url_commands.has(c.name); });
        if (!listed) return false;
    }
    if (proxy_host && reg_exec(proxy_host.get(), proxy_host_name()) != 0) return false;
    return recurring ? in_alltimerange(now, from, to) != 0
                     : in_absolutetimerange(now, from, to) != 0;
}

// Names are joined by commas and the string is cut to PROFILES_LOG_MAX bytes, which can end in the
// middle of a name.
void profiles_log_string(const StringList& profiles, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        if (i > 0) out += ',';
        out += profiles[i];
    }
    if (out.size() > PROFILES_LOG_MAX) out.resize(PROFILES_LOG_MAX);
}

// ---------------------------------------------------------- the section

ProfileSection::ProfileSection() : Section("profiles") {
    profile_section = this;
}

ProfileSection::~ProfileSection() {
    if (profile_section == this) profile_section = nullptr;
}

// Rules come only from the first subsection; none present gives an empty list. The list is built
// fully before the swap.
void ProfileSection::update() {
    std::vector<Profile> rules;
    if (!subsections.empty())
        for (const Item& item : subsections[0].items) rules.emplace_back(item);
    rules_ = std::move(rules);
}

// This cache is separate from the limits section's: each keeps its own per-thread broken-down
// time.
int ProfileSection::profiles_update(CONNECTION_T* conn) {
    // Every request asks several times; the local time is broken down once
    // per second on each thread.
    thread_local time_t broken_down_at = -1;
    thread_local struct tm now {};
    const time_t t = clock();
    if (t != broken_down_at) {
        localtime_r(&t, &now);
        broken_down_at = t;
    }
    return profiles_update(conn, now);
}

namespace {

// Applies one rule's additions, then its removals, with their log lines.
void apply_rule(const Profile& rule, StringList& profiles) {
    // Names already present are neither added again nor logged. Removals run after additions, so a
    // name in both lists ends up removed. A removal is logged even when the name was not there.
    for (const std::string& name : rule.add_profiles) {
        if (std::find(profiles.begin(), profiles.end(), name) != profiles.end()) continue;
        if (rule.log) putlog(LOG_PROFILES, "%s Profile: %s", "Added", name.c_str());
        profiles.push_back(name);
    }
    for (const std::string& name : rule.remove_profiles) {
        if (rule.log) putlog(LOG_PROFILES, "%s Profile: %s", "Removed", name.c_str());
        profiles.erase(std::remove(profiles.begin(), profiles.end(), name), profiles.end());
    }
}

// The proxy's own host name: -H when given, else the general settings'.
std::string proxy_host_name_get() {
    // The command-line value takes precedence. Without it, and with no general section, the name
    // is empty.
    if (!settings().proxyhost.empty()) return settings().proxyhost;
    return general_section != nullptr ? general_section->hostname_get() : std::string();
}

}  // namespace

// The guard's scope ends before the hook, the log string and the general properties, so those run
// without this section's lock. The result is the general section's, or 0 when there is none.
int ProfileSection::profiles_update(CONNECTION_T* conn, const struct tm& now) {
    {
        SectionReadGuard guard(*this);
        // Read only when some rule asks, and then once per evaluation.
        std::optional<std::string> host_name;
        // Caches the host name, so at most one lookup happens per evaluation however many rules
        // ask.
        auto proxy_host_name = [&host_name]() -> const std::string& {
            if (!host_name) host_name = proxy_host_name_get();
            return *host_name;
        };
        for (const Profile& rule : rules_)
            if (rule.applies(*conn, now, proxy_host_name)) apply_rule(rule, conn->profiles);
    }
    if (profiles_sitecat_second != nullptr) profiles_sitecat_second(conn);
    profiles_log_string(conn->profiles, conn->log_entry.profiles);
    return general_section != nullptr ? general_section->set_general_properties(conn) : 0;
}

// ---------------------------------------------------------- entry search

int Item::match(const Regex* name_pattern, const Regex* value_pattern) const {
    for (const Field& f : fields) {
        if (name_pattern != nullptr && reg_exec(name_pattern, f.name) != 0) continue;
        if (value_pattern != nullptr && reg_exec(value_pattern, f.text) != 0) continue;
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------- diagnostic pages

namespace {

constexpr int HTML_TEXT = HTML_BR | HTML_NBSP;

std::string esc(std::string_view text) {
    return string_to_html(text, HTML_TEXT, 0);
}

// Host followed by path, each empty when absent; empty without a request header.
std::string request_place(const CONNECTION_T& conn) {
    const HEADER* r = conn.request_header.get();
    if (r == nullptr) return std::string();
    return r->host.value_or("") + r->file.value_or("");
}

// Rows of a one-column table, alternating "listeven" and "listodd".
void rows_add(std::string& page, const std::vector<std::string>& values) {
    bool even = true;
    for (const std::string& v : values) {
        page += even ? "<tr class=\"listeven\"><td>" : "<tr class=\"listodd\"><td>";
        page += esc(v);
        page += "</td></tr>\n";
        even = !even;
    }
}

}  // namespace

std::string profiles_page(CONNECTION_T& conn) {
    std::string title = "Active profiles for " + esc(request_place(conn));
    std::string page = page_head(&conn, title, true);
    page += "<table class=\"list\">\n<tr><th>Profile</th></tr>\n";
    rows_add(page, conn.profiles);
    page += "</table>\n";
    // "_NA_" stands in when the user has no DN. The second table lists the user's groups.
    std::string dn = conn.user_dn.empty() ? std::string("_NA_") : conn.user_dn;
    page += "<table class=\"list\">\n<tr><th>LDAP profiles for " + esc(conn.log_user) +
            " LDAP DN: <B>" + esc(dn) + "</B></th></tr>\n";
    rows_add(page, conn.user_groups);
    page += "</table>\n</body></html>\n";
    return page;
}

std::string variables_page(CONNECTION_T& conn) {
    std::string title = "Variables for " + esc(request_place(conn));
    std::string page = page_head(&conn, title, true);
    page += "<table class=\"list\">\n<tr><th>Name</th><th>Value</th></tr>\n";
    bool even = true;
    // Rows follow the iteration order of conn.variables, with names and values escaped.
    for (const auto& [name, value] : conn.variables) {
        page += even ? "<tr class=\"listeven\">" : "<tr class=\"listodd\">";
        page += "<td>" + esc(name) + "</td><td>" + esc(value) + "</td></tr>\n";
        even = !even;
    }
    page += "</table>\n</body></html>\n";
    return page;
}

// Sends the page built by profiles_page as the reply.
void show_profiles(CONNECTION_T* conn) {
    page_reply(conn, profiles_page(*conn));
}

// Sends the page built by variables_page as the reply.
void show_variables(CONNECTION_T* conn) {
    page_reply(conn, variables_page(*conn));
}
