/*
 * Implements the schema-driven configuration editor: search filters over entries, reading posted
 * form values into fields, rendering list pages and edit dialogs, and performing entry actions.
 * Form inputs are named by field position ("F0", "F1_2", "F3_active"), so field_dialog_display,
 * which writes the names, and field_read, which reads them, must agree for every field type. Pages
 * hold a section's read lock while they render, and section_action holds its write lock while it
 * acts. Fields are read into copies, so a rejected form leaves the configuration as it was. Once
 * an action is attempted, section_action runs update() and advances documentsynctime under
 * documentlock.
 */
#include "admin/editor.h"

#include <algorithm>

#include "admin/html.h"
#include "http/regexp.h"
#include "logging/log.h"

// ------------------------------------------------------------------ search

// Search patterns go through the regex layer, so a pattern typed into the
// form runs under its match limits.
struct EntrySearch::Pattern {
    RegexPtr regex;
    // Only a reg_exec result of 0 counts as a match; any other result reads as no match.
    bool test(const std::string& text) const { return reg_exec(regex.get(), text) == 0; }
};

namespace {

// A null result leaves that side unconstrained in matches, so a pattern that does not compile
// filters nothing on its side.
std::unique_ptr<EntrySearch::Pattern> pattern_make(const std::string& text) {
    RegexPtr regex = reg_compile_field(text);
    if (!regex) return nullptr;
    auto p = std::make_unique<EntrySearch::Pattern>();
    p->regex = std::move(regex);
    return p;
}

}  // namespace

// The typed texts are kept apart from the compiled patterns, so active() follows what was typed
// even when a pattern failed to compile.
EntrySearch::EntrySearch(const std::string& name_pattern, const std::string& value_pattern)
    : name_text_(name_pattern),
      value_text_(value_pattern),
      name_(pattern_make(name_pattern)),
      value_(pattern_make(value_pattern)) {}

// Defined here, where Pattern is a complete type, so the unique_ptr members can destroy it.
EntrySearch::~EntrySearch() = default;

// Both patterns must hold for the same field: an item matches only if one enabled field has a name
// matching the name pattern and, in that same field, a text matching the value pattern; disabled
// fields are never tested.
bool EntrySearch::matches(const Item& item) const {
    if (!active()) return true;
    for (const Field& f : item.fields) {
        if (!f.enabled) continue;
        if ((!name_ || name_->test(f.name)) && (!value_ || value_->test(f.text))) return true;
    }
    return false;
}

// ------------------------------------------------------------- form values

namespace {

// fname(3, "_2") gives "F3_2". Positions are indexes into the whole field vector, disabled fields
// included, so they match the pos used when the form was drawn.
std::string fname(int position, std::string_view suffix = {}) {
    return "F" + std::to_string(position) + std::string(suffix);
}

}  // namespace

// A disabled field is never read, so it never blocks saving; range fields also check their second
// input.
bool field_form_savable(const Field& f, const CGIMap& cgi, int position) {
    if (!f.enabled) return true;
    if (!xml_text_valid(cgi.get(fname(position)))) return false;
    return f.type != FIELD_STRING_RANGE && f.type != FIELD_INT_RANGE
               ? true
               : xml_text_valid(cgi.get(fname(position, "_2")));
}

