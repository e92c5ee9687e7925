/*
 * Builds each configuration section from its element in the section file and moves its values
 * between sections and the configuration document. Schema parsing runs in one pass: choice lists,
 * then global fields, then templates and subsections. Each rule break goes through SCHEMA_CHECK,
 * which logs and throws ConfigError. Loading has two phases. load_prepare copies and checks values
 * into SectionValues under the read lock, and load_commit swaps them in under the write lock and
 * runs update(). load_sections_locked stages every accepted section first and commits only when
 * none is flawed. Saving rebuilds each section's element in `document`, and the text is written to
 * disk after documentlock is released.
 */
#include "config/section.h"

#include <cstdio>
#include <cstdlib>

#include "logging/log.h"
#include "runtime/settings.h"

std::map<std::string, Section*> Section::map;
// Pre-incremented in the Item constructors, so the first id handed out is 1 and ids keep rising
// for the life of the process.
std::atomic<int> Item::count{0};

std::unique_ptr<tinyxml2::XMLDocument> sectionxml;
std::unique_ptr<tinyxml2::XMLDocument> document;
std::mutex documentlock;
time_t documentsynctime = 0;

// ------------------------------------------------------------------ schema

namespace {

using SelectLists = std::map<std::string, StringSelectVector>;
using Templates = std::map<std::string, FieldVector>;

// A section file that breaks the schema rules stops start-up: log what is
// wrong and the place of the check, then raise ConfigError; the start-up
// code that constructs the sections takes the fatal-assertion path.
[[noreturn]] void schema_fail(int line, const char* func, const std::string& section,
                              const std::string& what) {
    putlog(LOG_ERRORS, "section file, section %s: %s", section.c_str(), what.c_str());
    putlog(LOG_ADVICE, "ASSERTION: %s:%d in function %s", "src/section", line, func);
    throw ConfigError();
}

#define SCHEMA_CHECK(cond, section, what)                                \
    do {                                                                 \
        if (!(cond)) schema_fail(__LINE__, __func__, (section), (what)); \
    } while (0)

// `present` tells a missing child from an empty one, because both return "". required() and
// enabled_child() rely on that difference.
const char* child_text(const tinyxml2::XMLElement* e, const char* name, bool& present) {
    const tinyxml2::XMLElement* c = e->FirstChildElement(name);
    present = c != nullptr;
    if (c == nullptr || c->GetText() == nullptr) return "";
    return c->GetText();
}

// Text of a child that must exist (and, with `non_empty`, hold text).
std::string required(const tinyxml2::XMLElement* e, const char* name, bool non_empty,
                     const std::string& section) {
    bool present = false;
    std::string t = child_text(e, name, present);
    // Children are checked in the caller's order, so the first missing or empty child is the one
    // reported.
    SCHEMA_CHECK(present, section, std::string("<") + e->Name() + "> lacks <" + name + ">");
    SCHEMA_CHECK(!non_empty || !t.empty(), section,
                 std::string("<") + e->Name() + "><" + name + "> is empty");
    return t;
}

// An optional "enabled" child: absent means enabled, "true" (any case)
// enables, anything else disables. `strict` makes an empty element an error.
bool enabled_child(const tinyxml2::XMLElement* e, bool strict, const std::string& section) {
    bool present = false;
    std::string t = child_text(e, "enabled", present);
    // Only a present element is checked for strictness, so a missing one is not an error even in
    // strict mode.
    if (!present) return true;
    SCHEMA_CHECK(!strict || !t.empty(), section,
                 std::string("<") + e->Name() + "><enabled> is empty");
    return xml_iequals(t, "true");
}

bool true_child(const tinyxml2::XMLElement* e, const char* name) {
    bool present = false;
    return xml_iequals(child_text(e, name, present), "true");
}

SelectLists parse_selects(const tinyxml2::XMLElement* section_el) {
    SelectLists lists;
    const tinyxml2::XMLElement* sel = section_el->FirstChildElement("select");
    if (sel == nullptr) return lists;
    for (auto* list = sel->FirstChildElement(); list != nullptr;
         list = list->NextSiblingElement()) {
        // Each child of <select> is a list keyed by its element name. A repeated list name appends
        // its options to the same vector through operator[].
        StringSelectVector& options = lists[list->Name()];
        for (auto* o = list->FirstChildElement(); o != nullptr; o = o->NextSiblingElement()) {
            StringSelect s;
            bool present = false;
            s.name = o->Name();
            s.comment = child_text(o, "comment", present);
            // With no <comment>, the option's comment falls back to its own name.
            if (!present) s.comment = s.name;
            s.desc = child_text(o, "desc", present);
            s.selected = true_child(o, "value");
            options.push_back(std::move(s));
        }
    }
    return lists;
}

// Sets a choice field's value and text from the default marks of its
// options, so that a field that is never loaded saves a text that loads.
void choice_defaults(Field& f) {
    StringList chosen;
    int first = -1;
    uint32_t mask = 0;
    // Example: options a, b, c with b and c marked. SELECT_ONE gives value 1 and text "b".
    // SELECT_MANY gives mask 0b110 = 6 and strings {b, c}. STRING_RANGE gives value = value2 = 1
    // and text "b,b".
    for (size_t i = 0; i < f.options.size(); ++i) {
        if (!f.options[i].selected) continue;
        chosen.push_back(f.options[i].name);
        if (first < 0) first = static_cast<int>(i);
        // Marks past index 31 still reach `chosen` and the text, but they cannot be held in the
        // 32-bit mask.
        if (i < 32) mask |= uint32_t{1} << i;
    }
    if (f.type == FIELD_STRING_SELECT_ONE) {
        // With nothing marked, value falls back to 0 but the text stays empty.
        f.value = first < 0 ? 0 : first;
        f.text = first < 0 ? "" : f.options[first].name;
    } else if (f.type == FIELD_STRING_SELECT_MANY) {
        f.value = static_cast<int>(mask);
        f.strings = chosen;
        f.text = chosen.join();
    } else {  // STRING_RANGE: both members start at the first chosen option
        f.value = f.value2 = first < 0 ? 0 : first;
        // The index is 0 when nothing is marked, so a range with options always names its first
        // option twice. With no options the text is left unchanged.
        if (!f.options.empty()) f.text = f.options[f.value].name + "," + f.options[f.value].name;
    }
}

// Gives a new field its default value from the schema's "value" text.
void field_defaults(Field& f, const std::string& v, const SelectLists& lists,
                    const std::string& section) {
    switch (f.type) {
        case FIELD_STRING_SELECT_ONE:
        case FIELD_STRING_SELECT_MANY:
        case FIELD_STRING_RANGE: {
            // For choice types the schema's value text names a list in <select>, not a value. Both
            // options and schema_options get a copy of that list.
            auto it = lists.find(v);
            SCHEMA_CHECK(it != lists.end(), section,
                         "field " + f.name + " names no choice list " + v);
            f.options = f.schema_options = it->second;
            choice_defaults(f);
            return;
        }
        case FIELD_BOOL:
            f.value = xml_iequals(v, "true") ? 1 : 0;
            f.text = f.value ? "true" : "false";
            return;
        case FIELD_INT_RANGE:
            try {
                // The Couple built from the value text supplies the min and max bounds. The text
                // itself is kept as the field's text, and both current values start at 0.
                Couple c(v);
                f.min = string_to_int(c.first());
                f.max = string_to_int(c.second());
            } catch (const ConfigError&) {
                // The ConfigError from parsing is turned into a schema failure, so the log shows
                // the field and the bad text before start-up stops.
                schema_fail(__LINE__, __func__, section,
                            "field " + f.name + ": bad INT_RANGE bounds " + v);
            }
            f.value = f.value2 = 0;
            f.text = v;
            return;
        default:
            try {
                // All other types parse the value text with the field's own parser. Text that
                // parse rejects is a schema error.
                f.parse(v);
            } catch (const ConfigError&) {
                schema_fail(__LINE__, __func__, section,
                            "field " + f.name + ": bad default value " + v);
            }
            return;
    }
}

Field parse_field(const tinyxml2::XMLElement* def, int position, const SelectLists& lists,
                  const std::string& section) {
    Field f;
    f.name = def->Name();
    const char* n = def->Attribute("n");
    // The n attribute must be the field's zero-based position as a decimal string. For example,
    // the third child of a group needs n="2", because program code finds fields by position.
    SCHEMA_CHECK(n != nullptr && std::to_string(position) == n, section,
                 "field " + f.name + " must have n=\"" + std::to_string(position) + "\"");
    f.comment = required(def, "comment", true, section);
    std::string v = required(def, "value", false, section);
    std::string type_name = required(def, "type", true, section);
    f.desc = required(def, "desc", false, section);
    // type_get returns a negative value for a type name it does not know, and the check below
    // rejects it.
    f.type = Field::type_get(type_name);
    SCHEMA_CHECK(f.type >= 0, section, "field " + f.name + " has unknown type " + type_name);
    f.optional = true_child(def, "optional");
    f.enabled = enabled_child(def, false, section);
    f.width = Field::width_for(f.type);
    // Defaults come last because they depend on the type resolved above.
    field_defaults(f, v, lists, section);
    return f;
}

FieldVector parse_group(const tinyxml2::XMLElement* group, const SelectLists& lists,
                        const std::string& section) {
    FieldVector fv;
    int position = 0;
    for (auto* def = group->FirstChildElement(); def != nullptr; def = def->NextSiblingElement())
        fv.push_back(parse_field(def, position++, lists, section));
    return fv;
}

Templates parse_templates(const tinyxml2::XMLElement* section_el, const SelectLists& lists,
                          const std::string& section) {
    Templates templates;
    const tinyxml2::XMLElement* t = section_el->FirstChildElement("template");
    if (t == nullptr) return templates;
    for (auto* group = t->FirstChildElement(); group != nullptr;
         group = group->NextSiblingElement())
        templates[group->Name()] = parse_group(group, lists, section);
    return templates;
}

std::vector<Subsection> parse_subsections(const tinyxml2::XMLElement* section_el,
                                          const Templates& templates, const std::string& section) {
    std::vector<Subsection> subs;
    const tinyxml2::XMLElement* s = section_el->FirstChildElement("subsection");
    if (s == nullptr) return subs;
    for (auto* e = s->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        Subsection sub;
        sub.section = section;
        sub.name = e->Name();
        sub.comment = required(e, "comment", true, section);
        std::string templ = required(e, "template", true, section);
        sub.desc = required(e, "desc", true, section);
        // A repeated subsection name adds a second subsection. subsection_get only ever finds the
        // first one.
        sub.enabled = enabled_child(e, false, section);
        // A template that is not declared gives entries without fields.
        auto it = templates.find(templ);
        if (it != templates.end()) sub.templ = it->second;
        subs.push_back(std::move(sub));
    }
    return subs;
}

}  // namespace

