// Limits: windows, blocks, request quotas, volume allowances, accounting,
// the reset when a window ends, bandwidth groups and the "limits" page.
#include "policy/limits.h"

#include <gtest/gtest.h>

#include "net/socket.h"
#include "policy_fixture.h"
#include "proxy/pipeline.h"

using namespace policy_test;

namespace {

// Records which template the send hook was asked for and how many times, so a test can tell
// whether a check answered the request with a page.
struct SentPage {
    std::string name;
    int count = 0;
};
// This is a single global because record_template is installed as a plain function pointer and
// cannot reach test state; SetUp and each table case reset it.
SentPage sent;

// Replaces template_sender during each test: it stores the template name, counts the call and
// returns 1 without sending anything.
int record_template(const std::string& name, CONNECTION_T*, int) {
    sent.name = name;
    ++sent.count;
    return 1;
}

using Values = std::map<std::string, std::string>;

// Local time of a given day (a Wednesday) at hour:minute.
time_t at(int hour, int minute) {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 9;
    t.tm_hour = hour;
    t.tm_min = minute;
    // With tm_isdst at -1, mktime decides daylight saving itself, so the result keeps the local
    // hour and minute asked for.
    t.tm_isdst = -1;
    return mktime(&t);
}

class LimitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The schema is loaded first because every section reads its schema, and entry() in
        // configure builds elements from the subsection templates.
        schema_load();
        section = std::make_unique<LimitSection>();
        // The clock reads now on every call, so a test moves time just by assigning now before the
        // next check or reset.
        section->clock = [this] { return now; };
        // The real sender is kept so TearDown can put it back and later tests never reach
        // record_template.
        saved_sender = template_sender;
        template_sender = record_template;
        sent = SentPage();
        conn.client_ip = "127.0.0.9";
        conn.request_header = request_for("http", "www.example.org", 80, "/file");
    }
    void TearDown() override {
        template_sender = saved_sender;
        conn.request_header = nullptr;
    }
    // Replaces every entry of the section: an enabled element, then one entry per map, with
    // unnamed fields at their defaults. An empty vector leaves no entries, and enabled false
    // switches the whole section off.
    void configure(const std::vector<Values>& entries, bool enabled = true) {
        std::string body = std::string("<enabled>") + (enabled ? "true" : "false") + "</enabled>";
        for (const Values& v : entries) body += entry(*section, 0, v);
        section_values(*section, body);
    }
    // One finished request with its traffic.
    void finished(uint64_t down, uint64_t up) {
        // update() accounts this traffic, plus one request, into the counters of the entries that
        // apply.
        conn.bytes_to_client = down;
        conn.bytes_from_client = up;
        section->update(&conn);
    }
    int check() {
        // Variables are cleared so FILTER, REASON and the other values come only from this check.
        conn.variables.clear();
        return section->check_and_block(&conn);
    }

    std::unique_ptr<LimitSection> section;
    CONNECTION_T conn;
    // 12:30 lies inside the hour 12 windows that several tests configure.
    time_t now = at(12, 30);
    int (*saved_sender)(const std::string&, CONNECTION_T*, int) = nullptr;
};

TEST_F(LimitTest, TimeLimitBlocksInsideItsWindowOnly) {
    // An hour range of 12,13 covers whole hours, so it runs from 12:00 through 13:59 inclusive.
    configure({{{"block", "true"}, {"hour", "12,13"}, {"recurring", "true"}}});
    struct {
        int hour, minute;
        bool blocked;
    } cases[] = {{11, 59, false}, {12, 0, true}, {13, 59, true}, {14, 0, false}};
    // The capture must stay alive across the checks so the block line written at this level is
    // recorded.
    LogCapture log(LOG_LIMITS);
    for (const auto& c : cases) {
        now = at(c.hour, c.minute);
        sent = SentPage();
        EXPECT_EQ(check() == POLICY_ANSWERED, c.blocked) << c.hour << ":" << c.minute;
        EXPECT_EQ(sent.count, c.blocked ? 1 : 0);
    }
    // The loop ended at 14:00, which passes, so one more blocked check is made to inspect what it
    // left on the connection.
    now = at(12, 0);
    check();
    EXPECT_EQ(sent.name, "blocked");
    EXPECT_EQ(conn.variables["FILTER"], "User Limits");
    EXPECT_EQ(conn.variables["REASON"], "Time Limits");
    EXPECT_EQ(conn.variables["LIMIT_TYPE"], "Time Limits");
    EXPECT_EQ(conn.log_entry.filter_name, "limit-section");
    EXPECT_EQ(conn.log_entry.filter_reason, "time limit restrictions");
    EXPECT_EQ(conn.log_entry.status, 403u);
    EXPECT_FALSE(log.lines_with("blocked: time limit restrictions").empty());
}

