// The object cache itself: what it agrees to store, the room it reserves
// and counts for an origin's announced length, a body served whole to a
// reader while another request invalidates the object, and the decisions
// of its longest functions: which objects a cleaning drops from memory and
// from a full store, which store takes an object, when a stored object is
// replaced, served, revalidated or warned about.
#include "cache/cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cache/cache_admin.h"
#include "cache/freshness.h"
#include "http/filebuf.h"
#include "http/time_util.h"
#include "policy/policy_fixture.h"
#include "tz_guard.h"

using namespace policy_test;

struct CacheTestAccess {
    static void memory_bytes_set(CacheSection& c, uint64_t bytes) { c.memory_bytes_ = bytes; }
    static Store& store(CacheSection& c, std::size_t n) { return *c.stores_.at(n); }
};

namespace {

const std::string LAST_MODIFIED = "Last-Modified: " + http_date(1700000000) + "\r\n";

class CacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        schema_load();
        section = std::make_unique<CacheSection>();
    }
    void TearDown() override {
        section.reset();  // its file deletions end before the folders go
        for (const std::string& dir : directories) std::filesystem::remove_all(dir);
    }
    // A new empty folder for a disk store, removed after the test.
    std::string directory() {
        std::string name = ::testing::TempDir() + "cache_store_XXXXXX";
        if (!mkdtemp(name.data())) ADD_FAILURE() << "mkdtemp " << name;
        directories.push_back(name);
        return name;
    }
    // The cache on, with `settings` over the defaults, the given disk
    // stores (store fields over the template's defaults), and one refresh
    // rule for everybody (fresh for up to a day, an hour by Last-Modified)
    // unless `rule` is false.
    void configure(std::map<std::string, std::string> settings, bool rule = true,
                   const std::vector<std::map<std::string, std::string>>& stores = {}) {
        settings["enabled"] = "true";
        std::string body;
        for (const Field& f : section->fields) {
            const auto v = settings.find(f.name);
            body += "<" + f.name + ">" + (v != settings.end() ? v->second : f.text) + "</" +
                    f.name + ">";
        }
        for (const auto& store : stores) body += entry(*section, 0, store);
        if (rule)
            body += entry(*section, 1,
                          {{"max_age", "86400"}, {"validate_age", "3600"}, {"lm_factor", "20"}});
        section_values(*section, body);
    }
    // Opens `key` for writing with a 200 answer of these extra fields, as
    // the pipeline does: the Age field is passed apart.
    CACHEMAP* store(const std::string& key, const std::string& fields, std::size_t length) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
                                 "\r\n" + fields + "\r\n";
        const HeaderPtr parsed = http_header_parse_response(head);
        return section->cache_open(nullptr, key, header_text_without(head, "Age"), CACHE_WRITING,
                                   parsed ? response_age(*parsed) : 0);
    }
    CACHEMAP* store_complete(const std::string& key, const std::string& body) {
        CACHEMAP* o = store(key, LAST_MODIFIED, body.size());
        if (!o) return nullptr;
        EXPECT_EQ(section->add(o, body.data(), body.size()), 0);
        section->cache_close(o, true);
        return o;
    }

    std::unique_ptr<CacheSection> section;
    std::vector<std::string> directories;
};

TEST_F(CacheTest, AnnouncedLengthNeverReservesMoreThanTheMemoryCache) {
    // max_object_size 0 is no limit of its own: an object still never
    // outgrows the memory that holds it.
    configure({{"memory_cache_size", "1M"}, {"max_object_size", "0"}});
    for (const std::size_t length : {std::size_t{4294967295u}, std::size_t{1048577}}) {
        EXPECT_EQ(store("http://origin.test:80/big", LAST_MODIFIED, length), nullptr) << length;
        EXPECT_FALSE(section->exists("http://origin.test:80/big"));
        EXPECT_EQ(section->memory_bytes_get(), 0u);
    }
    CACHEMAP* o = store("http://origin.test:80/fits", LAST_MODIFIED, 512 * 1024);
    ASSERT_NE(o, nullptr);
    EXPECT_LE(o->data.capacity(), 1024u * 1024u);
    section->invalidate(o);
}

