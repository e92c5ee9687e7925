// Loadable modules: shared libraries in the module directory that register
// their sections, processors, hooks and protocol handlers when loaded.
#pragma once

#include <string>

// Loads every module of the module directory `dir` (used as a prefix, so it
// ends with "/"): each regular file named "<name>.so" or "lib<name>.so" is
// loaded with module_load(name, dir + file, dir + name + ".xml"). Names with
// anything after ".so" are skipped. Start-up calls it as
// modules_load(moduledir) after the built-in sections exist and before the
// configuration file is loaded.
void modules_load(const std::string& dir);

// Loads one module: opens the library (lazy binding, global symbols), looks
// up "<name>_load", parses the schema file and makes it the current section
// schema while the load function runs, then restores the previous one.
// Returns the load function's result; 0 (with a log line) when the library,
// the symbol or the schema fails. A library whose load function fails is
// closed; a loaded one stays open for the rest of the run.
int module_load(const std::string& name, const std::string& library_path,
                const std::string& schema_path);
