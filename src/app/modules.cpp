#include "app/modules.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <tinyxml2.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "config/section.h"
#include "logging/log.h"
#include "proxy/registries.h"
#include "runtime/settings.h"

namespace {

struct DlCloser {
    void operator()(void* handle) const { dlclose(handle); }
};
using LibraryHandle = std::unique_ptr<void, DlCloser>;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

constexpr int LOG_MODULE_ERRORS = LOG_ERRORS | LOG_MODULES;

const char* dl_message() {
    const char* msg = dlerror();
    return msg ? msg : "unknown error";
}

// Module name of a directory entry: the file name without ".so" and without
// a leading "lib"; empty when the entry is no module (the name must end in
// ".so" exactly, so "foo.so.1" is skipped).
std::string module_name_of(const std::string& file) {
    const std::string suffix = ".so";
    if (file.size() <= suffix.size() ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    std::string name = file.substr(0, file.size() - suffix.size());
    if (name.rfind("lib", 0) == 0) name.erase(0, 3);
    return name;
}

// Makes a module's own section document the current section schema for the
// lifetime of the guard, and puts the previous one back afterwards, so the
// sections a module constructs read their schema from the module's file.
class CurrentSchemaGuard {
  public:
    explicit CurrentSchemaGuard(std::unique_ptr<tinyxml2::XMLDocument> schema)
        : previous_(std::move(sectionxml)) {
        sectionxml = std::move(schema);
    }
    ~CurrentSchemaGuard() { sectionxml = std::move(previous_); }
    CurrentSchemaGuard(const CurrentSchemaGuard&) = delete;
    CurrentSchemaGuard& operator=(const CurrentSchemaGuard&) = delete;

  private:
    std::unique_ptr<tinyxml2::XMLDocument> previous_;
};

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void modules_load(const std::string& dir) {
    DirHandle handle(opendir(dir.c_str()));
    if (!handle) {
        const int err = errno;
        // The default directory exists only once modules are installed:
        // without it, and with no directory chosen (-m), there is simply
        // no module to load, which is no fault.
        if (err == ENOENT && !settings().moduledir_given) {
            putlog(LOG_MODULES, "no module directory %s: no modules loaded", dir.c_str());
            return;
        }
        putlog(LOG_MODULE_ERRORS,
               "cannot read module directory %s (%s): no modules loaded; create it or give "
               "the right one with -m",
               dir.c_str(), std::strerror(err));
        return;
    }
    // readdir ends the directory stream; the bound guards against a
    // directory that keeps growing while it is read.
    for (int i = 0; i < 100000; ++i) {
        const dirent* entry = readdir(handle.get());
        if (!entry) break;
        const std::string file = entry->d_name;
        if (file == "." || file == "..") continue;
        const std::string name = module_name_of(file);
        if (name.empty()) continue;
        const std::string library_path = dir + file;
        if (!is_regular_file(library_path)) continue;
        module_load(name, library_path, dir + name + ".xml");
    }
}

int module_load(const std::string& name, const std::string& library_path,
                const std::string& schema_path) {
    LibraryHandle library(dlopen(library_path.c_str(), RTLD_LAZY | RTLD_GLOBAL));
    if (!library) {
        putlog(LOG_MODULE_ERRORS, "%s failed to load %s", dl_message(), library_path.c_str());
        return 0;
    }
    const std::string symbol = name + "_load";
    dlerror();
    void* sym = dlsym(library.get(), symbol.c_str());
    if (!sym) {
        putlog(LOG_MODULE_ERRORS, "%s loading %s ", dl_message(), library_path.c_str());
        return 0;
    }
    auto load = reinterpret_cast<bool (*)()>(sym);

    std::string error;
    std::unique_ptr<tinyxml2::XMLDocument> schema = xml_load_file(schema_path, error);
    if (!schema) {
        putlog(LOG_MODULE_ERRORS, "Error: %s when parsing %s", error.c_str(), schema_path.c_str());
        return 0;
    }
    bool ok;
    {
        CurrentSchemaGuard current(std::move(schema));
        ok = load();
    }
    if (!ok) {
        putlog(LOG_MODULE_ERRORS, "failed to load %s", library_path.c_str());
        // The library is closed below; callbacks it registered before
        // failing would point into unmapped code.
        const void* base = library_base_of(reinterpret_cast<const void*>(load));
        if (base) registries_remove_library(base);
        return 0;
    }
    putlog(LOG_MODULES, "loaded %s", library_path.c_str());
    // A loaded module stays mapped for the rest of the run: its callbacks
    // and section classes are referenced from the registries until exit.
    (void)library.release();
    return 1;
}