TEST_F(CacheTest, AdministrationPageShowsStoredTimesInUtc) {
    configure({});
    const std::string key = "http://origin.test:80/dated";
    ASSERT_NE(store_complete(key, "ok"), nullptr);
    CACHEMAP* o = section->cache_open(nullptr, key, std::string(), 0);
    ASSERT_NE(o, nullptr);
    const TzGuard zone(NEW_YORK_TZ);
    CacheSection* const before = cache_section;
    cache_section = section.get();
    const std::string rows = CacheAdmin::object_rows(o);
    cache_section = before;
    EXPECT_NE(rows.find("<td>Last modified</td><td>Tue, 14 Nov 2023 22:13:20 GMT</td>"),
              std::string::npos)
        << rows;
    EXPECT_NE(rows.find("<td>Retrieved</td><td>" + http_date(o->mtime) + "</td>"),
              std::string::npos)
        << rows;
    section->cache_close(o, false);
}

TEST_F(CacheTest, MemoryCountPassesFourGibibytes) {
    configure({{"memory_cache_size", "1M"}});
    CacheTestAccess::memory_bytes_set(*section, 0xFFFFFF00u);
    CACHEMAP* o = store("http://origin.test:80/count", LAST_MODIFIED, 1000);
    ASSERT_NE(o, nullptr);
    const std::string body(1000, 'b');
    ASSERT_EQ(section->add(o, body.data(), body.size()), 0);
    EXPECT_GT(section->memory_bytes_get(), uint64_t{0xFFFFFF00u} + 1000);
    section->invalidate(o);
    EXPECT_EQ(section->memory_bytes_get(), 0xFFFFFF00u);
}

