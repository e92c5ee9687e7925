/*
 * Checks the blacklist reader at every level, from single lines up to whole directory trees.
 * blacklist_parse_line classifies one line as blank, malformed or an entry, and returns the
 * offsets of the domain and path within that line. BlacklistCategory gathers a domains file and a
 * urls file, must be finished before use, and reports whether a host or any parent domain is
 * listed, with an optional case-insensitive path prefix. Blacklist::load reads each subdirectory
 * as a category, can carry over vanished categories from the previous lists, skips and counts bad
 * files in BlacklistStats, and returns a new object while readers keep the old one.
 */
#include "reputation/blacklist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// url_list tells whether the line comes from a urls file, where a path is allowed; a domains line
// with a path is malformed.
struct LineCase {
    const char* line;
    bool url_list;
    BlacklistLine::Kind kind;
    const char* domain;  // expected domain text for ENTRY
    const char* path;    // expected path text for ENTRY
};

TEST(BlacklistLineTest, ParsesDomainAndUrlLines) {
    // Both long lines are expected to be malformed, so a bound on line length and on domain length
    // lies at or below these sizes.
    const std::string long_line(1024, 'a');
    const std::string long_domain = std::string(512, 'a') + "/x";
    // An entry loses surrounding blanks, a trailing CR, leading and trailing dots and an http or
    // https scheme, but keeps its case. A URL line with no path, or with only /, gives an empty
    // path.
    const LineCase cases[] = {
        {"example.org", false, BlacklistLine::ENTRY, "example.org", ""},
        {"Example.ORG\r", false, BlacklistLine::ENTRY, "Example.ORG", ""},
        {"  example.org \t", false, BlacklistLine::ENTRY, "example.org", ""},
        {".example.org.", false, BlacklistLine::ENTRY, "example.org", ""},
        {"http://example.org/", false, BlacklistLine::ENTRY, "example.org", ""},
        {"example.org/ads", false, BlacklistLine::MALFORMED, "", ""},
        {"example.org/ads", true, BlacklistLine::ENTRY, "example.org", "/ads"},
        {"HTTPS://example.org/ads/x?y=1", true, BlacklistLine::ENTRY, "example.org", "/ads/x?y=1"},
        {"example.org", true, BlacklistLine::ENTRY, "example.org", ""},
        {"example.org/", true, BlacklistLine::ENTRY, "example.org", ""},
        {"10.0.0.1:8080/x", true, BlacklistLine::ENTRY, "10.0.0.1:8080", "/x"},
        {"", false, BlacklistLine::BLANK, "", ""},
        {"   ", true, BlacklistLine::BLANK, "", ""},
        {"# comment", false, BlacklistLine::BLANK, "", ""},
        {"\rexample.org", false, BlacklistLine::BLANK, "", ""},  // the line ends at the CR
        {"exa mple.org", false, BlacklistLine::MALFORMED, "", ""},
        {"exämple.org", false, BlacklistLine::MALFORMED, "", ""},
        {"/path/only", true, BlacklistLine::MALFORMED, "", ""},
        {"example.org/a b", true, BlacklistLine::MALFORMED, "", ""},
        {"...", false, BlacklistLine::MALFORMED, "", ""},
        {long_line.c_str(), false, BlacklistLine::MALFORMED, "", ""},
        {long_domain.c_str(), true, BlacklistLine::MALFORMED, "", ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        // The returned offsets index into this view, and the path starts right after the domain.
        std::string_view line = c.line;
        BlacklistLine got = blacklist_parse_line(line, c.url_list);
        ASSERT_EQ(got.kind, c.kind);
        // The offsets mean something only for ENTRY results.
        if (got.kind != BlacklistLine::ENTRY) continue;
        EXPECT_EQ(line.substr(got.domain_begin, got.domain_len), c.domain);
        EXPECT_EQ(line.substr(got.domain_begin + got.domain_len, got.path_len), c.path);
    }
}

// Builds a finished category from a domains text and then a urls text, and adds up both malformed
// counts when the caller asks for them.
BlacklistCategory category(const std::string& domains, const std::string& urls,
                           size_t* malformed = nullptr) {
    BlacklistCategory cat;
    size_t bad = cat.add_file(domains, false);
    bad += cat.add_file(urls, true);
    // finish must run before match or each is called.
    cat.finish();
    if (malformed != nullptr) *malformed = bad;
    return cat;
}

TEST(BlacklistCategoryTest, MatchesHostsParentsAndPathPrefixes) {
    size_t malformed = 0;
    // "bad line" contains a space and /nodomain has no domain; these are the two malformed lines.
    BlacklistCategory cat =
        category("Listed.ORG\nbad line\nwhole.net\r\n",
                 "ads.example/ads\nads.example/banner\nwhole.net/x\nhttp://tracker.example\n"
                 "/nodomain\n",
                 &malformed);
    EXPECT_EQ(malformed, 2u);
    // Matching goes by whole labels: a listed domain covers its subdomains, but not a host that
    // merely ends in the same letters, nor its own parent.
    struct Case {
        const char* host;
        const char* path;
        bool hit;
    } cases[] = {
        {"listed.org", "/", true},
        {"www.listed.org", "/any", true},
        {"a.b.c.listed.org", "/", true},
        {"notlisted.org", "/", false},  // ends in the letters, not after a dot
        {"org", "/", false},
        {"ads.example", "/ADS/x", true},  // prefix compared without case
        {"ads.example", "/ads", true},
        {"ads.example", "/news", false},
        {"ads.example", "/ad", false},
        {"sub.ads.example", "/banner.gif", true},
        {"tracker.example", "/anything", true},  // a URL line without a path lists every path
        {"whole.net", "/other", true},           // the URL line adds nothing to a whole domain
        {"", "/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + c.path);
        EXPECT_EQ(cat.match(c.host, c.path), c.hit);
    }
    // whole.net/x was dropped; duplicates of one line count once.
    EXPECT_EQ(cat.entries(), 5u);
}

// each gives entries ordered by domain rather than by input order. The duplicates of a.org and
// b.org/p are merged, and late.org/x and late.org/y are absorbed by the whole late.org domain.
TEST(BlacklistCategoryTest, DuplicateLinesAndLateWholeDomainCollapse) {
    BlacklistCategory cat =
        category("a.org\na.org\nlate.org\n", "late.org/x\nlate.org/y\nb.org/p\nb.org/p\n");
    std::vector<std::string> seen;
    // Domain and path arrive separately; the path is empty for a whole domain.
    cat.each([&](std::string_view d, std::string_view p) {
        seen.push_back(std::string(d) + std::string(p));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a.org", "b.org/p", "late.org"}));
}

class BlacklistDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place and returns null on failure, so each test gets a
        // fresh directory of its own.
        char tmpl[] = "/tmp/qv-blacklist-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // remove_all deletes the symlinks the tests create, not the device files they point to.
    void TearDown() override { fs::remove_all(dir_); }
    // Writes text to a path relative to the test directory, creating the parent directories first.
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories(fs::path(dir_ / rel).parent_path());
        std::ofstream(dir_ / rel) << text;
    }
    fs::path dir_;
};

TEST_F(BlacklistDirTest, LoadsEveryCategoryDirectoryInNameOrder) {
    // porn and ads both list adult.example. not-a-category is a plain file and is ignored, while
    // empty counts as a category with no entries; that gives 4 categories, and 1 + 3 + 1 entries.
    write("porn/domains", "adult.example\n");
    write("ads/domains", "adult.example\nads.example\n");
    write("ads/urls", "news.example/ads\n");
    write("tracker/urls", "t.example/pixel\nbad line\n");
    fs::create_directories(dir_ / "empty");
    write("not-a-category", "x.example\n");
    BlacklistStats stats;
    // nullptr means there are no earlier lists, and {} keeps the default file limits.
    auto lists = Blacklist::load(dir_, nullptr, {}, stats);
    ASSERT_NE(lists, nullptr);
    EXPECT_EQ(stats.categories, 4u);
    EXPECT_EQ(stats.entries, 5u);
    EXPECT_EQ(stats.malformed, 1u);
    std::vector<std::string> names;
    for (const auto& [name, _] : lists->categories()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"ads", "empty", "porn", "tracker"}));
    auto all = [](const std::string&) { return true; };
    auto porn_only = [](const std::string& n) { return n == "porn"; };
    // find takes a predicate on category names and returns the name of the first accepted category
    // that matches.
    const std::string* hit = lists->find("www.adult.example", "/", all);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(*hit, "ads");  // the first category in name order
    hit = lists->find("adult.example", "/", porn_only);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(*hit, "porn");
    EXPECT_EQ(lists->find("ads.example", "/", porn_only), nullptr);
    // The URL line's path prefix matches without regard to case and with a query after it, but a
    // bare / is not under /pixel.
    EXPECT_NE(lists->find("t.example", "/PIXEL?id=1", all), nullptr);
    EXPECT_EQ(lists->find("t.example", "/", all), nullptr);
}

