/*
 * Wraps PCRE2's POSIX-style regcomp, regexec and regfree behind Regex. Impl's compiled flag is set
 * only after a successful regcomp, so regfree runs only on what regcomp built.
 */
#include "policy/regexp.h"

#include <pcre2posix.h>

#include "logging/log.h"

struct Regex::Impl {
    regex_t re{};
    bool compiled = false;
    ~Impl() {
        if (compiled) regfree(&re);
    }
};

Regex::Regex(Key, std::string text) : impl_(std::make_unique<Impl>()), text_(std::move(text)) {}

Regex::~Regex() = default;

RegexPtr reg_compile(std::string_view pattern, int flags) {
    auto r = std::make_unique<Regex>(Regex::Key{}, std::string(pattern));
    int cflags = REG_EXTENDED | REG_NOSUB;
    if (flags & REG_COMPILE_ICASE) cflags |= REG_ICASE;
    int rc = regcomp(&r->impl_->re, r->text_.c_str(), cflags);
    if (rc != 0) {
        char why[256];
        regerror(rc, &r->impl_->re, why, sizeof why);
        putlog(LOG_ERRORS, "failed to compile regular expression: %s", r->text_.c_str());
        putlog(LOG_DEBUG, "regular expression %s: %s", r->text_.c_str(), why);
        // The failed Regex is dropped with its flag still false, so regfree is skipped.
        return nullptr;
    }
    r->impl_->compiled = true;
    return r;
}

int reg_exec(const Regex* pattern, const char* text) {
    // Null pattern or text counts as no match.
    if (pattern == nullptr || text == nullptr) return REG_NOMATCH;
    return regexec(&pattern->impl_->re, text, 0, nullptr, 0);
}

RegexPtr reg_compile_field(const std::string& text) {
    // An empty field gives no condition and no log line.
    if (text.empty()) return nullptr;
    return reg_compile(text, REG_COMPILE_ICASE);
}
