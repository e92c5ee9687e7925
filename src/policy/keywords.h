// Keyword filter (section "keywords-filtering"): scores a response body by
// weighted patterns and blocks the response when the score reaches the
// section's threshold. The body is held in memory only when some entry that
// applies to the response has a keyword to look for.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/fields.h"
#include "config/section.h"
#include "http/regexp.h"

struct CONNECTION_T;
class Filebuf;

// One weighted pattern, copied from its configured entry by position.
class Keyword {
  public:
    explicit Keyword(const Item& item);

    bool enabled = false;
    std::string comment;
    StringList groups;
    StringList profiles;
    RegexPtr mime;     // against the response's Content-Type
    RegexPtr keyword;  // searched in the body
    int score = 0;
    // The keyword is part of the section's combined pattern (see
    // KeywordSection::combined_).
    bool combined = false;

    // The outcome of the last `mime` pattern tested in one walk over the
    // entries: entries usually share a handful of content-type patterns, and
    // each distinct one is matched once per response.
    struct MimeMemo {
        const std::string* text = nullptr;
        bool matched = false;
    };

    // Enabled, groups and profiles fit, and the Content-Type (the empty text
    // when the response has none) matches `mime` when it is set.
    bool applies(const CONNECTION_T& conn, MimeMemo& memo) const;
};

class KeywordSection : public Section {
  public:
    // Registers the section (its processors and hook join the pipeline in
    // policy_area_register).
    KeywordSection();
    ~KeywordSection() override;
    void update() override;

    // 1 when some applicable entry has a keyword pattern, so the body must
    // be held in memory to be scanned; 0 otherwise.
    int check_match(CONNECTION_T* conn);
    // The body's score: the sum of the scores of the applicable entries that
    // have no keyword, or whose keyword occurs in the body (each entry
    // counts once). Without a body every applicable entry counts.
    int check(CONNECTION_T* conn, const Filebuf* body);
    // 1 when the score reached the threshold: the block page went out and
    // the verdict is recorded. A score of 0 never blocks and sets nothing.
    int check_and_block(CONNECTION_T* conn, const Filebuf* body);

    // The page of the "score" URL command for a body.
    std::string score_page(CONNECTION_T* conn, const Filebuf* body);

  private:
    // Whether the section takes part in this request at all.
    bool active_for(const CONNECTION_T& conn) const;
    int score_locked(CONNECTION_T* conn, const Filebuf* body) const;

    bool enabled_ = false;
    int threshold_ = 0;
    std::string template_;
    std::vector<Keyword> entries_;
    // Every keyword that can safely stand as one alternative of a larger
    // pattern, joined into one: a single pass over the body that finds
    // nothing shows at once that none of them occurs, so a clean page costs
    // one scan instead of one per entry. Null when fewer than two qualify.
    RegexPtr combined_;
};

// Whether a keyword pattern keeps its meaning as one alternative among
// others: no back-references or subroutine calls by number or name (their
// group numbers would shift), and no backtracking-control verbs or leading
// option settings (they reach beyond the alternative).
bool keyword_combinable(const std::string& pattern);

extern KeywordSection* keyword_section;

// Content processors and hook registered by the section. Requests to the
// web interface itself are never scored: all three give 0 for them.
int keyword_respcheck(CONNECTION_T* conn, Filebuf* body);
int keyword_buffcheck(CONNECTION_T* conn, Filebuf* body);
// Answers the "score" URL command with the score page (1), else 0.
int keyword_prerespmod(void* conn, void* body);
