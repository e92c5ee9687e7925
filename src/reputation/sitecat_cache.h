// The category service's data: the category table, the in-memory cache of
// host scores (8111 buckets), the cache and hint file line format, and the
// parser of MX answers that carry the scores.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

constexpr unsigned SITECAT_BUCKETS = 8111;
constexpr int SITECAT_SLOTS = 32;  // score slots; slot 31 has no category
constexpr int SITECAT_CATEGORIES = 31;
constexpr size_t SITECAT_HOST_MAX = 1024;

using SitecatScores = std::array<int, SITECAT_SLOTS>;

// Index of a category name ("ads" .. "business"), or -1.
int sitecat_category_index(std::string_view name);
// Name and column title of category `index` (0..30).
const char* sitecat_category_name(int index);
const char* sitecat_category_title(int index);

// Bucket of `host` among `n` buckets: per character c, upper-cased, the sum
// (unsigned 32 bits) grows by n + 20*c + (c >> 4) + (c >> 2); the sum modulo
// n. An empty host gives 0.
unsigned sc_cache_key(unsigned n, std::string_view host);

// One line of a cache or hint file: a host name, a TAB and 32 decimal
// scores separated by commas. `fields` counts the leading values that
// parsed (the host counts as one, so a complete line has 33). A host with
// characters no host name holds counts 0.
struct SitecatLine {
    std::string host;
    SitecatScores scores{};
    int fields = 0;
};
SitecatLine sitecat_parse_line(std::string_view line);
// The record written to the cache file for one entry: "\n", the host, a
// TAB and the 32 scores separated by commas.
std::string sitecat_format_record(std::string_view host, const SitecatScores& scores);

// Reads the MX answer `msg` (`len` bytes) of a category query: every MX
// record whose exchange name is a category sets that category's score to
// its preference. Returns the number of MX records used, or -1 for a
// message that is truncated or malformed. Scores of categories without an
// answer are 0.
int sitecat_parse_mx(const unsigned char* msg, int len, SitecatScores& scores);

// The cache: host names compared without case; a host added twice keeps its
// first entry for look-ups. Thread-safe (read-write lock).
class SitecatCache {
  public:
    SitecatCache();

    std::optional<SitecatScores> find(std::string_view host) const;
    // Appends an entry at the end of its bucket; returns the entry count.
    size_t add(std::string_view host, const SitecatScores& scores);
    // Removes every entry of `host`; true when one was there.
    bool remove(std::string_view host);
    void clear();

    size_t size() const;
    size_t added_since_save() const;
    // Every entry as file records, bucket by bucket, and the count of
    // entries added until then (for saved()).
    std::string serialize(size_t& added) const;
    // `added` entries have been saved.
    void saved(size_t added);

  private:
    struct Entry {
        std::string host;
        SitecatScores scores;
    };
    mutable std::shared_mutex lock_;
    std::vector<std::vector<Entry>> buckets_;
    size_t count_ = 0;
    size_t added_ = 0;
};

// Reads a cache or hint file into `cache`. A hint file (`hints` true) adds
// only complete lines and skips the rest. A cache file is taken whole or
// not at all: a line that is not a complete record (a corrupt or truncated
// file) rejects the file, and `error` says where. Returns the records added,
// or -1 when the file cannot be opened (errno kept) or is rejected.
int sitecat_read_file(const std::string& path, bool hints, SitecatCache& cache, std::string& error);

// Writes the cache to `directory`/sitecat.cache through
// `directory`/sitecat.cache.new (mode 0644), creating the directory with
// its parents when missing. Nothing is written when no entry was added
// since the last save. Returns false on failure, with `error` set.
bool sitecat_save_file(const std::string& directory, SitecatCache& cache, std::string& error);
