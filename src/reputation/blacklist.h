// The loaded URL blacklist: categories of domains and URL prefixes read from
// a blacklist directory (one subdirectory per category holding a "domains"
// and a "urls" file, one entry a line).
//
// A category keeps the text of its two files as one arena and a sorted
// vector of 8-byte entries pointing into it, so a million domains cost
// their bytes plus eight, and a look-up is a binary search per host suffix.
// A loaded Blacklist never changes: a reload builds a new one and swaps the
// shared pointer, so readers keep theirs for as long as they use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Longest line of a list file, and longest domain part of a URL line.
constexpr size_t BLACKLIST_LINE_MAX = 1023;
constexpr size_t BLACKLIST_DOMAIN_MAX = 511;

// One line of a list file, cut at its end of line.
struct BlacklistLine {
    enum Kind { BLANK, MALFORMED, ENTRY };
    Kind kind = BLANK;
    size_t domain_begin = 0;  // offsets into the line
    size_t domain_len = 0;
    size_t path_len = 0;  // the path starts right after the domain
};

// Parses one line (without its line feed) of a "domains" (`url_list` false)
// or "urls" file. Blank lines and "#" comments are BLANK. An entry may carry
// a scheme ("http://"), which is dropped, and leading or trailing dots and
// blanks, which are trimmed. A domain holds letters, digits, "-", "_", "."
// and ":" only. In a domains file a trailing "/" is allowed but no longer
// path. Anything else, or a line over the length limits, is MALFORMED.
BlacklistLine blacklist_parse_line(std::string_view line, bool url_list);

class BlacklistCategory {
  public:
    // Adds the text of a domains or urls file; returns the number of
    // malformed lines skipped. Call finish() once all files are in.
    size_t add_file(std::string text, bool url_list);
    // Sorts the entries and drops duplicates and URL entries of domains
    // that are listed whole.
    void finish();

    // Whether `host` (lower case) or one of its parent domains is listed,
    // as a whole or with a prefix of `path` (compared without case).
    bool match(std::string_view host, std::string_view path) const;
    // Whether exactly `domain` is listed for `path`.
    bool match_domain(std::string_view domain, std::string_view path) const;

    size_t entries() const { return entries_.size(); }
    size_t memory_bytes() const;
    // Calls `visit(domain, path)` for every entry in order; a whole-domain
    // entry has an empty path.
    void each(const std::function<void(std::string_view, std::string_view)>& visit) const;

  private:
    struct Entry {
        uint32_t offset;  // domain start in arena_
        uint16_t domain_len;
        uint16_t path_len;  // 0: the whole domain; the path follows the domain
    };
    std::string_view domain_of(const Entry& e) const {
        return {arena_.data() + e.offset, e.domain_len};
    }
    std::string_view path_of(const Entry& e) const {
        return {arena_.data() + e.offset + e.domain_len, e.path_len};
    }

    std::string arena_;
    std::vector<Entry> entries_;
};

// Bounds on each list file of a collection: collections are third-party
// archives, and one file must not take the process's memory or time.
struct BlacklistLimits {
    static constexpr size_t DEFAULT_FILE_BYTES = 256 * 1024 * 1024;
    static constexpr size_t DEFAULT_FILE_LINES = 16 * 1000 * 1000;
    size_t file_bytes = DEFAULT_FILE_BYTES;  // a larger file is skipped
    size_t file_lines = DEFAULT_FILE_LINES;  // a file with more lines is skipped
};

// Counts of one load.
struct BlacklistStats {
    // How many skipped files are named in `skipped_files`; the rest are counted.
    static constexpr size_t SKIPPED_NAMED_MAX = 100;
    size_t categories = 0;  // category directories read by this load
    size_t entries = 0;     // entries over every category
    size_t malformed = 0;   // lines skipped as malformed
    size_t skipped = 0;     // list files not read: not regular, too large, unreadable
    std::vector<std::string> skipped_files;  // "path: why", the first SKIPPED_NAMED_MAX
};

class Blacklist {
  public:
    using Categories = std::map<std::string, std::shared_ptr<const BlacklistCategory>>;

    // Loads `directory`: every subdirectory is a category, whether or not it
    // holds the files; a missing file is skipped. Only regular files are
    // read (a FIFO, a device or a link to one is skipped without being
    // opened for reading), and a file over the `limits` is skipped whole;
    // the skipped files are counted in `stats`. Categories of `previous`
    // that the directory no longer has stay. Null when the directory cannot
    // be opened.
    static std::shared_ptr<const Blacklist> load(const std::string& directory,
                                                 const Blacklist* previous,
                                                 const BlacklistLimits& limits,
                                                 BlacklistStats& stats);

    // A blacklist made of the given categories (tests).
    explicit Blacklist(Categories categories) : categories_(std::move(categories)) {}

    const Categories& categories() const { return categories_; }
    bool empty() const { return categories_.empty(); }
    // The first category in name order that `wanted` accepts and that lists
    // the host or a parent domain of it for `path`, or null.
    const std::string* find(std::string_view host, std::string_view path,
                            const std::function<bool(const std::string&)>& wanted) const;

  private:
    Categories categories_;
};

// The host as looked up: lower case, without a trailing dot.
std::string blacklist_host_key(std::string_view host);
