// Running one external processor through the program runner
// (runtime/program.h): its own temporary directory, input through a pipe or
// a private temporary file, output read back with an idle time limit and a
// size cap.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/filebuf.h"

// Input modes of a rule.
constexpr int EXTERNAL_INPUT_STDIN = 0;
constexpr int EXTERNAL_INPUT_FILE = 1;

// How a program run ended.
enum class ExecEnd {
    NOT_STARTED,  // no directory, pipe, file or process could be made
    EXITED,       // exited by itself; `exit_status` holds its status
    SIGNALLED,    // killed by a signal of its own (a crash)
    TIMED_OUT,    // no progress for `timeout` seconds: killed
    TOO_MUCH,     // wrote more than `output_max` bytes: killed
};

struct ExecRequest {
    std::vector<std::string> argv;  // program (searched in PATH) and arguments
    // NAME=VALUE strings: the program's whole environment.
    std::vector<std::string> environment;
    std::string_view input;
    int input_mode = EXTERNAL_INPUT_STDIN;
    std::string tempdir = "/tmp";  // parent of the run's private directory
    int timeout = 60;              // seconds without any progress
    std::size_t output_max = 0;    // largest output accepted
    std::size_t block = 8192;      // pipe I/O block size
};

struct ExecResult {
    ExecEnd end = ExecEnd::NOT_STARTED;
    int exit_status = -1;  // meaningful for EXITED
    Filebuf output;        // everything the program wrote to standard output
};

// Runs the program described by `request` and waits for it (bounded by the
// time-out). The program runs in a new directory (mode 0700) under
// `tempdir`; with EXTERNAL_INPUT_FILE the input is saved in a file created
// there with mkstemp (mode 0600) whose path is appended as the last
// argument. The directory and everything in it are removed afterwards. A
// program that cannot be executed exits with status 127.
ExecResult external_run(const ExecRequest& request);

// The environment strings for template variables: names that cannot be
// environment names (empty, holding "=" or a NUL) are left out.
std::vector<std::string> external_environment(
    const std::vector<std::pair<std::string, std::string>>& variables);