TEST_F(LimitTest, RequestQuotaRefusesThenResetsWhenTheWindowEnds) {
    configure(
        {{{"max_requests", "3"}, {"hour", "12,12"}, {"recurring", "true"}, {"template", ""}}});
    // Each check passes while fewer than three requests are counted; finished() adds one, so the
    // fourth check is refused.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(check(), POLICY_CONTINUE) << i;
        finished(100, 0);
    }
    EXPECT_EQ(check(), POLICY_ANSWERED);
    EXPECT_EQ(sent.name, "maxrequests");
    EXPECT_EQ(conn.variables["REASON"], "Max Requests");
    EXPECT_EQ(conn.log_entry.filter_reason, "max-requests restrictions");
    EXPECT_EQ(section->counters(0).requests, 3u);
    // Still inside the window: the reset leaves the counters.
    section->reset();
    EXPECT_EQ(section->counters(0).requests, 3u);
    // Outside it they return to zero, and the next window starts afresh.
    now = at(13, 0);
    section->reset();
    EXPECT_EQ(section->counters(0).requests, 0u);
    // 12:05 is inside the window again, but the counter was zeroed at 13:00, so the quota is
    // fresh.
    now = at(12, 5);
    EXPECT_EQ(check(), POLICY_CONTINUE);
}

TEST_F(LimitTest, SmallestRemainingVolumeBecomesTheAllowance) {
    // The download allowance is the smallest remaining limit, min(10M, 5M) = 5M; only the first
    // entry limits upload, so that allowance is 1M.
    configure({{{"download_limit", "10M"}, {"upload_limit", "1M"}}, {{"download_limit", "5M"}}});
    EXPECT_EQ(check(), POLICY_CONTINUE);
    EXPECT_EQ(conn.download_allowance, 5u * 1024 * 1024);
    EXPECT_EQ(conn.upload_allowance, 1024u * 1024);
    // The variable holds the allowance in bytes as decimal text, 5 * 1024 * 1024 = 5242880.
    EXPECT_EQ(conn.variables["DOWNLOADLIMIT"], std::to_string(5 * 1024 * 1024));
    finished(4 * 1024 * 1024, 1000);
    // After 4M down and 1000 bytes up, the entries have 6M and 1M left, so the allowance is 1M;
    // upload has 1M - 1000 left.
    check();
    EXPECT_EQ(conn.download_allowance, 1024u * 1024);
    EXPECT_EQ(conn.upload_allowance, 1024u * 1024 - 1000);
    finished(2 * 1024 * 1024, 0);  // over: nothing is left
    check();
    // 6M downloaded exceeds the 5M entry, and the allowance stops at zero.
    EXPECT_EQ(conn.download_allowance, 0u);
    // Each request starts from its own allowance, not what the last one left.
    configure({});
    // With no entries both allowances become unlimited, overwriting the zero the previous check
    // left on conn.
    check();
    EXPECT_EQ(conn.download_allowance, ALLOWANCE_UNLIMITED);
    EXPECT_EQ(conn.upload_allowance, ALLOWANCE_UNLIMITED);
}

TEST_F(LimitTest, VolumesBeyond32BitsAreCountedWhole) {
    configure({{{"download_limit", "10G"}, {"upload_limit", "5G"}}});
    EXPECT_EQ(check(), POLICY_CONTINUE);
    // 10G is 10 << 30 bytes, beyond 32 bits; after 5G down and 4G up the remaining 5G and 1G are
    // exact.
    EXPECT_EQ(conn.download_allowance, 10ull << 30);
    EXPECT_EQ(conn.upload_allowance, 5ull << 30);
    finished(5ull << 30, 4ull << 30);
    check();
    EXPECT_EQ(conn.download_allowance, 5ull << 30);
    EXPECT_EQ(conn.upload_allowance, 1ull << 30);
}

