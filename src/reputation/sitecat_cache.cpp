/*
 * Holds the host-category data: a fixed table of 31 category names and titles, a case-insensitive
 * hash cache of per-host score arrays, the text record format shared by cache and hint files, and
 * a parser that turns a DNS MX answer into scores. The DNS parser walks the header, skips
 * questions, then reads each answer's name through read_name and maps MX exchange names to
 * category indexes. SitecatCache guards its buckets and two counters with one shared mutex. A save
 * takes a snapshot of the added count with serialize(), and saved() then subtracts only that
 * snapshot.
 */
#include "reputation/sitecat_cache.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "logging/write_all.h"

namespace {

struct Category {
    const char* name;
    const char* title;
};

constexpr Category CATEGORY_TABLE[SITECAT_CATEGORIES] = {
    {"ads", "Ads"},
    {"adult", "Adult"},
    {"adult_education", "Adult Education"},
    {"arts", "Arts"},
    {"chat", "Chat"},
    {"drugs", "Drugs"},
    {"education", "Education"},
    {"fileshare", "Fileshare"},
    {"finance", "Finance"},
    {"gambling", "Gambling"},
    {"games", "Games"},
    {"government", "Government"},
    {"hacking", "Hacking"},
    {"hate", "Hate"},
    {"highrisk", "Highrisk"},
    {"housekeeping", "Housekeeping"},
    {"instantmessaging", "Instantmessaging"},
    {"jobs", "Jobs"},
    {"leisure", "Leisure"},
    {"mail", "Mail"},
    {"multimedia", "Multimedia"},
    {"news", "News"},
    {"porn", "Porn"},
    {"proxy", "Proxy"},
    {"searchengines", "Searchengines"},
    {"shopping", "Shopping"},
    {"social", "Social"},
    {"sports", "Sports"},
    {"systemutils", "Systemutils"},
    {"travel", "Travel"},
    {"business", "Business"},
};

// Built once on first use. The transparent std::less<> lets find() take a string_view without
// building a std::string.
const std::map<std::string, int, std::less<>>& category_map() {
    static const std::map<std::string, int, std::less<>> names = [] {
        std::map<std::string, int, std::less<>> m;
        for (int i = 0; i < SITECAT_CATEGORIES; ++i) m.emplace(CATEGORY_TABLE[i].name, i);
        return m;
    }();
    return names;
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':';
}

// Case-insensitive equality, which matches sc_cache_key upper-casing every character, so
// "Example.COM" and "example.com" land in one bucket and compare equal.
bool same_host(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Reads a name at `p` of the message (labels and compression pointers);
// returns the position after it in the record, or null when it runs out of
// the message, loops or is too long. The name is lower-cased into `out`.
const unsigned char* read_name(const unsigned char* msg, const unsigned char* end,
                               const unsigned char* p, std::string* out) {
    // Position just after the first compression pointer; once a pointer is followed, the record
    // continues there rather than at the jump target.
    const unsigned char* after = nullptr;
    int jumps = 0;
    size_t length = 0;
    for (;;) {
        if (p >= end) return nullptr;
        unsigned len = *p;
        // Top two bits set mark a DNS compression pointer: a 14-bit offset from the start of the
        // message.
        if ((len & 0xC0) == 0xC0) {
            // The jump cap of 32 stops pointer loops such as a pointer that targets itself.
            if (p + 1 >= end || ++jumps > 32) return nullptr;
            size_t target = ((len & 0x3F) << 8) | p[1];
            if (after == nullptr) after = p + 2;
            if (msg + target >= end) return nullptr;
            p = msg + target;
            continue;
        }
        if ((len & 0xC0) != 0) return nullptr;  // reserved label types
        ++p;
        if (len == 0) break;
        // Running length counts each label plus its length byte and is capped at 255, the DNS name
        // limit; `out` may hold a partial name when this fails.
        if (p + len > end || (length += len + 1) > 255) return nullptr;
        if (out != nullptr) {
            if (!out->empty()) out->push_back('.');
            // Lower-cased so the exchange name matches the lower-case keys of category_map.
            for (unsigned i = 0; i < len; ++i)
                out->push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(p[i]))));
        }
        p += len;
    }
    return after != nullptr ? after : p;
}

unsigned get16(const unsigned char* p) {
    return (static_cast<unsigned>(p[0]) << 8) | p[1];
}

}  // namespace

int sitecat_category_index(std::string_view name) {
    auto it = category_map().find(name);
    return it == category_map().end() ? -1 : it->second;
}

const char* sitecat_category_name(int index) {
    return index >= 0 && index < SITECAT_CATEGORIES ? CATEGORY_TABLE[index].name : "";
}

