/*
 * Tests the logging module. This covers putlog's native lines and their level prefixes, and
 * LogEntry's access, extended and JSON request records with their escaping of hostile bytes. It
 * also covers the in-memory LOGBUFFER, size-limited rotation with delete, keep or gzip handling of
 * retired files, the feed file of hosts, and batched writing under a flush interval. LogTest
 * points every log path into a fresh temporary directory and fixes the clock through
 * log_set_clock, so timestamps are predictable. It also sets UTC, a 022 umask and the globals each
 * test relies on. TearDown stops batching, closes all logs, drains the compression queue and
 * clears the paths, so no test leaves state for the next.
 */
#include "logging/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// 2023-11-14 22:13:20 UTC.
constexpr time_t kEpoch = 1700000000;
// fixed_clock hands out fake_now, so tests move time by assigning to it; SetUp resets it to kEpoch
// before every test.
timeval fake_now{kEpoch, 0};
timeval fixed_clock() {
    return fake_now;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Reads a gzip file back through zlib 512 bytes at a time. An unopenable file yields a marker
// string that no expected text equals, so the comparison fails visibly.
std::string gunzip(const fs::path& path) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in) return "<cannot open>";
    std::string out;
    char block[512];
    int n;
    while ((n = gzread(in, block, sizeof block)) > 0) out.append(block, static_cast<size_t>(n));
    gzclose(in);
    return out;
}

// logbuffer_walk visits the newest line first, so front() is the line just added and the indexes
// run from newest to oldest.
std::vector<std::string> buffer_lines(LOGBUFFER& buffer) {
    std::vector<std::string> lines;
    logbuffer_walk(&buffer, [&](const std::string& line) { lines.push_back(line); });
    return lines;
}

std::vector<fs::path> dir_entries(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
    // Sorted so that comparisons with expected path lists do not depend on directory order.
    std::sort(out.begin(), out.end());
    return out;
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvlogXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // TZ is forced to UTC and reloaded with tzset, so kEpoch formats to the same wall time in
        // native lines, extended dates and rotated file names.
        setenv("TZ", "UTC", 1);
        tzset();
        // Under a 022 umask a file created 0644 would stay 0644, so the 0640 checks below see the
        // mode the logging code itself asks for.
        old_umask_ = umask(022);
        fake_now = {kEpoch, 0};
        log_set_clock(fixed_clock);
        log_set_clientid(0);
        loglevel = 0x7FFFFFF;
        // Set, daemonize keeps putlog off standard output; ForegroundAlsoPrintsOnStandardOutput
        // clears it.
        daemonize = 1;
        LOG_SIZE_LIMIT = 52428800;
        PROCESS_OLD_LOGS = OLD_LOGS_DELETE;
        ELOG_JSON = 0;
        set(logfile, "native.log");
        set(slogfile, "access.log");
        set(elogfile, "extended.log");
        set(scfeed, "access.log.scfeed");
        // The buffer is a global shared by every test, so its capacity and contents are reset
        // here.
        logbuffer_resize(&log_buffer, LOG_BUFFER_DEFAULT_CAPACITY);
        logbuffer_clear(&log_buffer);
    }

    void TearDown() override {
        // Setting the interval to zero writes any waiting lines first, so nothing is still held
        // when the files are closed.
        log_flush_interval_set(0);
        log_close_all();
        ELOG_JSON = 0;
        while (!zip_list_get().empty()) zip_files(nullptr);
        // Clearing the paths keeps later code from writing into this test's directory after it is
        // removed.
        for (char* text : {logfile, slogfile, elogfile, scfeed}) text[0] = '\0';
        log_set_clock(nullptr);
        umask(old_umask_);
        fs::remove_all(dir_);
    }

    void set(char (&target)[LOG_PATH_SIZE], const char* name) {
        // Log paths live in fixed char arrays of LOG_PATH_SIZE, filled through log_set_text and
        // rooted in the test's directory.
        log_set_text(target, (dir_ / name).string());
    }
    fs::path path(const char* name) const { return dir_ / name; }

    static LogEntry sample_entry() {
        // A cache miss fetched directly. Tests compare the written files with this entry's Build()
        // rather than with literal text.
        LogEntry entry;
        entry.Reset();
        entry.client = "10.0.0.7";
        entry.status = 200;
        entry.size = 512;
        entry.method = "GET";
        entry.url = "http://example.org:80/index.html";
        entry.set_cachecode(LOG_CACHE_MISS);
        entry.set_peercode(LOG_PEER_DIRECT);
        entry.peer = "example.org";
        entry.mime = "text/html";
        return entry;
    }

    fs::path dir_;
    mode_t old_umask_ = 022;
};

TEST_F(LogTest, PrefixWordsFollowTheLevel) {
    struct Case {
        int level;
        const char* prefix;
    };
    // Warnings and errors put "warn: " and "error: " before the category word. With no category
    // bit they fall back to "advice: ", and with two category bits, network with cache, no
    // category word is added.
    const Case cases[] = {
        {LOG_ADVICE, "advice: "},
        {LOG_REQUESTS, "request: "},
        {LOG_URLFILTER, "url filter: "},
        {LOG_URLBL, "URL blacklist: "},
        {LOG_PROFILES, "profiles: "},
        {LOG_WARNINGS, "warn: advice: "},
        {LOG_ERRORS, "error: advice: "},
        {LOG_ERRORS | LOG_NETWORK, "error: network: "},
        {LOG_ERRORS | LOG_WARNINGS, "error: warn: advice: "},
        {LOG_NETWORK | LOG_CACHE, ""},
        {LOG_ERRORS | LOG_NETWORK | LOG_CACHE, "error: "},
    };
    // The client id is printed in brackets after the time.
    log_set_clientid(42);
    for (const Case& c : cases) {
        putlog(c.level, "msg %d", 1);
        EXPECT_EQ(buffer_lines(log_buffer).front(),
                  std::string("2023 11 14 22:13:20 [42] ") + c.prefix + "msg 1")
            << "level " << c.level;
    }
}

TEST_F(LogTest, DebugLinesNeedTheDebugBitAndAnotherSharedBit) {
    // A debug line is written only when LOG_DEBUG and one of its other bits are both enabled.
    // Header is not enabled here, and a bare LOG_DEBUG has no other bit.
    loglevel = LOG_CACHE | LOG_DEBUG;
    putlog(LOG_DEBUG | LOG_CACHE, "written");
    putlog(LOG_DEBUG | LOG_HEADER, "dropped: header not enabled");
    putlog(LOG_DEBUG, "dropped: no other bit");
    log_close_all();
    EXPECT_EQ(read_file(path("native.log")), "2023 11 14 22:13:20 [0] debug: cache: written\n");
    EXPECT_TRUE(buffer_lines(log_buffer).empty()) << "debug lines never reach the buffer";

    // Without LOG_DEBUG in loglevel the same line is dropped, so the file still holds only the
    // first one.
    loglevel = LOG_CACHE;
    putlog(LOG_DEBUG | LOG_CACHE, "dropped: debug not enabled");
    log_close_all();
    EXPECT_EQ(read_file(path("native.log")), "2023 11 14 22:13:20 [0] debug: cache: written\n");
}

TEST_F(LogTest, LevelGateDecidesTheFileNotTheBuffer) {
    // With loglevel 0 only LOG_ADVICE reaches the file, yet both lines enter the buffer. The
    // buffer copy keeps the newline the message brought, and a message without one is buffered
    // without one.
    loglevel = 0;
    putlog(LOG_ADVICE, "always");
    putlog(LOG_NETWORK, "filtered\n");
    log_close_all();
    EXPECT_EQ(read_file(path("native.log")), "2023 11 14 22:13:20 [0] advice: always\n");
    std::vector<std::string> lines = buffer_lines(log_buffer);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "2023 11 14 22:13:20 [0] network: filtered\n");
}

TEST_F(LogTest, ForegroundAlsoPrintsOnStandardOutput) {
    // With daemonize cleared, lines are mirrored to standard output; only the error line appears
    // there, and the debug line does not.
    daemonize = 0;
    testing::internal::CaptureStdout();
    putlog(LOG_ERRORS, "seen");
    putlog(LOG_DEBUG | LOG_CACHE, "not seen");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "2023 11 14 22:13:20 [0] error: advice: seen\n");
}

TEST_F(LogTest, LongMessageIsCutAndEndsWithOneLineFeed) {
    // Three times the line size forces a cut. The first call ends in a newline and the second has
    // none, yet each written line is LOG_LINE_SIZE - 1 bytes and ends in a single line feed.
    std::string big(3 * LOG_LINE_SIZE, 'x');
    putlog(LOG_ADVICE, "%s\n", big.c_str());
    putlog(LOG_ADVICE, "%s", big.c_str());
    log_close_all();
    std::string text = read_file(path("native.log"));
    size_t first_end = text.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    EXPECT_EQ(first_end + 1, LOG_LINE_SIZE - 1);
    EXPECT_EQ(text.size(), 2 * (LOG_LINE_SIZE - 1));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text[text.size() - 2], 'x');
}

