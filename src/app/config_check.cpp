#include "app/config_check.h"

#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/modules.h"
#include "app/reload.h"
#include "app/startup.h"
#include "config/entry_fields.h"
#include "config/section.h"
#include "config/xml.h"
#include "logging/log.h"
#include "runtime/settings.h"

namespace ef = entry_fields;

namespace {

// ---------------------------------------------------------------- messages

// Native messages logged while the check runs: sections, modules and the
// configuration loader report what is wrong through the log, and the check
// gives each message its place.
struct Logged {
    int level;
    std::string message;
};
std::vector<Logged> logged;

void observe(int level, std::string_view message) {
    while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    logged.push_back({level, std::string(message)});
}

std::vector<Logged> logged_take() {
    return std::exchange(logged, {});
}

bool is_error(const Logged& line) {
    return (line.level & LOG_ERRORS) != 0;
}

// Counts and prints the problems found, one line each: on standard error,
// or on standard output when the check runs for a reload.
class Report {
  public:
    explicit Report(std::FILE* out) : out_(out) {}
    void error(const std::string& text) {
        std::fprintf(out_, "quarvelin: %s\n", text.c_str());
        ++errors_;
    }
    void warning(const std::string& text) {
        std::fprintf(out_, "quarvelin: warning: %s\n", text.c_str());
    }
    int errors() const { return errors_; }
    std::FILE* out() const { return out_; }