TEST_F(LimitTest, AccountingRules) {
    struct {
        const char* options;
        bool cached;
        bool stored;
        uint64_t counted;
    } cases[] = {
        {"", false, false, 500},             // from the server
        {"", true, false, 0},                // from the cache
        {"", true, true, 500},               // being stored: it came from the server
        {"count_cached", true, false, 500},  // cache hits counted on request
        {"no_count", false, false, 0},       // never counted
    };
    for (const auto& c : cases) {
        configure({{{"download_limit", "1M"},
                    {"upload_limit", "1M"},
                    {"max_requests", "9"},
                    {"options", c.options}}});
        // store is tested before hit, since a response being stored came from the server and is
        // counted as such.
        conn.cache_use = c.stored ? CacheUse::store : c.cached ? CacheUse::hit : CacheUse::none;
        finished(500, 20);
        // configure replaced the entry, so each case starts from zero counters, as the request
        // count of 1 in every counted case shows.
        const LimitCounters k = section->counters(0);
        EXPECT_EQ(k.downloaded, c.counted) << c.options << c.cached;
        // no_count stops all three counters; the other options only change whether the download is
        // counted.
        const bool counts = std::string(c.options) != "no_count";
        EXPECT_EQ(k.uploaded, counts ? 20u : 0u);
        EXPECT_EQ(k.requests, counts ? 1u : 0u);
    }
    conn.cache_use = CacheUse::none;
    configure({{{"download_limit", "1M"}, {"options", "count_cached"}}});
    check();
    // With count_cached, the check marks the connection with FLAG_LIMIT_CACHED.
    EXPECT_TRUE(conn.flags & FLAG_LIMIT_CACHED);
}

TEST_F(LimitTest, EntriesThatDoNotApplyNeitherLimitNorCount) {
    // Each entry allows one request, but none applies: the kids profile is absent, 12:30 is
    // outside hours 3 to 4, and the third is disabled. So three requests pass and nothing is
    // counted.
    configure({{{"max_requests", "1"}, {"profiles", "kids"}},
               {{"max_requests", "1"}, {"hour", "3,4"}, {"recurring", "true"}},
               {{"max_requests", "1"}, {"enabled", "false"}}});
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(check(), POLICY_CONTINUE);
        finished(1, 1);
    }
    for (size_t e = 0; e < 3; ++e) EXPECT_EQ(section->counters(e).requests, 0u);
    // The connection now holds the kids profile, but BYPASS_LIMITS lets it through anyway.
    conn.bypass_flags = BYPASS_LIMITS;
    conn.profiles = StringList("kids");
    EXPECT_EQ(check(), POLICY_CONTINUE);
    // A block entry in a disabled section refuses nothing.
    configure({{{"block", "true"}}}, false);
    conn.bypass_flags = 0;
    EXPECT_EQ(check(), POLICY_CONTINUE);  // section switched off
}

TEST_F(LimitTest, BandwidthTakesTheSmallestRateAndSharedGroups) {
    // The smallest rate is taken and 0 is skipped as no limit: 64K, 0, 16K and 32K give 16K.
    configure({{{"rate", "64K"}}, {{"rate", "0"}}, {{"rate", "16K"}}, {{"rate", "32K"}}});
    struct tm t {};
    localtime_r(&now, &t);
    LimitDecision d = section->decide(conn, t);
    EXPECT_EQ(d.rate, 16u * 1024);
    ASSERT_TRUE(d.group);
    EXPECT_EQ(d.group->rate_get(), 16u * 1024);
    // Without shared_rate each decision creates a new group, so two decisions never share one.
    EXPECT_NE(section->decide(conn, t).group, d.group);  // a group of its own per request

    configure({{{"rate", "8K"}, {"options", "shared_rate"}}});
    LimitDecision a = section->decide(conn, t);
    LimitDecision b = section->decide(conn, t);
    ASSERT_TRUE(a.group);
    // With shared_rate every decision for the entry returns the same group, so all its requests
    // split one rate.
    EXPECT_EQ(a.group, b.group);  // one group for every request of the entry

    configure({{{"rate", "0"}}});
    // A rate of 0 alone sets no limit, so no group is made.
    EXPECT_FALSE(section->decide(conn, t).group);
}

TEST_F(LimitTest, PageShowsTheAllowances) {
    configure({{{"download_limit", "2M"}}});
    check();
    const std::string page = limits_page(&conn);
    EXPECT_NE(page.find("Transfer limits for www.example.org/file"), std::string::npos);
    EXPECT_NE(page.find("Download limit"), std::string::npos);
    // 2M is shown as 2.0 MB.
    EXPECT_NE(page.find("2.0 MB"), std::string::npos);
    EXPECT_NE(page.find("Upload limit"), std::string::npos);
}

}  // namespace