const char* sitecat_category_title(int index) {
    return index >= 0 && index < SITECAT_CATEGORIES ? CATEGORY_TABLE[index].title : "";
}

// Example with n = 8111 and host "a": c = 'A' = 65, sum = 8111 + 1300 + 4 + 16 = 9431, and 9431 %
// 8111 = 1320. Upper-casing keeps the bucket the same for any mix of case, which find() and
// remove() rely on.
unsigned sc_cache_key(unsigned n, std::string_view host) {
    if (n == 0) return 0;
    uint32_t sum = 0;
    for (char ch : host) {
        uint32_t c = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(ch)));
        sum += n + 20 * c + (c >> 4) + (c >> 2);
    }
    return sum % n;
}

// Example: "example.com\t1,2" gives host "example.com", scores 1 and 2, and fields 3. The parse
// stops at the first missing comma or unparsable number, so only a line with all 32 values reaches
// 33.
SitecatLine sitecat_parse_line(std::string_view line) {
    SitecatLine out;
    // Text from a CR on is dropped, so files with CRLF endings parse like LF files.
    if (size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    size_t tab = line.find('\t');
    std::string_view host = line.substr(0, tab);
    while (!host.empty() && host.front() == ' ') host.remove_prefix(1);
    if (host.empty() || host.size() > SITECAT_HOST_MAX ||
        !std::all_of(host.begin(), host.end(), host_char))
        return out;
    out.host = std::string(host);
    out.fields = 1;
    if (tab == std::string_view::npos) return out;
    const char* p = line.data() + tab + 1;
    const char* end = line.data() + line.size();
    for (int i = 0; i < SITECAT_SLOTS; ++i) {
        if (i > 0) {
            if (p >= end || *p != ',') return out;
            ++p;
        }
        while (p < end && *p == ' ') ++p;
        int value = 0;
        // from_chars accepts a leading '-' but not '+' or blanks, which is why spaces are skipped
        // first.
        auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc()) return out;
        out.scores[i] = value;
        ++out.fields;
        p = next;
    }
    return out;
}

std::string sitecat_format_record(std::string_view host, const SitecatScores& scores) {
    // Each record begins with a newline instead of ending with one, so a serialized cache starts
    // with an empty line; sitecat_read_file skips blank lines.
    std::string out = "\n";
    out += host;
    out += '\t';
    for (int i = 0; i < SITECAT_SLOTS; ++i) {
        if (i > 0) out += ',';
        out += std::to_string(scores[i]);
    }
    return out;
}

int sitecat_parse_mx(const unsigned char* msg, int len, SitecatScores& scores) {
    scores.fill(0);
    // 12 is the fixed DNS header size; the question count is at offset 4 and the answer count at
    // offset 6.
    if (msg == nullptr || len < 12) return -1;
    const unsigned char* end = msg + len;
    const unsigned questions = get16(msg + 4);
    const unsigned answers = get16(msg + 6);
    const unsigned char* p = msg + 12;
    for (unsigned i = 0; i < questions; ++i) {
        p = read_name(msg, end, p, nullptr);
        if (p == nullptr || p + 4 > end) return -1;
        p += 4;  // type and class
    }
    int used = 0;
    for (unsigned i = 0; i < answers; ++i) {
        p = read_name(msg, end, p, nullptr);
        // The fixed part of an answer record is 10 bytes: type, class, TTL (4 bytes) and data
        // length, so the length sits at offset 8.
        if (p == nullptr || p + 10 > end) return -1;
        const unsigned type = get16(p);
        const unsigned rdlength = get16(p + 8);
        p += 10;
        if (p + rdlength > end) return -1;
        const unsigned char* next = p + rdlength;
        if (type == 15) {  // MX: preference, exchange name
            // The preference takes 2 bytes and the exchange name needs at least one, so MX data is
            // at least 3 bytes long.
            if (rdlength < 3) return -1;
            std::string exchange;
            const unsigned char* after = read_name(msg, end, p + 2, &exchange);
            // The exchange name must end inside this record's data; a name whose labels run past
            // it is treated as malformed.
            if (after == nullptr || after > next) return -1;
            // Every well-formed MX record is counted, even when its exchange names no category. A
            // later record for the same category overwrites the earlier score.
            ++used;
            const int index = sitecat_category_index(exchange);
            if (index >= 0) scores[index] = static_cast<int>(get16(p));
        }
        p = next;
    }
    return used;
}

// ------------------------------------------------------------ the cache

SitecatCache::SitecatCache() : buckets_(SITECAT_BUCKETS) {}