TEST_F(LogTest, NativeLinesForEveryLevelAreExact) {
    struct Case {
        int level;
        unsigned clientid;
        const char* prefix;
    };
    // Each category bit alone gives its own word. Several category bits with warn or error give no
    // category word unless exactly one is set, and the bare 0x10000000 gives no word at all. With
    // -1 every bit is set, which yields the three severity words and no category.
    const Case cases[] = {
        {LOG_ADVICE, 0, "advice: "},
        {LOG_REQUESTS, 1, "request: "},
        {LOG_NETWORK, 4294967295u, "network: "},
        {LOG_URLFILTER, 0, "url filter: "},
        {LOG_HEADER, 0, "header: "},
        {LOG_MIME, 0, "mime filter: "},
        {LOG_COOKIE, 0, "cookie filter: "},
        {LOG_REDIRECT, 0, "redirect: "},
        {LOG_TEMPLATE, 0, "template: "},
        {LOG_KEYWORD, 0, "keyword filter: "},
        {LOG_REWRITE, 0, "rewriting: "},
        {LOG_LIMITS, 0, "limits: "},
        {LOG_CACHE, 0, "cache: "},
        {LOG_PREFETCH, 0, "prefetch: "},
        {LOG_ICP, 0, "ICP: "},
        {LOG_FORWARD, 0, "forwarding: "},
        {LOG_SYNC, 0, "sync: "},
        {LOG_ANTIVIRUS, 0, "antivirus: "},
        {LOG_EXTERNAL, 0, "external: "},
        {LOG_ICAP, 0, "ICAP: "},
        {LOG_DNSBL, 0, "dnsbl: "},
        {LOG_URLBL, 0, "URL blacklist: "},
        {LOG_URLCOMMAND, 0, "URL command: "},
        {LOG_MODULES, 0, "module: "},
        {LOG_SECURITY, 0, "security: "},
        {LOG_WARNINGS, 0, "warn: advice: "},
        {LOG_ERRORS, 0, "error: advice: "},
        {LOG_PROFILES, 0, "profiles: "},
        {LOG_DEBUG | LOG_CACHE, 12, "debug: cache: "},
        {LOG_DEBUG | LOG_ERRORS, 0, "debug: error: advice: "},
        {LOG_DEBUG | LOG_ERRORS | LOG_WARNINGS | LOG_ICP, 0, "debug: error: warn: ICP: "},
        {LOG_WARNINGS | LOG_HEADER | LOG_MIME, 0, "warn: "},
        {0x10000000, 0, ""},
        {-1, 0, "debug: error: warn: "},
    };
    // loglevel -1 enables every bit so that each case is written; client id 4294967295 checks that
    // the bracketed field prints unsigned.
    loglevel = -1;
    std::string expected;
    for (const Case& c : cases) {
        log_set_clientid(c.clientid);
        putlog(c.level, "m%d", 5);
        expected += "2023 11 14 22:13:20 [" + std::to_string(c.clientid) + "] " + c.prefix + "m5\n";
    }
    log_close_all();
    EXPECT_EQ(read_file(path("native.log")), expected);
}

TEST_F(LogTest, MessagesAreFormattedPrintfStyle) {
    // putlog formats like printf, including widths, precision, %zu and a literal %%.
    putlog(LOG_ADVICE, "%s:%d %zu %.2f %x %5s|%-3d|%%|%c", "a", -3, size_t{7}, 1.5, 255u, "ab", 4,
           'z');
    EXPECT_EQ(buffer_lines(log_buffer).front(),
              "2023 11 14 22:13:20 [0] advice: a:-3 7 1.50 ff    ab|4  |%|z");
}

TEST_F(LogTest, CutLinesAreExact) {
    const std::string head = "2023 11 14 22:13:20 [0] advice: ";
    // Message bytes that fit: the line keeps one byte for the line end and
    // one for the terminating NUL.
    const size_t room = LOG_LINE_SIZE - 2 - head.size();
    const std::string x(room, 'x');
    struct Case {
        std::string message;
        std::string written;
        std::string buffered;
    };
    // Worked: a message of exactly room bytes fits. Adding a newline to it costs only the buffer
    // copy its line end, because no byte is left for it. The extra bytes yz are cut. An empty
    // message still gives the head and a line feed in the file.
    const Case cases[] = {
        {"", head + "\n", head},
        {"\n", head + "\n", head + "\n"},
        {x.substr(1), head + x.substr(1) + "\n", head + x.substr(1)},
        {x.substr(1) + "\n", head + x.substr(1) + "\n", head + x.substr(1) + "\n"},
        {x, head + x + "\n", head + x},
        {x + "\n", head + x + "\n", head + x},
        {x + "yz", head + x + "\n", head + x},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case logs to its own file, so a read never sees earlier cases.
        std::string name = "native" + std::to_string(n++) + ".log";
        set(logfile, name.c_str());
        putlog(LOG_ADVICE, "%s", c.message.c_str());
        log_close_all();
        EXPECT_EQ(read_file(path(name.c_str())), c.written) << c.message.size();
        EXPECT_EQ(buffer_lines(log_buffer).front(), c.buffered) << c.message.size();
    }
}

TEST_F(LogTest, LineTimesFollowTheClockInEveryThread) {
    struct Case {
        time_t when;
        const char* native;
        const char* extended;
    };
    // The times cover a leap day, the end of a year, 0 and a value past 2^31. The first time comes
    // again at the end, so going back to an earlier second must still format correctly.
    const Case cases[] = {
        {1704423845, "2024 01 05 03:04:05", "[05/Jan/2024:03:04:05]"},
        {1709251199, "2024 02 29 23:59:59", "[29/Feb/2024:23:59:59]"},
        {1710028800, "2024 03 10 00:00:00", "[10/Mar/2024:00:00:00]"},
        {1743510601, "2025 04 01 12:30:01", "[01/Apr/2025:12:30:01]"},
        {1748682549, "2025 05 31 09:09:09", "[31/May/2025:09:09:09]"},
        {1750010400, "2025 06 15 18:00:00", "[15/Jun/2025:18:00:00]"},
        {1783148827, "2026 07 04 07:07:07", "[04/Jul/2026:07:07:07]"},
        {1787257220, "2026 08 20 20:20:20", "[20/Aug/2026:20:20:20]"},
        {1788915723, "2026 09 09 01:02:03", "[09/Sep/2026:01:02:03]"},
        {1825021342, "2027 10 31 22:22:22", "[31/Oct/2027:22:22:22]"},
        {1825931471, "2027 11 11 11:11:11", "[11/Nov/2027:11:11:11]"},
        {1830297599, "2027 12 31 23:59:59", "[31/Dec/2027:23:59:59]"},
        {1830297600, "2028 01 01 00:00:00", "[01/Jan/2028:00:00:00]"},
        {0, "1970 01 01 00:00:00", "[01/Jan/1970:00:00:00]"},
        {2222121601, "2040 06 01 00:00:01", "[01/Jun/2040:00:00:01]"},
        {1704423845, "2024 01 05 03:04:05", "[05/Jan/2024:03:04:05]"},
    };
    // Each time is checked twice in a row and once more from a new thread.
    auto check = [](const Case& c, suseconds_t usec) {
        fake_now = {c.when, usec};
        putlog(LOG_REQUESTS, "t");
        std::string line = buffer_lines(log_buffer).front();
        LogEntry entry;
        entry.Reset();
        entry.status = 200;
        // apache_Build stamps the extended record with the clock's current time, and only its
        // bracketed date is compared.
        std::string extended = entry.apache_Build();
        size_t open = extended.find('[');
        return std::make_pair(line, extended.substr(open, extended.find(']') - open + 1));
    };
    for (const Case& c : cases) {
        // 0 and 999999 microseconds must give the same second, so sub-second parts never round up.
        for (suseconds_t usec : {0, 999999}) {
            auto [native, extended] = check(c, usec);
            EXPECT_EQ(native, std::string(c.native) + " [0] request: t") << c.when;
            EXPECT_EQ(extended, c.extended) << c.when;
        }
        std::pair<std::string, std::string> other;
        // A fresh thread must format exactly like the main thread, at the same clock value.
        std::thread([&] { other = check(c, 500000); }).join();
        EXPECT_EQ(other.first, std::string(c.native) + " [0] request: t") << c.when;
        EXPECT_EQ(other.second, c.extended) << c.when;
    }
}

TEST_F(LogTest, NativeLogWithoutPathOrUnopenableIsSilent) {
    // An empty path and a path in a missing directory both write nothing and create nothing, while
    // the buffer still receives both lines.
    logfile[0] = '\0';
    putlog(LOG_ADVICE, "nowhere");
    set(logfile, "missing-dir/native.log");
    putlog(LOG_ADVICE, "still nowhere");
    EXPECT_EQ(buffer_lines(log_buffer).size(), 2u);
    EXPECT_TRUE(dir_entries(dir_).empty());
}

TEST_F(LogTest, LegendsAreExact) {
    // Both legends start with # and end with a line feed; later tests show they head new access
    // and extended logs.
    EXPECT_STREQ(access_legend,
                 "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size "
                 "method url username "
                 "peercode/peer mime\n");
    EXPECT_STREQ(apache_legend,
                 "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] "
                 "\"HTTP_method proto://url\" "
                 "status size \"http_referer\" \"useragent\" mime \"filter_name filtering_reason\" "
                 "\"comma_separated_list_of_applied_profiles\" \"interface_ip:interface_port\n");
}