  private:
    std::FILE* out_;
    int errors_ = 0;
};

// "section S, global settings, field F" or "section S, entry SUB N, field F"
// (N counts the entries of that subsection from 1, in file order).
std::string place(const std::string& section, const std::string& subsection, int entry,
                  const std::string& field) {
    std::string where = "section " + section + ", ";
    where += subsection.empty() ? std::string("global settings")
                                : "entry " + subsection + " " + std::to_string(entry);
    return where + ", field " + field;
}

// ------------------------------------------------------------------ values

void value_check(Report& report, Field& field, const XmlElement& element,
                 const std::string& where) {
    switch (field.load_status(element)) {
        case FieldLoad::FLAWED:
            report.error(where + ": must be " + field.nature() + ", but it is given value \"" +
                         field.text + "\"");
            break;
        case FieldLoad::FLAWED_ACTIVE: {
            const tinyxml2::XMLElement* child =
                element.current()->FirstChildElement(field.name.c_str());
            const char* active = child != nullptr ? child->Attribute("active") : nullptr;
            report.error(
                where +
                ": its \"active\" attribute must be true or false, but it is given value \"" +
                (active != nullptr ? active : "") + "\"");
            break;
        }
        default:
            break;
    }
}

// Reads every value of the section's element as a load does and reports
// each one that does not fit its field, with its entry. True when all fit.
bool values_check(Report& report, Section& section, tinyxml2::XMLDocument& doc) {
    tinyxml2::XMLElement* element = nullptr;
    try {
        element = section_select(doc, section.name);
    } catch (const ConfigError&) {
        return true;  // no element: the section keeps its defaults
    }
    const int before = report.errors();
    SectionReadGuard guard(section);
    FieldVector globals = section.fields;
    XmlElement global(element, section.name);
    for (Field& field : globals)
        value_check(report, field, global, place(section.name, "", 0, field.name));
    for (const Subsection& sub : section.subsections) {
        int entry = 0;
        for (XmlElement e(element, section.name, sub.name); e.full(); e.next()) {
            ++entry;
            FieldVector fields = sub.templ;
            for (Field& field : fields)
                value_check(report, field, e, place(section.name, sub.name, entry, field.name));
        }
    }
    return report.errors() == before;
}

// ---------------------------------------------------------------- patterns

constexpr std::string_view PATTERN_FAILED = "failed to compile regular expression: ";

bool field_holds(const Field& field, const std::string& text) {
    if (field.text == text) return true;
    for (const std::string& s : field.strings)
        if (s == text) return true;
    return false;
}

// Every field of the section whose value is `pattern`. Caller holds the
// section's lock.
std::vector<std::string> pattern_places(Section& section, const std::string& pattern) {
    std::vector<std::string> places;
    for (const Field& field : section.fields)
        if (field_holds(field, pattern)) places.push_back(place(section.name, "", 0, field.name));
    for (const Subsection& sub : section.subsections) {
        int entry = 0;
        for (const Item& item : sub.items) {
            ++entry;
            for (const Field& field : item.fields)
                if (field_holds(field, pattern))
                    places.push_back(place(section.name, sub.name, entry, field.name));
        }
    }
    return places;
}

// Puts the section's values in force, as a start does, and reports what
// its update() logged as an error: a pattern that does not compile names
// the fields that hold it.
void section_build(Report& report, Section& section, tinyxml2::XMLDocument& doc) {
    SectionValues values;
    SectionLoad read = section.load_prepare(doc, 1, values);
    logged_take();  // flaws were reported with their entries already
    if (read != SectionLoad::LOADED) return;
    try {
        section.load_commit(std::move(values));
    } catch (const ConfigError&) {
        report.error("section " + section.name + ": its working data could not be built");
    }
    std::set<std::string> reported;
    for (const Logged& line : logged_take()) {
        if (!is_error(line)) continue;
        if (line.message.rfind(PATTERN_FAILED, 0) == 0) {
            const std::string pattern = line.message.substr(PATTERN_FAILED.size());
            SectionReadGuard guard(section);
            std::vector<std::string> places = pattern_places(section, pattern);
            if (places.empty()) places.push_back("section " + section.name);
            for (const std::string& where : places)
                if (reported.insert(where).second)
                    report.error(where + ": the pattern \"" + pattern + "\" does not compile");
            continue;
        }
        report.error("section " + section.name + ": " + line.message);
    }
}

// ------------------------------------------------------------------- paths

enum class PathKind { directory, file, program };

// No field: a position no schema declares, so that reading it finds nothing.
constexpr size_t NO_FIELD = SIZE_MAX;

// A configured path that must exist when it is set. Fields by position.
struct PathRule {
    const char* section;
    const char* subsection;  // null: a global field of the section
    size_t field;
    PathKind kind;
    size_t switch_field;           // BOOL that must be true for the path to be used
    size_t base_field = NO_FIELD;  // global field naming the directory a relative path is in
    size_t kind_field = NO_FIELD;  // choice field: option 1 makes the path a program
};

const PathRule PATH_RULES[] = {
    {"general", nullptr, 1, PathKind::directory, NO_FIELD},    // working directory
    {"templates", nullptr, 0, PathKind::directory, NO_FIELD},  // template directory
    {"templates", "template", 5, PathKind::file, 0, 0, 8},     // template file or program
    {"Sitecat", nullptr, 1, PathKind::directory, 0},           // hints directory
    {"urlblacklist", nullptr, 2, PathKind::directory, 0},      // blacklist directory
    {"cache", "store", 3, PathKind::directory, 0},             // disk store directory
    {"https-inspection", nullptr, 6, PathKind::file, 0},       // origins' further authorities
};

// True when the switch at `position` is on, or when the rule names none.
bool switched_on(const FieldVector& fields, size_t position) {
    const Field* f = ef::at(fields, position);
    return position == NO_FIELD || (f != nullptr && f->value == 1);
}

// What is wrong with `path` for its kind; empty when nothing is.
std::string path_problem(const std::string& path, PathKind kind) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "\"" + path + "\" does not exist";
    switch (kind) {
        case PathKind::directory:
            if (!S_ISDIR(st.st_mode)) return "\"" + path + "\" is not a directory";
            break;
        case PathKind::file:
            if (!S_ISREG(st.st_mode)) return "\"" + path + "\" is not a regular file";
            if (access(path.c_str(), R_OK) != 0) return "\"" + path + "\" cannot be read";
            break;
        case PathKind::program:
            if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0)
                return "\"" + path + "\" is not an executable file";
            break;
    }
    return {};
}

