// A PCRE2 pattern (without case) for the cache area's own matching: the
// administration page's URL pattern and the prefetch rules' URL patterns.
// Every match runs under match and depth limits.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>

class CachePattern {
  public:
    // An empty text matches everything; a bad one matches nothing (bad()).
    explicit CachePattern(const std::string& text) {
        if (text.empty()) return;
        int err = 0;
        PCRE2_SIZE offset = 0;
        code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                  PCRE2_CASELESS, &err, &offset, nullptr));
        if (!code_) {
            bad_ = true;
            return;
        }
        context_.reset(pcre2_match_context_create(nullptr));
        pcre2_set_match_limit(context_.get(), 100000);
        pcre2_set_depth_limit(context_.get(), 1000);
    }
    bool bad() const { return bad_; }
    // Thread-safe: each match has its own match data.
    bool matches(const std::string& text) const {
        if (bad_) return false;
        if (!code_) return true;
        // Only whether it matches counts: one pair of offsets is enough
        // (a smaller vector than the groups need still reports the match),
        // so each thread keeps one for every pattern.
        thread_local const std::unique_ptr<pcre2_match_data, MatchFree> data(
            pcre2_match_data_create(1, nullptr));
        if (!data) return false;
        return pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                           0, data.get(), context_.get()) >= 0;
    }

  private:
    struct CodeFree {
        void operator()(pcre2_code* c) const { pcre2_code_free(c); }
    };
    struct MatchFree {
        void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
    };
    struct ContextFree {
        void operator()(pcre2_match_context* m) const { pcre2_match_context_free(m); }
    };
    std::unique_ptr<pcre2_code, CodeFree> code_;
    std::unique_ptr<pcre2_match_context, ContextFree> context_;
    bool bad_ = false;
};