// ------------------------------------------------------------------- items

Item::Item(std::string section_name, std::string subsection_name, FieldVector template_fields)
    : id(++count),
      section(std::move(section_name)),
      subsection(std::move(subsection_name)),
      fields(std::move(template_fields)) {}

// A copy gets a fresh id, so two Items never share an id even when they hold the same values.
Item::Item(const Item& other)
    : id(++count), section(other.section), subsection(other.subsection), fields(other.fields) {}

// Assignment keeps this item's id, so an ItemRef or editor id that points at it still finds it.
Item& Item::operator=(const Item& other) {
    section = other.section;
    subsection = other.subsection;
    fields = other.fields;
    return *this;
}

// ---------------------------------------------------------------- sections

Section::Section(std::string section_name, int lock_mode)
    : name(std::move(section_name)), lockmode(lock_mode) {
    putlog(LOG_DEBUG, "Validating Section: %s", name.c_str());
    SCHEMA_CHECK(sectionxml != nullptr, name, "no section file loaded");
    const tinyxml2::XMLElement* root = sectionxml->FirstChildElement("section");
    SCHEMA_CHECK(root != nullptr, name, "the section file has no <section> element");
    const tinyxml2::XMLElement* el = root->FirstChildElement(name.c_str());
    SCHEMA_CHECK(el != nullptr, name, "the section file does not declare this section");
    comment = required(el, "comment", true, name);
    desc = required(el, "desc", true, name);
    // Section-level <enabled> is strict: an empty element is an error here, unlike on fields and
    // subsections.
    enabled = enabled_child(el, true, name);
    SelectLists lists = parse_selects(el);
    const tinyxml2::XMLElement* global = el->FirstChildElement("global");
    SCHEMA_CHECK(global != nullptr, name, "<global> is missing");
    fields = parse_group(global, lists, name);
    // Templates are parsed from the same choice lists and only feed subsections. They are not kept
    // on the section.
    subsections = parse_subsections(el, parse_templates(el, lists, name), name);
    // Registration is the last step, so a constructor that throws leaves nothing in the map. A
    // later section with the same name replaces the earlier entry.
    map[name] = this;
}

