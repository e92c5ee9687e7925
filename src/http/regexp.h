// Regular expressions for every pattern field of the configuration.
//
// Patterns are Perl-compatible and matched through PCRE2's native interface,
// compiled with the JIT when the platform has one. A field's pattern is
// compiled once when its section loads and only read afterwards, so any
// number of threads may match with it at once. Each thread keeps its own
// match data, match context and JIT stack, so a match allocates nothing.
//
// Every match runs under a match limit and a depth limit: a pattern that
// backtracks catastrophically on some text gives up instead of holding the
// worker. A match that hits a limit counts as no match and is logged once
// per pattern.
//
// The limits bound one match only. Where one request runs a pattern it
// brought itself over many texts (a listing filter over thousands of
// names), the caller also hands a RegBudget to the matches, which bounds
// their work together.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Flags of reg_compile (POSIX style). Every section passes REG_COMPILE_ICASE.
constexpr int REG_COMPILE_ICASE = 1;
// Compiled so that a RegBudget counts every step of its matches (PCRE2's
// automatic callouts: one step per pattern item tried, backtracking
// included). The counting makes each match several times slower, so only
// patterns matched under a budget ask for it.
constexpr int REG_COMPILE_COUNTED = 2;

// Defaults of the limits every match runs under (PCRE2's match limit and
// depth limit; the JIT honours the match limit and its own stack size).
constexpr uint32_t REG_MATCH_LIMIT_DEFAULT = 1000000;
constexpr uint32_t REG_DEPTH_LIMIT_DEFAULT = 10000;

// Outcome of reg_match.
enum class RegResult {
    match,
    no_match,
    limit,   // a match or depth limit was hit (or the JIT stack ran out)
    budget,  // the RegBudget the match ran under is spent
};

// Matching work allowed to a series of matches: a number of steps and,
// where the caller sets one, a ceiling of CPU time. Steps alone do not
// bound the time, since one step costs more on a longer text (a
// back-reference compares as many bytes as it captured); the clock is read
// every so many steps, the fewer the longer the text. Not shared between
// threads: one request's matches run on its worker.
class RegBudget {
  public:
    // Time on some clock; the default is the calling thread's CPU time.
    using Clock = std::chrono::nanoseconds (*)();
    static std::chrono::nanoseconds thread_cpu_time();

    // `steps` steps, no time ceiling.
    explicit RegBudget(std::uint64_t steps) : left_(steps) {}
    // `steps` steps and at most `cpu` more of `clock` from now.
    RegBudget(std::uint64_t steps, std::chrono::nanoseconds cpu, Clock clock = thread_cpu_time);

    // True once a match wanted more steps than were left, or the time ran
    // out; every later match under this budget gives RegResult::budget at
    // once.
    bool spent() const { return spent_; }
    std::uint64_t steps_left() const { return left_; }

  private:
    friend struct RegBudgetCounter;  // the matcher's step counter
    std::uint64_t left_;
    Clock clock_ = nullptr;  // null: no time ceiling
    std::chrono::nanoseconds deadline_{};
    std::uint64_t check_every_ = 1;  // steps between two readings of the clock
    std::uint64_t until_check_ = 1;
    bool spent_ = false;
};

// One compiled pattern. Owns the PCRE2 data; released with the object.
class Regex {
    struct Key {
        explicit Key() = default;
    };

  public:
    // Only reg_compile builds patterns (the key is private to it).
    Regex(Key, std::string text);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The pattern text as configured (for displays and log lines).
    const std::string& text() const { return text_; }

  private:
    friend std::unique_ptr<Regex> reg_compile(std::string_view pattern, int flags);
    friend RegResult reg_match(const Regex* pattern, std::string_view text);
    friend RegResult reg_match(const Regex* pattern, std::string_view text, RegBudget& budget);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string text_;
};

using RegexPtr = std::unique_ptr<Regex>;

// Compiles `pattern`; flags: REG_COMPILE_ICASE ignores case. A pattern that
// does not compile is logged ("failed to compile regular expression: %s",
// level errors) and gives null, which callers treat as "no condition".
RegexPtr reg_compile(std::string_view pattern, int flags);

// Searches `text` (all of its bytes, NULs included) for the pattern. A null
// pattern gives no_match.
RegResult reg_match(const Regex* pattern, std::string_view text);

// The same under `budget`: every step of the match is taken from it (only
// a pattern compiled with REG_COMPILE_COUNTED has steps to count; any
// other is charged one step per match). When the steps run out the match
// stops and gives RegResult::budget, and so does every later one.
RegResult reg_match(const Regex* pattern, std::string_view text, RegBudget& budget);

// 0 when the pattern matches anywhere in `text`, non-zero otherwise (also
// for a null pattern or text: callers test for the pattern first). A C text
// ends at its first NUL.
int reg_exec(const Regex* pattern, const char* text);
inline int reg_exec(const Regex* pattern, const std::string& text) {
    return reg_exec(pattern, text.c_str());
}
// The same over `len` bytes that need no terminating NUL (a body buffer).
int reg_exec_n(const Regex* pattern, const char* data, std::size_t len);

// Releases a compiled pattern and leaves `pattern` null.
inline void reg_free(RegexPtr& pattern) {
    pattern.reset();
}

// A pattern field at load time: null for an empty text, otherwise the
// compiled pattern (case-insensitive), or null when it does not compile.
RegexPtr reg_compile_field(const std::string& text);

// The limits of the matches that follow, in every thread (set at start-up
// or by tests; 0 restores the default).
void reg_limits_set(uint32_t match_limit, uint32_t depth_limit);
