// The configuration model: sections, subsections and their entries, the
// section registry, and loading and saving the configuration document.
//
// What a section contains is declared by the section file (`sectionxml`):
// its global fields, its subsections and the field templates of their
// entries. The values come from the configuration document (`document`).
// Program code knows fields only by position. Every policy area derives
// from Section and rebuilds its working data in update().
//
// Lock order: `documentlock` first, then a section's lock; never the other
// way round.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/fields.h"
#include "config/xml.h"
#include "logging/rwlock.h"

class Regex;

// One configured entry (one row in the editor).
class Item {
  public:
    // Process-wide id counter; every new or copied Item takes the next id.
    static std::atomic<int> count;

    int id;
    std::string section;
    std::string subsection;
    FieldVector fields;  // a copy of the subsection's template with values

    Item(std::string section_name, std::string subsection_name, FieldVector template_fields);
    Item(const Item& other);
    Item& operator=(const Item& other);  // copies the values, keeps this id
    Item(Item&&) noexcept = default;
    Item& operator=(Item&&) noexcept = default;

    // 1 when some field of the entry has a name matching `name_pattern` and
    // a value text matching `value_pattern` (a null pattern matches
    // anything), else 0. The editor's search lists only matching entries.
    int match(const Regex* name_pattern, const Regex* value_pattern) const;
};

using ItemList = std::list<Item>;

class Subsection {
  public:
    bool enabled = true;
    std::string section;
    std::string name;
    std::string comment;
    std::string desc;
    FieldVector templ;  // fields every new entry copies
    ItemList items;     // the entries in configuration order
};

// Where one entry lives: its subsection and its position there.
struct ItemRef {
    Subsection* subsection;
    ItemList::iterator item;
};

// Values of one section read from a document but not yet in force (see
// Section::load_prepare and Section::load_commit).
struct SectionValues {
    FieldVector fields;               // the complete new global fields
    std::vector<ItemList> new_items;  // per subsection, the entries read
    bool clear = false;               // drop existing entries first
};

// How reading a section from a document went.
enum class SectionLoad {
    LOADED,   // values read; commit them
    MISSING,  // the document has no element for this section
    FLAWED,   // some value does not fit its field (already logged)
};

// Base class of all configuration sections.
class Section {
  public:
    // Process-wide registry ordered by section name (byte-wise ascending);
    // every constructor registers itself, the destructor unregisters.
    // Filled during start-up only; read by every thread afterwards.
    static std::map<std::string, Section*> map;

    // Lock modes: a read-write lock, or a mutex that also serves condition
    // waits (the cache and prefetch sections).
    static constexpr int LOCK_READ_WRITE = 0;
    static constexpr int LOCK_MUTEX = 1;

    // Builds the section from its element in `sectionxml`, registers it and
    // logs "Validating Section: %s". A schema error (missing or empty
    // required element, wrong "n", unknown type) is logged with the place of
    // the check and raises ConfigError; start-up treats that as fatal.
    Section(std::string section_name, int lock_mode = LOCK_READ_WRITE);
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    virtual ~Section();

    // Rebuilds the section's working data from its fields. Runs under the
    // write lock, after every load and every change made by the editor.
    virtual void update() = 0;

    std::string name_get();
    std::string comment_get();
    bool is_enabled();

    void read_lock() {
        if (lockmode == LOCK_MUTEX)
            pthread_mutex_lock(&mutex_.lock);
        else
            rwlock_.lock_shared();
    }
    void write_lock() {
        if (lockmode == LOCK_MUTEX)
            pthread_mutex_lock(&mutex_.lock);
        else
            rwlock_.lock();
    }
    void unlock() {
        if (lockmode == LOCK_MUTEX)
            pthread_mutex_unlock(&mutex_.lock);
        else
            rwlock_.unlock();
    }
    // Lock mode 1 only; calling them on a read-write section is a caller
    // error (logged, then aborts).
    void mutex_lock();
    void cond_wait(pthread_cond_t& cond);
    // Returns pthread_cond_timedwait's result (ETIMEDOUT at the deadline).
    int cond_timedwait(pthread_cond_t& cond, const timespec& deadline);

    // Reads one 32-bit value under the section's lock.
    int atomic_read(const int& v);
    unsigned atomic_read(const unsigned& v);

    // The subsection with exactly this name, or null. Caller holds a lock.
    Subsection* subsection_get(const std::string& subsection_name);
    // The entry with this id in any subsection. ConfigError if none. Caller
    // holds a lock.
    ItemRef item_iterator_get(int item_id);
    FieldVector& item_get(int item_id);