// Which answers are kept, one row per case: the answer's fields, kept.
TEST_F(CacheTest, AnswersStaleOnArrivalWithoutValidatorAreNotStored) {
    configure({});
    const struct {
        std::string fields;
        bool stored;
    } cases[] = {
        {"", false},  // no freshness at all
        {"Cache-Control: max-age=0\r\n", false},
        {"Cache-Control: no-cache\r\n", false},
        {"Cache-Control: max-age=60\r\nAge: 60\r\n", false},
        {"Expires: 0\r\n", false},
        {"Cache-Control: max-age=60\r\nAge: 59\r\n", true},
        {"Cache-Control: max-age=0\r\n" + LAST_MODIFIED, true},  // revalidated by its Last-Modified
        {"Cache-Control: no-cache\r\n" + LAST_MODIFIED, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string key = "http://origin.test:80/row" + std::to_string(n++);
        CACHEMAP* o = store(key, c.fields, 5);
        EXPECT_EQ(o != nullptr, c.stored) << c.fields;
        EXPECT_EQ(section->exists(key), c.stored) << c.fields;
        if (o) section->invalidate(o);
    }
}

TEST_F(CacheTest, AnswersWithoutFreshnessOrValidatorAreNotStoredWithoutARule) {
    configure({}, false);
    EXPECT_EQ(store("http://origin.test:80/norule", "", 5), nullptr);
    CACHEMAP* o = store("http://origin.test:80/norule-lm", LAST_MODIFIED, 5);
    EXPECT_NE(o, nullptr);
    if (o) section->invalidate(o);
}

TEST_F(CacheTest, ReaderKeepsAWholeBodyWhenAnotherRequestInvalidatesIt) {
    configure({});
    const std::string key = "http://origin.test:80/shared";
    const std::string body(70000, 's');
    ASSERT_NE(store_complete(key, body), nullptr);
    CACHEMAP* reader = section->cache_open(nullptr, key, std::string(), 0);
    ASSERT_NE(reader, nullptr);
    // Another request's revalidation failed: the object leaves the index.
    section->invalidate_key(key);
    EXPECT_FALSE(section->exists(key));
    EXPECT_TRUE(section->flag_get(reader) & CACHE_INVALID);
    Filebuf out;
    EXPECT_TRUE(section->read_filebuf(reader, out));
    EXPECT_EQ(std::string(out.data, out.size), body);
    section->cache_close(reader, false);
    EXPECT_EQ(section->memory_bytes_get(), 0u);
}

TEST_F(CacheTest, DownloadInvalidatedBeforeItsEndIsCutShort) {
    configure({});
    const std::string key = "http://origin.test:80/cut";
    CACHEMAP* writer = store(key, LAST_MODIFIED, 10);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(section->add(writer, "12345", 5), 0);
    CACHEMAP* follower = section->cache_open(nullptr, key, std::string(), 0);
    ASSERT_EQ(follower, writer);
    section->invalidate(writer);  // the writer's transfer failed
    Filebuf out;
    EXPECT_FALSE(section->read_filebuf(follower, out));
    section->cache_close(follower, false);
}

// ---------------------------------------------------------------- cleaning

std::string numbered(int n) {
    return "http://origin.test:80/" + std::to_string(100 + n);  // keys of one length
}

// The bytes one object of numbered() with this body holds in memory.
std::size_t object_bytes(const std::string& body) {
    return ("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
            LAST_MODIFIED + "\r\n")
               .size() +
           body.size();
}

// Objects 1 to 10 fill the memory cache exactly, used in that order (1
// least recently); the 11th passes its size as its header arrives, and the
// cleaning that triggers drops idle objects, least recently used first,
// until the memory is at most its size less the free extra. An object in
// use, the one being written included, is never dropped. One row per case:
// the free extra in objects, the object a reader holds (0: none), the
// objects kept.
TEST_F(CacheTest, MemoryCleaningDropsTheLeastRecentlyUsedDownToTheFreeExtra) {
    const std::string body(1000, 'm');
    const std::size_t unit = object_bytes(body);
    const struct {
        const char* name;
        unsigned free_extra;
        int held;
        std::set<int> kept;
    } cases[] = {
        {"down to the size less the free extra", 4, 0, {6, 7, 8, 9, 10, 11}},
        {"no free extra: down to the size", 0, 0, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"free extra above the size: every idle object", 20, 0, {11}},
        {"an object in use stays", 4, 1, {1, 7, 8, 9, 10, 11}},
    };
    for (const auto& c : cases) {
        SetUp();
        configure({{"memory_cache_size", std::to_string(10 * unit)},
                   {"memory_free_extra", std::to_string(c.free_extra * unit)}});
        CACHEMAP* reader = nullptr;
        for (int n = 1; n <= 10; ++n) {
            CACHEMAP* o = store_complete(numbered(n), body);
            ASSERT_NE(o, nullptr) << c.name;
            if (n == c.held) reader = section->cache_open(nullptr, numbered(n), std::string(), 0);
            o->atime = 1000 + n;
        }
        ASSERT_EQ(section->memory_bytes_get(), 10 * unit) << c.name;
        ASSERT_NE(store_complete(numbered(11), body), nullptr) << c.name;
        for (int n = 1; n <= 11; ++n)
            EXPECT_EQ(section->exists(numbered(n)), c.kept.count(n) == 1) << c.name << ": " << n;
        EXPECT_EQ(section->memory_bytes_get(), c.kept.size() * unit) << c.name;
        section->cache_close(reader, false);
    }
}

// A disk store of ten objects is full with the tenth; the cleaning that
// follows drops its least recently used objects until it holds at most its
// size less an amount: its free extra from 10000000 bytes on, else a tenth
// of the store, or the free extra when larger, never more than 10000000.
// One row per case: the free extra in bytes, the objects kept.
TEST_F(CacheTest, FullStoreIsCleanedByItsFreeExtraOrATenth) {
    const std::string body(1000, 'd');
    const std::size_t unit = object_bytes(body);
    const struct {
        const char* name;
        std::size_t free_extra;
        std::set<int> kept;
    } cases[] = {
        {"no free extra: a tenth of the store", 0, {2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"a free extra below a tenth: a tenth", unit / 2, {2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"a free extra above a tenth: the free extra", 3 * unit, {4, 5, 6, 7, 8, 9, 10}},
        {"a free extra from 10000000 bytes on: all of it", 10000000, {}},
    };
    for (const auto& c : cases) {
        SetUp();
        configure({}, true,
                  {{{"directory", directory()},
                    {"size_limit", std::to_string(10 * unit)},
                    {"free_extra", std::to_string(c.free_extra)}}});
        for (int n = 1; n <= 10; ++n) {
            CACHEMAP* o = store(numbered(n), LAST_MODIFIED, body.size());
            ASSERT_NE(o, nullptr) << c.name;
            ASSERT_EQ(section->add(o, body.data(), body.size()), 0) << c.name;
            ASSERT_TRUE(section->flag_get(o) & CACHE_DISK) << c.name << ": " << n;
            section->cache_close(o, true);  // the tenth's close cleans at once
            if (n < 10) o->atime = 1000 + n;
        }
        for (int n = 1; n <= 10; ++n)
            EXPECT_EQ(section->exists(numbered(n)), c.kept.count(n) == 1) << c.name << ": " << n;
        EXPECT_EQ(CacheTestAccess::store(*section, 0).bytes_used, c.kept.size() * unit) << c.name;
    }
}

// ---------------------------------------------------------------- storing

// Which store takes a new object, one row per case: the policy, the first
// store's state, the store chosen. The first store holds 50000 of 100000
// bytes (half), the second 100000 of 10000000 (a hundredth).
TEST_F(CacheTest, StoreChoiceFollowsThePolicyAndSkipsUnfitStores) {
    const struct {
        const char* name;
        const char* policy;
        bool first_broken;
        const char* first_profiles;
        int chosen;
    } cases[] = {
        {"fewest bytes", "fewest_bytes", false, "", 0},
        {"lowest percentage", "lowest_percentage", false, "", 1},
        {"a broken store is skipped", "fewest_bytes", true, "", 1},
        {"a store for some profiles only is skipped without them", "fewest_bytes", false, "staff",
         1},
    };
    for (const auto& c : cases) {
        SetUp();
        const std::string first = directory(), second = directory();
        configure({{"store_policy", c.policy}}, true,
                  {{{"directory", first}, {"size_limit", "100000"}, {"profiles", c.first_profiles}},
                   {{"directory", second}, {"size_limit", "10000000"}}});
        CacheTestAccess::store(*section, 0).bytes_used = 50000;
        CacheTestAccess::store(*section, 0).broken = c.first_broken;
        CacheTestAccess::store(*section, 1).bytes_used = 100000;
        CACHEMAP* o = store("http://origin.test:80/where", LAST_MODIFIED, 5);
        ASSERT_NE(o, nullptr) << c.name;
        ASSERT_NE(o->store, nullptr) << c.name;
        EXPECT_EQ(o->store->directory, c.chosen == 0 ? first : second) << c.name;
        section->invalidate(o);
    }
}

// Storing where an object of the same key is stored: one row per case,
// whether a reader holds it, whether it was prefetched and how long ago,
// whether the new answer replaces it.
TEST_F(CacheTest, StoredObjectIsReplacedOnlyWhenIdleAndPastItsPrefetchWindow) {
    const std::string key = "http://origin.test:80/again";
    const struct {
        const char* name;
        bool reader, prefetched;
        std::time_t age;
        bool replaced;
    } cases[] = {
        {"an idle object is replaced", false, false, 0, true},
        {"an object being read is kept", true, false, 0, false},
        {"a prefetched object within the window is kept", false, true, 0, false},
        {"a prefetched object past the window is replaced", false, true, 61, true},
    };
    for (const auto& c : cases) {
        SetUp();
        configure({{"prefetch_window", "60"}});
        CACHEMAP* old = store_complete(key, "first");
        ASSERT_NE(old, nullptr) << c.name;
        if (c.prefetched) section->flag_set(old, CACHE_PREFETCHED);
        old->mtime = std::time(nullptr) - c.age;
        CACHEMAP* reader = c.reader ? section->cache_open(nullptr, key, std::string(), 0) : nullptr;
        CACHEMAP* fresh = store(key, LAST_MODIFIED, 6);
        EXPECT_EQ(fresh != nullptr, c.replaced) << c.name;
        EXPECT_TRUE(section->exists(key)) << c.name;
        section->invalidate(fresh);
        section->cache_close(reader, false);
    }
}

// What a finished download leaves in the cache, one row per case: the
// announced length, the body received, the minimum object size, kept.
TEST_F(CacheTest, OnlyAWholeBodyOfAtLeastTheMinimumSizeIsKept) {
    const struct {
        const char* name;
        std::size_t announced;
        std::string body;
        const char* min_object_size;
        bool kept;
    } cases[] = {
        {"the announced length", 10, "0123456789", "0", true},
        {"cut short", 10, "01234", "0", false},
        {"longer than announced", 10, "0123456789ab", "0", false},
        {"whole but below the minimum size", 10, "0123456789", "1000", false},
    };
    for (const auto& c : cases) {
        SetUp();
        configure({{"min_object_size", c.min_object_size}});
        const std::string key = "http://origin.test:80/whole";
        CACHEMAP* o = store(key, LAST_MODIFIED, c.announced);
        ASSERT_NE(o, nullptr) << c.name;
        ASSERT_EQ(section->add(o, c.body.data(), c.body.size()), 0) << c.name;
        section->cache_close(o, true);
        EXPECT_EQ(section->exists(key), c.kept) << c.name;
        EXPECT_EQ(section->cache_open(nullptr, key, std::string(), 0) != nullptr, c.kept) << c.name;
    }
}

// ---------------------------------------------------------------- serving

const std::string FRESH = "Cache-Control: max-age=600\r\n";
const std::string STALE = "Cache-Control: max-age=0\r\n" + LAST_MODIFIED;  // revalidated by it
const std::string NO_CACHE = "Cache-Control: no-cache\r\n" + LAST_MODIFIED;

// What a look-up returns for a stored object, one row per case: its
// fields, whether violations may be served, whether the look-up is for an
// offline request, whether the object is returned.
TEST_F(CacheTest, LookUpServesAViolationOnlyOfflineOrWhenAllowed) {
    const struct {
        const char* name;
        std::string fields;
        const char* serve_violations;
        int flags;
        bool served;
    } cases[] = {
        {"fresh", FRESH, "false", 0, true},
        {"stale, to be revalidated", STALE, "false", 0, true},
        {"no-cache is a violation", NO_CACHE, "false", 0, false},
        {"a violation offline", NO_CACHE, "false", CACHE_OFFLINE, true},
        {"a violation where allowed", NO_CACHE, "true", 0, true},
    };
    for (const auto& c : cases) {
        SetUp();
        configure({{"serve_violations", c.serve_violations}});
        const std::string key = "http://origin.test:80/served";
        CACHEMAP* o = store(key, c.fields, 5);
        ASSERT_NE(o, nullptr) << c.name;
        ASSERT_EQ(section->add(o, "12345", 5), 0) << c.name;
        section->cache_close(o, true);
        CACHEMAP* hit = section->cache_open(nullptr, key, std::string(), c.flags);
        EXPECT_EQ(hit != nullptr, c.served) << c.name;
        section->cache_close(hit, false);
        EXPECT_TRUE(section->exists(key)) << c.name;
    }
}

// Whether a hit is revalidated with the origin first, one row per case:
// the stored fields, the request's Cache-Control, whether the object was
// prefetched (served as stored within its window), revalidated.
TEST_F(CacheTest, HitIsRevalidatedWhenStaleOrAskedForUnlessPrefetched) {
    const struct {
        const char* name;
        std::string fields;
        std::string request_cache_control;
        bool prefetched;
        bool validate;
    } cases[] = {
        {"fresh", FRESH, "", false, false},
        {"fresh, the request says no-cache", FRESH, "no-cache", false, true},
        {"fresh, older than the request's max-age", FRESH, "max-age=0", false, false},
        {"stale", STALE, "", false, true},
        {"stale, the request takes an hour's staleness", STALE, "max-stale=3600", false, false},
        {"prefetched, the request says no-cache", FRESH, "no-cache", true, false},
    };
    for (const auto& c : cases) {
        SetUp();
        configure({});
        const std::string key = "http://origin.test:80/revalidate";
        CACHEMAP* o = store(key, c.fields, 5);
        ASSERT_NE(o, nullptr) << c.name;
        ASSERT_EQ(section->add(o, "12345", 5), 0) << c.name;
        section->cache_close(o, true);
        if (c.prefetched) section->flag_set(o, CACHE_PREFETCHED);
        CACHEMAP* hit = section->cache_open(nullptr, key, std::string(), 0);
        ASSERT_NE(hit, nullptr) << c.name;
        HeaderPtr request = request_for("http", "origin.test", 80, "/revalidate");
        if (!c.request_cache_control.empty()) request->cache_control = c.request_cache_control;
        const CacheSection::HitView view = section->hit_view(hit, request.get());
        EXPECT_EQ((view.flags & CACHE_VALIDATE) != 0, c.validate) << c.name;
        section->cache_close(hit, false);
    }
}

// The header served with a hit, one row per case: the stored fields, whether
// the object was validated just now, whether a stale warning is added.
TEST_F(CacheTest, ServedHeaderWarnsOfAStaleObjectNotValidatedJustNow) {
    const struct {
        const char* name;
        std::string fields;
        bool validated;
        bool warned;
    } cases[] = {
        {"fresh", FRESH, false, false},
        {"stale", STALE, false, true},
        {"stale, validated just now", STALE, true, false},
    };
    for (const auto& c : cases) {
        SetUp();
        configure({});
        const std::string key = "http://origin.test:80/warn";
        CACHEMAP* o = store(key, c.fields, 5);
        ASSERT_NE(o, nullptr) << c.name;
        ASSERT_EQ(section->add(o, "12345", 5), 0) << c.name;
        section->cache_close(o, true);
        CACHEMAP* hit = section->cache_open(nullptr, key, std::string(), 0);
        ASSERT_NE(hit, nullptr) << c.name;
        const std::string served = section->served_headers(hit, c.validated);
        EXPECT_EQ(served.find("\r\nWarning: 110 stale cache\r\n") != std::string::npos, c.warned)
            << c.name << ": " << served;
        EXPECT_NE(served.find("\r\nAge: "), std::string::npos) << c.name;
        section->cache_close(hit, false);
    }
}

}  // namespace
