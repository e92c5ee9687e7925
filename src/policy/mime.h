// MIME filter (section "mime-filtering"): blocks a response by its content
// type once the response header has arrived, before any of the body is
// passed on.
#pragma once

#include <string>
#include <vector>

#include "config/fields.h"
#include "config/section.h"
#include "http/regexp.h"

struct CONNECTION_T;

// One allow or deny entry, copied from its item by position.
class Mime {
  public:
    // The section's default entry: every field empty, no item.
    Mime() = default;
    explicit Mime(const Item& item);

    const Item* item = nullptr;
    bool enabled = false;
    std::string comment;
    StringList groups;
    StringList profiles;
    RegexPtr host;
    RegexPtr file;
    RegexPtr mime;
    std::string template_name;
};

class MimeSection : public Section {
  public:
    // Registers the section (its check joins the pipeline in
    // policy_area_register).
    MimeSection();
    ~MimeSection() override;
    void update() override;

    // The entry responsible for blocking the response (the default entry
    // when none is), or null when it may pass. The caller holds the read
    // lock.
    const Mime* check(CONNECTION_T* conn);

    // 1 when the response may pass; 0 when it was blocked: the block page
    // went out and the log record holds the refusal (status 403, filter
    // "mime-filter", reason the content type or "(none)").
    int check_and_block(CONNECTION_T* conn);

    // The page of the "mime" URL command and its body.
    void check_show(CONNECTION_T* conn);
    std::string check_show_page(CONNECTION_T* conn);

  private:
    bool enabled_ = false;
    bool allow_first_ = true;
    std::string template_;
    std::vector<Mime> allow_;
    std::vector<Mime> deny_;
    Mime default_;
};

extern MimeSection* mime_section;
