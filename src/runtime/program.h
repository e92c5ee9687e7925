// Running an external program: no shell (an argument vector, searched in
// PATH), its standard input written from memory, its standard output read
// back with a time limit and a size cap, and nothing of the proxy (no
// descriptor beyond the three standard ones, no blocked signal) reaching it.
// The program runs in a process group of its own, killed whole when the run
// ends, so nothing it started outlives the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ProgramRequest {
    std::vector<std::string> argv;  // program (searched in PATH) and arguments
    // NAME=VALUE strings: the program's whole environment; none: the
    // proxy's own.
    std::optional<std::vector<std::string>> environment;
    std::string directory;   // working directory; empty: the proxy's
    std::string_view input;  // written to standard input, which then ends
    // A descriptor the program gets as its standard input instead of
    // `input` (a file it may open again by /proc/self/fd/0); -1: none.
    int stdin_fd = -1;
    int timeout = 60;  // seconds (a value of 0 or less: 60)
    // Whether the time-out counts from the last progress (input taken or
    // output given) rather than from the start.
    bool idle_timeout = true;
    std::size_t output_max = SIZE_MAX;  // largest output accepted
    std::size_t block = 8192;           // pipe I/O block size
};

// How a run ended.
enum class ProgramEnd {
    NOT_STARTED,  // no pipe or process could be made
    EXITED,       // exited by itself; `exit_status` holds its status
    SIGNALLED,    // killed by a signal of its own (a crash)
    TIMED_OUT,    // out of time: killed
    TOO_MUCH,     // wrote more than `output_max` bytes: killed
};

struct ProgramResult {
    ProgramEnd end = ProgramEnd::NOT_STARTED;
    int exit_status = -1;  // EXITED: the status; SIGNALLED: the signal's number
    int spawn_error = 0;   // NOT_STARTED by posix_spawnp: its error number
};

// Runs the program and waits for it (bounded by the time-out); everything
// it writes to standard output goes to `output` as it comes, including what
// came before a time-out, a crash or the cap was passed.
ProgramResult program_run(const ProgramRequest& request,
                          const std::function<void(const char* data, std::size_t size)>& output);