void path_check(Report& report, const std::string& where, std::string path,
                const FieldVector& globals, const FieldVector& fields, const PathRule& rule) {
    PathKind kind = rule.kind;
    if (const Field* k = ef::at(fields, rule.kind_field); k != nullptr && k->value == 1) {
        kind = PathKind::program;
        path = path.substr(0, path.find(' '));  // a program's command line: its first word
    }
    if (path.empty()) return;
    const Field* base = ef::at(globals, rule.base_field);
    if (path[0] != '/' && base != nullptr && !base->text.empty()) path = base->text + "/" + path;
    if (std::string problem = path_problem(path, kind); !problem.empty())
        report.error(where + ": " + problem);
}

void paths_check(Report& report) {
    for (const PathRule& rule : PATH_RULES) {
        auto it = Section::map.find(rule.section);
        if (it == Section::map.end()) continue;
        Section& section = *it->second;
        SectionReadGuard guard(section);
        if (rule.subsection == nullptr) {
            const Field* f = ef::at(section.fields, rule.field);
            if (f == nullptr || !switched_on(section.fields, rule.switch_field)) continue;
            path_check(report, place(section.name, "", 0, f->name), f->text, section.fields,
                       section.fields, rule);
            continue;
        }
        const Subsection* sub = section.subsection_get(rule.subsection);
        if (sub == nullptr) continue;
        int entry = 0;
        for (const Item& item : sub->items) {
            ++entry;
            const Field* f = ef::at(item.fields, rule.field);
            if (f == nullptr || !switched_on(item.fields, rule.switch_field)) continue;
            path_check(report, place(section.name, sub->name, entry, f->name), f->text,
                       section.fields, item.fields, rule);
        }
    }
}

// The files the command line names are created by the proxy, in
// directories that must exist.
void option_paths_check(Report& report, const Settings& s) {
    const std::pair<const char*, std::string> files[] = {
        {"-l", s.logfile},
        {"-a", s.slogfile},
        {"-e", s.elogfile},
        {"-p", s.pidfile},
        // The performance log has a built-in default; only a given path counts.
        {"-r", s.plogfile == Settings{}.plogfile ? std::string() : s.plogfile},
    };
    for (const auto& [option, path] : files) {
        if (path.empty()) continue;
        const size_t slash = path.rfind('/');
        const std::string directory = slash == std::string::npos ? "."
                                      : slash == 0               ? "/"
                                                                 : path.substr(0, slash);
        if (std::string problem = path_problem(directory, PathKind::directory); !problem.empty())
            report.error(std::string("option ") + option + ": the directory " + problem);
    }
}

// --------------------------------------------------------------- listeners

// The lowest port any process may bind; below it a listener needs
// CAP_NET_BIND_SERVICE.
int unprivileged_port_start() {
    int start = 1024;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r")) {
        if (std::fscanf(f, "%d", &start) != 1) start = 1024;
        std::fclose(f);
    }
    return start;
}

// Whether the effective capabilities of this process hold
// CAP_NET_BIND_SERVICE (bit 10 of CapEff in /proc/self/status).
bool may_bind_privileged_ports() {
    constexpr unsigned long long CAP_NET_BIND_SERVICE_BIT = 1ULL << 10;
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return true;  // cannot tell: assume the start can
    char line[256];
    unsigned long long effective = ~0ULL;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "CapEff: %llx", &effective) == 1) break;
    std::fclose(f);
    return (effective & CAP_NET_BIND_SERVICE_BIT) != 0;
}