Section::~Section() {
    auto it = map.find(name);
    // The entry is erased only if it still points at this object, so destroying a section that was
    // replaced does not unregister its replacement.
    if (it != map.end() && it->second == this) map.erase(it);
}

std::string Section::name_get() {
    SectionReadGuard g(*this);
    return name;
}

std::string Section::comment_get() {
    SectionReadGuard g(*this);
    return comment;
}

bool Section::is_enabled() {
    SectionReadGuard g(*this);
    return enabled;
}

namespace {

// Condition waits on a read-write section are a programming error.
void require_mutex_mode(int lockmode, int line, const char* func) {
    if (lockmode == Section::LOCK_MUTEX) return;
    putlog(LOG_ADVICE, "System Unstable: Please Restart");
    putlog(LOG_ADVICE, "ASSERTION: %s:%d in function %s", "src/section", line, func);
    // The process aborts instead of throwing, because waiting on the mutex of a read-write section
    // would run without the lock the caller believes it holds.
    std::abort();
}

}  // namespace

void Section::mutex_lock() {
    require_mutex_mode(lockmode, __LINE__, __func__);
    pthread_mutex_lock(&mutex_.lock);
}

void Section::cond_wait(pthread_cond_t& cond) {
    require_mutex_mode(lockmode, __LINE__, __func__);
    // The caller must already hold mutex_lock(). pthread_cond_wait releases the mutex while
    // waiting and takes it back before returning.
    pthread_cond_wait(&cond, &mutex_.lock);
}