// The field is changed in place, and active is set before any check, so after a throw it may be
// half changed. An optional field that is switched off keeps its old value.
void field_read(Field& f, const CGIMap& cgi, int position) {
    if (!f.enabled) return;
    const std::string& value = cgi.get(fname(position));
    if (f.optional) {
        // A checkbox left unchecked is not posted at all, so a missing "F<n>_active" switches the
        // optional field off.
        f.active = cgi.get(fname(position, "_active")) == "on";
        if (!f.active) return;
    }
    // This check runs after the active switch, so the value of an inactive optional field is never
    // checked.
    if (!field_form_savable(f, cgi, position)) throw ConfigError();
    switch (f.type) {
        case FIELD_BOOL:
            // An unanswered radio pair reads as "false"; any other text than
            // the two the form offers is refused.
            f.parse(value.empty() ? "false" : value);
            break;
        // Each checked option posts "F<n>_<name>=on". With options a, b and c, and a and c
        // checked, the field parses "a,c".
        case FIELD_STRING_SELECT_MANY: {
            StringList chosen;
            for (const StringSelect& o : f.options)
                if (cgi.get(fname(position, "_" + o.name)) == "on") chosen.push_back(o.name);
            f.parse(chosen.join(','));
            break;
        }
        // Both halves go to one parse as "low,high": F2=10 and F2_2=20 give "10,20".
        case FIELD_STRING_RANGE:
        case FIELD_INT_RANGE:
            f.parse(value + "," + cgi.get(fname(position, "_2")));
            break;
        case FIELD_MULTILINE_STRING:
            f.parse(value);
            f.strings.clear();
            break;
        default:
            f.parse(value);
    }
}

// Each field is read on its own, so one rejected field does not stop the others; messages keep
// field order.
Messages fields_read(FieldVector& fields, const CGIMap& cgi) {
    Messages errors;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        try {
            field_read(fields[i], cgi, static_cast<int>(i));
        } catch (const ConfigError&) {
            // The character-set clause is added only when field_form_savable fails, not when the
            // field's own parser refused the value.
            std::string message = fields[i].comment + " must be " + fields[i].nature();
            if (!field_form_savable(fields[i], cgi, static_cast<int>(i)))
                message +=
                    " of characters a configuration file can hold (UTF-8 text without control "
                    "characters)";
            errors.push_back(std::move(message));
        }
    }
    return errors;
}

// ------------------------------------------------------------------- forms

namespace {

const char* checked(bool on) {
    return on ? "checked" : "";
}

// The option at index chosen is marked selected; a chosen outside 0 to size-1 marks none.
void option_list(std::string& page, const StringSelectVector& options, int chosen) {
    for (std::size_t k = 0; k < options.size(); ++k)
        page += "<option value=\"" + html_attr(options[k].name) + "\"" +
                (static_cast<int>(k) == chosen ? " selected" : "") + ">" +
                html_attr(options[k].comment) + "</option>";
}

// pos is the field's index, used in input names; row counts only the shown fields and picks the
// stripe class.
void field_dialog_display(std::string& page, const Field& f, int pos, int row) {
    if (!f.enabled) return;
    const std::string n = std::to_string(pos);
    page += std::string("<tr class=\"") + (row % 2 == 0 ? "entryfieldeven" : "entryfieldodd") +
            "\"><td width=\"20%\" " + tooltip_attrs(f.comment, f.desc) +
            " valign=\"top\" align=\"left\">" + html_attr(f.comment) + "</td><td>";
    if (f.optional)
        page += "<input type=\"checkbox\" name=\"F" + n + "_active\" " + checked(f.active) +
                ">active &nbsp;&nbsp;&nbsp;";
    switch (f.type) {
        // Exactly one radio is checked: any text other than "true" checks No, which matches
        // field_read taking an unanswered pair as "false".
        case FIELD_BOOL:
            page += "Yes: <input type=\"radio\" name=\"F" + n + "\" value=\"true\" " +
                    checked(f.text == "true") + "> ";
            page += "No: <input type=\"radio\" name=\"F" + n + "\" value=\"false\" " +
                    checked(f.text != "true") + "> ";
            break;
        case FIELD_STRING_SELECT_ONE:
            for (const StringSelect& o : f.options)
                page += "<span " + tooltip_attrs(o.comment, o.desc) + ">" + html_attr(o.comment) +
                        "</span> <input type=\"radio\" name=\"F" + n + "\" value=\"" +
                        html_attr(o.name) + "\" " + checked(o.selected) + "> ";
            break;
        case FIELD_STRING_SELECT_MANY:
            page += "<table class=\"checklist\">";
            for (const StringSelect& o : f.options)
                page += "<tr><td " + tooltip_attrs(o.comment, o.desc) + ">" + html_attr(o.comment) +
                        "</td><td><input type=\"checkbox\" name=\"F" + n + "_" + html_attr(o.name) +
                        "\" " + checked(o.selected) + "></td></tr>";
            page += "</table>";
            break;
        // The first select lists options and the second lists schema_options; value and value2 are
        // the selected indexes.
        case FIELD_STRING_RANGE:
            page += "<select name=\"F" + n + "\">";
            option_list(page, f.options, f.value);
            page += "</select>&nbsp;to <select name=\"F" + n + "_2\">";
            option_list(page, f.schema_options, f.value2);
            page += "</select>";
            break;
        case FIELD_INT_RANGE:
            page += "<input type=\"text\" name=\"F" + n + "\" size=\"" + std::to_string(f.width) +
                    "\" value=\"" + std::to_string(f.value) +
                    "\"> to <input type=\"text\" name=\"F" + n + "_2\" size=\"" +
                    std::to_string(f.width) + "\" value=\"" + std::to_string(f.value2) + "\">";
            break;
        case FIELD_MULTILINE_STRING:
            page += "<textarea name=\"F" + n + "\" cols=\"80\" rows=\"8\" wrap=\"virtual\">" +
                    html_attr(f.text) + "</textarea>";
            break;
        default:
            page += "<input type=\"text\" name=\"F" + n + "\" value=\"" + html_attr(f.text) +
                    "\" size=\"" + std::to_string(f.width) + "\">";
    }
    page += "</td></tr>\n";
}

// Writes nothing when there are no messages, so callers need not test first.
void messages_show(std::string& page, const Messages& errors) {
    if (errors.empty()) return;
    page += "<tr><td colspan=\"2\"><span class=\"errors\"><ul>";
    for (const std::string& e : errors) page += "<li>" + html_attr(e) + "</li>\n";
    page += "</ul></span></td></tr>\n";
}

const char* SUBMIT_ROW =
    "<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\">"
    "<input type=\"submit\" value=\"Submit\"></td></tr>\n";

}  // namespace

