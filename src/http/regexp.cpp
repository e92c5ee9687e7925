#define PCRE2_CODE_UNIT_WIDTH 8
#include "http/regexp.h"

#include <pcre2.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "logging/log.h"
#include "runtime/mem.h"

namespace {

std::atomic<uint32_t> match_limit{REG_MATCH_LIMIT_DEFAULT};
std::atomic<uint32_t> depth_limit{REG_DEPTH_LIMIT_DEFAULT};

// JIT stack of one thread: enough for deeply nested patterns on long
// bodies, bounded so a runaway match fails instead of growing without end.
constexpr size_t JIT_STACK_START = 32 * 1024;
constexpr size_t JIT_STACK_MAX = 1024 * 1024;

// Match data, match context and JIT stack of one thread, made on the
// thread's first match and kept until it ends. One ovector pair is enough:
// callers only ask whether there is a match.
class ThreadMatchState {
  public:
    ThreadMatchState()
        : data_(pcre2_match_data_create(1, nullptr)),
          context_(pcre2_match_context_create(nullptr)),
          stack_(pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr)) {
        if (data_ == nullptr || context_ == nullptr) fatal_assertion(__FILE__, __LINE__, __func__);
        // Without a JIT stack of its own the JIT uses a small one on the
        // machine stack; the match still runs, only less deep.
        if (stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, stack_);
    }
    ~ThreadMatchState() {
        pcre2_jit_stack_free(stack_);
        pcre2_match_context_free(context_);
        pcre2_match_data_free(data_);
    }
    ThreadMatchState(const ThreadMatchState&) = delete;
    ThreadMatchState& operator=(const ThreadMatchState&) = delete;

    pcre2_match_data* data() { return data_; }
    // The context with the limits now in force.
    pcre2_match_context* context() {
        pcre2_set_match_limit(context_, match_limit.load(std::memory_order_relaxed));
        pcre2_set_depth_limit(context_, depth_limit.load(std::memory_order_relaxed));
        return context_;
    }

  private:
    pcre2_match_data* data_;
    pcre2_match_context* context_;
    pcre2_jit_stack* stack_;
};

ThreadMatchState& thread_match_state() {
    thread_local ThreadMatchState state;
    return state;
}

bool is_limit_error(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
           rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

}  // namespace

std::chrono::nanoseconds RegBudget::thread_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

RegBudget::RegBudget(std::uint64_t steps, std::chrono::nanoseconds cpu, Clock clock)
    : left_(steps), clock_(clock), deadline_(clock() + cpu) {}

// Takes the steps of a budgeted match from its RegBudget: PCRE2 calls it
// at every callout, which a pattern compiled with REG_COMPILE_COUNTED has
// before each of its items. A negative answer abandons the match.
struct RegBudgetCounter {
    // Subject bytes times steps between two readings of the clock: on a
    // text of n bytes a step compares or scans at most about n of them.
    static constexpr std::uint64_t CHECK_BYTES = 1u << 20;

    static int step(pcre2_callout_block*, void* data) {
        RegBudget& budget = *static_cast<RegBudget*>(data);
        if (budget.left_ == 0 ||
            (budget.clock_ != nullptr && --budget.until_check_ == 0 && out_of_time(budget))) {
            budget.spent_ = true;
            return PCRE2_ERROR_CALLOUT;
        }
        --budget.left_;
        return 0;
    }
    static bool out_of_time(RegBudget& budget) {
        budget.until_check_ = budget.check_every_;
        return budget.clock_() >= budget.deadline_;
    }
    // Before a match over `length` bytes: how often its steps read the clock.
    static void begin(RegBudget& budget, std::size_t length) {
        budget.check_every_ =
            std::max<std::uint64_t>(1, CHECK_BYTES / std::max<std::size_t>(1, length));
        budget.until_check_ = std::min(budget.until_check_, budget.check_every_);
    }
    // Charges a match that has no steps to count.
    static bool charge_one(RegBudget& budget) { return step(nullptr, &budget) == 0; }
};

namespace {

// Installs the budget's counter on this thread's match context for one
// match, and takes it off again, so that unbudgeted matches count nothing.
class BudgetCallout {
  public:
    BudgetCallout(pcre2_match_context* context, RegBudget& budget) : context_(context) {
        pcre2_set_callout(context_, RegBudgetCounter::step, &budget);
    }
    ~BudgetCallout() { pcre2_set_callout(context_, nullptr, nullptr); }
    BudgetCallout(const BudgetCallout&) = delete;
    BudgetCallout& operator=(const BudgetCallout&) = delete;

  private:
    pcre2_match_context* context_;
};

}  // namespace

