// The fatal-assertion path and the out-of-memory handler. Both are for
// internal faults only: outside input never reaches them.
#pragma once

#include <cstddef>

// Logs "System Unstable: Please Restart" and "ASSERTION: <file>:<line> in
// function <func>", prints the first on standard output and takes the
// orderly exit. `file` is a source path (__FILE__).
[[noreturn]] void fatal_assertion(const char* file, int line, const char* func);

// Logs "Failed to allocate %u bytes of memory", then the fatal-assertion path.
[[noreturn]] void fatal_allocation(std::size_t bytes, const char* file, int line, const char* func);

// Logs "Out of memory: <file>:<line> in function <func>" at level errors and
// aborts (the SIGABRT handler writes a back-trace).
[[noreturn]] void out_of_memory(const char* file, int line, const char* func);

// The orderly exit the fatal-assertion path ends in; it must not return and
// must end with a non-zero status. The composition root installs the
// process's own; until then the path exits with status 1.
using FatalExit = void (*)();
void fatal_exit_install(FatalExit exit_fn);

// Makes a failed operator new take the out-of-memory path.
void install_oom_handler();

// The source path without the build root and without its extension, as the
// assertion line shows it ("src/runtime/main"). Writes into `out`.
void source_path_short(const char* file, char* out, std::size_t size);

// Checks an internal invariant; a failure is a program fault.
#define QV_CHECK(cond)                                     \
    do {                                                   \
        if (!(cond)) [[unlikely]]                          \
            fatal_assertion(__FILE__, __LINE__, __func__); \
    } while (0)

// For allocation wrappers: reports a failed allocation where it happened.
#define QV_OUT_OF_MEMORY() out_of_memory(__FILE__, __LINE__, __func__)