TEST_F(LogTest, CodeTablesMapOutOfRangeToDefaults) {
    struct Case {
        int code;
        const char* cache;
        const char* peer;
    };
    // Cache codes run from 0 to 16 and peer codes from 0 to 19. Anything outside those ranges, -1
    // included, reads UNSPECIFIED or NONE, which are also the names code 0 gives.
    const Case cases[] = {
        {0, "UNSPECIFIED", "NONE"},
        {1, "TCP_HIT", "DIRECT"},
        {9, "TCP_DENIED", "PARENT_HIT"},
        {16, "TCP_CONNECTION_FAILED", "DEFAULT_PARENT"},
        {17, "UNSPECIFIED", "ROUNDROBIN_PARENT"},
        {19, "UNSPECIFIED", "CLOEST_DIRECT"},
        {20, "UNSPECIFIED", "NONE"},
        {-1, "UNSPECIFIED", "NONE"},
    };
    LogEntry entry;
    for (const Case& c : cases) {
        entry.set_cachecode(c.code);
        entry.set_peercode(c.code);
        EXPECT_EQ(entry.cachecode(), c.cache) << c.code;
        EXPECT_EQ(entry.peercode(), c.peer) << c.code;
    }
}

TEST_F(LogTest, AccessAndExtendedLinesAreExact) {
    struct Case {
        const char* name;
        void (*fill)(LogEntry&);
        const char* access;
        const char* extended;
    };
    // Worked: the entry starts at kEpoch plus 5000 us, and the clock moves to kEpoch+1 plus 239000
    // us before the build. The record id therefore reads .005, and the elapsed time is 1234000 us
    // / 1000 = 1234. The record id joins start time, client id, interface ip and port with dashes,
    // and unset ones add nothing between them.
    const Case cases[] = {
        {"fresh entry", [](LogEntry&) {}, "1700000000.005 1234 - UNSPECIFIED/0 0 - - - NONE/- -",
         "\"1700000000.005-0----\" 1234 - \"-\" \"0\" [14/Nov/2023:22:13:21] \"- -\" 0 0 \"-\" "
         "\"-\" - \"- -\" "
         "\"-\" \"-:-\""},
        {"blocked request",
         [](LogEntry& e) {
             e.client = "10.1.2.3";
             e.set_cachecode(LOG_CACHE_DENIED);
             e.set_peercode(LOG_PEER_DIRECT);
             e.status = 403;
             e.size = 1500;
             e.method = "GET";
             e.url = "http://bad.example:80/x";
             e.username = "alice";
             e.peer = "quarvelin";
             e.mime = "text/html";
             e.referer = "http://ref.example/";
             e.user_agent = "Agent/1.0 (X11)";
             e.filter_name = "urlbl";
             e.filter_reason = "listed site";
             e.profiles = "staff,default";
             e.interface_ip = "192.168.0.1";
             e.interface_port = "3128";
             e.client_id = 77;
         },
         "1700000000.005 1234 10.1.2.3 TCP_DENIED/403 1500 GET http://bad.example:80/x alice "
         "DIRECT/quarvelin "
         "text/html",
         "\"1700000000.005-77-192.168.0.1-3128\" 1234 10.1.2.3 \"alice\" \"77\" "
         "[14/Nov/2023:22:13:21] \"GET "
         "http://bad.example:80/x\" 403 1500 \"http://ref.example/\" \"Agent/1.0 (X11)\" text/html "
         "\"urlbl listed "
         "site\" \"staff,default\" \"192.168.0.1:3128\""},
        {"size over 2 GiB stays unsigned", [](LogEntry& e) { e.size = 3000000000u; },
         "1700000000.005 1234 - UNSPECIFIED/0 3000000000 - - - NONE/- -",
         "\"1700000000.005-0----\" 1234 - \"-\" \"0\" [14/Nov/2023:22:13:21] \"- -\" 0 "
         "3000000000 \"-\" \"-\" - "
         "\"- -\" \"-\" \"-:-\""},
    };
    for (const Case& c : cases) {
        fake_now = {kEpoch, 5000};
        LogEntry entry;
        entry.Reset();
        c.fill(entry);
        // Build reads the end time from the clock, so the clock is moved only after Reset has
        // taken the start time.
        fake_now = {kEpoch + 1, 239000};
        // Each record ends with its own line end.
        EXPECT_EQ(entry.Build(), std::string(c.access) + "\n") << c.name;
        EXPECT_EQ(entry.apache_Build(), std::string(c.extended) + "\n") << c.name;
    }
}

TEST_F(LogTest, RequestLinesForEveryFieldKindAreExact) {
    struct Case {
        const char* name;
        timeval start;
        timeval end;
        void (*fill)(LogEntry&);
        std::string access;
        std::string extended;
    };
    // Elapsed time is the microsecond difference divided by 1000, truncated toward zero: 500 -
    // 999999 = -999499 us gives -999, and 20000000 - 12345678 = 7654322 us gives 7654. The start
    // is printed as usec/1000 with at least three digits, so -5000 gives .-005 and 12345678 gives
    // .12345.
    const Case cases[] = {
        {"zero milliseconds and elapsed time",
         {0, 0},
         {0, 0},
         [](LogEntry&) {},
         "0.000 0 - UNSPECIFIED/0 0 - - - NONE/- -",
         "\"0.000-0----\" 0 - \"-\" \"0\" [01/Jan/1970:00:00:00] \"- -\" 0 0 \"-\" \"-\" - "
         "\"- -\" \"-\" \"-:-\""},
        {"end before start",
         {1704423845, 999999},
         {1704423845, 500},
         [](LogEntry& e) { e.status = 204; },
         "1704423845.999 -999 - UNSPECIFIED/204 0 - - - NONE/- -",
         "\"1704423845.999-0----\" -999 - \"-\" \"0\" [05/Jan/2024:03:04:05] \"- -\" 204 0 "
         "\"-\" \"-\" - \"- -\" \"-\" \"-:-\""},
        {"negative microseconds",
         {1709251199, -5000},
         {1709251199, 0},
         [](LogEntry&) {},
         "1709251199.-005 5 - UNSPECIFIED/0 0 - - - NONE/- -",
         "\"1709251199.-005-0----\" 5 - \"-\" \"0\" [29/Feb/2024:23:59:59] \"- -\" 0 0 \"-\" "
         "\"-\" - \"- -\" \"-\" \"-:-\""},
        {"microseconds past a second",
         {1710028800, 12345678},
         {1710028820, 0},
         [](LogEntry&) {},
         "1710028800.12345 7654 - UNSPECIFIED/0 0 - - - NONE/- -",
         "\"1710028800.12345-0----\" 7654 - \"-\" \"0\" [10/Mar/2024:00:00:20] \"- -\" 0 0 "
         "\"-\" \"-\" - \"- -\" \"-\" \"-:-\""},
        {"seconds past 32 bits, elapsed time wraps",
         {4294967303, 42000},
         {1743510601, 0},
         [](LogEntry&) {},
         "7.042 -246128218 - UNSPECIFIED/0 0 - - - NONE/- -",
         "\"7.042-0----\" -246128218 - \"-\" \"0\" [01/Apr/2025:12:30:01] \"- -\" 0 0 \"-\" "
         "\"-\" - \"- -\" \"-\" \"-:-\""},
        {"every field set, with quotes, percent signs and spaces",
         {1748682549, 120000},
         {1748682549, 345999},
         [](LogEntry& e) {
             // An empty client leaves two spaces in the access line, and an empty referer gives
             // empty quotes; peer code 19 is the last named peer code.
             e.client = "";
             e.set_cachecode(LOG_CACHE_CONNECTION_FAILED);
             e.set_peercode(19);
             e.status = 4294967295u;
             e.size = 0;
             e.method = "M-SEARCH";
             // The percent sequences must come out literally, which shows fields are never used as
             // a format string. The space and double quote are escaped, while the single quote is
             // kept.
             e.url = "http://h.example:8080/a b?q=%s%d%n\"'";
             e.username = "d\\o e";
             e.peer = "p%";
             e.mime = "text/plain; charset=\"utf-8\"";
             e.referer = "";
             // The tab becomes %09 even inside quotes, while the UTF-8 bytes are copied.
             e.user_agent = "\xc3\x9c \t x";
             e.filter_name = "f";
             e.filter_reason = "a \"quoted\" %% reason";
             e.profiles = "a,b,c";
             // Because the interface address holds colons, the extended line wraps it in brackets
             // before the port.
             e.interface_ip = "::1";
             e.interface_port = "8080";
             e.client_id = 4294967295u;
         },
         "1748682549.120 225  TCP_CONNECTION_FAILED/4294967295 0 M-SEARCH "
         "http://h.example:8080/a%20b?q=%s%d%n%22' d\\o%20e CLOEST_DIRECT/p% text/plain;%20"
         "charset=%22utf-8%22",
         "\"1748682549.120-4294967295-::1-8080\" 225  \"d\\o e\" \"4294967295\" "
         "[31/May/2025:09:09:09] \"M-SEARCH http://h.example:8080/a%20b?q=%s%d%n%22'\" 4294967295 "
         "0 \"\" \"\xc3\x9c %09 x\" text/plain;%20charset=%22utf-8%22 \"f a %22quoted%22 %% "
         "reason\" \"a,b,c\" \"[::1]:8080\""},
        {"sizes beyond 32 bits are written whole",
         {1748682549, 0},
         {1748682549, 0},
         [](LogEntry& e) {
             e.status = 200;
             e.size = 5368709120u;
         },
         "1748682549.000 0 - UNSPECIFIED/200 5368709120 - - - NONE/- -",
         "\"1748682549.000-0----\" 0 - \"-\" \"0\" [31/May/2025:09:09:09] \"- -\" 200 5368709120 "
         "\"-\" \"-\" - \"- -\" \"-\" \"-:-\""},
        {"the largest size",
         {1748682549, 0},
         {1748682549, 0},
         [](LogEntry& e) { e.size = UINT64_MAX; },
         "1748682549.000 0 - UNSPECIFIED/0 18446744073709551615 - - - NONE/- -",
         "\"1748682549.000-0----\" 0 - \"-\" \"0\" [31/May/2025:09:09:09] \"- -\" 0 "
         "18446744073709551615 \"-\" \"-\" - \"- -\" \"-\" \"-:-\""},
        {"a NUL byte ends a field",
         {1750010400, 0},
         {1750010400, 0},
         [](LogEntry& e) {
             // Everything after an embedded NUL is dropped. A username that is only a NUL becomes
             // an empty field rather than "-", as the double space and the empty quotes show.
             e.client = std::string("10.0.0.1\0x", 10);
             e.url = std::string("http://h:80/x\0hidden", 20);
             e.username = std::string("\0", 1);
             e.user_agent = std::string("UA\0rest", 7);
             e.interface_port = std::string("81\0", 3);
         },
         "1750010400.000 0 10.0.0.1 UNSPECIFIED/0 0 - http://h:80/x  NONE/- -",
         "\"1750010400.000-0---81\" 0 10.0.0.1 \"\" \"0\" [15/Jun/2025:18:00:00] \"- "
         "http://h:80/x\" 0 0 \"-\" \"UA\" - \"- -\" \"-\" \"-:81\""},
    };
    for (const Case& c : cases) {
        LogEntry entry;
        entry.Reset();
        c.fill(entry);
        // A start of 4294967303 seconds is printed as 7, its low 32 bits. The elapsed milliseconds
        // wrap to a signed 32-bit value, so 4048839078 becomes -246128218.
        entry.start_time = c.start;
        fake_now = c.end;
        EXPECT_EQ(entry.Build(), std::string(c.access) + "\n") << c.name;
        // Build also stores the clock's time as end_time, which these two checks read back.
        EXPECT_EQ(entry.end_time.tv_sec, c.end.tv_sec) << c.name;
        EXPECT_EQ(entry.end_time.tv_usec, c.end.tv_usec) << c.name;
        EXPECT_EQ(entry.apache_Build(), std::string(c.extended) + "\n") << c.name;
    }
}