TEST_F(BlacklistDirTest, MissingDirectoryFailsAndReloadKeepsVanishedCategories) {
    BlacklistStats stats;
    // A missing root directory gives null, not empty lists.
    EXPECT_EQ(Blacklist::load((dir_ / "missing").string(), nullptr, {}, stats), nullptr);
    write("a/domains", "one.example\n");
    write("b/domains", "two.example\n");
    auto first = Blacklist::load(dir_, nullptr, {}, stats);
    ASSERT_NE(first, nullptr);
    fs::remove_all(dir_ / "b");
    write("a/domains", "three.example\n");
    // Passing first lets load carry over category b, whose directory is gone, while a is read
    // again from its new file.
    auto second = Blacklist::load(dir_, first.get(), {}, stats);
    ASSERT_NE(second, nullptr);
    auto all = [](const std::string&) { return true; };
    EXPECT_EQ(second->categories().size(), 2u);
    EXPECT_EQ(second->find("one.example", "/", all), nullptr);  // a was read again
    EXPECT_NE(second->find("three.example", "/", all), nullptr);
    EXPECT_NE(second->find("two.example", "/", all), nullptr);  // b stays
    // The first lists are untouched: readers holding them see what they had.
    EXPECT_NE(first->find("one.example", "/", all), nullptr);
}