int Section::cond_timedwait(pthread_cond_t& cond, const timespec& deadline) {
    require_mutex_mode(lockmode, __LINE__, __func__);
    return pthread_cond_timedwait(&cond, &mutex_.lock, &deadline);
}

int Section::atomic_read(const int& v) {
    // The lock orders this read after any writer's update, so the caller sees either the old value
    // or the new one.
    SectionReadGuard g(*this);
    return v;
}

unsigned Section::atomic_read(const unsigned& v) {
    SectionReadGuard g(*this);
    return v;
}

Subsection* Section::subsection_get(const std::string& subsection_name) {
    for (Subsection& s : subsections) {
        if (s.name == subsection_name) return &s;
    }
    return nullptr;
}

// The search is linear over every subsection's entries. The iterator stays valid only while the
// list is unchanged, which is why the caller must hold a lock.
ItemRef Section::item_iterator_get(int item_id) {
    for (Subsection& s : subsections) {
        for (auto it = s.items.begin(); it != s.items.end(); ++it) {
            if (it->id == item_id) return ItemRef{&s, it};
        }
    }
    throw ConfigError();
}

FieldVector& Section::item_get(int item_id) {
    return item_iterator_get(item_id).item->fields;
}

// ------------------------------------------------------- loading and saving

namespace {

void report_flaw(const XmlElement& e, const Field& f, FieldLoad r) {
    if (r == FieldLoad::FLAWED_ACTIVE) {
        // For an "active" flaw the message quotes the raw attribute from the document, because the
        // field has no text for it.
        const tinyxml2::XMLElement* c = e.current()->FirstChildElement(f.name.c_str());
        const char* a = c != nullptr ? c->Attribute("active") : nullptr;
        putlog(LOG_ERRORS,
               "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s",
               e.section_get().c_str(), e.element_get().c_str(), (f.name + " active").c_str(),
               "true or false", a != nullptr ? a : "");
        return;
    }
    // Other flaws quote f.text, the text load_status left in the field, next to the form the field
    // expects.
    putlog(LOG_ERRORS,
           "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s",
           e.section_get().c_str(), e.element_get().c_str(), f.name.c_str(), f.nature().c_str(),
           f.text.c_str());
}

bool is_flaw(FieldLoad r) {
    return r == FieldLoad::FLAWED || r == FieldLoad::FLAWED_ACTIVE;
}

// Reads one entry of a subsection. An optional field whose element is
// missing is inactive with its template values and an empty text.
Item read_item(const XmlElement& e, const Subsection& sub, bool& flawed) {
    // Each entry starts as a copy of the subsection's template with a new id. Fields the element
    // lacks keep the template defaults.
    Item item(sub.section, sub.name, sub.templ);
    for (Field& f : item.fields) {
        FieldLoad r = f.load_status(e);
        if (r == FieldLoad::MISSING) {
            f.text.clear();
            f.active = false;
        } else if (is_flaw(r)) {
            report_flaw(e, f, r);
            // `flawed` is shared across the whole section and is never reset, so one bad entry
            // marks the whole load as flawed.
            flawed = true;
        }
    }
    return item;
}

}  // namespace