// An entry whose every text field holds `value`, with fixed times and codes.
LogEntry entry_with_every_field(const std::string& value) {
    LogEntry entry;
    entry.Reset();
    // The start time and the clock are equal, so elapsed time is 0; the record id carries the
    // value twice, as interface ip and as port.
    entry.start_time = {kEpoch, 0};
    fake_now = {kEpoch, 0};
    entry.status = 200;
    for (std::string* field :
         {&entry.client, &entry.method, &entry.url, &entry.username, &entry.peer, &entry.mime,
          &entry.user_agent, &entry.referer, &entry.filter_name, &entry.filter_reason,
          &entry.profiles, &entry.interface_ip, &entry.interface_port})
        *field = value;
    return entry;
}

// The access and extended lines of such an entry when a value reads `bare`
// between spaces and `quoted` between quotes.
std::pair<std::string, std::string> lines_with(const std::string& bare, const std::string& quoted) {
    const std::string& b = bare;
    const std::string& q = quoted;
    // Access fields are unquoted and all use bare. The extended line uses bare for client, method,
    // URL, MIME type and filter name, even where these stand inside quotes, and quoted for the
    // rest.
    return {"1700000000.000 0 " + b + " UNSPECIFIED/200 0 " + b + " " + b + " " + b + " NONE/" + b +
                " " + b + "\n",
            "\"1700000000.000-0-" + q + "-" + q + "\" 0 " + b + " \"" + q +
                "\" \"0\" [14/Nov/2023:22:13:20] \"" + b + " " + b + "\" 200 0 \"" + q + "\" \"" +
                q + "\" " + b + " \"" + b + " " + q + "\" \"" + q + "\" \"" + q + ":" + q + "\"\n"};
}

TEST_F(LogTest, HostileFieldValuesAreEscaped) {
    struct Case {
        const char* name;
        std::string value;
        std::string bare;    // between spaces
        std::string quoted;  // between quotes
    };
    // Control characters, DEL and the double quote always become %XX with upper-case hex; a space
    // becomes %20 only in bare fields. Percent signs, backslashes and bytes from 0x80 up are
    // copied, so existing escapes are not doubled.
    const Case cases[] = {
        {"quote forging a field", "x\" \"forged", "x%22%20%22forged", "x%22 %22forged"},
        {"terminal escape and bell", "Agent\x1b[2J\x1b]0;owned\x07", "Agent%1B[2J%1B]0;owned%07",
         "Agent%1B[2J%1B]0;owned%07"},
        {"DEL in a URL", "http://h:80/a\x7f", "http://h:80/a%7F", "http://h:80/a%7F"},
        {"forged line", "a\r\n1.000 0 x", "a%0D%0A1.000%200%20x", "a%0D%0A1.000 0 x"},
        {"every other control character",
         "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18"
         "\x19\x1a\x1b\x1c\x1d\x1e\x1f",
         "%01%02%03%04%05%06%07%08%09%0B%0C%0E%0F%10%11%12%13%14%15%16%17%18%19%1A%1B%1C%1D%1E%1F",
         "%01%02%03%04%05%06%07%08%09%0B%0C%0E%0F%10%11%12%13%14%15%16%17%18%19%1A%1B%1C%1D%1E%1F"},
        {"percent, backslash and UTF-8 stay", "50%25 \\x1b \xc3\x9c\xe2\x80\x8b",
         "50%25%20\\x1b%20\xc3\x9c\xe2\x80\x8b", "50%25 \\x1b \xc3\x9c\xe2\x80\x8b"},
        {"bytes around the escaped ones stay", "!#/09:@AZ[`az{~\x80\x9f\xa0\xff",
         "!#/09:@AZ[`az{~\x80\x9f\xa0\xff", "!#/09:@AZ[`az{~\x80\x9f\xa0\xff"},
        {"long clean value then a quote", std::string(40, 'v') + "\"", std::string(40, 'v') + "%22",
         std::string(40, 'v') + "%22"},
        {"control character after a NUL is not written", std::string("ab\0\x1b", 4), "ab", "ab"},
    };
    for (const Case& c : cases) {
        LogEntry entry = entry_with_every_field(c.value);
        auto [access, extended] = lines_with(c.bare, c.quoted);
        EXPECT_EQ(entry.Build(), access) << c.name;
        EXPECT_EQ(entry.apache_Build(), extended) << c.name;
    }
}

TEST_F(LogTest, EveryByteIsEscapedOrNotWhereverItStands) {
    // Fields are tested many bytes at a time, short ones in pieces: each
    // byte value at each place of values of several lengths.
    for (int byte = 1; byte < 256; ++byte) {
        const auto c = static_cast<unsigned char>(byte);
        // always matches the rule above: below 0x20, 0x7F and the double quote. Space is added
        // only for bare fields.
        const bool always = c < 0x20 || c == 0x7F || c == '"';
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", byte);
        const std::string as_is(1, static_cast<char>(c));
        const std::string bare = always || c == ' ' ? hex : as_is;
        const std::string quoted = always ? hex : as_is;
        // Lengths from 1 to 40, on both sides of 8 and 16, put the byte at every offset of values
        // of several sizes.
        for (size_t length : {1, 2, 3, 5, 8, 13, 16, 17, 40}) {
            for (size_t at = 0; at < length; ++at) {
                std::string value(length, 'k');
                value[at] = static_cast<char>(c);
                LogEntry entry = entry_with_every_field(value);
                auto [access, extended] =
                    lines_with(value.substr(0, at) + bare + value.substr(at + 1),
                               value.substr(0, at) + quoted + value.substr(at + 1));
                // ASSERT stops at the first mismatch; otherwise one wrong byte would report for
                // every length and offset that follows.
                ASSERT_EQ(entry.Build(), access)
                    << "byte " << byte << " at " << at << "/" << length;
                ASSERT_EQ(entry.apache_Build(), extended)
                    << "byte " << byte << " at " << at << "/" << length;
            }
        }
    }
}

