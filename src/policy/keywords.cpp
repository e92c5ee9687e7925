/*
 * Scores response bodies against weighted keyword entries and blocks those whose score reaches the
 * section's threshold. update copies the entries from subsection 0 by field position and joins the
 * combinable keywords into one case-insensitive pattern. For each response, keyword_buffcheck asks
 * check_match whether the body must be held, keyword_respcheck runs check_and_block on it, and
 * keyword_prerespmod answers the "score" command with score_page. Each public call takes the
 * section's read lock once, and a MimeMemo shares Content-Type results across one walk over the
 * entries.
 */
#include "policy/keywords.h"

#include <string_view>

#include "config/entry_fields.h"
#include "http/filebuf.h"
#include "http/header.h"
#include "http/text.h"
#include "logging/log.h"
#include "net/connection.h"
#include "policy/profiles.h"
#include "proxy/pipeline.h"

// Set by the constructor and cleared by the destructor only while it still names that instance;
// the entry points return 0 when it is null.
KeywordSection* keyword_section = nullptr;

namespace ef = entry_fields;

namespace {

// Field positions of an entry.
enum KeywordField : size_t {
    KF_ENABLED = 0,
    KF_COMMENT = 1,
    KF_GROUPS = 2,
    KF_PROFILES = 3,
    KF_MIME = 4,
    KF_KEYWORD = 5,
    KF_SCORE = 6,
};

// Global fields of the section.
enum KeywordGlobal : size_t { KG_ENABLED = 0, KG_THRESHOLD = 1, KG_TEMPLATE = 2 };

bool has_command(const CONNECTION_T& conn, std::string_view name) {
    return url_command_find(conn.url_commands, name) != nullptr;
}

std::string place_of(const CONNECTION_T& conn) {
    const HEADER* request = conn.request_header.get();
    return request != nullptr ? request->host.value_or("") + request->file.value_or("")
                              : std::string();
}

}  // namespace

Keyword::Keyword(const Item& item) {
    const FieldVector& fv = item.fields;
    // Any nonzero number enables the entry; groups and profiles stay empty when their fields are
    // absent.
    enabled = ef::number(fv, KF_ENABLED, 0) != 0;
    comment = ef::text(fv, KF_COMMENT);
    if (const Field* f = ef::at(fv, KF_GROUPS)) groups = f->strings;
    if (const Field* f = ef::at(fv, KF_PROFILES)) profiles = f->strings;
    mime = reg_compile_field(ef::text(fv, KF_MIME));
    keyword = reg_compile_field(ef::text(fv, KF_KEYWORD));
    score = ef::number(fv, KF_SCORE, 0);
}

bool Keyword::applies(const CONNECTION_T& conn, MimeMemo& memo) const {
    if (!enabled || !profile_find(conn.user_groups, groups) ||
        !profile_find(conn.profiles, profiles))
        return false;
    if (!mime) return true;
    // The memo is compared by pattern text, not by entry. With mimes "text/html", "text/html",
    // "text/plain", the second reuses the first result and the third runs. Only the last text is
    // kept, so alternating patterns run each time.
    if (memo.text != nullptr && *memo.text == mime->text()) return memo.matched;
    const HEADER* response = conn.response_header.get();
    // A response without a Content-Type is matched as the empty text.
    const std::string& type =
        response != nullptr && response->content_type ? *response->content_type : std::string();
    // The memo points at the entry's own pattern text, which lives as long as entries_ and so for
    // the whole walk under the lock.
    memo.text = &mime->text();
    memo.matched = reg_exec(mime.get(), type) == 0;
    return memo.matched;
}

// ---------------------------------------------------------- the section

KeywordSection::KeywordSection() : Section("keywords-filtering") {
    keyword_section = this;
}

KeywordSection::~KeywordSection() {
    if (keyword_section == this) keyword_section = nullptr;
}

