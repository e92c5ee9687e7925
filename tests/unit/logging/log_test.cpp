#include "logging/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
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

std::vector<std::string> buffer_lines(LOGBUFFER& buffer) {
    std::vector<std::string> lines;
    logbuffer_walk(&buffer, [&](const std::string& line) { lines.push_back(line); });
    return lines;
}

std::vector<fs::path> dir_entries(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvlogXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("TZ", "UTC", 1);
        tzset();
        old_umask_ = umask(022);
        fake_now = {kEpoch, 0};
        log_set_clock(fixed_clock);
        log_set_clientid(0);
        loglevel = 0x7FFFFFF;
        daemonize = 1;
        LOG_SIZE_LIMIT = 52428800;
        PROCESS_OLD_LOGS = OLD_LOGS_DELETE;
        set(logfile, "native.log");
        set(slogfile, "access.log");
        set(elogfile, "extended.log");
        set(scfeed, "access.log.scfeed");
        logbuffer_resize(&log_buffer, LOG_BUFFER_DEFAULT_CAPACITY);
        logbuffer_clear(&log_buffer);
    }

    void TearDown() override {
        log_close_all();
        while (!zip_list_get().empty()) zip_files(nullptr);
        for (char* text : {logfile, slogfile, elogfile, scfeed}) text[0] = '\0';
        log_set_clock(nullptr);
        umask(old_umask_);
        fs::remove_all(dir_);
    }

    void set(char (&target)[LOG_PATH_SIZE], const char* name) {
        log_set_text(target, (dir_ / name).string());
    }
    fs::path path(const char* name) const { return dir_ / name; }

    static LogEntry sample_entry() {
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
    log_set_clientid(42);
    for (const Case& c : cases) {
        putlog(c.level, "msg %d", 1);
        EXPECT_EQ(buffer_lines(log_buffer).front(),
                  std::string("2023 11 14 22:13:20 [42] ") + c.prefix + "msg 1")
            << "level " << c.level;
    }
}

TEST_F(LogTest, DebugLinesNeedTheDebugBitAndAnotherSharedBit) {
    loglevel = LOG_CACHE | LOG_DEBUG;
    putlog(LOG_DEBUG | LOG_CACHE, "written");
    putlog(LOG_DEBUG | LOG_HEADER, "dropped: header not enabled");
    putlog(LOG_DEBUG, "dropped: no other bit");
    log_close_all();
    EXPECT_EQ(read_file(path("native.log")), "2023 11 14 22:13:20 [0] debug: cache: written\n");
    EXPECT_TRUE(buffer_lines(log_buffer).empty()) << "debug lines never reach the buffer";

    loglevel = LOG_CACHE;
    putlog(LOG_DEBUG | LOG_CACHE, "dropped: debug not enabled");
    log_close_all();
    EXPECT_EQ(read_file(path("native.log")), "2023 11 14 22:13:20 [0] debug: cache: written\n");
}

TEST_F(LogTest, LevelGateDecidesTheFileNotTheBuffer) {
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
    daemonize = 0;
    testing::internal::CaptureStdout();
    putlog(LOG_ERRORS, "seen");
    putlog(LOG_DEBUG | LOG_CACHE, "not seen");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "2023 11 14 22:13:20 [0] error: advice: seen\n");
}