SectionLoad Section::load_prepare(tinyxml2::XMLDocument& doc, int clear, SectionValues& out) {
    tinyxml2::XMLElement* sel = nullptr;
    try {
        // A section absent from the document is reported as MISSING and is not an error. Callers
        // leave its current values alone.
        sel = section_select(doc, name);
    } catch (const ConfigError&) {
        return SectionLoad::MISSING;
    }
    SectionReadGuard g(*this);
    // The fields are copied from the current values, so a global field that load_status finds
    // missing keeps what is in force. Nothing live is touched before load_commit.
    out.fields = fields;
    out.clear = clear != 0;
    out.new_items.assign(subsections.size(), ItemList());
    bool flawed = false;
    XmlElement global(sel, name);
    for (Field& f : out.fields) {
        // A missing optional field keeps its previous values.
        FieldLoad r = f.load_status(global);
        if (is_flaw(r)) {
            report_flaw(global, f, r);
            flawed = true;
        }
    }
    for (size_t i = 0; i < subsections.size(); ++i) {
        // Each element named after the subsection becomes one entry, in document order, collected
        // per subsection index.
        for (XmlElement e(sel, name, subsections[i].name); e.full(); e.next())
            out.new_items[i].push_back(read_item(e, subsections[i], flawed));
    }
    return flawed ? SectionLoad::FLAWED : SectionLoad::LOADED;
}

void Section::load_commit(SectionValues&& values) {
    SectionWriteGuard g(*this);
    fields = std::move(values.fields);
    // Both bounds protect against values prepared with a different number of subsections than the
    // section now has.
    for (size_t i = 0; i < subsections.size() && i < values.new_items.size(); ++i) {
        if (values.clear) subsections[i].items.clear();
        // splice moves the list nodes without copying, so the entries keep the ids they got in
        // read_item.
        subsections[i].items.splice(subsections[i].items.end(), values.new_items[i]);
    }
    // update() runs while the write lock is still held, so readers never see new fields paired
    // with old working data.
    update();
}

void Section::load(tinyxml2::XMLDocument& doc, int clear) {
    SectionValues values;
    // MISSING and FLAWED are both thrown as ConfigError, and in both cases nothing is committed.
    if (load_prepare(doc, clear, values) != SectionLoad::LOADED) throw ConfigError();
    load_commit(std::move(values));
}

void Section::save(tinyxml2::XMLDocument& doc) {
    tinyxml2::XMLElement* root = doc.RootElement();
    if (root == nullptr) {
        // An empty document gets a root element first, so a fresh document can take sections.
        root = doc.NewElement("quarvelin");
        doc.InsertEndChild(root);
    }
    tinyxml2::XMLElement* el = root->FirstChildElement(name.c_str());
    if (el == nullptr) {
        el = doc.NewElement(name.c_str());
        root->InsertEndChild(el);
    }
    // The children are cleared before rewriting, so entries deleted in memory also disappear from
    // the document. Global fields are written first, then each subsection's entries in list order.
    el->DeleteChildren();
    SectionReadGuard g(*this);
    for (const Field& f : fields) f.save(el);
    for (const Subsection& sub : subsections) {
        for (const Item& item : sub.items) {
            tinyxml2::XMLElement* e = doc.NewElement(sub.name.c_str());
            for (const Field& f : item.fields) f.save(e);
            el->InsertEndChild(e);
        }
    }
}