// Disabled fields are skipped but keep their index, so input names can have gaps such as F0 then
// F2. field_read resolves those names by the same index.
void fields_dialog_display(std::string& page, const FieldVector& fields) {
    int row = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!fields[i].enabled) continue;
        field_dialog_display(page, fields[i], static_cast<int>(i), row++);
    }
}

// An optional field is shown only when active, any other field only when its text is non-empty.
// Edit is a plain link that opens the dialog; the other actions are POST buttons, since
// page_config acts only on may_change requests.
void item_display(std::string& page, const Item& item, bool with_moves) {
    page += "<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n";
    int row = 0;
    for (const Field& f : item.fields) {
        if (!f.enabled) continue;
        if (f.optional ? !f.active : f.text.empty()) continue;
        page += std::string("<tr class=\"") +
                (row++ % 2 == 0 ? "entryfieldeven" : "entryfieldodd") + "\"><td width=\"20%\">" +
                html_attr(f.comment) + "</td><td>" + html_text(f.text) + "</td></tr>\n";
    }
    const std::string id = std::to_string(item.id);
    const std::string base =
        "config?section=" + item.section + "&subsection=" + item.subsection + "&id=" + id;
    page += "<tr class=\"entrydialogfoot\"><td colspan=\"2\"><a href=\"" +
            html_attr(base + "&dialog=show") + "\">Edit</a> ";
    // Move buttons carry a direction; Delete and Clone pass an empty one, and then no direction
    // input is added.
    auto action = [&](std::string_view label, std::string_view act, std::string_view direction) {
        if (direction.empty())
            page += post_button("config", label,
                                {{"section", item.section},
                                 {"subsection", item.subsection},
                                 {"id", id},
                                 {"action", act}});
        else
            page += post_button("config", label,
                                {{"section", item.section},
                                 {"subsection", item.subsection},
                                 {"id", id},
                                 {"action", act},
                                 {"direction", direction}});
    };
    action("Delete", "delete", "");
    action("Clone", "clone", "");
    if (with_moves) {
        action("Up", "shift", "up");
        action("Down", "shift", "down");
        action("Top", "shift", "top");
        action("Bottom", "shift", "bottom");
    }
    page += "</td></tr>\n";
}