// A third-party collection may hold anything: each bad file is skipped and
// named, and the good categories beside it load. A FIFO without a writer
// would block a plain open for good, /dev/zero would never end.
TEST_F(BlacklistDirTest, FilesThatAreNotRegularOrOverTheLimitsAreSkipped) {
    // The limits are 1024 bytes and 3 lines. big holds one 2009-byte line, long has four lines and
    // fits has exactly three. That makes eight categories, six of whose files are skipped.
    write("good/domains", "good.example\n");
    write("good/urls", "good.example/x\n");
    fs::create_directories(dir_ / "zero");
    // The link's own path is named in the skip message, but it is the target's type that makes the
    // file not regular.
    fs::create_symlink("/dev/zero", dir_ / "zero/domains");
    fs::create_directories(dir_ / "random");
    fs::create_symlink("/dev/urandom", dir_ / "random/urls");
    fs::create_directories(dir_ / "fifo");
    ASSERT_EQ(mkfifo((dir_ / "fifo/domains").c_str(), 0600), 0);
    fs::create_directories(dir_ / "dir");
    fs::create_directories(dir_ / "dir/domains");
    write("big/domains", std::string(2000, 'a') + ".example\n");
    // The fourth line has no newline but still counts, so four lines are over the limit of three.
    write("long/domains", "a.example\nb.example\nc.example\nd.example");
    write("fits/domains", "a.example\nb.example\nc.example\n");
    BlacklistStats stats;
    auto lists = Blacklist::load(dir_, nullptr, {.file_bytes = 1024, .file_lines = 3}, stats);
    ASSERT_NE(lists, nullptr);
    EXPECT_EQ(stats.categories, 8u);
    EXPECT_EQ(stats.entries, 4u);  // good.example (its URL line adds nothing) and three of fits
    auto all = [](const std::string&) { return true; };
    const std::string* hit = lists->find("www.good.example", "/", all);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(*hit, "good");
    EXPECT_NE(lists->find("c.example", "/", all), nullptr);
    EXPECT_EQ(lists->find("d.example", "/", all), nullptr);
    EXPECT_EQ(stats.skipped, 6u);
    std::string named;
    for (const std::string& f : stats.skipped_files) named += f + "\n";
    const std::string d = dir_.string();
    for (const std::string& line :
         {d + "/zero/domains: not a regular file", d + "/random/urls: not a regular file",
          d + "/fifo/domains: not a regular file", d + "/dir/domains: not a regular file",
          d + "/big/domains: larger than 1024 bytes", d + "/long/domains: more than 3 lines"})
        EXPECT_NE(named.find(line + "\n"), std::string::npos) << line << " in\n" << named;
}