// ------------------------------------------------- the configuration document

ConfigUrlLoader config_url_loader;

namespace {

// Loading from a master's URL belongs to configuration synchronisation,
// which the composition root installs as `config_url_loader`; without it
// the process cannot do it.
bool config_url_load(const std::string& url, int clear) {
    if (config_url_loader) return config_url_loader(url, clear);
    putlog(LOG_ERRORS, "cannot load configuration from %s: no URL loader", url.c_str());
    return false;
}

}  // namespace

bool config_path_is_url(const std::string& path) {
    size_t colon = path.find(':');
    // The colon must have text on both sides. "host:8080" counts as a URL, but ":80" and "host:"
    // do not.
    return colon != std::string::npos && colon > 0 && colon + 1 < path.size();
}

bool config_load(int clear, const std::string& path) {
    if (config_path_is_url(path)) return config_url_load(path, clear);
    std::string error;
    std::unique_ptr<tinyxml2::XMLDocument> doc = xml_load_file(path, error);
    // A file that does not parse is rejected before any section is read, so every section keeps
    // its values.
    if (doc == nullptr) {
        putlog(LOG_ERRORS, "flawed XML file %s: %s", path.c_str(), error.c_str());
        return false;
    }
    return config_load_document(clear, std::move(doc));
}

namespace {

// Reads and checks every section `take` accepts before any takes its values
// over, so a flawed document leaves the running configuration in force.
// The caller holds `documentlock`.
bool load_sections_locked(int clear, std::unique_ptr<tinyxml2::XMLDocument>& doc,
                          const std::function<bool(const std::string&)>& take,
                          SectionLoadReport& report) {
    std::vector<std::pair<Section*, SectionValues>> staged;
    std::vector<std::string> names;
    // The map walks sections in ascending name order, so both staging and commits follow that
    // order.
    for (auto& [section_name, section] : Section::map) {
        if (!take(section_name)) continue;
        SectionValues values;
        SectionLoad r = section->load_prepare(*doc, clear, values);
        if (r == SectionLoad::LOADED) {
            staged.emplace_back(section, std::move(values));
            names.push_back(section_name);
        } else if (r == SectionLoad::FLAWED) {
            report.flawed.push_back(section_name);
        }
    }
    // One flawed section cancels the commit for all of them. The rejected document then stays with
    // the caller's pointer instead of `document`.
    if (!report.flawed.empty()) return false;
    document = std::move(doc);
    // Each commit takes a section's write lock while documentlock is held, which follows the
    // required lock order.
    for (auto& [section, values] : staged) section->load_commit(std::move(values));
    report.loaded = std::move(names);
    return true;
}

}  // namespace

bool config_load_document(int clear, std::unique_ptr<tinyxml2::XMLDocument> doc) {
    std::lock_guard<std::mutex> lock(documentlock);
    SectionLoadReport report;
    if (!load_sections_locked(
            clear, doc, [](const std::string&) { return true; }, report))
        return false;
    // Only a non-slave process records the load time. Synchronisation sets it for slaves.
    if (settings().slave == 0) documentsynctime = time(nullptr);
    return true;
}

bool config_load_document_sections(int clear, std::unique_ptr<tinyxml2::XMLDocument> doc,
                                   const std::function<bool(const std::string&)>& take,
                                   SectionLoadReport& report) {
    std::lock_guard<std::mutex> lock(documentlock);
    return load_sections_locked(clear, doc, take, report);
}

void config_xml_build() {
    // A save without an earlier load starts from an empty document. Sections are written in
    // registry order.
    if (document == nullptr) document = std::make_unique<tinyxml2::XMLDocument>();
    for (auto& [section_name, section] : Section::map) section->save(*document);
}

bool config_save(const std::string& path) {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(documentlock);
        config_xml_build();
        // Only the serialised text leaves the lock, so a later load can replace `document` while
        // the file is being written.
        text = xml_document_text(*document);
    }
    // Written after the lock is released: a slow disk must not hold up
    // loads and the editor.
    return xml_text_save(text, path);
}
