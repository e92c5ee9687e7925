/*
 * Reports internal faults. An assertion logs where it failed, then runs the installed exit hook,
 * or exits with a failure status when none is installed. A failed operator new logs its call site
 * and aborts. Both paths shorten the source path with source_path_short before logging it.
 */
#include "runtime/mem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "logging/log.h"

void source_path_short(const char* file, char* out, std::size_t size) {
    std::string_view path = file;
    std::string_view root = QV_SOURCE_DIR;
    // The build root is stripped only at a directory boundary: with root "/b/q",
    // "/b/q/src/main.cpp" becomes "src/main.cpp", but "/b/qx/a.cpp" is kept whole.
    if (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/')
        path.remove_prefix(root.size() + 1);
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // Only a dot in the last path segment counts as an extension, so "src/v1.2/main.cpp" becomes
    // "src/v1.2/main".
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
        path = path.substr(0, dot);
    std::snprintf(out, size, "%.*s", static_cast<int>(path.size()), path.data());
}

namespace {
// Null until fatal_exit_install runs; while null, fatal_assertion falls through to std::exit.
FatalExit fatal_exit = nullptr;
}  // namespace

void fatal_exit_install(FatalExit exit_fn) {
    fatal_exit = exit_fn;
}

void fatal_assertion(const char* file, int line, const char* func) {
    char where[256];
    source_path_short(file, where, sizeof where);
    putlog(LOG_ADVICE, "System Unstable: Please Restart");
    putlog(LOG_ADVICE, "ASSERTION: %s:%d in function %s", where, line, func);
    std::printf("\nSystem Unstable: Please Restart");
    std::fflush(stdout);
    if (fatal_exit) fatal_exit();
    // Never 0: a fault must read as a failure to whoever restarts the process.
    std::exit(EXIT_FAILURE);
}

void fatal_allocation(std::size_t bytes, const char* file, int line, const char* func) {
    putlog(LOG_ADVICE, "Failed to allocate %u bytes of memory", static_cast<unsigned>(bytes));
    fatal_assertion(file, line, func);
}

void out_of_memory(const char* file, int line, const char* func) {
    char where[256];
    source_path_short(file, where, sizeof where);
    putlog(LOG_ERRORS, "Out of memory: %s:%d in function %s", where, line, func);
    // Abort rather than exit, so the process ends through SIGABRT and never returns to the failed
    // allocation.
    std::abort();
}

namespace {

// operator new knows no call site; the handler reports its own.
void new_handler() {
    out_of_memory(__FILE__, __LINE__, "operator new");
}

}  // namespace

void install_oom_handler() {
    std::set_new_handler(new_handler);
}
