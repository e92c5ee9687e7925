// Running external programs: no shell, private directory and input file,
// streaming through pipes, and every bad end bounded.
#include "scan/external_exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// Each test gets a new directory from mkdtemp as the tempdir for its runs, removed in TearDown;
// several tests require a run to leave it empty.
class ExternalRun : public ::testing::Test {
  protected:
    std::filesystem::path tempdir;

    void SetUp() override {
        char pattern[] = "/tmp/external-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        tempdir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(tempdir); }

    ExecRequest request(std::vector<std::string> argv) const {
        ExecRequest r;
        r.argv = std::move(argv);
        r.tempdir = tempdir.string();
        r.timeout = 5;
        // An 8 MiB cap, above the 3 MiB and 4 MiB inputs used here.
        r.output_max = 8 << 20;
        return r;
    }
    static std::string text(const ExecResult& r) {
        // A result with no output buffer reads as the empty string.
        return r.output.data
                   ? std::string(reinterpret_cast<const char*>(r.output.data), r.output.size)
                   : "";
    }
};

TEST_F(ExternalRun, ArgumentsReachTheProgramLiterallyWithoutAShell) {
    ExecResult r = external_run(request({"/bin/echo", "$(touch pwned)", ";", "*"}));
    EXPECT_EQ(r.end, ExecEnd::EXITED);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(text(r), "$(touch pwned) ; *\n");
}

TEST_F(ExternalRun, LargeInputStreamsBackWithoutDeadlock) {
    // 3 MiB with a changed byte every 4096, so lost, repeated or reordered blocks show in the
    // comparison; cat writes while it reads, so input and output must be moved at the same time.
    std::string input(3 << 20, 'a');
    for (size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('a' + i % 26);
    ExecRequest r = request({"/bin/cat"});
    r.input = input;
    ExecResult result = external_run(r);
    EXPECT_EQ(result.end, ExecEnd::EXITED);
    EXPECT_EQ(text(result), input);
}

TEST_F(ExternalRun, FileInputIsPrivateAndRemovedWithTheDirectory) {
    ExecRequest r =
        request({"/bin/sh", "-c", "stat -c %a \"$1\"; cat \"$1\"; echo; pwd; stat -c %a .", "sh"});
    r.input = "the input";
    r.input_mode = EXTERNAL_INPUT_FILE;
    ExecResult result = external_run(r);
    ASSERT_EQ(result.end, ExecEnd::EXITED);
    const std::string out = text(result);
    // 14 characters: "600\n" from stat and "the input\n" from cat followed by echo.
    EXPECT_EQ(out.substr(0, 14), "600\nthe input\n");
    const std::string cwd = out.substr(14, out.find('\n', 14) - 14);
    // The program runs in a directory under tempdir with mode 700, and after the run both that
    // directory and the input file are gone.
    EXPECT_EQ(cwd.rfind(tempdir.string(), 0), 0u) << cwd;
    EXPECT_NE(out.find("\n700\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(cwd));
    EXPECT_TRUE(std::filesystem::is_empty(tempdir));
}

TEST_F(ExternalRun, EnvironmentHoldsOnlyTheGivenVariables) {
    ExecRequest r = request({"/usr/bin/env"});
    // Names holding "=" and the empty name are dropped, "SERVER[x]" is kept, and only these
    // variables reach the program, in the order given.
    r.environment = external_environment(
        {{"URL", "http://a/"}, {"SERVER[x]", "1"}, {"BAD=NAME", "x"}, {"", "y"}});
    ExecResult result = external_run(r);
    EXPECT_EQ(text(result), "URL=http://a/\nSERVER[x]=1\n");
}

struct BadEnd {
    const char* name;
    std::vector<std::string> argv;
    ExecEnd end;
    int status;
};

TEST_F(ExternalRun, EveryBadEndIsBoundedAndGivesNoOutput) {
    // Every case must report no output, finish well inside 20 seconds under a 1-second limit, and
    // leave tempdir empty; a crash gives the shell-style 128 + SIGSEGV and a missing program exits
    // with status 1 instead of failing to start.
    const BadEnd cases[] = {
        {"hang", {"/bin/sh", "-c", "echo partial; sleep 30"}, ExecEnd::TIMED_OUT, -1},
        {"hang after closing output",
         {"/bin/sh", "-c", "exec >&-; sleep 30"},
         ExecEnd::TIMED_OUT,
         -1},
        {"crash",
         {"/bin/sh", "-c", "echo partial; kill -SEGV $$"},
         ExecEnd::SIGNALLED,
         128 + SIGSEGV},
        {"too much",
         {"/bin/sh", "-c", "head -c 100000 /dev/zero; sleep 30"},
         ExecEnd::TOO_MUCH,
         -1},
        {"missing program", {"/nonexistent/program"}, ExecEnd::EXITED, 1},
    };
    for (const BadEnd& c : cases) {
        ExecRequest r = request(c.argv);
        // One second limit and a 1000-byte cap, so "too much" trips on 100000 bytes long before
        // its sleep ends and "hang after closing output" still times out although its output has
        // ended.
        r.timeout = 1;
        r.output_max = 1000;
        const auto started = std::chrono::steady_clock::now();
        ExecResult result = external_run(r);
        EXPECT_EQ(result.end, c.end) << c.name;
        EXPECT_EQ(result.exit_status, c.status) << c.name;
        EXPECT_EQ(result.output.size, 0u) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(tempdir));
}

TEST_F(ExternalRun, ProgramThatStopsReadingEarlyStillGivesItsOutput) {
    // head reads 10 bytes and exits, so most of the 4 MiB input is never read; the run must still
    // end as EXITED with the program's "done".
    ExecRequest r = request({"/bin/sh", "-c", "head -c 10 >/dev/null; echo done"});
    std::string input(4 << 20, 'x');
    r.input = input;
    ExecResult result = external_run(r);
    EXPECT_EQ(result.end, ExecEnd::EXITED);
    EXPECT_EQ(text(result), "done\n");
}

}  // namespace