// -------------------------------------------------------------------- pages

void section_interface(std::string& page, Section& s, const Messages& errors,
                       const EntrySearch& search) {
    // The read lock is held for the whole render, so entries cannot change while the page is
    // built.
    SectionReadGuard hold(s);
    page +=
        "<tr><td align=\"center\"><table class=\"sectiondesc\"><tr class=\"listhead1\"><td "
        "align=\"center\">" +
        html_attr(s.name) + " section</td></tr><tr><td>" + html_text(s.desc) +
        "</td></tr></table></td></tr><tr><td><br></td></tr>\n";
    // The global fields form is left out while a search is active, so that only matching entries
    // are listed.
    if (!s.fields.empty() && !search.active()) {
        // The form encloses the table: a form inside a table does not hold
        // its inputs in a browser's document tree.
        page +=
            "<tr><td align=\"center\"><form action=\"config\" method=\"POST\">"
            "<input type=\"hidden\" name=\"section\" value=\"" +
            html_attr(s.name) +
            "\"><input type=\"hidden\" name=\"action\" value=\"global\">\n"
            "<table class=\"entryeditdialog\"><tr "
            "class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n";
        messages_show(page, errors);
        fields_dialog_display(page, s.fields);
        page += SUBMIT_ROW;
        page += "</table></form></td></tr><tr><td><br></td></tr>\n";
    }
    for (const Subsection& sub : s.subsections) {
        if (!sub.enabled) continue;
        page +=
            "<tr><td align=\"center\"><table class=\"subsectionheader\"><tr "
            "class=\"listhead\"><td " +
            tooltip_attrs(sub.comment, sub.desc) + ">" + html_attr(sub.comment) +
            "</td><td><a href=\"" +
            html_attr("config?section=" + s.name + "&subsection=" + sub.name + "&dialog=show") +
            "\">Add</a></td></tr></table></td></tr>\n";
        for (const Item& item : sub.items) {
            if (!search.matches(item)) continue;
            page += "<tr><td align=\"center\"><table class=\"entrydialog\">\n";
            item_display(page, item, true);
            page += "</table></td></tr>\n";
        }
        page += "<tr><td><br></td></tr>\n";
    }
}

// A missing or disabled subsection writes nothing. An absent id reads as -1 through xatoi and
// selects the subsection template for a new entry; otherwise the entry with that id is used, and a
// request naming no existing entry is logged and writes nothing.
void section_dialog(std::string& page, Section& s, const CGIMap& cgi, const Messages& errors) {
    SectionReadGuard hold(s);
    Subsection* sub = s.subsection_get(cgi.get("subsection"));
    if (sub == nullptr || !sub->enabled) return;
    const int id = xatoi(cgi.get("id"));
    const FieldVector* fields = &sub->templ;
    if (id >= 0) {
        fields = nullptr;
        for (const Item& item : sub->items)
            if (item.id == id) fields = &item.fields;
        if (fields == nullptr) {
            putlog(LOG_ERRORS | LOG_REQUESTS, "interface: Bad Request");
            return;
        }
    }
    const char* head =
        "<table class=\"entryeditdialog\"><tr "
        "class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n";
    page += "<tr><td align=\"center\">";
    // With errors, only the messages are shown and no form is drawn.
    if (!errors.empty()) {
        page += head;
        messages_show(page, errors);
        page += "</table>";
    } else {
        page +=
            "<form action=\"config\" method=\"POST\">\n<input type=\"hidden\" name=\"section\" "
            "value=\"" +
            html_attr(s.name) + "\"><input type=\"hidden\" name=\"subsection\" value=\"" +
            html_attr(sub->name) + "\">";
        if (id >= 0)
            page +=
                "<input type=\"hidden\" name=\"action\" value=\"edit\"><input type=\"hidden\" "
                "name=\"id\" value=\"" +
                std::to_string(id) + "\">\n";
        else
            page += "<input type=\"hidden\" name=\"action\" value=\"add\">\n";
        page += head;
        fields_dialog_display(page, *fields);
        page += SUBMIT_ROW;
        page += "</table></form>";
    }
    page += "</td></tr>\n";
}

