#define PCRE2_CODE_UNIT_WIDTH 8
#include "http/regsub.h"

#include <pcre2.h>

#include <atomic>

#include "http/filebuf.h"
#include "logging/log.h"
#include "runtime/mem.h"

struct RegexSub::Impl {
    pcre2_code* code = nullptr;
    // Set once the limits stopped a match, so the event is logged once.
    mutable std::atomic<bool> limit_logged{false};
    // No text shorter than this matches (PCRE2's own lower bound, which its
    // matchers check first too): answered before the match is set up.
    uint32_t min_length = 0;
    ~Impl() {
        if (code != nullptr) pcre2_code_free(code);
    }
};

namespace {

struct MatchDataFree {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
struct MatchContextFree {
    void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};

// Match data for REGSUB_GROUPS groups, one per thread, reused by every
// match of that thread.
pcre2_match_data* thread_match_data() {
    thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data(
        pcre2_match_data_create(REGSUB_GROUPS, nullptr));
    if (!data) QV_OUT_OF_MEMORY();
    return data.get();
}

// The limits every match runs under; only read once made.
const pcre2_match_context* match_context() {
    static const std::unique_ptr<pcre2_match_context, MatchContextFree> context = [] {
        std::unique_ptr<pcre2_match_context, MatchContextFree> c(
            pcre2_match_context_create(nullptr));
        if (!c) QV_OUT_OF_MEMORY();
        pcre2_set_match_limit(c.get(), REGSUB_MATCH_LIMIT);
        pcre2_set_depth_limit(c.get(), REGSUB_DEPTH_LIMIT);
        return c;
    }();
    return context.get();
}

uint32_t native_options(uint32_t options) {
    uint32_t out = 0;
    if (options & REGSUB_CASELESS) out |= PCRE2_CASELESS;
    if (options & REGSUB_MULTILINE) out |= PCRE2_MULTILINE;
    if (options & REGSUB_DOTALL) out |= PCRE2_DOTALL;
    if (options & REGSUB_EXTENDED) out |= PCRE2_EXTENDED;
    if (options & REGSUB_UNGREEDY) out |= PCRE2_UNGREEDY;
    return out;
}

bool limit_error(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
           rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

}  // namespace

RegexSub::RegexSub(Key, std::string text)
    : impl_(std::make_unique<Impl>()), text_(std::move(text)) {}

RegexSub::~RegexSub() = default;

uint32_t pcre_options(std::string_view letters) {
    uint32_t options = 0;
    for (char c : letters) {
        switch (c) {
            case 'i':
            case 'I':
                options |= REGSUB_CASELESS;
                break;
            case 'm':
            case 'M':
                options |= REGSUB_MULTILINE;
                break;
            case 's':
            case 'S':
                options |= REGSUB_DOTALL;
                break;
            case 'x':
            case 'X':
                options |= REGSUB_EXTENDED;
                break;
            case 'u':
            case 'U':
                options |= REGSUB_UNGREEDY;
                break;
            default:
                break;
        }
    }
    return options;
}

RegexSubPtr reg_sub_compile(std::string_view pattern, uint32_t options) {
    auto r = std::make_unique<RegexSub>(RegexSub::Key{}, std::string(pattern));
    int error = 0;
    PCRE2_SIZE offset = 0;
    r->impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(r->text_.data()), r->text_.size(),
                                   native_options(options), &error, &offset, nullptr);
    if (r->impl_->code == nullptr) {
        PCRE2_UCHAR why[256];
        pcre2_get_error_message(error, why, sizeof why);
        putlog(LOG_ERRORS, "failed to compile regular expression: %s", r->text_.c_str());
        putlog(LOG_DEBUG, "regular expression %s: offset %zu: %s", r->text_.c_str(),
               static_cast<size_t>(offset), reinterpret_cast<const char*>(why));
        return nullptr;
    }
    // Without JIT support the interpreter matches: same results, slower.
    pcre2_jit_compile(r->impl_->code, PCRE2_JIT_COMPLETE);
    if (pcre2_pattern_info(r->impl_->code, PCRE2_INFO_MINLENGTH, &r->impl_->min_length) != 0)
        r->impl_->min_length = 0;
    return r;
}

RegMatchSubPtr reg_sub_exec(const RegexSub* pattern, std::string_view text, std::size_t offset) {
    if (pattern == nullptr || offset > text.size()) return nullptr;
    const RegexSub::Impl& impl = pattern->impl();
    if (text.size() - offset < impl.min_length) return nullptr;
    pcre2_match_data* data = thread_match_data();
    // An empty view may have a null data pointer; PCRE2 wants an address.
    const char* subject = text.data() != nullptr ? text.data() : "";
    int rc = pcre2_match(impl.code, reinterpret_cast<PCRE2_SPTR>(subject), text.size(), offset, 0,
                         data, const_cast<pcre2_match_context*>(match_context()));
    if (rc == PCRE2_ERROR_NOMEMORY) QV_OUT_OF_MEMORY();
    if (rc < 0) {
        if (limit_error(rc) && !impl.limit_logged.exchange(true))
            putlog(LOG_WARNINGS | LOG_ERRORS,
                   "regular expression %s: match limit reached, taken as no match",
                   pattern->text().c_str());
        return nullptr;
    }
    // 0: more groups than the match data holds; all of those it holds are set.
    const int groups = rc == 0 ? REGSUB_GROUPS : rc;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    auto match = std::make_unique<RegMatchSub>();
    match->start = ovector[0];
    match->end = ovector[1];
    match->captures.reserve(static_cast<size_t>(groups));
    for (int g = 0; g < groups; ++g) {
        const PCRE2_SIZE from = ovector[2 * g], to = ovector[2 * g + 1];
        if (from == PCRE2_UNSET || to < from)
            match->captures.emplace_back();
        else
            match->captures.emplace_back(text.substr(from, to - from));
    }
    return match;
}

// ------------------------------------------------------------- templates

namespace {

// The group a character after "$" names: 0-9 from digits, 10-15 from ":"
// to "?"; -1 for any other character.
int group_of(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= ':' && c <= '?') return 10 + (c - ':');
    return -1;
}

char escaped(char c) {
    switch (c) {
        case 'a':
            return '\a';
        case 'e':
            return '\x1b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return c;  // "\\" and every other character stand for themselves
    }
}

}  // namespace