bool keyword_combinable(const std::string& p) {
    // Characters are examined in pairs, so a lone character at the end is never rejected.
    for (size_t i = 0; i + 1 < p.size(); ++i) {
        const char c = p[i];
        const char n = p[i + 1];
        if (c == '\\') {
            // \1..\9, \g{..}, \k<..> refer to groups; skip any other escape.
            if ((n >= '1' && n <= '9') || n == 'g' || n == 'k') return false;
            // Skipping the escaped character keeps "\(" from being read as a group opener: "a\(b"
            // passes, while "x\1" fails.
            ++i;
        } else if (c == '(' && n == '*') {
            return false;
        } else if (c == '(' && n == '?' && i + 2 < p.size()) {
            // Example: "(?:a)" and "(?<=x)y" pass, while "(?1)", "(?R)" and "(?<n>x)" fail.
            const char k = p[i + 2];
            if ((k >= '0' && k <= '9') || k == '+' || k == '-' || k == '&' || k == 'R' ||
                k == 'P' || k == '|' || k == '\'')
                return false;
            // A named group: the same name in two keywords would not compile.
            if (k == '<' && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') return false;
        }
    }
    return true;
}

void KeywordSection::update() {
    enabled_ = ef::number(fields, KG_ENABLED, 0) != 0;
    threshold_ = ef::number(fields, KG_THRESHOLD, 0);
    template_ = ef::text(fields, KG_TEMPLATE);
    std::vector<Keyword> entries;
    if (!subsections.empty())
        for (const Item& item : subsections[0].items) entries.emplace_back(item);
    std::string joined;
    size_t parts = 0;
    for (Keyword& k : entries) {
        if (!k.enabled || !k.keyword || !keyword_combinable(k.keyword->text())) continue;
        // Each keyword is wrapped in a non-capturing group, so keywords "foo" and "ba|r" give
        // "(?:foo)|(?:ba|r)" and an alternation inside one keyword stays within it.
        joined += (parts++ == 0 ? "(?:" : "|(?:") + k.keyword->text() + ")";
        k.combined = true;
    }
    // A single qualifying keyword gains nothing from a combined pass, so at least two are needed.
    // The joined pattern is compiled case-insensitive.
    combined_ = parts >= 2 ? reg_compile(joined, REG_COMPILE_ICASE) : nullptr;
    // With no combined pattern (too few parts or a failed compile), every flag is cleared, so
    // score_locked never uses combined_ while it is null.
    if (!combined_)
        for (Keyword& k : entries) k.combined = false;
    entries_ = std::move(entries);
}

bool KeywordSection::active_for(const CONNECTION_T& conn) const {
    return enabled_ && !(conn.bypass_flags & BYPASS_KEYWORD);
}

int KeywordSection::check_match(CONNECTION_T* conn) {
    SectionReadGuard guard(*this);
    if (!active_for(*conn)) return 0;
    Keyword::MimeMemo memo;
    // Only entries with a keyword need the body; entries without one add their score without it.
    for (const Keyword& k : entries_)
        if (k.keyword && k.applies(*conn, memo)) return 1;
    return 0;
}

int KeywordSection::score_locked(CONNECTION_T* conn, const Filebuf* body) const {
    // The body is searched over its whole length (NUL bytes included), so
    // it needs no terminator.
    const std::string_view text = body != nullptr && body->data != nullptr
                                      ? std::string_view(body->data, body->size)
                                      : std::string_view();
    // The combined pattern runs once, when the first entry that is part of
    // it applies. Only "nothing found" is taken from it; after a hit (or a
    // match limit) each entry searches for itself.
    enum { UNKNOWN, NONE, SOME } combined = UNKNOWN;
    int score = 0;
    Keyword::MimeMemo memo;
    for (const Keyword& k : entries_) {
        if (!k.applies(*conn, memo)) continue;
        // An applicable entry without a keyword adds its score unconditionally, and so does every
        // applicable entry when there is no body.
        if (!k.keyword || body == nullptr) {
            score += k.score;
            continue;
        }
        if (k.combined) {
            // Evaluated at most once per walk, and only when some combined entry applies. Any
            // result other than no_match, a match limit included, counts as SOME.
            if (combined == UNKNOWN)
                combined = reg_match(combined_.get(), text) == RegResult::no_match ? NONE : SOME;
            // NONE skips every combined entry at once. Example: combined entries worth 5 and 3
            // plus a keywordless entry worth 2, on a body with neither keyword, take one pass and
            // score 2.
            if (combined == NONE) continue;
        }
        if (reg_exec_n(k.keyword.get(), text.data(), text.size()) == 0) score += k.score;
    }
    return score;
}

int KeywordSection::check(CONNECTION_T* conn, const Filebuf* body) {
    SectionReadGuard guard(*this);
    if (!active_for(*conn)) return 0;
    return score_locked(conn, body);
}

int KeywordSection::check_and_block(CONNECTION_T* conn, const Filebuf* body) {
    int score = 0;
    int threshold = 0;
    std::string template_name;
    {
        SectionReadGuard guard(*this);
        if (!active_for(*conn)) return 0;
        score = score_locked(conn, body);
        // A zero score returns before any variable is written; a negative score passes here but
        // ends with 0 below, since it stays under any threshold of 0 or more.
        if (score == 0) return 0;
        threshold = threshold_;
        template_name = template_.empty() ? std::string("blocked") : template_;
    }
    conn->variables["THRESHOLD"] = std::to_string(threshold);
    conn->variables["SCORE"] = std::to_string(score);
    // Example: threshold 10 and score 7 set THRESHOLD=10 and SCORE=7 and return 0, while score 12
    // blocks with reason "score: 12 exceeded threshold: 10". A threshold of 0 blocks any positive
    // score.
    if (score < threshold) return 0;
    putlog(LOG_KEYWORD, "blocked: [IP: %s] score:%d threshold:%d", conn->client_ip.c_str(), score,
           threshold);
    const std::string reason =
        "score: " + std::to_string(score) + " exceeded threshold: " + std::to_string(threshold);
    refuse(conn, {.page = template_name,
                  .page_filter = "KeyWord Filter",
                  .page_reason = reason,
                  .filter = "keyword-filter",
                  .reason = std::to_string(score),
                  .logged_size = VERDICT_PAGE_SIZE});
    return 1;
}

std::string KeywordSection::score_page(CONNECTION_T* conn, const Filebuf* body) {
    // check takes its own read lock, so the page shows 0 when the section is off or the request
    // bypasses it.
    const int score = check(conn, body);
    std::string page =
        page_head(conn, "Keyword score for " + string_to_html(place_of(*conn), 0), true);
    page += "<p>Score: " + std::to_string(score) + "</p>\n";
    return page + "</body></html>\n";
}

// ---------------------------------------------------------- entry points

int keyword_respcheck(CONNECTION_T* conn, Filebuf* body) {
    if (keyword_section == nullptr || isthis_interface_request(conn)) return 0;
    return keyword_section->check_and_block(conn, body);
}

int keyword_buffcheck(CONNECTION_T* conn, Filebuf*) {
    if (keyword_section == nullptr || isthis_interface_request(conn)) return 0;
    // The "score" page needs the body as well, entries or not.
    if (has_command(*conn, "score")) return 1;
    return keyword_section->check_match(conn);
}

int keyword_prerespmod(void* c, void* b) {
    auto* conn = static_cast<CONNECTION_T*>(c);
    // The hook receives untyped pointers and casts them; a null connection gives 0.
    if (keyword_section == nullptr || conn == nullptr || isthis_interface_request(conn)) return 0;
    if (!has_command(*conn, "score")) return 0;
    page_reply(conn, keyword_section->score_page(conn, static_cast<const Filebuf*>(b)));
    return 1;
}