namespace {

// Moves the entry at `it` within its list. A swap moves both entries with
// their ids; a move to an end gives the moved entry a new id.
void entry_shift(ItemList& items, ItemList::iterator it, const std::string& direction) {
    // A move that cannot happen, such as up on the first entry, down on the last or an unknown
    // direction, changes nothing.
    if (direction == "up" && it != items.begin()) {
        std::swap(*it, *std::prev(it));  // each entry keeps its id
    } else if (direction == "down" && std::next(it) != items.end()) {
        std::swap(*it, *std::next(it));
    } else if (direction == "top" && it != items.begin()) {
        Item moved(*it);
        items.erase(it);
        items.push_front(std::move(moved));
    } else if (direction == "bottom" && std::next(it) != items.end()) {
        Item moved(*it);
        items.erase(it);
        items.push_back(std::move(moved));
    }
}

// Runs under the caller's write lock. acted becomes true as soon as an action reaches the section,
// even when its form is then rejected, so update() and the sync time still run. An action naming a
// disabled subsection is ignored, and every action but "global" needs an existing subsection.
Messages action_unlocked(Section& s, const CGIMap& cgi, bool& acted) {
    Messages errors;
    const std::string& action = cgi.get("action");
    Subsection* sub = s.subsection_get(cgi.get("subsection"));
    if (sub != nullptr && !sub->enabled) return errors;
    if (action.empty()) return errors;
    if (action != "global" && sub == nullptr) return errors;
    const int id = xatoi(cgi.get("id"));
    if (action == "add") {
        acted = true;
        // A new entry starts from the subsection template and is appended only when every field
        // reads cleanly.
        Item item(s.name, sub->name, sub->templ);
        errors = fields_read(item.fields, cgi);
        if (errors.empty()) sub->items.push_back(std::move(item));
        return errors;
    }
    if (action == "global") {
        // Only the global form replaces the global fields: an entry action
        // that lost its id must not blank them.
        acted = true;
        FieldVector copy = s.fields;
        errors = fields_read(copy, cgi);
        if (errors.empty()) s.fields = std::move(copy);
        return errors;
    }
    // id is -1 when absent, and entry actions then do nothing.
    if (id < 0 || sub == nullptr) return errors;
    auto it = sub->items.begin();
    while (it != sub->items.end() && it->id != id) ++it;
    // An id that no entry has returns a message instead of acting on some other entry.
    if (it == sub->items.end()) return {"Entry ID doesn't exist"};
    acted = true;
    if (action == "delete") {
        sub->items.erase(it);
    } else if (action == "edit") {
        FieldVector copy = it->fields;
        errors = fields_read(copy, cgi);
        if (errors.empty()) it->fields = std::move(copy);
    } else if (action == "clone") {
        // The copy is inserted before the original.
        sub->items.insert(it, Item(*it));
    } else if (action == "shift") {
        entry_shift(sub->items, it, cgi.get("direction"));
    }
    return errors;
}

}  // namespace

// The write lock is released before documentlock is taken, so this function never holds both at
// once.
Messages section_action(Section& s, const CGIMap& cgi) {
    Messages errors;
    bool acted = false;
    {
        SectionWriteGuard hold(s);
        errors = action_unlocked(s, cgi, acted);
        if (acted) s.update();
    }
    if (acted) {
        std::lock_guard<std::mutex> hold(documentlock);
        // Slaves compare this time, to the second: a change in the same
        // second as the last load must still give a new time.
        documentsynctime = std::max(time(nullptr), documentsynctime + 1);
    }
    return errors;
}
