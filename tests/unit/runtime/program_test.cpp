// The program runner: argument vectors without a shell, input, environment,
// working directory, exit status, crashes, time-outs and the output cap.
#include "runtime/program.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/unique_fd.h"

namespace {

// One row of the table: the request, the expected way it ends, the exit status and the text passed
// to the output callback; output ending in "*" is compared as a prefix, used where the count of
// lines depends on timing.
struct Case {
    const char* what;
    ProgramRequest request;
    ProgramEnd end;
    int exit_status;
    std::string output;  // exact, or with a trailing "*" a prefix
};

// Each case gets a 5-second limit unless it sets its own, so a stuck child is bounded by the
// runner itself.
ProgramRequest make(std::vector<std::string> argv) {
    ProgramRequest r;
    r.argv = std::move(argv);
    r.timeout = 5;
    return r;
}

TEST(ProgramRun, Ends) {
    std::vector<Case> cases;
    // The echoed text shows no shell read the arguments: "$(touch x)", ";" and "*" arrive
    // unchanged and the double space inside one argument survives.
    cases.push_back({"arguments literally", make({"/bin/echo", "a  b", "$(touch x)", ";", "*"}),
                     ProgramEnd::EXITED, 0, "a  b $(touch x) ; *\n"});
    cases.push_back({"exit status", make({"/bin/sh", "-c", "echo out; exit 3"}), ProgramEnd::EXITED,
                     3, "out\n"});
    ProgramRequest input = make({"/bin/cat"});
    input.input = "through the pipe";
    cases.push_back({"input", input, ProgramEnd::EXITED, 0, "through the pipe"});
    ProgramRequest env = make({"/usr/bin/env"});
    env.environment = std::vector<std::string>{"ONLY=this"};
    cases.push_back({"own environment", env, ProgramEnd::EXITED, 0, "ONLY=this\n"});
    ProgramRequest dir = make({"/bin/pwd"});
    dir.directory = "/";
    cases.push_back({"working directory", dir, ProgramEnd::EXITED, 0, "/\n"});
    // For a SIGNALLED end exit_status holds the signal number, 11 for SIGSEGV, and output written
    // before the signal is still delivered.
    cases.push_back({"crash", make({"/bin/sh", "-c", "echo before; kill -SEGV $$"}),
                     ProgramEnd::SIGNALLED, 11, "before\n"});
    ProgramRequest capped = make({"/bin/echo", "more than four"});
    capped.output_max = 4;
    // The whole line still reaches the callback although output_max is 4; the run reports TOO_MUCH
    // with exit_status −1.
    cases.push_back({"output cap", capped, ProgramEnd::TOO_MUCH, -1, "more than four\n"});
    ProgramRequest idle = make({"/bin/sh", "-c", "echo x; exec sleep 30"});
    idle.timeout = 1;
    // exec replaces the shell with sleep, so after "x" the child stays silent for 30 seconds and
    // the 1-second idle limit ends it.
    cases.push_back({"idle time-out", idle, ProgramEnd::TIMED_OUT, -1, "x\n"});
    // Output every 200 ms keeps an idle limit from running out, not a total one.
    ProgramRequest total =
        make({"/bin/sh", "-c", "i=0; while [ $i -lt 50 ]; do echo x; sleep 0.2; i=$((i+1)); done"});
    total.timeout = 1;
    total.idle_timeout = false;
    // About five lines arrive before the 1-second total limit, a count that varies with
    // scheduling, so only the first line is required.
    cases.push_back({"total time-out", total, ProgramEnd::TIMED_OUT, -1, "x\n*"});
    cases.push_back(
        {"no such program", make({"/nonexistent/program"}), ProgramEnd::NOT_STARTED, -1, ""});
    // A file given as standard input can be opened again by its name.
    UniqueFd file(memfd_create("program-test", MFD_CLOEXEC));
    ASSERT_TRUE(file.valid());
    // "in a file" is 9 bytes; seeking back to 0 lets the child read from the start through the
    // shared offset.
    ASSERT_EQ(write(file.get(), "in a file", 9), 9);
    ASSERT_EQ(lseek(file.get(), 0, SEEK_SET), 0);
    // cat opens /proc/self/fd/0 twice and each open starts at offset 0, so the content appears
    // twice; input is set but stdin_fd takes its place.
    ProgramRequest named = make({"/bin/cat", "/proc/self/fd/0", "/proc/self/fd/0"});
    named.stdin_fd = file.get();
    named.input = "not this";
    cases.push_back({"file as input", named, ProgramEnd::EXITED, 0, "in a filein a file"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        const ProgramResult r =
            program_run(c.request, [&out](const char* d, size_t n) { out.append(d, n); });
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.exit_status, c.exit_status);
        if (!c.output.empty() && c.output.back() == '*') {
            EXPECT_EQ(out.rfind(c.output.substr(0, c.output.size() - 1), 0), 0u) << out;
        } else {
            EXPECT_EQ(out, c.output);
        }
        // spawn_error must be ENOENT for the missing program and 0 for every row that started.
        EXPECT_EQ(r.spawn_error, c.end == ProgramEnd::NOT_STARTED ? ENOENT : 0);
    }
}

TEST(ProgramRun, InheritsTheProxyEnvironmentWhenGivenNone) {
    // With no environment set on the request the child gets the proxy's own variables; unsetenv
    // afterwards keeps the variable from leaking into later tests.
    setenv("PROGRAM_RUN_TEST", "inherited", 1);
    std::string out;
    const ProgramResult r =
        program_run(make({"/usr/bin/env"}), [&out](const char* d, size_t n) { out.append(d, n); });
    unsetenv("PROGRAM_RUN_TEST");
    EXPECT_EQ(r.end, ProgramEnd::EXITED);
    EXPECT_NE(out.find("PROGRAM_RUN_TEST=inherited\n"), std::string::npos);
}

}  // namespace
