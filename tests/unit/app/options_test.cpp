/*
 * Checks parse_command_line against a table of argument lists. Each list gets a program name
 * prepended and is turned into an argv; the test compares the returned action and, when a check is
 * given, the resulting Settings. The parameterized suite names each test after its Case. A
 * separate test captures print_help into a memory stream and looks for current values, the level
 * table and option order.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

struct Parsed {
    ParseAction action;
    Settings settings;
};

// words is taken by value, so the pointers in argv point into this function's own strings and stay
// valid for the whole call.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "quarvelin");
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    Parsed out{ParseAction::run, {}};
    out.action = parse_command_line(static_cast<int>(argv.size()), argv.data(), out.settings);
    return out;
}

// A null check means only the returned action is compared.
struct Case {
    const char* name;
    std::vector<std::string> args;
    ParseAction action;
    std::function<void(const Settings&)> check;
};

class CommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLine, Parses) {
    const Case& c = GetParam();
    Parsed p = parse(c.args);
    EXPECT_EQ(p.action, c.action);
    if (c.check) c.check(p.settings);
}

// Note the limits the cases show: a thread count of 0 or above 16384 leaves 16384. A value with no
// colon, an unknown log format, and over-long or malformed addresses end in help_error.
const Case CASES[] = {
    {"NoArgumentIsHelp", {}, ParseAction::help, nullptr},
    {"Help", {"-h"}, ParseAction::help, nullptr},
    {"Version", {"-v"}, ParseAction::version, nullptr},
    {"Foreground", {"-f"}, ParseAction::run, [](const Settings& s) { EXPECT_EQ(s.daemonize, 0); }},
    {"ThreadsAboveTableIgnored",
     {"-t", "20000"},
     ParseAction::run,
     [](const Settings& s) { EXPECT_EQ(s.MAXTHREADS, 16384); }},
    {"ThreadsAccepted",
     {"-t", "100"},
     ParseAction::run,
     [](const Settings& s) { EXPECT_EQ(s.MAXTHREADS, 100); }},
    {"ThreadsZeroIgnored",
     {"-t", "0"},
     ParseAction::run,
     [](const Settings& s) { EXPECT_EQ(s.MAXTHREADS, 16384); }},
    {"BuffersDefaultToTheKernel",
     {"-f"},
     ParseAction::run,
     [](const Settings& s) {
         EXPECT_EQ(s.SND_BUF, 0);
         EXPECT_EQ(s.RCV_BUF, 0);
         EXPECT_EQ(s.BLOCKSIZE, 8192);
     }},
    {"SendBufferRaisesBlock",
     {"-b", "65536:"},
     ParseAction::run,
     [](const Settings& s) {
         // The block size becomes the largest of 8192 and the buffers given: 65536 raises it, 4096
         // keeps 8192, and a receive-only 20000 gives 20000.
         EXPECT_EQ(s.SND_BUF, 65536);
         EXPECT_EQ(s.RCV_BUF, 0);
         EXPECT_EQ(s.BLOCKSIZE, 65536);
     }},
    {"SmallBuffersKeepBlock",
     {"-b", "4096:4096"},
     ParseAction::run,
     [](const Settings& s) {
         EXPECT_EQ(s.SND_BUF, 4096);
         EXPECT_EQ(s.RCV_BUF, 4096);
         EXPECT_EQ(s.BLOCKSIZE, 8192);
     }},
    {"ReceiveOnly",
     {"-b", ":20000"},
     ParseAction::run,
     [](const Settings& s) {
         EXPECT_EQ(s.SND_BUF, 0);
         EXPECT_EQ(s.BLOCKSIZE, 20000);
     }},
    {"PasswordCacheOff",
     {"-P", "0:0"},
     ParseAction::run,
     [](const Settings& s) {
         // "0:0" sets authflag and leaves the cache size at 8111.
         EXPECT_EQ(s.authflag, 1);
         EXPECT_EQ(s.password_cachesize, 8111);
     }},
    {"PasswordCacheSet",
     {"-P", "100:30"},
     ParseAction::run,
     [](const Settings& s) {
         EXPECT_EQ(s.authflag, 0);
         EXPECT_EQ(s.password_cachesize, 100);
         EXPECT_EQ(s.password_cachexpire, 30);
     }},
    {"PasswordCacheNegativeChangesNothing",
     {"-P", "-1:-5"},
     ParseAction::run,
     [](const Settings& s) {
         // Negative numbers leave both cache values and authflag unchanged.
         EXPECT_EQ(s.authflag, 0);
         EXPECT_EQ(s.password_cachesize, 8111);
         EXPECT_EQ(s.password_cachexpire, 600);
     }},
    {"PasswordCacheWithoutColon", {"-P", "5"}, ParseAction::help_error, nullptr},
    {"ExtendedLogTextByDefault",
     {"-f"},
     ParseAction::run,
     [](const Settings& s) {
         EXPECT_EQ(s.elog_json, 0);
         EXPECT_FALSE(s.moduledir_given);
     }},
    {"ExtendedLogAsJson",
     {"-F", "json"},
     ParseAction::run,
     [](const Settings& s) { EXPECT_EQ(s.elog_json, 1); }},
    {"ExtendedLogBackToText",
     {"-F", "json", "-F", "text"},
     ParseAction::run,
     [](const Settings& s) { EXPECT_EQ(s.elog_json, 0); }},
    {"ExtendedLogUnknownFormat", {"-F", "xml"}, ParseAction::help_error, nullptr},
    {"ModuleDirectoryGiven",
     {"-m", "/m"},
     ParseAction::run,
     [](const Settings& s) {
         // A trailing slash is added and moduledir_given records that the directory came from the
         // command line.
         EXPECT_EQ(s.moduledir, "/m/");
         EXPECT_TRUE(s.moduledir_given);
     }},
    {"ListenAddressTooLong", {"-L", "1234567890123456:80"}, ParseAction::help_error, nullptr},
    {"ListenWithoutColon", {"-L", "127.0.0.1"}, ParseAction::help_error, nullptr},
    {"Listen",
     {"-L", "127.0.0.1:8080"},
     ParseAction::run,
     [](const Settings& s) {
         EXPECT_EQ(s.listenip, "127.0.0.1");
         EXPECT_EQ(s.listenport, 8080);
     }},
    {"Listen15Characters",
     {"-L", "255.255.255.255:1"},
     ParseAction::run,
     [](const Settings& s) { EXPECT_EQ(s.listenip, "255.255.255.255"); }},
    {"ListenIpv6",
     {"-L", "[::1]:8080"},
     ParseAction::run,
     [](const Settings& s) {
         // The brackets around an IPv6 address are removed. A zone suffix, a non-hex digit, a
         // missing port or a missing ']' is refused.
         EXPECT_EQ(s.listenip, "::1");
         EXPECT_EQ(s.listenport, 8080);
     }},
    {"ListenIpv6Long",
     {"-L", "[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]:1"},
     ParseAction::run,
     [](const Settings& s) {
         EXPECT_EQ(s.listenip, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255");
     }},
    {"ListenIpv6Unclosed", {"-L", "[::1:8080"}, ParseAction::help_error, nullptr},
    {"ListenIpv6NoPort", {"-L", "[::1]"}, ParseAction::help_error, nullptr},
    {"ListenIpv6Zone", {"-L", "[fe80::1%lo]:80"}, ParseAction::help_error, nullptr},
    {"ListenIpv6BadHex", {"-L", "[::g]:80"}, ParseAction::help_error, nullptr},
    {"StackSize",
     {"-z", "22"},
     ParseAction::run,
     [](const Settings& s) {
         // -z is a power of two: 22 gives 2^22 = 4194304, 0 gives 1, and 200 leaves 1048576.
         EXPECT_EQ(s.max_opt_stack, 4194304u);
         EXPECT_EQ(s.opt_stack, 4194304u);
     }},
    {"StackSizeZeroIsOne",
     {"-z", "0"},
     ParseAction::run,
     [](const Settings& s) { EXPECT_EQ(s.max_opt_stack, 1u); }},
    {"StackSizeBeyondWordIgnored",
     {"-z", "200"},
     ParseAction::run,
     [](const Settings& s) { EXPECT_EQ(s.max_opt_stack, 1048576u); }},
    {"MasterWithoutColonIgnored",
     {"-M", "master"},
     ParseAction::run,
     [](const Settings& s) {
         EXPECT_EQ(s.slave, 0);
         EXPECT_EQ(s.masterhost, "");
     }},
    {"Master",
     {"-M", "master.example:8080"},
     ParseAction::run,
     [](const Settings& s) {
         EXPECT_EQ(s.slave, 1);
         EXPECT_EQ(s.masterhost, "master.example");
         EXPECT_EQ(s.masterport, 8080);
     }},
    {"MasterOverHttps",
     {"-M", "https://master.example:8443"},
     ParseAction::run,
     [](const Settings& s) {
         EXPECT_EQ(s.master_tls, 1);
         EXPECT_EQ(s.masterhost, "master.example");
         EXPECT_EQ(s.masterport, 8443);
     }},
    {"MasterOverPlainHttpNamed",
     {"-M", "http://master.example:8080"},
     ParseAction::run,
     [](const Settings& s) {
         EXPECT_EQ(s.master_tls, 0);
         EXPECT_EQ(s.masterhost, "master.example");
     }},
    {"MasterHostTooLong", {"-M", std::string(256, 'h') + ":1"}, ParseAction::help_error, nullptr},
    {"KeepAlivePartial",
     {"-k", "::3"},
     ParseAction::run,
     [](const Settings& s) {
         // Empty parts of "idle:interval:count" keep their values, so "::3" changes only the
         // count, and "60" changes only the idle time.
         EXPECT_EQ(s.TCP_KEEPIDLE_TIME, 900);
         EXPECT_EQ(s.TCP_KEEPINTVL_TIME, 75);
         EXPECT_EQ(s.TCP_KEEPCNT_COUNTS, 3);
     }},
    {"KeepAliveIdleOnly",
     {"-k", "60"},
     ParseAction::run,
     [](const Settings& s) {
         EXPECT_EQ(s.TCP_KEEPIDLE_TIME, 60);
         EXPECT_EQ(s.TCP_KEEPCNT_COUNTS, 9);
     }},
    {"ModuleDirGetsSlash",
     {"-m", "/usr/lib/q"},
     ParseAction::run,
     [](const Settings& s) { EXPECT_EQ(s.moduledir, "/usr/lib/q/"); }},
    {"FeedLiesBesideTheAccessLogGivenLast",
     {"-a", "/l/access", "-l", "/l/native", "-a", "/l/other"},
     ParseAction::run,
     [](const Settings& s) {
         // The feed path is the access log given last plus ".scfeed". Without any access log there
         // is no feed.
         EXPECT_EQ(s.scfeed, "/l/other.scfeed");
         EXPECT_EQ(s.slogfile, "/l/other");
     }},
    {"FeedFollowsAnAccessLogGivenAfterTheNativeLog",
     {"-l", "/l/native", "-a", "/l/access"},
     ParseAction::run,
     [](const Settings& s) { EXPECT_EQ(s.scfeed, "/l/access.scfeed"); }},
    {"NoFeedWithoutAnAccessLog",
     {"-l", "/l/native"},
     ParseAction::run,
     [](const Settings& s) { EXPECT_EQ(s.scfeed, ""); }},
    {"JunkNumberReadsZero",
     {"-T", "abc", "-d", "12x"},
     ParseAction::run,
     [](const Settings& s) {
         // Numbers are read from their leading digits: "abc" gives 0 and "12x" gives 12.
         EXPECT_EQ(s.THREAD_TIMEOUT, 0);
         EXPECT_EQ(s.loglevel, 12);
     }},
    {"TextCut",
     {"-c", std::string(300, 'c')},
     ParseAction::run,
     [](const Settings& s) { EXPECT_EQ(s.configfile.size(), 255u); }},
    {"AttachedArgumentAndGroupedFlags",
     {"-fc/etc/q.xml"},
     ParseAction::run,
     [](const Settings& s) {
         // Flags can be grouped, and the last one can take its argument attached, as in
         // "-fc/etc/q.xml".
         EXPECT_EQ(s.daemonize, 0);
         EXPECT_EQ(s.configfile, "/etc/q.xml");
     }},
    {"UnknownOptionAndMissingArgumentIgnored",
     {"-Q", "-s"},
     ParseAction::run,
     [](const Settings& s) { EXPECT_EQ(s.sectionfile, ""); }},
    {"CheckKeepsParsingAfterIt",
     {"-n", "-c", "/etc/q.xml", "-fs", "/etc/s.xml"},
     ParseAction::check,
     [](const Settings& s) {
         // -n selects the check action but parsing continues, so later options still take effect.
         // -h still wins over it, and -v stops parsing, so a later -t is not applied.
         EXPECT_EQ(s.configfile, "/etc/q.xml");
         EXPECT_EQ(s.sectionfile, "/etc/s.xml");
         EXPECT_EQ(s.daemonize, 0);
     }},
    {"CheckGroupedWithFlag", {"-fn"}, ParseAction::check, nullptr},
    {"HelpWinsOverCheck", {"-n", "-h"}, ParseAction::help, nullptr},
    {"StopsAtFirstEndingOption",
     {"-t", "50", "-v", "-t", "60"},
     ParseAction::version,
     [](const Settings& s) { EXPECT_EQ(s.MAXTHREADS, 50); }},
};

// Each test is named after its Case. Googletest needs these names to be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// With -P 10:20 and -T 7, the help must show those as the current defaults, list the log levels,
// leave out -r, and place -n before the level list.
TEST(Help, ShowsCurrentValuesAndLevelTable) {
    Parsed p = parse({"-P", "10:20", "-T", "7"});
    char* text = nullptr;
    size_t size = 0;
    // open_memstream fills text and size when the stream is closed, so the fclose must come before
    // the string is read, and the buffer must be freed afterwards.
    std::FILE* out = open_memstream(&text, &size);
    print_help(out, "qv", p.settings);
    std::fclose(out);
    std::string help(text, size);
    free(text);
    EXPECT_NE(help.find("\nUsage: qv [options]\n\n"), std::string::npos);
    EXPECT_NE(help.find("password_cache (default: 10:20)\n"), std::string::npos);
    EXPECT_NE(help.find("new work (default: 7)\n"), std::string::npos);
    EXPECT_NE(help.find("        1 = requests\n"), std::string::npos);
    EXPECT_NE(help.find(" 134217728 = debug\n"), std::string::npos);
    EXPECT_EQ(help.find(" -r "), std::string::npos);
    // The check option sits with the other options, before the level list.
    EXPECT_LT(help.find(" -n  "), help.find(" -d <level>"));
}

}  // namespace
