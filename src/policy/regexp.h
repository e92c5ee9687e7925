// Regular expressions for every pattern field of the configuration.
//
// Patterns are Perl-compatible and matched through PCRE2's POSIX-style
// interface. A field's pattern is compiled once when its section loads and
// only read afterwards, so any number of threads may match with it at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

// Flags of reg_compile (POSIX style). Every section passes REG_COMPILE_ICASE.
constexpr int REG_COMPILE_ICASE = 1;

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
    friend int reg_exec(const Regex* pattern, const char* text);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string text_;
};

using RegexPtr = std::unique_ptr<Regex>;

// Compiles `pattern`; flags: REG_COMPILE_ICASE ignores case. A pattern that
// does not compile is logged ("failed to compile regular expression: %s",
// level errors) and gives null, which callers treat as "no condition".
RegexPtr reg_compile(std::string_view pattern, int flags);

// 0 when the pattern matches anywhere in `text`, non-zero otherwise (also
// for a null pattern or text: callers test for the pattern first).
int reg_exec(const Regex* pattern, const char* text);
inline int reg_exec(const Regex* pattern, const std::string& text) {
    return reg_exec(pattern, text.c_str());
}

// Releases a compiled pattern and leaves `pattern` null.
inline void reg_free(RegexPtr& pattern) {
    pattern.reset();
}

// A pattern field at load time: null for an empty text, otherwise the
// compiled pattern (case-insensitive), or null when it does not compile.
RegexPtr reg_compile_field(const std::string& text);
