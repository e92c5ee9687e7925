#include "runtime/mem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "app/signals.h"
#include "logging/log.h"

namespace {

struct PathCase {
    const char* file;
    const char* shown;
};

class SourcePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(SourcePath, DropsBuildRootAndExtension) {
    char out[256];
    source_path_short(GetParam().file, out, sizeof out);
    EXPECT_STREQ(out, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourcePath,
    ::testing::Values(PathCase{QV_SOURCE_DIR "/src/runtime/main.cpp", "src/runtime/main"},
                      PathCase{"src/net/socket.cpp", "src/net/socket"},
                      PathCase{"/elsewhere/dir.d/file", "/elsewhere/dir.d/file"},
                      PathCase{"plain", "plain"}));

TEST(SourcePath, CutToBuffer) {
    char out[8];
    source_path_short("src/runtime/threads.cpp", out, sizeof out);
    EXPECT_STREQ(out, "src/run");
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed check writes its two lines to the native log and takes the
// process's orderly exit (installed as at start-up) with status 1: a
// fault must read as a failure to whoever restarts the process.
TEST(CheckDeathTest, FailedCheckLogsAndTakesOrderlyExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string path = ::testing::TempDir() + "mem_test_native.log";
    std::remove(path.c_str());
    std::snprintf(logfile, sizeof logfile, "%s", path.c_str());
    fatal_exit_install(sigterm);
    EXPECT_EXIT(QV_CHECK(1 + 1 == 3), ::testing::ExitedWithCode(1), "");
    fatal_exit_install(nullptr);
    logfile[0] = 0;
    std::string log = read_all(path);
    EXPECT_NE(log.find("System Unstable: Please Restart"), std::string::npos) << log;
    // The file name is the compiler's __FILE__, which a compiler cache may
    // give relative to the build tree ("../tests/..."): match its tail.
    const size_t assertion = log.find("ASSERTION: ");
    ASSERT_NE(assertion, std::string::npos) << log;
    EXPECT_NE(log.find("tests/unit/runtime/mem_test:", assertion), std::string::npos) << log;
    EXPECT_NE(log.find("Received Signal for Termination"), std::string::npos) << log;
    std::remove(path.c_str());
}

}  // namespace