TEST_F(LogTest, LongMessageIsCutAndEndsWithOneLineFeed) {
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

TEST_F(LogTest, NativeLogWithoutPathOrUnopenableIsSilent) {
    logfile[0] = '\0';
    putlog(LOG_ADVICE, "nowhere");
    set(logfile, "missing-dir/native.log");
    putlog(LOG_ADVICE, "still nowhere");
    EXPECT_EQ(buffer_lines(log_buffer).size(), 2u);
    EXPECT_TRUE(dir_entries(dir_).empty());
}

TEST_F(LogTest, LegendsAreExact) {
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
    const Case cases[] = {
        {"fresh entry", [](LogEntry&) {}, "\n1700000000.005 1234 - UNSPECIFIED/0 0 - - - NONE/- -",
         "\n\"1700000000.005-0----\" 1234 - \"-\" \"0\" [14/Nov/2023:22:13:21] \"- -\" 0 0 \"-\" "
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
         "\n1700000000.005 1234 10.1.2.3 TCP_DENIED/403 1500 GET http://bad.example:80/x alice "
         "DIRECT/quarvelin "
         "text/html",
         "\n\"1700000000.005-77-192.168.0.1-3128\" 1234 10.1.2.3 \"alice\" \"77\" "
         "[14/Nov/2023:22:13:21] \"GET "
         "http://bad.example:80/x\" 403 1500 \"http://ref.example/\" \"Agent/1.0 (X11)\" text/html "
         "\"urlbl listed "
         "site\" \"staff,default\" \"192.168.0.1:3128\""},
        {"size over 2 GiB stays unsigned", [](LogEntry& e) { e.size = 3000000000u; },
         "\n1700000000.005 1234 - UNSPECIFIED/0 3000000000 - - - NONE/- -",
         "\n\"1700000000.005-0----\" 1234 - \"-\" \"0\" [14/Nov/2023:22:13:21] \"- -\" 0 "
         "3000000000 \"-\" \"-\" - "
         "\"- -\" \"-\" \"-:-\""},
    };
    for (const Case& c : cases) {
        fake_now = {kEpoch, 5000};
        LogEntry entry;
        entry.Reset();
        c.fill(entry);
        fake_now = {kEpoch + 1, 239000};
        EXPECT_EQ(entry.Build(), c.access) << c.name;
        EXPECT_EQ(entry.apache_Build(), c.extended) << c.name;
    }
}

TEST_F(LogTest, LongFieldsAreNeverCut) {
    LogEntry entry = sample_entry();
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
    EXPECT_EQ(read_file(path("access.log")), access_legend + line + line);
    std::string extended = read_file(path("extended.log"));
    EXPECT_EQ(extended.rfind(apache_legend, 0), 0u);
    EXPECT_EQ(extended.find('#', 1), std::string::npos);
    EXPECT_EQ(std::count(extended.begin(), extended.end(), '\n'), 3);
}

TEST_F(LogTest, StatusZeroWritesNothing) {
    LogEntry entry = sample_entry();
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
    EXPECT_EQ(time_stamped_rename(path("perf.log").c_str()),
              path("20231114221320-perf.log").string());
    std::ofstream(path("perf.log")) << "b";
    EXPECT_EQ(time_stamped_rename(path("perf.log").c_str()),
              path("20231114221320-perf.log.1").string())
        << "a second rotation in the same second must not overwrite the first";
    EXPECT_EQ(read_file(path("20231114221320-perf.log")), "a");
    EXPECT_EQ(time_stamped_rename("perf.log"), "");
    EXPECT_EQ(time_stamped_rename(path("absent.log").c_str()), "");
}

// Fills the access log past a 1000-byte limit; returns the line written.
std::string fill_access_log() {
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
    EXPECT_TRUE(dir_entries(dir_).empty());
    LogEntry entry = sample_entry();
    entry.Write();
    EXPECT_EQ(read_file(path("access.log")), access_legend + entry.Build());
}

TEST_F(LogTest, FullLogWithKeepActionGetsTimeStampedName) {
    PROCESS_OLD_LOGS = OLD_LOGS_KEEP;
    std::string line = fill_access_log();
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
    add_to_ziplist(path("gone.log").string());
    EXPECT_EQ(add_to_ziplist(path("empty.log").string()), 2u);
    testing::internal::CaptureStdout();
    zip_files(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "fopen failed to get infile[" + path("gone.log").string() + "] pointer\n");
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
    EXPECT_EQ(read_file(path("20231114221320-native.log")).size(), 153u);
}

TEST_F(LogTest, LogrotateAppliesTheActionAndDrainsTheQueue) {
    PROCESS_OLD_LOGS = OLD_LOGS_GZIP;
    putlog(LOG_ADVICE, "before");
    LogEntry entry = sample_entry();
    entry.Write();
    entry.apache_Write();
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
    logrotate();
    EXPECT_EQ(dir_entries(dir_), std::vector<fs::path>{path("access.log")});
}

TEST_F(LogTest, RelativePathsAreKeptUnderATimeStampedName) {
    fs::path previous = fs::current_path();
    fs::current_path(dir_);
    log_set_text(slogfile, "access.log");
    PROCESS_OLD_LOGS = OLD_LOGS_KEEP;
    std::string line = fill_access_log();
    fs::current_path(previous);
    EXPECT_EQ(read_file(path("20231114221320-access.log")), access_legend + line);
}

TEST_F(LogTest, ConcurrentWritersLoseNoLine) {
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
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
        } else {
            ASSERT_EQ(text.rfind(access_legend, 0), 0u) << file;
            access += static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
        }
    }
    EXPECT_EQ(native, static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(access, static_cast<size_t>(kThreads * kLines));
}

