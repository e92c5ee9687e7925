/*
 * Filters header lines and cookies for the proxy and builds the cookie page. HeaderSection::update
 * and CookieSection::update copy the configured items into entry vectors by field position.
 * HeaderSection::filter then walks one message's lines under the section's read lock, keeps each
 * line the allow/deny decision lets pass, and appends the insert entries. Cookies are filtered
 * through cookie_hook, which the CookieSection constructor registers and header serialisation
 * calls for each cookie line. The hook asks active and then check, and each takes its own read
 * lock. The cookie page parses every cookie line of both messages again for display.
 */
#include "policy/headers.h"

#include <strings.h>

#include <cctype>

#include "config/entry_fields.h"
#include "http/cookie.h"
#include "http/header.h"
#include "http/text.h"
#include "logging/log.h"
#include "net/connection.h"
#include "proxy/pipeline.h"

// Set by the section constructors and cleared by their destructors only while they still point at
// that instance, so code that reads them tests for null.
HeaderSection* header_section = nullptr;
CookieSection* cookie_section = nullptr;

namespace ef = entry_fields;

namespace {

// Field positions of a header entry.
enum HeaderField : size_t {
    HF_ENABLED = 0,
    HF_COMMENT = 1,
    HF_GROUPS = 2,
    HF_PROFILES = 3,
    HF_NAME = 4,
    HF_VALUE = 5,
    HF_DIRECTION = 6,
};

// Field positions of a cookie entry.
enum CookieField : size_t {
    CF_ENABLED = 0,
    CF_COMMENT = 1,
    CF_GROUPS = 2,
    CF_PROFILES = 3,
    CF_YEAR = 4,
    CF_MONTH = 5,
    CF_DAY_OF_MONTH = 6,
    CF_DAY_OF_WEEK = 7,
    CF_HOUR = 8,
    CF_MINUTE = 9,
    CF_DOMAIN = 10,
    CF_PATH = 11,
    CF_DIRECTION = 12,
    CF_RECURRING = 13,
};

// Global fields of both sections.
enum ListGlobal : size_t { LG_ENABLED = 0, LG_ALLOW_FIRST = 1 };

// Subsections of the header section, in declaration order.
enum HeaderList_ : size_t { HL_ALLOW = 0, HL_DENY = 1, HL_INSERT = 2 };

// True only when the user's groups match `groups` and the connection's profiles match `profiles`,
// each tested with profile_find.
bool fits(const CONNECTION_T& conn, const StringList& groups, const StringList& profiles) {
    return profile_find(conn.user_groups, groups) && profile_find(conn.profiles, profiles);
}

// Escapes text for the interface pages with the HTML_BR and HTML_NBSP options of string_to_html.
std::string esc(std::string_view text) {
    return string_to_html(text, HTML_BR | HTML_NBSP, 0);
}

// The request's host followed by its path, each empty when absent; the empty string when there is
// no request header.
std::string request_place(const CONNECTION_T& conn) {
    const HEADER* r = conn.request_header.get();
    return r != nullptr ? r->host.value_or("") + r->file.value_or("") : std::string();
}

// The value of a header line as the log shows it: credentials and cookies
// are secrets and never reach the log.
const char* loggable_value(const HTTP_HEADER& line) {
    // Names are compared by exact length and case-insensitively, so "Set-Cookie" or "COOKIE" is
    // hidden while "X-Cookie" is shown as is.
    static constexpr std::string_view SECRET[] = {
        "authorization", "proxy-authorization", "cookie", "set-cookie", "cookie2", "set-cookie2"};
    for (std::string_view name : SECRET)
        if (line.name.size() == name.size() &&
            strncasecmp(line.name.data(), name.data(), name.size()) == 0)
            return "(hidden)";
    return line.value.c_str();
}

// A case-insensitive prefix test, so "Cookie", "Cookie2", "Set-Cookie", "set-cookie2" and any
// other name starting with either word qualify. The prefixes are lower case, so only the name's
// bytes are folded.
bool is_cookie_name(const std::string& name) {
    auto starts = [&name](std::string_view prefix) {
        if (name.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
        return true;
    };
    return starts("set-cookie") || starts("cookie");
}

// The cookie hook of header serialisation: direction 0 request, 1 response.
int cookie_hook(int direction, CONNECTION_T* conn, const HTTP_HEADER& line, std::string& rebuilt) {
    // Returns 0 without parsing when cookies are not filtered for this request, and -1 when check
    // rejects the cookie. Returns 0 when the cookie is kept but the parsed line holds no
    // name/value pairs, else 1 with `rebuilt` holding CookieHeader::Build's output.
    if (cookie_section == nullptr || conn == nullptr || !cookie_section->active(conn)) return 0;
    const CookieHeader cookie(line.value);
    // A response line (direction 1) carries a Set-Cookie from the server; any other direction is
    // treated as a cookie the client sends.
    const int kind = direction == 1 ? COOKIE_RECEIVED : COOKIE_SENT;
    if (cookie_section->check(kind, conn, cookie) == 0) return -1;
    if (cookie.pairs.empty()) return 0;
    rebuilt = cookie.Build();
    return 1;
}

}  // namespace

// ---------------------------------------------------------------- headers

bool header_line_safe(const std::string& name, const std::string& value) {
    // Example: name "X-Tag" with value "a<tab>b" passes, name "X Tag" fails on the blank, and a
    // value holding CR or LF fails. An empty name always fails; an empty value passes.
    if (name.empty()) return false;
    for (unsigned char c : name) {
        // Bytes up to and including space, and from DEL up, are rejected, so a non-ASCII name
        // fails as well; the HTTP separators are tested next.
        if (c <= 0x20 || c >= 0x7f) return false;
        if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
            std::string_view::npos)
            return false;
    }
    // Bytes from 0x80 up are allowed in a value; only controls other than tab, and DEL, are
    // refused.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

Header::Header(const Item& item) {
    const FieldVector& fv = item.fields;
    // Each field is read by its position in the item. A missing direction gives 0, which shares no
    // bit with either message direction, so such an entry never applies.
    enabled = ef::flag(fv, HF_ENABLED, false);
    comment = ef::text(fv, HF_COMMENT);
    groups = ef::strings(fv, HF_GROUPS);
    profiles = ef::strings(fv, HF_PROFILES);
    name_text = ef::text(fv, HF_NAME);
    value_text = ef::text(fv, HF_VALUE);
    direction = ef::number(fv, HF_DIRECTION, 0);
}

HeaderSection::HeaderSection() : Section("header-filtering") {
    header_section = this;
}

HeaderSection::~HeaderSection() {
    if (header_section == this) header_section = nullptr;
}

// Builds all three lists in locals and moves them into the members at the end. Subsection i
// becomes list i (allow, deny, insert); extra subsections are ignored, and missing ones leave
// their list empty.
void HeaderSection::update() {
    enabled_ = ef::flag(fields, LG_ENABLED, false);
    allow_first_ = ef::flag(fields, LG_ALLOW_FIRST, true);
    std::vector<Header> lists[3];
    for (size_t i = 0; i < 3 && i < subsections.size(); ++i)
        for (const Item& item : subsections[i].items) {
            Header& h = lists[i].emplace_back(item);
            // Allow and deny entries compile their texts as patterns; insert entries keep the raw
            // texts and compile nothing.
            if (i != HL_INSERT) {
                h.name = reg_compile_field(h.name_text);
                h.value = reg_compile_field(h.value_text);
                continue;
            }
            // An insert entry with an empty name or value stays not insertable, and no message is
            // logged for it.
            if (h.name_text.empty() || h.value_text.empty()) continue;
            // A line written as configured must stay one line: a name or
            // value with CR, LF or another control character would let the
            // configuration (or anything it is built from) add lines of
            // its own or end the header early.
            h.insertable = header_line_safe(h.name_text, h.value_text);
            if (!h.insertable)
                putlog(LOG_ERRORS | LOG_HEADER,
                       "header insert entry \"%s\" dropped: not a valid header line",
                       string_to_html(h.name_text, 0, 0).c_str());
        }
    allow_ = std::move(lists[HL_ALLOW]);
    deny_ = std::move(lists[HL_DENY]);
    insert_ = std::move(lists[HL_INSERT]);
}

void HeaderSection::filter(CONNECTION_T* conn, int direction) {
    // The guard is held to the end of the call, which keeps the entry pointers gathered below
    // valid while they are used.
    SectionReadGuard guard(*this);
    if (!enabled_ || (conn->bypass_flags & BYPASS_HEADER)) return;
    HEADER* h = direction == HEADER_DIRECTION_REQUEST ? conn->request_header.get()
                                                      : conn->response_header.get();
    if (h == nullptr) return;
    const char* side = direction == HEADER_DIRECTION_REQUEST ? "client" : "server";
    // The filtered list is rebuilt from `headers` on every call, so filtering the same header
    // twice does not repeat the inserted lines.
    h->flags |= HEADER_FILTERED;
    h->filtered_headers.clear();
    h->filtered_headers.reserve(h->headers.size() + insert_.size());
    // The entries that apply to this message, found once rather than for
    // every line: only their patterns remain to be tried on each line.
    // The lists are the thread's own and keep their capacity, so a message
    // allocates nothing for them.
    auto applicable = [&](const std::vector<Header>& list, std::vector<const Header*>& out) {
        out.clear();
        for (const Header& e : list)
            if (e.enabled && (e.direction & direction) && fits(*conn, e.groups, e.profiles))
                out.push_back(&e);
    };
    // These hold pointers into allow_ and deny_ that are valid only while this call's read guard
    // is held; the thread's next call clears them first.
    thread_local std::vector<const Header*> allow, deny;
    applicable(allow_, allow);
    applicable(deny_, deny);
    for (const HTTP_HEADER& line : h->headers) {
        // An entry without a name pattern matches every name, and likewise for the value, so an
        // entry with neither pattern matches every line.
        auto matches = [&line](const Header* e) {
            return (!e->name || reg_exec(e->name.get(), line.name) == 0) &&
                   (!e->value || reg_exec(e->value.get(), line.value) == 0);
        };
        // The proxy writes the framing and persistence lines itself; a
        // line it cannot remove is kept.
        if (allow_deny_decide(allow_first_, allow, deny, matches).allowed ||
            !header_field_clear(*h, line.name)) {
            h->filtered_headers.push_back(line);
            continue;
        }
        // Reached only for a line the decision denied and header_field_clear accepted: the ||
        // evaluates header_field_clear only after a deny. The value of a credential or cookie line
        // is logged as "(hidden)".
        putlog(LOG_HEADER, "removed: from %s: %s: %s", side, line.name.c_str(),
               loggable_value(line));
    }
    // Insert entries go after all kept lines, in configured order. Each is tested against this
    // message's direction and the user's groups and profiles, as the allow and deny entries are.
    for (const Header& e : insert_) {
        if (!e.insertable || !e.enabled || !(e.direction & direction) ||
            !fits(*conn, e.groups, e.profiles))
            continue;
        h->filtered_headers.push_back(HTTP_HEADER{1, e.name_text, e.value_text});
        putlog(LOG_HEADER, "added: to %s: %s: %s", side, e.name_text.c_str(), e.value_text.c_str());
    }
}

// ---------------------------------------------------------------- cookies

Cookie::Cookie(const Item& item) {
    const FieldVector& fv = item.fields;
    enabled = ef::flag(fv, CF_ENABLED, false);
    comment = ef::text(fv, CF_COMMENT);
    groups = ef::strings(fv, CF_GROUPS);
    profiles = ef::strings(fv, CF_PROFILES);
    // Only components whose field is present and active are set, in both bounds: `from` takes the
    // field's value and `to` its value2. An entry with only the hour field set therefore has a
    // window on the hour alone.
    const std::pair<size_t, tm_partial::Component> windows[] = {
        {CF_YEAR, tm_partial::YEAR},         {CF_MONTH, tm_partial::MONTH},
        {CF_DAY_OF_MONTH, tm_partial::MDAY}, {CF_DAY_OF_WEEK, tm_partial::WDAY},
        {CF_HOUR, tm_partial::HOUR},         {CF_MINUTE, tm_partial::MINUTE}};
    for (const auto& [k, c] : windows) {
        const Field* f = ef::at(fv, k);
        if (f == nullptr || !f->active) continue;
        from.set(c, f->value);
        to.set(c, f->value2);
    }
    domain = reg_compile_field(ef::text(fv, CF_DOMAIN));
    path = reg_compile_field(ef::text(fv, CF_PATH));
    // Unlike header entries, the direction defaults to COOKIE_BOTH, so an entry without the field
    // applies to both kinds of cookie.
    direction = ef::number(fv, CF_DIRECTION, COOKIE_BOTH);
    recurring = ef::flag(fv, CF_RECURRING, false);
}

// Looks at `from` only; the constructor sets `from` and `to` for the same components, so either
// would tell.
bool Cookie::has_window() const {
    for (bool a : from.active)
        if (a) return true;
    return false;
}

CookieSection::CookieSection() : Section("cookies-filtering") {
    cookie_section = this;
    // The hook is global: the section constructed last owns it, and the destructor removes it only
    // while this instance is still the registered one.
    header_cookie_hook_set(cookie_hook);
}

CookieSection::~CookieSection() {
    if (cookie_section == this) {
        cookie_section = nullptr;
        header_cookie_hook_set(nullptr);
    }
}

void CookieSection::update() {
    enabled_ = ef::flag(fields, LG_ENABLED, false);
    allow_first_ = ef::flag(fields, LG_ALLOW_FIRST, true);
    // Subsection 0 gives the allow list and subsection 1 the deny list; both are built in locals
    // and then moved in.
    std::vector<Cookie> lists[2];
    for (size_t i = 0; i < 2 && i < subsections.size(); ++i)
        for (const Item& item : subsections[i].items) lists[i].emplace_back(item);
    allow_ = std::move(lists[0]);
    deny_ = std::move(lists[1]);
}

// cookie_hook calls this before parsing a line. check tests enabled and bypass again because it
// takes the lock anew and must answer on its own.
bool CookieSection::active(CONNECTION_T* conn) {
    SectionReadGuard guard(*this);
    return enabled_ && !(conn->bypass_flags & BYPASS_COOKIE);
}

int CookieSection::check(int kind, CONNECTION_T* conn, const CookieHeader& cookie) {
    SectionReadGuard guard(*this);
    // A disabled section or a bypassed request keeps every cookie.
    if (!enabled_ || (conn->bypass_flags & BYPASS_COOKIE)) return 1;
    auto matches = [&](const Cookie& e) {
        if (!e.enabled || (e.direction != COOKIE_BOTH && e.direction != kind) ||
            !fits(*conn, e.groups, e.profiles))
            return false;
        // A sent cookie matches on enabled, direction, groups and profiles alone; the window,
        // domain and path tests apply only to received cookies.
        if (kind != COOKIE_RECEIVED) return true;
        if (e.has_window()) {
            // No expiry date: nothing to place in the window.
            if (!cookie.has_expiry) return false;
            // A recurring entry uses in_alltimerange, any other uses in_absolutetimerange; both
            // are applied to the cookie's expiry between `from` and `to`.
            const int in = e.recurring ? in_alltimerange(cookie.expiry, e.from, e.to)
                                       : in_absolutetimerange(cookie.expiry, e.from, e.to);
            if (!in) return false;
        }
        // A missing domain or path pattern places no restriction on the match.
        if (e.domain && reg_exec(e.domain.get(), cookie.domain) != 0) return false;
        if (e.path && reg_exec(e.path.get(), cookie.path) != 0) return false;
        return true;
    };
    return allow_deny_decide(allow_first_, allow_, deny_, matches).allowed ? 1 : 0;
}

// ---------------------------------------------------------------- pages

namespace {

void cookie_table(std::string& page, const char* title, const CookieHeader& cookie) {
    page += "<table class=\"list\">\n<tr><th colspan=\"2\">" + std::string(title) + "</th></tr>\n";
    auto row = [&page](const std::string& name, const std::string& value) {
        page += "<tr><td>" + esc(name) + "</td><td>" + esc(value) + "</td></tr>\n";
    };
    // The Expires row appears only when the cookie has an expiry and strftime fits the date in the
    // buffer (strftime returns 0 when it does not). The Domain and Path rows are always written,
    // even when empty.
    if (cookie.has_expiry) {
        char date[64];
        if (strftime(date, sizeof date, "%a, %d-%b-%Y %H:%M:%S GMT", &cookie.expiry) > 0)
            row("Expires", date);
    }
    row("Domain", cookie.domain);
    row("Path", cookie.path);
    // Every name and value passes through esc inside `row` before it reaches the page.
    for (const CookiePair& p : cookie.pairs) row(p.name, p.value);
    page += "</table>\n";
}

// Adds one table per cookie line under the given title; a missing header adds nothing.
void cookie_tables(std::string& page, const char* title, const HEADER* h) {
    if (h == nullptr) return;
    for (const HTTP_HEADER& line : h->headers)
        if (is_cookie_name(line.name)) cookie_table(page, title, CookieHeader(line.value));
}

}  // namespace

std::string cookies_page(CONNECTION_T& conn) {
    // The page lists the request's cookies first, then the response's.
    std::string page = page_head(&conn, "Cookies for " + esc(request_place(conn)), true);
    cookie_tables(page, "Sent cookie", conn.request_header.get());
    cookie_tables(page, "Received cookie", conn.response_header.get());
    return page + "</body></html>\n";
}

void interface_cookies_show(CONNECTION_T* conn) {
    page_reply(conn, cookies_page(*conn));
}

namespace {

// The header text with the value of every Proxy-Authorization line hidden:
// the page shows what passed, not the proxy's credentials.
}  // namespace
