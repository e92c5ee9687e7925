// The generic section editor: list page, edit dialog and actions for every
// configuration section, driven only by the section schema.
//
// Form protocol (all posted to "config"): "section", "subsection",
// "action" ("global", "add", "edit", "delete", "clone", "shift"), "id",
// "direction" ("up", "down", "top", "bottom"), "dialog", "matchname",
// "matchvalue", and per field "F<position>" with the suffixes "_active"
// (optional field switched on), "_2" (second member of a range) and
// "_<option>" (a chosen option of a multiple choice).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "admin/cgi.h"
#include "config/section.h"

using Messages = std::vector<std::string>;

// Search patterns of the list pages (case-insensitive regular expressions);
// an empty text matches everything.
class EntrySearch {
  public:
    struct Pattern;  // a compiled pattern (PCRE2)

    EntrySearch(const std::string& name_pattern, const std::string& value_pattern);
    ~EntrySearch();
    EntrySearch(const EntrySearch&) = delete;
    EntrySearch& operator=(const EntrySearch&) = delete;

    bool active() const { return !name_text_.empty() || !value_text_.empty(); }
    // Some enabled field has a name matching the name pattern and a value
    // text matching the value pattern.
    bool matches(const Item& item) const;

  private:
    std::string name_text_, value_text_;
    std::unique_ptr<Pattern> name_;
    std::unique_ptr<Pattern> value_;
};

// Whether the form values of one field can be written to a configuration
// file as they are (xml_text_valid): no control bytes, valid UTF-8.
bool field_form_savable(const Field& field, const CGIMap& cgi, int position);
// Takes the form value of one field (see the protocol above). Throws
// ConfigError when a reader rejects it or it cannot be saved
// (field_form_savable); the field may then be half changed, so callers read
// into a copy.
void field_read(Field& field, const CGIMap& cgi, int position);
// Reads every field; one message "<label> must be <nature>" per rejected
// field.
Messages fields_read(FieldVector& fields, const CGIMap& cgi);

// The form rows of the fields, from position 0.
void fields_dialog_display(std::string& page, const FieldVector& fields);
// One entry's table: its shown values and, with `with_moves`, the move
// buttons.
void item_display(std::string& page, const Item& item, bool with_moves);

// The list page of a section (read lock).
void section_interface(std::string& page, Section& section, const Messages& errors,
                       const EntrySearch& search);
// The edit dialog of an entry ("id") or a new entry of "subsection" (read
// lock).
void section_dialog(std::string& page, Section& section, const CGIMap& cgi, const Messages& errors);
// Performs "action" under the write lock, runs update() and marks the
// configuration as changed; the error messages.
Messages section_action(Section& section, const CGIMap& cgi);