TEST(LogBuffer, KeepsTheNewestLinesUpToItsCapacity) {
    LOGBUFFER buffer(3);
    for (const char* line : {"a", "b", "c", "d", "e"}) logbuffer_add(&buffer, line);
    EXPECT_EQ(buffer.count, 3);
    EXPECT_EQ(buffer_lines(buffer), (std::vector<std::string>{"e", "d", "c"}));

    logbuffer_resize(&buffer, 5);
    logbuffer_add(&buffer, "f");
    EXPECT_EQ(buffer_lines(buffer), (std::vector<std::string>{"f", "e", "d", "c"}));
    logbuffer_add(&buffer, "g");
    logbuffer_add(&buffer, "h");
    EXPECT_EQ(buffer_lines(buffer), (std::vector<std::string>{"h", "g", "f", "e", "d"}));

    logbuffer_resize(&buffer, 2);
    EXPECT_EQ(buffer.count, 2);
    EXPECT_EQ(buffer_lines(buffer), (std::vector<std::string>{"h", "g"}));
    logbuffer_resize(&buffer, -1);
    EXPECT_EQ(buffer.capacity, 2);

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
    logbuffer_resize(&buffer, 10);
    std::vector<std::string> lines = buffer_lines(buffer);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "1499");
    EXPECT_EQ(lines.back(), "1490");
}

TEST(LogBuffer, CapacityZeroHoldsNothing) {
    LOGBUFFER buffer(4);
    logbuffer_add(&buffer, "a");
    logbuffer_resize(&buffer, 0);
    logbuffer_add(&buffer, "b");
    EXPECT_EQ(buffer.count, 0);
    EXPECT_TRUE(buffer_lines(buffer).empty());
    LOGBUFFER disabled(0);
    logbuffer_add(&disabled, "c");
    EXPECT_TRUE(buffer_lines(disabled).empty());
}

TEST_F(LogTest, FeedFileListsTheHostsOfTheAccessLog) {
    std::ofstream(path("access.log"))
        << access_legend
        << "\n1.000 5 10.0.0.1 TCP_MISS/200 10 GET http://one.example:80/a - DIRECT/x text/html"
        << "\nbroken line"
        << "\n1.000 5 10.0.0.1 TCP_MISS/200 10 CONNECT https://two.example:443/ - DIRECT/x -"
        << "\n1.000 5 10.0.0.1 TCP_MISS/200 10 GET " << std::string(5000, 'z') << " - DIRECT/x -"
        << "\n1.000 5 10.0.0.1 TCP_MISS/200 10 GET ftp://three.example:21/f - DIRECT/x -";
    create_feedlog();
    EXPECT_EQ(read_file(path("access.log.scfeed")), "\none.example\ntwo.example\nthree.example");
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
    EXPECT_EQ(std::count(feed.begin(), feed.end(), '\n'), 10001);
    EXPECT_TRUE(feed.ends_with("\nh10000.example"));
}

TEST_F(LogTest, FeedFileNeedsAnAccessLog) {
    create_feedlog();
    EXPECT_FALSE(fs::exists(path("access.log.scfeed")));
}

}  // namespace