// A listener on a privileged port that this process could not open: the
// start would log the failure and go on without it. The check runs with
// the same capabilities as the start (the unit runs it before the start),
// so it tells.
void listeners_check(Report& report, const Settings& s) {
    const int first_free = unprivileged_port_start();
    if (may_bind_privileged_ports()) return;
    auto refused = [&](int port) { return port > 0 && port < first_free; };
    const std::string why = " needs the capability CAP_NET_BIND_SERVICE, which this process lacks";
    if (refused(s.listenport))
        report.error("option -L: port " + std::to_string(s.listenport) + why);
    auto it = Section::map.find("network");
    if (it == Section::map.end()) return;
    Section& section = *it->second;
    SectionReadGuard guard(section);
    const Subsection* listen = section.subsection_get("listen");
    if (listen == nullptr) return;
    int entry = 0;
    for (const Item& item : listen->items) {
        ++entry;
        const Field* port = ef::at(item.fields, 2);
        if (port == nullptr || !switched_on(item.fields, 0) || !refused(port->value)) continue;
        report.error(place(section.name, listen->name, entry, port->name) + ": port " +
                     std::to_string(port->value) + why);
    }
}

// ------------------------------------------------------------------ stages

bool section_file_read(Report& report) {
    auto doc = std::make_unique<tinyxml2::XMLDocument>();
    if (doc->LoadFile(settings().sectionfile.c_str()) != tinyxml2::XML_SUCCESS) {
        report.error("section file " + settings().sectionfile +
                     ": not a well-formed XML document: " + doc->ErrorStr());
        return false;
    }
    sectionxml = std::move(doc);
    return true;
}

void sections_build_report(Report& report) {
    sections_create_checked();
    for (const Logged& line : logged_take())
        if (is_error(line)) report.error(line.message);
}

void modules_report(Report& report, bool for_reload) {
    struct stat st {};
    if (stat(settings().moduledir.c_str(), &st) != 0) {
        // A running proxy knows already; a reload does not load modules.
        if (!for_reload)
            report.warning("module directory " + settings().moduledir +
                           " does not exist: no module is loaded");
        return;
    }
    modules_load(settings().moduledir);
    for (const Logged& line : logged_take())
        if (is_error(line)) report.error("modules: " + line.message);
}

std::unique_ptr<tinyxml2::XMLDocument> configuration_read(Report& report) {
    const std::string& path = settings().configfile;
    std::string error;
    std::unique_ptr<tinyxml2::XMLDocument> doc = xml_load_file(path, error);
    if (doc == nullptr) {
        report.error("configuration file " + path + ": not a well-formed XML document: " + error);
        return nullptr;
    }
    const tinyxml2::XMLElement* root = doc->RootElement();
    if (root == nullptr || std::string_view(root->Name()) != "quarvelin") {
        report.error("configuration file " + path + ": the root element is <" +
                     (root != nullptr ? root->Name() : "") + ">, not <quarvelin>");
        return nullptr;
    }
    return doc;
}

}  // namespace

int config_check() {
    // The check reports on standard error and writes no log file.
    for (char* path : {logfile, slogfile, elogfile, scfeed}) path[0] = '\0';
    daemonize = 1;
    log_observer = observe;
    const bool for_reload = std::getenv(RELOAD_CHECK_VARIABLE) != nullptr;
    Report report(for_reload ? stdout : stderr);
    option_paths_check(report, settings());
    if (section_file_read(report)) {
        sections_build_report(report);
        modules_report(report, for_reload);
        const std::string& path = settings().configfile;
        if (path.empty() || config_path_is_url(path)) {
            report.warning(
                "the configuration comes from a master; only the section file is checked");
        } else if (auto doc = configuration_read(report)) {
            for (auto& [name, section] : Section::map) {
                if (values_check(report, *section, *doc)) section_build(report, *section, *doc);
            }
            paths_check(report);
            if (!for_reload) listeners_check(report, settings());
        }
    }
    log_observer = nullptr;
    if (report.errors() > 0) {
        std::fprintf(report.out(), "quarvelin: configuration check failed: %d error%s\n",
                     report.errors(), report.errors() == 1 ? "" : "s");
        return 1;
    }
    std::printf("quarvelin: configuration check passed: %zu sections\n", Section::map.size());
    return 0;
}
