/*
 * Blocks a response by content type, judged once its header is in. update copies the section's
 * first subsection into an allow list and its second into a deny list, building one Mime per item.
 * check tests each entry against the request's host and path, the response content type and the
 * connection's groups and profiles. It then lets allow_deny_decide choose, using the allow-first
 * setting. check_and_block turns a block into a refusal page and log lines, and check_show_page
 * reports which entry is responsible.
 */
#include "policy/mime.h"

#include "config/entry_fields.h"
#include "http/header.h"
#include "http/text.h"
#include "logging/log.h"
#include "net/connection.h"
#include "policy/profiles.h"
#include "proxy/pipeline.h"

// Set by the constructor and cleared only by the destructor of the same instance.
MimeSection* mime_section = nullptr;

namespace ef = entry_fields;

namespace {

// Positions of an allow or deny entry's fields; the Mime constructor reads them by index.
enum MimeField : size_t {
    MF_ENABLED = 0,
    MF_COMMENT = 1,
    MF_GROUPS = 2,
    MF_PROFILES = 3,
    MF_HOST = 4,
    MF_FILE = 5,
    MF_MIME = 6,
    MF_TEMPLATE = 7,
};

// Positions in the section's own fields. An absent allow-first field defaults to true in update.
enum MimeGlobal : size_t { MG_ENABLED = 0, MG_ALLOW_FIRST = 1, MG_TEMPLATE = 2 };

// Escapes text for HTML, keeping line breaks and spaces visible.
std::string esc(std::string_view text) {
    return string_to_html(text, HTML_BR | HTML_NBSP, 0);
}

// Returns a pointer into the response header, or null when there is no response or it has no type.
// It stays valid only as long as that header does.
const std::string* content_type_of(const CONNECTION_T& conn) {
    const HEADER* response = conn.response_header.get();
    return response != nullptr && response->content_type ? &*response->content_type : nullptr;
}

// The configured entry as a table of its fields (label, value).
std::string item_display(const Item& item) {
    // Disabled fields are skipped, and each row shows the field's comment, or its name when the
    // comment is empty.
    std::string out = "<table class=\"list\">\n<tr><th>Field</th><th>Value</th></tr>\n";
    bool even = true;
    for (const Field& f : item.fields) {
        if (!f.enabled) continue;
        out += even ? "<tr class=\"listeven\">" : "<tr class=\"listodd\">";
        out += "<td>" + esc(f.comment.empty() ? f.name : f.comment) + "</td><td>" + esc(f.text) +
               "</td></tr>\n";
        even = !even;
    }
    return out + "</table>\n";
}

}  // namespace

// item is kept so check_show_page can list the entry's fields. A null compiled pattern places no
// condition on that part of the request.
Mime::Mime(const Item& entry) : item(&entry) {
    const FieldVector& fv = entry.fields;
    enabled = ef::flag(fv, MF_ENABLED, false);
    comment = ef::text(fv, MF_COMMENT);
    groups = ef::strings(fv, MF_GROUPS);
    profiles = ef::strings(fv, MF_PROFILES);
    host = reg_compile_field(ef::text(fv, MF_HOST));
    file = reg_compile_field(ef::text(fv, MF_FILE));
    mime = reg_compile_field(ef::text(fv, MF_MIME));
    template_name = ef::text(fv, MF_TEMPLATE);
}

MimeSection::MimeSection() : Section("mime-filtering") {
    mime_section = this;
}

MimeSection::~MimeSection() {
    if (mime_section == this) mime_section = nullptr;
}

// A section with fewer than two subsections leaves the missing lists empty. Both lists are rebuilt
// before being swapped in.
void MimeSection::update() {
    enabled_ = ef::flag(fields, MG_ENABLED, false);
    allow_first_ = ef::flag(fields, MG_ALLOW_FIRST, true);
    template_ = ef::text(fields, MG_TEMPLATE);
    std::vector<Mime> lists[2];
    for (size_t i = 0; i < 2 && i < subsections.size(); ++i)
        for (const Item& item : subsections[i].items) lists[i].emplace_back(item);
    allow_ = std::move(lists[0]);
    deny_ = std::move(lists[1]);
}