TEST_F(LogTest, NativeLinesEscapeControlCharactersButKeepLineBreaks) {
    const std::string head = "2023 11 14 22:13:20 [0] advice: ";
    const size_t room = LOG_LINE_SIZE - 2 - head.size();
    struct Case {
        std::string message;
        std::string written;
    };
    // In native lines, line feeds, tabs and a carriage return directly before a line feed are
    // kept. Any other control character or DEL becomes %XX, and a literal %1B already in the text
    // is left as it is.
    const Case cases[] = {
        {"GET /a\x1b[31mred\x07 from x", "GET /a%1B[31mred%07 from x\n"},
        {"url http://h/\x7f", "url http://h/%7F\n"},
        {"lone\rreturn\r", "lone%0Dreturn%0D\n"},
        {"\x01\x08\x0b\x1f end", "%01%08%0B%1F end\n"},
        {"headers:\nHost: h\r\nUser-Agent: a\tb\r\n", "headers:\nHost: h\r\nUser-Agent: a\tb\r\n"},
        {"literal %1B stays", "literal %1B stays\n"},
        {std::string(room - 3, 'x') + "\x1b", std::string(room - 3, 'x') + "%1B\n"},
        {std::string(room - 2, 'x') + "\x1b", std::string(room - 2, 'x') + "\n"},
        {std::string(room - 4, 'x') + "\x1b\x1b", std::string(room - 4, 'x') + "%1B\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string name = "native" + std::to_string(n++) + ".log";
        set(logfile, name.c_str());
        // Worked at the end of the line: room-3 x's leave exactly three bytes for %1B. With room-2
        // x's the three-byte escape does not fit and is dropped whole rather than split. With
        // room-4 x's and two escapes, only the first escape fits.
        putlog(LOG_ADVICE, "%s", c.message.c_str());
        log_close_all();
        EXPECT_EQ(read_file(path(name.c_str())), head + c.written) << c.message.substr(0, 40);
        std::string buffered = head + c.written;
        // The buffer copy lacks the line end the file gets, unless the message brought its own.
        if (!c.message.ends_with('\n')) buffered.pop_back();
        EXPECT_EQ(buffer_lines(log_buffer).front(), buffered) << c.message.substr(0, 40);
    }
}

TEST_F(LogTest, WrittenLinesMatchTheBuiltLines) {
    LogEntry entry = sample_entry();
    std::string access = access_legend;
    std::string extended = apache_legend;
    for (int i = 0; i < 3; ++i) {
        fake_now = {kEpoch + i, 1000 * i};
        // The URL grows by 700*i bytes each pass, reaching 700 and then 2100 extra bytes. Write
        // and apache_Write must produce exactly what Build and apache_Build return.
        entry.url += std::string(700 * i, 'u');
        entry.Write();
        entry.apache_Write();
        access += entry.Build();
        extended += entry.apache_Build();
    }
    log_close_all();
    EXPECT_EQ(read_file(path("access.log")), access);
    EXPECT_EQ(read_file(path("extended.log")), extended);
}

TEST_F(LogTest, JsonLinesHoldEveryFieldAsValidJson) {
    struct Case {
        const char* name;
        std::string value;
        std::string json;  // the value as a JSON string's contents
    };
    const Case cases[] = {
        {"plain", "GET", "GET"},
        {"quote and backslash", "x\" \"forged\\", "x\\\" \\\"forged\\\\"},
        {"control characters and DEL", "a\r\n\t\x1b[2J\x07\x7f",
         "a\\u000d\\u000a\\u0009\\u001b[2J\\u0007\\u007f"},
        {"valid UTF-8 stays", "\xc3\x9c\xe2\x80\x8b\xf0\x9f\x98\x80",
         "\xc3\x9c\xe2\x80\x8b\xf0\x9f\x98\x80"},
        {"bytes outside UTF-8", "\xff\xfe\x80 \xc3 \xe2\x80 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80",
         "%FF%FE%80 %C3 %E2%80 %C0%AF %ED%A0%80 %F4%90%80%80"},
        {"ends at a NUL", std::string("ab\0\x1b", 4), "ab"},
    };
    for (const Case& c : cases) {
        LogEntry entry = entry_with_every_field(c.value);
        const std::string& v = c.json;
        const std::string q = "\"" + v + "\"";
        // Elapsed time, client id, status and size are JSON numbers, and the date keeps its
        // brackets inside a string.
        EXPECT_EQ(entry.json_Build(),
                  "{\"record_id\":\"1700000000.000-0-" + v + "-" + v +
                      "\",\"elapsed_time\":0,\"client\":" + q + ",\"username\":" + q +
                      ",\"client_id\":0,\"date\":\"[14/Nov/2023:22:13:20]\",\"method\":" + q +
                      ",\"url\":" + q + ",\"status\":200,\"size\":0,\"http_referer\":" + q +
                      ",\"useragent\":" + q + ",\"mime\":" + q + ",\"filter_name\":" + q +
                      ",\"filtering_reason\":" + q + ",\"profiles\":" + q +
                      ",\"interface_ip\":" + q + ",\"interface_port\":" + q + "}\n")
            << c.name;
    }
}

TEST_F(LogTest, JsonExtendedLogHasNoLegend) {
    // With ELOG_JSON set, apache_Write writes json_Build lines and no legend, even into a new
    // file.
    ELOG_JSON = 1;
    LogEntry entry = sample_entry();
    entry.apache_Write();
    entry.apache_Write();
    log_close_all();
    const std::string line = entry.json_Build();
    EXPECT_EQ(read_file(path("extended.log")), line + line);
}

TEST_F(LogTest, LongFieldsAreNeverCut) {
    LogEntry entry = sample_entry();
    // Request records are built whole however long a field is, unlike native lines, which are cut
    // at LOG_LINE_SIZE.
    entry.url = "http://example.org:80/" + std::string(20000, 'p');
    entry.user_agent = std::string(5000, 'u');
    EXPECT_NE(entry.Build().find(entry.url + " -"), std::string::npos);
    EXPECT_NE(entry.apache_Build().find("\"" + entry.user_agent + "\""), std::string::npos);
}

TEST_F(LogTest, ResetKeepsClientIdentityOnly) {
    LogEntry entry = sample_entry();
    entry.username = "bob";
    entry.user_agent = "UA";
    entry.referer = "R";
    entry.profiles = "p";
    fake_now = {kEpoch + 50, 0};
    // Reset takes a new start time from the clock and clears status, size, both codes and the
    // request fields, setting them to "-". Client, username, user agent and referer are kept.
    entry.Reset();
    EXPECT_EQ(entry.start_time.tv_sec, kEpoch + 50);
    EXPECT_EQ(entry.status, 0u);
    EXPECT_EQ(entry.size, 0u);
    EXPECT_EQ(entry.cachecode(), "UNSPECIFIED");
    EXPECT_EQ(entry.peercode(), "NONE");
    for (const std::string* field : {&entry.url, &entry.peer, &entry.mime, &entry.filter_name,
                                     &entry.filter_reason, &entry.profiles, &entry.method}) {
        EXPECT_EQ(*field, "-");
    }
    EXPECT_EQ(entry.client, "10.0.0.7");
    EXPECT_EQ(entry.username, "bob");
    EXPECT_EQ(entry.user_agent, "UA");
    EXPECT_EQ(entry.referer, "R");
}

TEST_F(LogTest, NewLogsStartWithTheirLegendOnlyOnce) {
    LogEntry entry = sample_entry();
    entry.Write();
    entry.apache_Write();
    log_close_all();  // as after a restart
    entry.Write();
    entry.apache_Write();
    log_close_all();
    std::string line = entry.Build();
    // Reopening an existing file adds no second legend.
    EXPECT_EQ(read_file(path("access.log")), access_legend + line + line);
    std::string extended = read_file(path("extended.log"));
    EXPECT_EQ(extended.rfind(apache_legend, 0), 0u);
    EXPECT_EQ(extended.find('#', 1), std::string::npos);
    // The legend plus two records gives three line feeds, and no '#' after the start means no
    // second legend.
    EXPECT_EQ(std::count(extended.begin(), extended.end(), '\n'), 3);
}

TEST_F(LogTest, StatusZeroWritesNothing) {
    LogEntry entry = sample_entry();
    // With status 0 nothing is written, and neither file is even created.
    entry.status = 0;
    entry.Write();
    entry.apache_Write();
    EXPECT_FALSE(fs::exists(path("access.log")));
    EXPECT_FALSE(fs::exists(path("extended.log")));
}

TEST_F(LogTest, LogFilesAreCreatedWithMode0640) {
    putlog(LOG_ADVICE, "x");
    LogEntry entry = sample_entry();
    entry.Write();
    entry.apache_Write();
    for (const char* name : {"native.log", "access.log", "extended.log"}) {
        struct stat info {};
        ASSERT_EQ(stat(path(name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 0777, 0640u) << name;
    }
}

TEST_F(LogTest, UnopenableAccessLogsAreReported) {
    set(slogfile, "no/such/access.log");
    set(elogfile, "no/such/extended.log");
    LogEntry entry = sample_entry();
    entry.Write();
    entry.apache_Write();
    // Each failed open is reported in the buffer, newest first. lines[1] is the access log's
    // report from Write and lines[0] the extended log's, each naming the failing call, errno and
    // its text.
    std::vector<std::string> lines = buffer_lines(log_buffer);
    ASSERT_EQ(lines.size(), 2u);
    std::string prefix = "2023 11 14 22:13:20 [0] error: advice: ";
    EXPECT_EQ(
        lines[1],
        prefix + "[system: open64:2:No such file or directory], in Write, unable to open logfile " +
            path("no/such/access.log").string());
    EXPECT_EQ(lines[0], prefix +
                            "[system: s_open64:2:No such file or directory], in apache_Write, "
                            "unable to open file " +
                            path("no/such/extended.log").string());
}

TEST_F(LogTest, TimeStampedRenameNames) {
    std::ofstream(path("perf.log")) << "a";
    // The new name puts the clock's time as a 14-digit stamp and a dash before the file name, in
    // the same directory.
    EXPECT_EQ(time_stamped_rename(path("perf.log").c_str()),
              path("20231114221320-perf.log").string());
    std::ofstream(path("perf.log")) << "b";
    EXPECT_EQ(time_stamped_rename(path("perf.log").c_str()),
              path("20231114221320-perf.log.1").string())
        << "a second rotation in the same second must not overwrite the first";
    EXPECT_EQ(read_file(path("20231114221320-perf.log")), "a");
    // A relative name with no such file in the current directory and an absent file both give an
    // empty string.
    EXPECT_EQ(time_stamped_rename("perf.log"), "");
    EXPECT_EQ(time_stamped_rename(path("absent.log").c_str()), "");
}

// Fills the access log past a 1000-byte limit; returns the line written.
std::string fill_access_log() {
    // The limit is lowered first, so one record with a 1000-byte URL, plus the legend, fills the
    // log at once.
    LOG_SIZE_LIMIT = 1000;
    LogEntry entry;
    entry.Reset();
    entry.status = 200;
    entry.url = "http://example.org:80/" + std::string(1000, 'a');
    entry.Write();
    return entry.Build();
}

TEST_F(LogTest, FullLogWithDeleteActionIsRemoved) {
    PROCESS_OLD_LOGS = OLD_LOGS_DELETE;
    fill_access_log();
    // With the delete action the full log is removed outright, and the next record starts a new
    // file with its legend.
    EXPECT_TRUE(dir_entries(dir_).empty());
    LogEntry entry = sample_entry();
    entry.Write();
    EXPECT_EQ(read_file(path("access.log")), access_legend + entry.Build());
}

// A retired log is closed once the lock is released; none stays open,
// whatever the old-log action.
TEST_F(LogTest, RetiredLogsLeaveNoDescriptorOpen) {
    // Counts open descriptors through /proc/self/fd. The iterator's own descriptor is counted in
    // both readings, so it cancels out.
    const auto open_descriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    for (int action : {OLD_LOGS_DELETE, OLD_LOGS_KEEP}) {
        PROCESS_OLD_LOGS = action;
        fill_access_log();  // opens the file and retires it
        const auto before = open_descriptors();
        // Three more fill-and-retire rounds must leave the count unchanged, for both actions.
        for (int i = 0; i < 3; ++i) fill_access_log();
        EXPECT_EQ(open_descriptors(), before) << "action " << action;
    }
}

TEST_F(LogTest, FullLogWithKeepActionGetsTimeStampedName) {
    PROCESS_OLD_LOGS = OLD_LOGS_KEEP;
    std::string line = fill_access_log();
    // Keep renames the full log to the time-stamped name and queues nothing for compression.
    EXPECT_EQ(read_file(path("20231114221320-access.log")), access_legend + line);
    EXPECT_FALSE(fs::exists(path("access.log")));
    EXPECT_TRUE(zip_list_get().empty());
    LogEntry entry = sample_entry();
    entry.Write();
    EXPECT_EQ(read_file(path("access.log")), access_legend + entry.Build());
}

TEST_F(LogTest, FullLogWithGzipActionIsCompressed) {
    PROCESS_OLD_LOGS = OLD_LOGS_GZIP;
    std::string line = fill_access_log();
    fs::path old = path("20231114221320-access.log");
    // Gzip renames the log and queues the retired file. Compression happens only when zip_files
    // runs, which removes the plain file and leaves a .gz with mode 0640.
    EXPECT_EQ(zip_list_get(), std::vector<std::string>{old.string()});
    zip_files(nullptr);
    EXPECT_TRUE(zip_list_get().empty());
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(gunzip(old.string() + ".gz"), access_legend + line);
    struct stat info {};
    ASSERT_EQ(stat((old.string() + ".gz").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(LogTest, CompressionKeepsEmptyFilesAndSkipsMissingOnes) {
    std::ofstream(path("empty.log")).close();
    // gone.log is queued but never created, so compressing it prints a report on standard output.
    // add_to_ziplist returns the queue length, 2 after the second name.
    add_to_ziplist(path("gone.log").string());
    EXPECT_EQ(add_to_ziplist(path("empty.log").string()), 2u);
    testing::internal::CaptureStdout();
    zip_files(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "fopen failed to get infile[" + path("gone.log").string() + "] pointer\n");
    // After two calls the queue is empty. The empty file gets an empty .gz, and its plain file
    // stays.
    zip_files(nullptr);
    EXPECT_TRUE(zip_list_get().empty());
    EXPECT_TRUE(fs::exists(path("empty.log")));
    EXPECT_EQ(gunzip(path("empty.log.gz")), "");
}

TEST_F(LogTest, NativeLogReachingTheLimitStartsOver) {
    LOG_SIZE_LIMIT = 100;
    PROCESS_OLD_LOGS = OLD_LOGS_KEEP;
    putlog(LOG_ADVICE, "%s", std::string(120, 'n').c_str());
    putlog(LOG_ADVICE, "second");
    log_close_all();
    EXPECT_EQ(read_file(path("native.log")), "2023 11 14 22:13:20 [0] advice: second\n");
    // Worked: the 32-byte head, 120 n's and the line feed make 153 bytes, past the 100-byte limit.
    // The file is retired whole under the time-stamped name, and "second" starts a new native.log.
    EXPECT_EQ(read_file(path("20231114221320-native.log")).size(), 153u);
}

TEST_F(LogTest, LogrotateAppliesTheActionAndDrainsTheQueue) {
    PROCESS_OLD_LOGS = OLD_LOGS_GZIP;
    putlog(LOG_ADVICE, "before");
    LogEntry entry = sample_entry();
    entry.Write();
    entry.apache_Write();
    // logrotate retires every open log, here native, access and extended, under time-stamped
    // names. With gzip it also compresses them before returning, which leaves the queue empty.
    logrotate();
    EXPECT_TRUE(zip_list_get().empty());
    std::vector<fs::path> expected = {path("20231114221320-access.log.gz"),
                                      path("20231114221320-extended.log.gz"),
                                      path("20231114221320-native.log.gz")};
    EXPECT_EQ(dir_entries(dir_), expected);
    EXPECT_EQ(gunzip(expected[0]), access_legend + entry.Build());
    putlog(LOG_ADVICE, "after");
    log_close_all();
    EXPECT_EQ(read_file(path("native.log")), "2023 11 14 22:13:20 [0] advice: after\n");
}

TEST_F(LogTest, LogrotateWithDeleteActionRemovesOpenLogsOnly) {
    std::ofstream(path("access.log")) << "closed, untouched";
    putlog(LOG_ADVICE, "before");
    // The action is delete, as SetUp left it. Only the native log was open, so only it is removed;
    // the access.log written by the test was never opened by the logger and stays.
    logrotate();
    EXPECT_EQ(dir_entries(dir_), std::vector<fs::path>{path("access.log")});
}

TEST_F(LogTest, RelativePathsAreKeptUnderATimeStampedName) {
    fs::path previous = fs::current_path();
    fs::current_path(dir_);
    // A relative path resolves against the current directory when the log is opened and retired,
    // so the directory is restored only afterwards.
    log_set_text(slogfile, "access.log");
    PROCESS_OLD_LOGS = OLD_LOGS_KEEP;
    std::string line = fill_access_log();
    fs::current_path(previous);
    EXPECT_EQ(read_file(path("20231114221320-access.log")), access_legend + line);
}

// A log name whose time-stamped form is one byte longer than a file name
// may be, so that the rename fails even for root.
const std::string kUnrenamable = std::string(237, 'a') + ".log";

std::string rename_report(const std::string& error, const std::string& from,
                          const std::string& to) {
    // The text logged when a full log cannot be renamed; error holds errno and its message as the
    // logger prints them.
    return "2023 11 14 22:13:20 [0] error: advice: [system: rename:" + error +
           "], in time_stamped_rename, unable to rename logfile " + from + " to " + to +
           ", the old lines are dropped";
}

// The error lines in the log buffer, oldest first.
std::vector<std::string> reported_errors() {
    std::vector<std::string> errors;
    // The walk gives the newest line first, so inserting each match at the front turns the list
    // oldest first.
    for (const std::string& line : buffer_lines(log_buffer))
        if (line.find("error: ") != std::string::npos) errors.insert(errors.begin(), line);
    return errors;
}

TEST_F(LogTest, FullLogThatCannotBeRenamedIsReplacedByANewOne) {
    logfile[0] = '\0';  // the reports are read from the log buffer
    const fs::path previous = fs::current_path();
    // Worked: 237 a's and .log make 241 bytes, and the 15-byte stamp prefix brings the new name to
    // 256, one past the file name limit. rename therefore fails with error 36, for root as well.
    for (int action : {OLD_LOGS_KEEP, OLD_LOGS_GZIP}) {
        const fs::path dir = dir_ / ("action" + std::to_string(action));
        fs::create_directory(dir);
        fs::current_path(dir);
        logbuffer_clear(&log_buffer);
        PROCESS_OLD_LOGS = action;
        log_set_text(slogfile, kUnrenamable);

        fill_access_log();
        LogEntry entry = sample_entry();
        std::string lines;
        for (int i = 0; i < 3; ++i) {
            entry.Write();
            lines += entry.Build();
        }
        log_close_all();
        EXPECT_EQ(read_file(dir / kUnrenamable), access_legend + lines)
            << "action " << action << ": the lines after the full log go to a new one";
        EXPECT_EQ(reported_errors(),
                  std::vector<std::string>{rename_report("36:File name too long", kUnrenamable,
                                                         "./20231114221320-" + kUnrenamable)})
            << "action " << action;
        // Neither action queues anything, and only one log file remains, so the failed rename
        // drops the old lines instead of keeping them.
        EXPECT_TRUE(zip_list_get().empty()) << "action " << action;
        EXPECT_EQ(dir_entries(dir), std::vector<fs::path>{dir / kUnrenamable});
    }
    fs::current_path(previous);
}

TEST_F(LogTest, NativeLogThatCannotBeRenamedStartsOverAndSaysSoOnce) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);
    log_set_text(logfile, kUnrenamable);
    PROCESS_OLD_LOGS = OLD_LOGS_KEEP;
    LOG_SIZE_LIMIT = 800;
    const std::string report =
        rename_report("36:File name too long", kUnrenamable, "./20231114221320-" + kUnrenamable);
    putlog(LOG_ADVICE, "%s", std::string(900, 'n').c_str());
    putlog(LOG_ADVICE, "second");
    log_close_all();
    // The report is written first into the fresh native log, ahead of the next line.
    EXPECT_EQ(read_file(path(kUnrenamable.c_str())),
              report + "\n2023 11 14 22:13:20 [0] advice: second\n");

    // Now every line fills the log, the report of the failure too: that
    // second failure is not reported again, so the reports come to an end.
    LOG_SIZE_LIMIT = 10;
    logbuffer_clear(&log_buffer);
    // "third" fills the 10-byte log, and the failure is reported once. The report's own overflow
    // is not reported again, so the buffer holds only these two lines, the report being the
    // newest.
    putlog(LOG_ADVICE, "third");
    EXPECT_EQ(buffer_lines(log_buffer),
              (std::vector<std::string>{report, "2023 11 14 22:13:20 [0] advice: third"}));
    EXPECT_TRUE(dir_entries(dir_).empty());
    fs::current_path(previous);
}

// Runs as an unprivileged user while it lives, when the test runs as root.
class Unprivileged {
  public:
    // Only root switches the effective user; for anyone else ok stays true and nothing changes.
    Unprivileged() : was_root_(geteuid() == 0) {
        if (was_root_) ok_ = seteuid(65534) == 0;
    }
    ~Unprivileged() {
        // Failing to regain root aborts, since every later test would otherwise run as the wrong
        // user.
        if (was_root_ && ok_ && seteuid(0) != 0) std::abort();
    }
    Unprivileged(const Unprivileged&) = delete;
    Unprivileged& operator=(const Unprivileged&) = delete;
    bool ok() const { return ok_; }

  private:
    bool was_root_;
    bool ok_ = true;
};

TEST_F(LogTest, FullLogInAReadOnlyDirectoryIsEmptiedForTheNextLines) {
    // The usual reason a rename fails: the proxy runs as a user who may
    // write the log but not change its directory. Neither rename nor
    // unlink works there; the next lines still go to an empty log.
    PROCESS_OLD_LOGS = OLD_LOGS_GZIP;
    const fs::path dir = dir_ / "ro";
    fs::create_directory(dir);
    std::ofstream(dir / "access.log").close();
    fs::permissions(dir / "access.log", fs::perms(0666));
    fs::permissions(dir, fs::perms(0555));
    // mkdtemp makes dir_ 0700, so it is opened to 0755 for the unprivileged user to reach the
    // read-only subdirectory.
    fs::permissions(dir_, fs::perms(0755));
    log_set_text(slogfile, (dir / "access.log").string());
    LogEntry entry = sample_entry();
    {
        Unprivileged user;
        // Skipping inside the block still runs the destructor. When the test is not run as root,
        // the 0555 mode alone makes rename fail for the owner.
        if (!user.ok()) GTEST_SKIP() << "cannot leave root";
        fill_access_log();
        entry.Write();
        entry.Write();
    }
    log_close_all();
    // The full log was emptied in place: it holds the legend and only the two later records, and
    // one rename failure is reported.
    EXPECT_EQ(read_file(dir / "access.log"), access_legend + entry.Build() + entry.Build());
    EXPECT_EQ(reported_errors(),
              std::vector<std::string>{
                  "2023 11 14 22:13:20 [0] error: advice: [system: rename:13:Permission "
                  "denied], in time_stamped_rename, unable to rename logfile " +
                  (dir / "access.log").string() + " to " +
                  (dir / "20231114221320-access.log").string() + ", the old lines are dropped"});
    EXPECT_EQ(dir_entries(dir), std::vector<fs::path>{dir / "access.log"});
    EXPECT_TRUE(zip_list_get().empty());
}

TEST_F(LogTest, ConcurrentWritersLoseNoLine) {
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    // A 20000-byte limit with keep makes the logs rotate during the run, so lines are counted
    // across every file in the directory.
    LOG_SIZE_LIMIT = 20000;
    PROCESS_OLD_LOGS = OLD_LOGS_KEEP;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            log_set_clientid(static_cast<unsigned>(t + 1));
            LogEntry entry;
            for (int i = 0; i < kLines; ++i) {
                putlog(LOG_REQUESTS, "line %d", i);
                entry.Reset();
                entry.status = 200;
                entry.Write();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    log_close_all();
    size_t native = 0;
    size_t access = 0;
    for (const fs::path& file : dir_entries(dir_)) {
        std::string text = read_file(file);
        if (file.filename().string().find("native") != std::string::npos) {
            EXPECT_EQ(text.back(), '\n');
            native += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
            // Writers append at the same time: every line must stay whole.
            std::istringstream lines(text);
            // A whole native line starts with the year and holds no second year; an interleaved
            // write would put another timestamp inside it.
            for (std::string line; std::getline(lines, line);)
                EXPECT_TRUE(line.rfind("2023 11 14 ", 0) == 0 &&
                            line.find(" line ") != std::string::npos &&
                            line.find("2023", 4) == std::string::npos)
                    << line;
        } else {
            ASSERT_EQ(text.rfind(access_legend, 0), 0u) << file;
            // The legend adds one line feed per file, hence the minus one.
            access += static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
            // Whole lines: each has as many fields as the first one.
            std::istringstream lines(text.substr(std::strlen(access_legend)));
            long fields = -1;
            for (std::string line; std::getline(lines, line);) {
                if (line.empty()) continue;
                // Access lines of empty entries all have the same number of spaces, so a line that
                // was cut or joined with another shows a different count.
                const long spaces = std::count(line.begin(), line.end(), ' ');
                if (fields < 0) fields = spaces;
                EXPECT_EQ(spaces, fields) << line;
            }
        }
    }
    EXPECT_EQ(native, static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(access, static_cast<size_t>(kThreads * kLines));
}

TEST(LogBuffer, KeepsTheNewestLinesUpToItsCapacity) {
    LOGBUFFER buffer(3);
    // Capacity 3 keeps the newest three lines, and the walk gives them newest first.
    for (const char* line : {"a", "b", "c", "d", "e"}) logbuffer_add(&buffer, line);
    EXPECT_EQ(buffer.count, 3);
    EXPECT_EQ(buffer_lines(buffer), (std::vector<std::string>{"e", "d", "c"}));

    // Growing keeps the lines already held, and the new room then fills up to 5.
    logbuffer_resize(&buffer, 5);
    logbuffer_add(&buffer, "f");
    EXPECT_EQ(buffer_lines(buffer), (std::vector<std::string>{"f", "e", "d", "c"}));
    logbuffer_add(&buffer, "g");
    logbuffer_add(&buffer, "h");
    EXPECT_EQ(buffer_lines(buffer), (std::vector<std::string>{"h", "g", "f", "e", "d"}));

    logbuffer_resize(&buffer, 2);
    EXPECT_EQ(buffer.count, 2);
    EXPECT_EQ(buffer_lines(buffer), (std::vector<std::string>{"h", "g"}));
    // A negative capacity is ignored.
    logbuffer_resize(&buffer, -1);
    EXPECT_EQ(buffer.capacity, 2);

    // Clearing drops the lines but keeps the capacity.
    logbuffer_clear(&buffer);
    EXPECT_EQ(buffer.count, 0);
    EXPECT_EQ(buffer.capacity, 2);
    logbuffer_add(&buffer, "i");
    EXPECT_EQ(buffer_lines(buffer), std::vector<std::string>{"i"});
}

TEST(LogBuffer, ResizeFrom1000To10KeepsTheTenNewest) {
    LOGBUFFER buffer(1000);
    for (int i = 0; i < 1500; ++i) logbuffer_add(&buffer, std::to_string(i).c_str());
    EXPECT_EQ(buffer.count, 1000);
    // The buffer holds 500 to 1499; shrinking to 10 keeps 1490 to 1499.
    logbuffer_resize(&buffer, 10);
    std::vector<std::string> lines = buffer_lines(buffer);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "1499");
    EXPECT_EQ(lines.back(), "1490");
}

TEST(LogBuffer, CapacityZeroHoldsNothing) {
    LOGBUFFER buffer(4);
    logbuffer_add(&buffer, "a");
    // A capacity of 0, whether set later or given at construction, stores nothing.
    logbuffer_resize(&buffer, 0);
    logbuffer_add(&buffer, "b");
    EXPECT_EQ(buffer.count, 0);
    EXPECT_TRUE(buffer_lines(buffer).empty());
    LOGBUFFER disabled(0);
    logbuffer_add(&disabled, "c");
    EXPECT_TRUE(buffer_lines(disabled).empty());
}

TEST_F(LogTest, FeedFileListsTheHostsOfTheAccessLog) {
    // The legend, the broken line and the 5000-byte line without a scheme give no host. http,
    // https, ftp and bracketed IPv6 URLs each give their host without the port.
    std::ofstream(path("access.log"))
        << access_legend
        << "\n1.000 5 10.0.0.1 TCP_MISS/200 10 GET http://one.example:80/a - DIRECT/x text/html"
        << "\nbroken line"
        << "\n1.000 5 10.0.0.1 TCP_MISS/200 10 CONNECT https://two.example:443/ - DIRECT/x -"
        << "\n1.000 5 10.0.0.1 TCP_MISS/200 10 GET " << std::string(5000, 'z') << " - DIRECT/x -"
        << "\n1.000 5 10.0.0.1 TCP_MISS/200 10 GET ftp://three.example:21/f - DIRECT/x -"
        << "\n1.000 5 ::1 TCP_MISS/200 10 GET http://[2001:db8::1]:8080/f - DIRECT/x -";
    create_feedlog();
    // Each host is preceded by a line feed, so the file starts with one and has none at the end.
    EXPECT_EQ(read_file(path("access.log.scfeed")),
              "\none.example\ntwo.example\nthree.example\n[2001:db8::1]");
    struct stat info {};
    ASSERT_EQ(stat(path("access.log.scfeed").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(LogTest, FeedFileStopsAt10001Hosts) {
    {
        std::ofstream out(path("access.log"));
        out << access_legend;
        for (int i = 0; i < 20000; ++i)
            out << "\n1.000 5 c TCP_MISS/200 10 GET http://h" << i << ".example:80/ - D/x -";
    }
    create_feedlog();
    std::string feed = read_file(path("access.log.scfeed"));
    // Hosts h0 to h10000 make 10001 entries, each after a line feed, and the rest of the 20000
    // lines are left out.
    EXPECT_EQ(std::count(feed.begin(), feed.end(), '\n'), 10001);
    EXPECT_TRUE(feed.ends_with("\nh10000.example"));
}

TEST_F(LogTest, FeedFileNeedsAnAccessLog) {
    // Without an access log, no feed file is created.
    create_feedlog();
    EXPECT_FALSE(fs::exists(path("access.log.scfeed")));
}

}  // namespace

namespace {

// ---- batches ----------------------------------------------------------------

// Writes `count` access records numbered from `first` (the number in the
// URL, padded so that each record is long); returns the lines written.
std::string write_numbered_records(int first, int count, size_t url_padding = 0) {
    // One entry is reused for every record, and only the URL changes, so lines differ by number
    // and padding.
    LogEntry entry;
    entry.Reset();
    entry.status = 200;
    std::string lines;
    for (int i = first; i < first + count; ++i) {
        entry.url = "http://example.org/" + std::to_string(i) + std::string(url_padding, 'p');
        entry.Write();
        lines += entry.Build();
    }
    return lines;
}

TEST_F(LogTest, BatchedLinesWaitForTheIntervalThenGoOutTogether) {
    // Lines wait until 5 seconds have passed on the fake clock. After 4 seconds no file exists,
    // and at 5 the native line and the records go out together.
    log_flush_interval_set(5);
    putlog(LOG_REQUESTS, "first");
    const std::string records = write_numbered_records(0, 3);
    fake_now.tv_sec += 4;
    log_flush_due();
    EXPECT_FALSE(fs::exists(path("native.log")));
    EXPECT_FALSE(fs::exists(path("access.log")));
    fake_now.tv_sec += 1;
    log_flush_due();
    EXPECT_EQ(read_file(path("native.log")), "2023 11 14 22:13:20 [0] request: first\n");
    EXPECT_EQ(read_file(path("access.log")), access_legend + records);
}

TEST_F(LogTest, AFullBatchIsWrittenInWholeLines) {
    log_flush_interval_set(60);
    // About 300 bytes a record: 64 KiB fill with some 220 of them.
    const std::string records = write_numbered_records(0, 400, 250);
    const std::string written = read_file(path("access.log"));
    ASSERT_GT(written.size(), std::strlen(access_legend));
    // More than the legend but less than everything reached the file, and it ends on a line feed
    // at a record boundary; log_flush_all writes the rest.
    EXPECT_LT(written.size(), std::strlen(access_legend) + records.size());
    // What went out is the legend and the first records, each whole.
    const std::string expected = access_legend + records;
    EXPECT_EQ(expected.compare(0, written.size(), written), 0);
    EXPECT_EQ(written.back(), '\n');
    log_flush_all();
    EXPECT_EQ(read_file(path("access.log")), expected);
}

TEST_F(LogTest, ConcurrentLinesAreNeverSplitOrMixed) {
    log_flush_interval_set(60);
    constexpr int kThreads = 8;
    constexpr int kEach = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] { write_numbered_records(t * kEach, kEach, 37 * t); });
    for (std::thread& thread : threads) thread.join();
    log_close_all();
    const std::string written = read_file(path("access.log"));
    std::istringstream in(written.substr(std::strlen(access_legend)));
    std::vector<int> seen;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const auto url_at = line.find("http://example.org/");
        ASSERT_NE(url_at, std::string::npos) << line;
        const int number = std::atoi(line.c_str() + url_at + 19);
        const int thread = number / kEach;
        // Each line is exactly the one its thread built.
        const std::string url = "http://example.org/" + std::to_string(number) +
                                std::string(static_cast<size_t>(37 * thread), 'p');
        EXPECT_NE(line.find(" " + url + " "), std::string::npos) << line;
        seen.push_back(number);
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
    // Every thread's lines in the order it wrote them.
    std::vector<int> last(kThreads, -1);
    // Numbers from any one thread must rise, which shows each thread's lines kept their order.
    for (int number : seen) {
        EXPECT_GT(number, last[static_cast<size_t>(number / kEach)]);
        last[static_cast<size_t>(number / kEach)] = number;
    }
}

TEST_F(LogTest, AnErrorLineGoesOutAtOnceAfterTheLinesBeforeIt) {
    log_flush_interval_set(60);
    putlog(LOG_REQUESTS, "before");
    EXPECT_FALSE(fs::exists(path("native.log")));
    // The error line forces the waiting request line out first and is written at once, despite the
    // 60-second interval.
    putlog(LOG_ERRORS, "fault");
    EXPECT_EQ(read_file(path("native.log")),
              "2023 11 14 22:13:20 [0] request: before\n"
              "2023 11 14 22:13:20 [0] error: advice: fault\n");
}

TEST_F(LogTest, RotationWritesTheWaitingLinesToTheRetiredFile) {
    PROCESS_OLD_LOGS = OLD_LOGS_KEEP;
    log_flush_interval_set(60);
    const std::string before = write_numbered_records(0, 2);
    // logrotate writes the waiting records into the file before retiring it; later records start a
    // new access.log with its legend.
    logrotate();
    EXPECT_EQ(read_file(path("20231114221320-access.log")), access_legend + before);
    const std::string after = write_numbered_records(2, 1);
    log_flush_all();
    EXPECT_EQ(read_file(path("access.log")), access_legend + after);
}

TEST_F(LogTest, SettingTheIntervalToZeroWritesWaitingLinesFirst) {
    log_flush_interval_set(60);
    const std::string waiting = write_numbered_records(0, 2);
    // Dropping the interval to 0 writes the waiting records first, and later writes go out at
    // once.
    log_flush_interval_set(0);
    const std::string next = write_numbered_records(2, 1);
    EXPECT_EQ(read_file(path("access.log")), access_legend + waiting + next);
}

}  // namespace