// Each of SKIPPED_NAMED_MAX + 5 categories has a /dev/null link. All of them are counted in
// skipped, but only SKIPPED_NAMED_MAX are named, so the list of messages stays bounded.
TEST_F(BlacklistDirTest, SkippedFilesAreNamedUpToABound) {
    const size_t categories = BlacklistStats::SKIPPED_NAMED_MAX + 5;
    for (size_t i = 0; i < categories; ++i) {
        fs::create_directories(dir_ / std::to_string(i));
        fs::create_symlink("/dev/null", dir_ / std::to_string(i) / "domains");
    }
    BlacklistStats stats;
    ASSERT_NE(Blacklist::load(dir_, nullptr, {}, stats), nullptr);
    EXPECT_EQ(stats.skipped, categories);
    EXPECT_EQ(stats.skipped_files.size(), BlacklistStats::SKIPPED_NAMED_MAX);
}

TEST_F(BlacklistDirTest, ReadersKeepAnsweringWhileListsAreReloaded) {
    std::string domains;
    // 20000 lines make each load long enough for the reader's lookups to overlap the reloads.
    for (int i = 0; i < 20000; ++i) domains += "host" + std::to_string(i) + ".example\n";
    write("big/domains", domains);
    BlacklistStats stats;
    std::shared_ptr<const Blacklist> current = Blacklist::load(dir_, nullptr, {}, stats);
    ASSERT_NE(current, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    // The reader copies shared under the lock, while current belongs to the loader and is passed
    // in as the previous lists.
    std::shared_ptr<const Blacklist> shared = current;
    std::mutex lock;
    std::thread reader([&] {
        auto all = [](const std::string&) { return true; };
        while (!stop) {
            std::shared_ptr<const Blacklist> mine;
            {
                std::lock_guard g(lock);
                // Copying the shared_ptr under the lock keeps these lists alive for the lookup
                // even if the main thread swaps in new ones.
                mine = shared;
            }
            if (mine->find("www.host123.example", "/", all) == nullptr) ++misses;
        }
    });
    for (int round = 0; round < 5; ++round) {
        // Every round reads the same files, so every version lists host123 and any miss would mean
        // a reader saw lists without it.
        auto next = Blacklist::load(dir_, current.get(), {}, stats);
        ASSERT_NE(next, nullptr);
        std::lock_guard g(lock);
        // The new lists are published under the reader's lock; the old ones are freed once the
        // reader drops its copy.
        shared = current = next;
    }
    stop = true;
    reader.join();
    EXPECT_EQ(misses.load(), 0);
}

}  // namespace