    // Loads the section's values from `doc` (build, then swap): on success
    // the values replace the current ones and update() runs; with `clear`
    // non-zero the subsections hold exactly the entries of the document,
    // otherwise the entries are appended. Throws ConfigError and changes
    // nothing when the section has no element or a value is flawed (the
    // flaw is logged).
    void load(tinyxml2::XMLDocument& doc, int clear);
    // First half of load: reads the values into `out` under the read lock
    // and changes nothing. Logs every flawed value.
    SectionLoad load_prepare(tinyxml2::XMLDocument& doc, int clear, SectionValues& out);
    // Second half of load: under the write lock puts `values` in force and
    // runs update().
    void load_commit(SectionValues&& values);
    // Rewrites the section's element under the root of `doc` (created and
    // appended when missing) from the current values, under the read lock.
    void save(tinyxml2::XMLDocument& doc);

    // Schema-declared content. Guarded by the section's lock.
    std::string name;
    std::string comment;
    std::string desc;
    FieldVector fields;  // the section's global fields
    std::vector<Subsection> subsections;
    bool enabled = true;

  protected:
    int lockmode;

  private:
    // pthread mutex with its lifetime tied to the section.
    struct Mutex {
        pthread_mutex_t lock;
        Mutex() { pthread_mutex_init(&lock, nullptr); }
        ~Mutex() { pthread_mutex_destroy(&lock); }
    };
    RwLock rwlock_;
    Mutex mutex_;
};

// Holds a section's read lock for a scope.
class SectionReadGuard {
  public:
    explicit SectionReadGuard(Section& s) : s_(s) { s_.read_lock(); }
    ~SectionReadGuard() { s_.unlock(); }
    SectionReadGuard(const SectionReadGuard&) = delete;
    SectionReadGuard& operator=(const SectionReadGuard&) = delete;

  private:
    Section& s_;
};

// Holds a section's write lock for a scope.
class SectionWriteGuard {
  public:
    explicit SectionWriteGuard(Section& s) : s_(s) { s_.write_lock(); }
    ~SectionWriteGuard() { s_.unlock(); }
    SectionWriteGuard(const SectionWriteGuard&) = delete;
    SectionWriteGuard& operator=(const SectionWriteGuard&) = delete;

  private:
    Section& s_;
};

// A section whose working data is not built yet: it reads, validates and
// saves its values like every section, and its update() does nothing.
// Start-up constructs one for every area without its own class so that the
// whole configuration file is checked and written back.
class SchemaOnlySection final : public Section {
  public:
    explicit SchemaOnlySection(std::string section_name, int lock_mode = LOCK_READ_WRITE)
        : Section(std::move(section_name), lock_mode) {}
    void update() override {}
};

// ------------------------------------------------------ process-wide state

// The parsed section file. A module's own section document stands here
// while the module constructs its sections.
extern std::unique_ptr<tinyxml2::XMLDocument> sectionxml;
// The configuration document, kept between load and save. Guarded by
// `documentlock`.
extern std::unique_ptr<tinyxml2::XMLDocument> document;
extern std::mutex documentlock;
// Time of the last load or accepted change (synchronisation compares it).
// Guarded by `documentlock`.
extern time_t documentsynctime;

// Loads the configuration file at `path` into every registered section.
// The whole document is validated before any section takes it over: a file
// that does not parse or holds a flawed value changes nothing (the flaws
// are logged) and the result is false. A section without an element keeps
// its values. Sets `documentsynctime` unless the process is a slave.
// Takes `documentlock`. A path that splits at ":" into two non-empty parts
// is a URL and goes to the synchronisation loader.
bool config_load(int clear, const std::string& path);
// Whether a configuration path names a master rather than a file:
// "host:port" and "http://..." have a colon with text on both sides.
bool config_path_is_url(const std::string& path);
// Loads the configuration from a master's URL (configuration
// synchronisation). Set once at start-up by the composition root; empty: a
// URL path fails with a log line.
using ConfigUrlLoader = std::function<bool(const std::string& url, int clear)>;
extern ConfigUrlLoader config_url_loader;
// Same on an already parsed document, which becomes `document` on success.
bool config_load_document(int clear, std::unique_ptr<tinyxml2::XMLDocument> doc);
// Which sections took a document over and which found a flawed value.
struct SectionLoadReport {
    std::vector<std::string> loaded, flawed;
};
// Same for the sections `take` accepts (by name) only; the others keep
// their values. Nothing changes unless every accepted section's values are
// valid. Leaves `documentsynctime` alone (synchronisation sets it itself).
bool config_load_document_sections(int clear, std::unique_ptr<tinyxml2::XMLDocument> doc,
                                   const std::function<bool(const std::string&)>& take,
                                   SectionLoadReport& report);
// Writes every section into `document` and saves it to `path`. Takes
// `documentlock`. Returns success.
bool config_save(const std::string& path);
// Writes every section into `document` without saving. The caller holds
// `documentlock`.
void config_xml_build();