std::optional<SitecatScores> SitecatCache::find(std::string_view host) const {
    std::shared_lock guard(lock_);
    // A host added more than once returns its first entry, because add() appends at the bucket's
    // end.
    for (const Entry& e : buckets_[sc_cache_key(SITECAT_BUCKETS, host)])
        if (same_host(e.host, host)) return e.scores;
    return std::nullopt;
}

size_t SitecatCache::add(std::string_view host, const SitecatScores& scores) {
    std::unique_lock guard(lock_);
    buckets_[sc_cache_key(SITECAT_BUCKETS, host)].push_back({std::string(host), scores});
    ++added_;
    // count_ tracks entries in the cache, while added_ tracks additions since the last save;
    // remove() lowers only the first.
    return ++count_;
}

bool SitecatCache::remove(std::string_view host) {
    std::unique_lock guard(lock_);
    auto& bucket = buckets_[sc_cache_key(SITECAT_BUCKETS, host)];
    const size_t before = bucket.size();
    std::erase_if(bucket, [&](const Entry& e) { return same_host(e.host, host); });
    // Every matching entry is erased, duplicates included, and count_ drops by the number removed.
    count_ -= before - bucket.size();
    return bucket.size() != before;
}

void SitecatCache::clear() {
    std::unique_lock guard(lock_);
    for (auto& bucket : buckets_) bucket.clear();
    count_ = added_ = 0;
}

size_t SitecatCache::size() const {
    std::shared_lock guard(lock_);
    return count_;
}

size_t SitecatCache::added_since_save() const {
    std::shared_lock guard(lock_);
    return added_;
}

std::string SitecatCache::serialize(size_t& added) const {
    std::shared_lock guard(lock_);
    std::string out;
    for (const auto& bucket : buckets_)
        for (const Entry& e : bucket) out += sitecat_format_record(e.host, e.scores);
    // Read under the same lock as the records, so it matches exactly what was serialized.
    added = added_;
    return out;
}

void SitecatCache::saved(size_t added) {
    std::unique_lock guard(lock_);
    // Only the serialized snapshot is subtracted. Example: serialize() sees 5 added, 2 more are
    // added during the write (7), and saved(5) leaves 2 for the next save.
    added_ = added_ >= added ? added_ - added : 0;
}

// ------------------------------------------------------------ files

int sitecat_read_file(const std::string& path, bool hints, SitecatCache& cache,
                      std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    std::vector<SitecatLine> records;
    std::string line;
    int number = 0;
    // Lines are collected first and added only after the whole file has read well, so a rejected
    // cache file adds nothing.
    while (std::getline(in, line)) {
        ++number;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        SitecatLine parsed = sitecat_parse_line(line);
        if (parsed.fields == SITECAT_SLOTS + 1) {
            records.push_back(std::move(parsed));
        } else if (!hints) {
            error = "line " + std::to_string(number) + " is not a complete record";
            // Cleared so a rejection is not mistaken for the system error that a failed open
            // leaves in errno.
            errno = 0;
            return -1;
        }
    }
    if (in.bad()) {
        error = "read error";
        return -1;
    }
    for (const SitecatLine& r : records) cache.add(r.host, r.scores);
    return static_cast<int>(records.size());
}

namespace {

bool make_directories(const std::string& path) {
    if (path.empty()) return false;
    // Each prefix ending before a '/' is created in turn. Example: "/var/cache/x" makes "/var",
    // "/var/cache", then "/var/cache/x". Starting at 1 skips the root for an absolute path.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    // EEXIST is also returned when a plain file holds the name, so the final stat confirms a
    // directory.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool sitecat_save_file(const std::string& directory, SitecatCache& cache, std::string& error) {
    // Nothing changed since the last save, so the existing file is kept and no directory is
    // created.
    if (cache.added_since_save() == 0) return true;
    if (!make_directories(directory)) {
        error = "sitecat: failed to create the hints directory";
        return false;
    }
    const std::string target = directory + "/sitecat.cache";
    const std::string fresh = target + ".new";
    size_t added = 0;
    // The added count is taken together with the text, so saved() later credits only what this
    // file holds.
    const std::string text = cache.serialize(added);
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "Sitecat: failed to create " + fresh;
        return false;
    }
    bool ok = write_all(fd, text);
    // close() can report a deferred write error, so its result joins the write result; a partial
    // file is unlinked.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(fresh.c_str());
        error = "Sitecat: failed to write " + fresh;
        return false;
    }
    cache.saved(added);
    // rename replaces the old file in one step: a reader never sees a
    // missing or half-written cache file.
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        error = "Sitecat: failed to move " + fresh + " -> " + target;
        return false;
    }
    return true;
}