std::string reg_sub_expand(const RegMatchSub* match, std::string_view templ) {
    std::string out;
    out.reserve(templ.size());
    for (std::size_t i = 0; i < templ.size(); ++i) {
        const char c = templ[i];
        if (c == '$') {
            if (i + 1 == templ.size()) {
                out += '$';
                break;
            }
            const char next = templ[++i];
            if (next == '$') {
                out += '$';
                continue;
            }
            const int g = group_of(next);
            if (g >= 0 && match != nullptr && g < match->count())
                out += match->captures[static_cast<size_t>(g)];
            continue;
        }
        if (c == '\\') {
            if (i + 1 == templ.size()) break;
            out += escaped(templ[++i]);
            continue;
        }
        out += c;
    }
    return out;
}

std::string reg_sub_parse(const RegMatchSub* match, std::string_view templ, Variables* variables) {
    if (variables == nullptr || templ.find('@') == std::string_view::npos)
        return reg_sub_expand(match, templ);
    Filebuf buf;
    buf.Add(templ);
    variables_parse(*variables, buf);
    return reg_sub_expand(match, std::string_view(buf.data != nullptr ? buf.data : "", buf.size));
}

// ----------------------------------------------------------- replacement

namespace {

void buffer_set(Filebuf& buf, const std::string& text) {
    buf.Resize(0);
    buf.Add(text);
}

}  // namespace

int reg_replace(Filebuf& buf, const RegexSub* pattern, const char* templ, Variables* variables) {
    if (pattern == nullptr) return 0;
    const std::string_view text(buf.data != nullptr ? buf.data : "", buf.size);
    // Variables are the same for every match: put them in once.
    std::string expanded_template;
    if (templ != nullptr) {
        Filebuf t;
        t.Add(std::string_view(templ));
        if (variables != nullptr) variables_parse(*variables, t);
        expanded_template.assign(t.data != nullptr ? t.data : "", t.size);
    }
    std::string out;
    int count = 0;
    std::size_t copied = 0;  // text before this offset is in `out`
    std::size_t from = 0;    // where the next search starts
    while (from <= text.size()) {
        RegMatchSubPtr m = reg_sub_exec(pattern, text, from);
        if (!m) break;
        ++count;
        out.append(text.substr(copied, m->start - copied));
        if (templ != nullptr) out += reg_sub_expand(m.get(), expanded_template);
        copied = m->end;
        if (m->end > m->start) {
            from = m->end;
            continue;
        }
        // An empty match: keep the byte after it and search on behind it,
        // or the same empty match would be found again.
        if (m->end == text.size()) break;
        out += text[m->end];
        copied = from = m->end + 1;
    }
    if (count == 0) return 0;
    out.append(text.substr(copied));
    buffer_set(buf, out);
    return count;
}

int string_replace(Filebuf& buf, std::string_view text, const char* replacement) {
    if (text.empty() || buf.size == 0) return 0;
    const std::string_view content(buf.data, buf.size);
    const std::string_view with =
        replacement != nullptr ? std::string_view(replacement) : std::string_view();
    std::string out;
    std::size_t copied = 0;
    bool found = false;
    for (std::size_t at = content.find(text); at != std::string_view::npos;
         at = content.find(text, copied)) {
        found = true;
        out.append(content.substr(copied, at - copied));
        out.append(with);
        copied = at + text.size();
    }
    if (!found) return 0;
    out.append(content.substr(copied));
    buffer_set(buf, out);
    return 0;
}