// Bypassed or disabled filtering lets everything pass. A missing request header makes host and
// path empty strings, which are then matched like any other text.
const Mime* MimeSection::check(CONNECTION_T* conn) {
    if (!enabled_ || (conn->bypass_flags & BYPASS_MIME)) return nullptr;
    const HEADER* request = conn->request_header.get();
    const std::string host = request != nullptr ? request->host.value_or("") : std::string();
    const std::string path = request != nullptr ? request->file.value_or("") : std::string();
    const std::string* type = content_type_of(*conn);
    // Disabled entries never match. Each pattern that is set must match its text.
    auto matches = [&](const Mime& e) {
        if (!e.enabled || !profile_find(conn->user_groups, e.groups) ||
            !profile_find(conn->profiles, e.profiles))
            return false;
        if (e.host && reg_exec(e.host.get(), host) != 0) return false;
        if (e.file && reg_exec(e.file.get(), path) != 0) return false;
        // A response without a type never matches a type pattern.
        if (e.mime && (type == nullptr || reg_exec(e.mime.get(), *type) != 0)) return false;
        return true;
    };
    ListDecision<Mime> d = allow_deny_decide(allow_first_, allow_, deny_, matches);
    if (d.allowed) return nullptr;
    // When the response is denied but no entry is named, the default entry stands in. Its empty
    // template lets check_and_block fall back to the section template.
    return d.responsible != nullptr ? d.responsible : &default_;
}

// Template order: the entry's own, then the section's, then "blocked". The name is copied inside
// the lock because entry points into lists a reload may replace.
int MimeSection::check_and_block(CONNECTION_T* conn) {
    std::string template_name;
    {
        SectionReadGuard guard(*this);
        const Mime* entry = check(conn);
        if (entry == nullptr) return 1;
        template_name = !entry->template_name.empty() ? entry->template_name
                        : !template_.empty()          ? template_
                                                      : std::string("blocked");
    }
    // Request and type are read again from the connection after the lock; they belong to the
    // request, not to the section.
    const HEADER* request = conn->request_header.get();
    const std::string host = request != nullptr ? request->host.value_or("") : std::string();
    const std::string path = request != nullptr ? request->file.value_or("") : std::string();
    const std::string* type = content_type_of(*conn);
    const std::string reason = type != nullptr ? *type : std::string("(none)");
    putlog(LOG_MIME, "blocked: mime-type %s from %s%s", reason.c_str(), host.c_str(), path.c_str());
    conn->variables.erase("MIME");
    conn->variables["MIME"] = type != nullptr ? *type : std::string("(UNKNOWN)");
    putlog(LOG_MIME, "blocked: [IP: %s] %s", conn->client_ip.c_str(), reason.c_str());
    // The page is sent after the lock is released: the template may be slow
    // to build, and a reload must not wait on a client.
    refuse(conn, {.page = template_name,
                  .page_filter = "MiMe Filter",
                  .page_reason = reason,
                  .filter = "mime-filter",
                  .reason = reason,
                  .logged_size = VERDICT_PAGE_SIZE});
    return 0;
}

std::string MimeSection::check_show_page(CONNECTION_T* conn) {
    const HEADER* request = conn->request_header.get();
    const std::string place = request != nullptr
                                  ? request->host.value_or("") + request->file.value_or("")
                                  : std::string();
    // Runs check under the read lock for as long as the page is built, because item_display reads
    // the entry's configured item.
    std::string page = page_head(conn, "MIME filter match for " + esc(place), true);
    SectionReadGuard guard(*this);
    const Mime* entry = check(conn);
    if (entry == nullptr)
        page += "<p>None</p>\n";
    else if (entry == &default_ || entry->item == nullptr)
        page += "<p>Global Policy</p>\n";
    else
        page += item_display(*entry->item);
    return page + "</body></html>\n";
}

// Sends the page built by check_show_page as the reply.
void MimeSection::check_show(CONNECTION_T* conn) {
    page_reply(conn, check_show_page(conn));
}