// A pattern that is a plain text anchored at the start of the subject
// ("^Accept$", "^/ads/"): most configured name and host patterns are, and
// comparing the bytes decides them in a fraction of a PCRE2 match (the
// header filter runs every deny entry over every header line).
struct AnchoredLiteral {
    enum Kind { none, exact, prefix };
    Kind kind = none;
    bool caseless = false;
    std::string text;  // the literal, without anchors and escapes
};

namespace {

bool ascii_punct(unsigned char c) {
    return c > 0x20 && c < 0x7f && !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') &&
           !(c >= 'A' && c <= 'Z');
}

// "^text" or "^text$", where text has no metacharacter other than an
// escaped punctuation character. Anything else (classes, groups,
// quantifiers, alternation, escapes of letters or digits, option settings,
// bytes above ASCII, whose case PCRE2's tables decide) stays with PCRE2.
// `$` also matches before a final line feed, so the exact form is only
// taken when the pattern's newline is a line feed.
AnchoredLiteral anchored_literal(std::string_view pattern, bool caseless, bool newline_lf) {
    AnchoredLiteral lit;
    if (pattern.empty() || pattern[0] != '^') return lit;
    std::string text;
    for (size_t i = 1; i < pattern.size(); ++i) {
        const auto c = static_cast<unsigned char>(pattern[i]);
        if (c >= 0x80) return lit;
        if (c == '\\') {
            if (i + 1 >= pattern.size() || !ascii_punct(static_cast<unsigned char>(pattern[i + 1])))
                return lit;
            text += pattern[++i];
            continue;
        }
        if (c == '$' && i + 1 == pattern.size()) {
            if (!newline_lf) return lit;
            lit.kind = AnchoredLiteral::exact;
            lit.caseless = caseless;
            lit.text = std::move(text);
            return lit;
        }
        if (std::string_view(".^$|?*+()[]{}").find(static_cast<char>(c)) != std::string_view::npos)
            return lit;
        text += static_cast<char>(c);
    }
    lit.kind = AnchoredLiteral::prefix;
    lit.caseless = caseless;
    lit.text = std::move(text);
    return lit;
}

char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` starts with the literal (PCRE2's caseless matching folds
// ASCII letters only, as its default character tables do).
bool starts_with(std::string_view text, const AnchoredLiteral& lit) {
    if (text.size() < lit.text.size()) return false;
    if (!lit.caseless) return text.compare(0, lit.text.size(), lit.text) == 0;
    for (size_t i = 0; i < lit.text.size(); ++i)
        if (fold(text[i]) != fold(lit.text[i])) return false;
    return true;
}

// The literal's answer for `text`: what PCRE2 would answer.
bool literal_matches(std::string_view text, const AnchoredLiteral& lit) {
    if (lit.kind == AnchoredLiteral::prefix) return starts_with(text, lit);
    // Most texts differ in length: that decides before any byte is read.
    const size_t n = lit.text.size();
    if (text.size() != n && (text.size() != n + 1 || text.back() != '\n')) return false;
    return starts_with(text, lit);
}

}  // namespace

struct Regex::Impl {
    pcre2_code* code = nullptr;
    bool jit = false;         // compiled to machine code: matched through the JIT's own entry
    bool counted = false;     // compiled with callouts before every item
    AnchoredLiteral literal;  // matched without PCRE2 when the pattern is one
    // No text shorter than this matches (PCRE2's own lower bound, which its
    // matchers check first too): answered before the match is set up.
    uint32_t min_length = 0;
    // Set by the first match that hits a limit, so the log names the
    // pattern once rather than on every request.
    mutable std::atomic<bool> limit_logged{false};
    ~Impl() { pcre2_code_free(code); }
};

Regex::Regex(Key, std::string text) : impl_(std::make_unique<Impl>()), text_(std::move(text)) {}

Regex::~Regex() = default;

RegexPtr reg_compile(std::string_view pattern, int flags) {
    auto r = std::make_unique<Regex>(Regex::Key{}, std::string(pattern));
    // The options the POSIX-style interface used: Perl syntax, case as
    // asked, '.' not matching a line feed, bytes rather than UTF-8.
    uint32_t options = 0;
    if (flags & REG_COMPILE_ICASE) options |= PCRE2_CASELESS;
    if (flags & REG_COMPILE_COUNTED) options |= PCRE2_AUTO_CALLOUT;
    r->impl_->counted = (flags & REG_COMPILE_COUNTED) != 0;
    int error = 0;
    PCRE2_SIZE offset = 0;
    r->impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(r->text_.data()), r->text_.size(),
                                   options, &error, &offset, nullptr);
    if (r->impl_->code == nullptr) {
        PCRE2_UCHAR why[256];
        pcre2_get_error_message(error, why, sizeof why);
        putlog(LOG_ERRORS, "failed to compile regular expression: %s", r->text_.c_str());
        putlog(LOG_DEBUG, "regular expression %s: %s at offset %zu", r->text_.c_str(),
               reinterpret_cast<const char*>(why), static_cast<size_t>(offset));
        return nullptr;
    }
    // The JIT is an optimisation: where it is missing or refuses the
    // pattern, the interpreter runs it under the same limits.
    r->impl_->jit = pcre2_jit_compile(r->impl_->code, PCRE2_JIT_COMPLETE) == 0;
    if (pcre2_pattern_info(r->impl_->code, PCRE2_INFO_MINLENGTH, &r->impl_->min_length) != 0)
        r->impl_->min_length = 0;
    uint32_t newline = 0;
    pcre2_pattern_info(r->impl_->code, PCRE2_INFO_NEWLINE, &newline);
    r->impl_->literal =
        anchored_literal(r->text_, (options & PCRE2_CASELESS) != 0, newline == PCRE2_NEWLINE_LF);
    return r;
}

namespace {

// One match with the thread's state: the PCRE2 result code.
int run_match(const pcre2_code* code, bool jit, std::string_view text, ThreadMatchState& state) {
    // The JIT entry skips the interpreter's checks of options and input,
    // which hold by construction here (no UTF mode, offset 0): about a third
    // of the instructions of a short match.
    // An empty view may have no data at all; PCRE2 wants a subject pointer.
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : "");
    return jit ? pcre2_jit_match(code, subject, text.size(), 0, 0, state.data(), state.context())
               : pcre2_match(code, subject, text.size(), 0, 0, state.data(), state.context());
}

// The outcome of a PCRE2 result code; a limit is logged once per pattern.
RegResult match_result(int rc, std::atomic<bool>& limit_logged, const std::string& pattern) {
    if (rc >= 0) return RegResult::match;
    if (!is_limit_error(rc)) return RegResult::no_match;
    if (!limit_logged.exchange(true, std::memory_order_relaxed))
        putlog(LOG_ERRORS, "regular expression %s: match limit reached, taken as no match",
               pattern.c_str());
    return RegResult::limit;
}

}  // namespace

RegResult reg_match(const Regex* pattern, std::string_view text) {
    if (pattern == nullptr) return RegResult::no_match;
    const Regex::Impl& impl = *pattern->impl_;
    if (impl.literal.kind != AnchoredLiteral::none)
        return literal_matches(text, impl.literal) ? RegResult::match : RegResult::no_match;
    if (text.size() < impl.min_length) return RegResult::no_match;
    const int rc = run_match(impl.code, impl.jit, text, thread_match_state());
    return match_result(rc, impl.limit_logged, pattern->text_);
}

RegResult reg_match(const Regex* pattern, std::string_view text, RegBudget& budget) {
    if (budget.spent()) return RegResult::budget;
    if (pattern == nullptr) return RegResult::no_match;
    const Regex::Impl& impl = *pattern->impl_;
    RegBudgetCounter::begin(budget, text.size());
    if (!impl.counted && !RegBudgetCounter::charge_one(budget)) return RegResult::budget;
    ThreadMatchState& state = thread_match_state();
    int rc = 0;
    {
        const BudgetCallout counting(state.context(), budget);
        rc = run_match(impl.code, impl.jit, text, state);
    }
    // Only the counter abandons a match by its answer, once the steps ran out.
    if (rc == PCRE2_ERROR_CALLOUT) return RegResult::budget;
    return match_result(rc, impl.limit_logged, pattern->text_);
}

int reg_exec(const Regex* pattern, const char* text) {
    if (pattern == nullptr || text == nullptr) return 1;
    return reg_match(pattern, std::string_view(text)) == RegResult::match ? 0 : 1;
}

int reg_exec_n(const Regex* pattern, const char* data, std::size_t len) {
    if (pattern == nullptr || (data == nullptr && len > 0)) return 1;
    return reg_match(pattern, std::string_view(data, len)) == RegResult::match ? 0 : 1;
}

RegexPtr reg_compile_field(const std::string& text) {
    if (text.empty()) return nullptr;
    return reg_compile(text, REG_COMPILE_ICASE);
}

void reg_limits_set(uint32_t match, uint32_t depth) {
    match_limit.store(match != 0 ? match : REG_MATCH_LIMIT_DEFAULT, std::memory_order_relaxed);
    depth_limit.store(depth != 0 ? depth : REG_DEPTH_LIMIT_DEFAULT, std::memory_order_relaxed);
}
