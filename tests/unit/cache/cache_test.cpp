// The object cache itself: what it agrees to store, the room it reserves
// and counts for an origin's announced length, and a body served whole to
// a reader while another request invalidates the object.
#include "cache/cache.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "cache/freshness.h"
#include "http/filebuf.h"
#include "http/time_util.h"
#include "policy/policy_fixture.h"

using namespace policy_test;

struct CacheTestAccess {
    static void memory_bytes_set(CacheSection& c, uint64_t bytes) { c.memory_bytes_ = bytes; }
};

namespace {

const std::string LAST_MODIFIED = "Last-Modified: " + http_date(1700000000) + "\r\n";

class CacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        schema_load();
        section = std::make_unique<CacheSection>();
    }
    // The cache on, with `settings` over the defaults, and one refresh rule
    // for everybody (fresh for up to a day, an hour by Last-Modified) unless
    // `rule` is false.
    void configure(std::map<std::string, std::string> settings, bool rule = true) {
        settings["enabled"] = "true";
        std::string body;
        for (const Field& f : section->fields) {
            const auto v = settings.find(f.name);
            body += "<" + f.name + ">" + (v != settings.end() ? v->second : f.text) + "</" +
                    f.name + ">";
        }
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

}  // namespace
