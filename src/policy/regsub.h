// Regular expressions with capture groups: compiling for substitution,
// the first match with its captured strings, substitution templates ("$1",
// escapes, template variables) and global replacement in a content buffer.
//
// Patterns go through PCRE2's native interface, JIT-compiled when the
// platform allows. Every match runs under a match limit and a depth limit:
// a pattern that would backtrack without end (a pathological pattern on a
// hostile text) counts as no match, and the first such event of a pattern is
// logged. A compiled pattern is only read after compilation, so any number
// of threads may match with it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/template_vars.h"

class Filebuf;

// Option bits of reg_sub_compile, as pcre_options gives them.
constexpr uint32_t REGSUB_CASELESS = 0x1;
constexpr uint32_t REGSUB_MULTILINE = 0x2;
constexpr uint32_t REGSUB_DOTALL = 0x4;
constexpr uint32_t REGSUB_EXTENDED = 0x8;
constexpr uint32_t REGSUB_UNGREEDY = 0x200;
// What the redirect section compiles its patterns with.
constexpr uint32_t REGSUB_REDIRECT =
    REGSUB_CASELESS | REGSUB_MULTILINE | REGSUB_DOTALL | REGSUB_EXTENDED;

// Captured strings kept of one match: group 0 (the whole match) to 15.
constexpr int REGSUB_GROUPS = 16;

// Limits of one match attempt (PCRE2 match and depth limits).
constexpr uint32_t REGSUB_MATCH_LIMIT = 1000000;
constexpr uint32_t REGSUB_DEPTH_LIMIT = 10000;

// Option bits from letters: "i" caseless, "m" multi-line, "s" dot matches
// all, "x" extended, "u" ungreedy, in either case; other letters are
// ignored.
uint32_t pcre_options(std::string_view letters);

// One compiled substitution pattern; owns its PCRE2 code.
class RegexSub {
    struct Key {
        explicit Key() = default;
    };

  public:
    RegexSub(Key, std::string text);
    ~RegexSub();
    RegexSub(const RegexSub&) = delete;
    RegexSub& operator=(const RegexSub&) = delete;

    const std::string& text() const { return text_; }

    // The PCRE2 data, known only to regsub.cpp.
    struct Impl;
    const Impl& impl() const { return *impl_; }

  private:
    friend std::unique_ptr<RegexSub> reg_sub_compile(std::string_view pattern, uint32_t options);
    std::unique_ptr<Impl> impl_;
    std::string text_;
};

using RegexSubPtr = std::unique_ptr<RegexSub>;

// One match: where it lies in the subject and the captured strings (group 0
// the whole match; a group that took no part is empty).
struct RegMatchSub {
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<std::string> captures;

    int count() const { return static_cast<int>(captures.size()); }
};

using RegMatchSubPtr = std::unique_ptr<RegMatchSub>;

// Compiles `pattern` with REGSUB_* options. On failure logs "failed to
// compile regular expression: %s" (level errors) and gives null.
RegexSubPtr reg_sub_compile(std::string_view pattern, uint32_t options);

// The first match in `text` at or after `offset`, with up to REGSUB_GROUPS
// captured strings; null when there is none, when the limits were hit, or
// for a null pattern.
RegMatchSubPtr reg_sub_exec(const RegexSub* pattern, std::string_view text, std::size_t offset = 0);

inline void reg_sub_match_free(RegMatchSubPtr& match) {
    match.reset();
}
inline void reg_sub_free(RegexSubPtr& pattern) {
    pattern.reset();
}

// Expands a substitution template against `match` (null: no groups):
//  "$d" captured string d (0-9), "$:" to "$?" groups 10 to 15 (nothing
//  when the match has fewer); "$$" and a "$" at the very end give "$"; "$"
//  before any other character drops both;
//  backslash before "\", "a", "e", "f", "n", "r", "t" gives backslash, BEL,
//  ESC, form feed, line feed, carriage return, tab; before any other
//  character that character; at the very end nothing.
std::string reg_sub_expand(const RegMatchSub* match, std::string_view templ);

// reg_sub_expand after the template variables ("@NAME@") of `variables`
// (null: none) were put into the template.
std::string reg_sub_parse(const RegMatchSub* match, std::string_view templ, Variables* variables);

// Replaces every match of `pattern` in `buf` by the expanded template (null
// template: deletes the matches); returns the number of matches. An empty
// match inserts the expansion and the search moves on by one byte. The
// buffer changes only when something matched.
int reg_replace(Filebuf& buf, const RegexSub* pattern, const char* templ, Variables* variables);

// Replaces every occurrence of `text` in `buf` by `replacement` (null:
// deletes them). An empty `text` changes nothing. Returns 0.
int string_replace(Filebuf& buf, std::string_view text, const char* replacement);
