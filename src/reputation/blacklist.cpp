#include "reputation/blacklist.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "runtime/file_read.h"

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

bool domain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':';
}

// Length of a leading "scheme://", or 0.
size_t scheme_length(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
    if (i == 0 || s.substr(i, 3) != "://") return 0;
    return i + 3;
}

// Lines of a file's text; a last line without its line feed counts.
size_t line_count(std::string_view text) {
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    return lines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

bool prefix_matches(std::string_view prefix, std::string_view path) {
    return path.size() >= prefix.size() &&
           strncasecmp(prefix.data(), path.data(), prefix.size()) == 0;
}

// Reads one list file within the limits into `out`; false when it is
// missing (nothing to say) or skipped (noted in `stats`).
bool read_list_file(const std::string& path, const BlacklistLimits& limits, BlacklistStats& stats,
                    std::string& out) {
    const FileReadStatus read = read_regular_file(path, limits.file_bytes, out);
    std::string why;
    if (read.result == FileRead::MISSING) return false;
    if (!read.ok()) {
        why = read.problem();
    } else if (size_t lines = line_count(out); lines > limits.file_lines) {
        why = "more than " + std::to_string(limits.file_lines) + " lines";
        std::string().swap(out);
    } else {
        return true;
    }
    if (stats.skipped++ < BlacklistStats::SKIPPED_NAMED_MAX)
        stats.skipped_files.push_back(path + ": " + why);
    return false;
}

}  // namespace

BlacklistLine blacklist_parse_line(std::string_view line, bool url_list) {
    BlacklistLine out;
    // A line ends at its first carriage return.
    if (size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    if (line.size() > BLACKLIST_LINE_MAX) {
        out.kind = BlacklistLine::MALFORMED;
        return out;
    }
    size_t begin = 0, end = line.size();
    while (begin < end && blank(line[begin])) ++begin;
    while (end > begin && blank(line[end - 1])) --end;
    if (begin == end || line[begin] == '#') return out;
    begin += scheme_length(line.substr(begin, end - begin));
    std::string_view rest = line.substr(begin, end - begin);
    size_t slash = rest.find('/');
    std::string_view domain = rest.substr(0, slash);
    std::string_view path =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Leading and trailing dots do not change the domain: ".example.org".
    size_t d0 = 0, d1 = domain.size();
    while (d0 < d1 && domain[d0] == '.') ++d0;
    while (d1 > d0 && domain[d1 - 1] == '.') --d1;
    domain = domain.substr(d0, d1 - d0);
    bool ok = !domain.empty() && domain.size() <= BLACKLIST_DOMAIN_MAX &&
              std::all_of(domain.begin(), domain.end(), domain_char) &&
              std::none_of(path.begin(), path.end(), [](char c) {
                  return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
              });
    if (!url_list && path.size() > 1) ok = false;  // a domains line names no path
    if (!url_list || path == "/") path = {};       // "/" is every path
    if (!ok) {
        out.kind = BlacklistLine::MALFORMED;
        return out;
    }
    out.kind = BlacklistLine::ENTRY;
    out.domain_begin = begin + d0;
    out.domain_len = domain.size();
    out.path_len = path.size();
    if (path.empty()) return out;
    // The path must follow the domain directly in the line for the arena
    // layout: it does unless trailing dots were trimmed ("a.org./x").
    if (d0 + domain.size() != slash) out.kind = BlacklistLine::MALFORMED;
    return out;
}

// ------------------------------------------------------------ category

size_t BlacklistCategory::add_file(std::string text, bool url_list) {
    size_t malformed = 0;
    const size_t base = arena_.size();
    if (base + text.size() > std::numeric_limits<uint32_t>::max()) return 0;  // too large to index
    // The first file becomes the arena itself; later ones are appended.
    if (arena_.empty())
        arena_ = std::move(text);
    else
        arena_ += text;
    std::string().swap(text);
    size_t pos = base;
    while (pos < arena_.size()) {
        size_t nl = arena_.find('\n', pos);
        if (nl == std::string::npos) nl = arena_.size();
        std::string_view line(arena_.data() + pos, nl - pos);
        BlacklistLine parsed = blacklist_parse_line(line, url_list);
        if (parsed.kind == BlacklistLine::MALFORMED) {
            ++malformed;
        } else if (parsed.kind == BlacklistLine::ENTRY) {
            const size_t at = pos + parsed.domain_begin;
            for (size_t i = 0; i < parsed.domain_len; ++i) arena_[at + i] = lower(arena_[at + i]);
            entries_.push_back({static_cast<uint32_t>(at), static_cast<uint16_t>(parsed.domain_len),
                                static_cast<uint16_t>(parsed.path_len)});
        }
        pos = nl + 1;
    }
    return malformed;
}

void BlacklistCategory::finish() {
    // By domain, the whole-domain entry (no path) before that domain's paths.
    std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
        int c = domain_of(a).compare(domain_of(b));
        if (c != 0) return c < 0;
        return path_of(a) < path_of(b);
    });
    auto redundant = [this](const Entry& kept, const Entry& next) {
        if (domain_of(kept) != domain_of(next)) return false;
        return kept.path_len == 0 || path_of(kept) == path_of(next);
    };
    entries_.erase(std::unique(entries_.begin(), entries_.end(),
                               [&](const Entry& a, const Entry& b) { return redundant(a, b); }),
                   entries_.end());
    entries_.shrink_to_fit();
}

bool BlacklistCategory::match_domain(std::string_view domain, std::string_view path) const {
    auto it =
        std::lower_bound(entries_.begin(), entries_.end(), domain,
                         [this](const Entry& e, std::string_view d) { return domain_of(e) < d; });
    for (; it != entries_.end() && domain_of(*it) == domain; ++it)
        if (it->path_len == 0 || prefix_matches(path_of(*it), path)) return true;
    return false;
}

bool BlacklistCategory::match(std::string_view host, std::string_view path) const {
    if (host.empty() || entries_.empty()) return false;
    // Suffixes from the last label alone to the whole host.
    for (size_t dot = host.rfind('.'); dot != std::string_view::npos;
         dot = dot == 0 ? std::string_view::npos : host.rfind('.', dot - 1)) {
        if (dot + 1 < host.size() && match_domain(host.substr(dot + 1), path)) return true;
    }
    return match_domain(host, path);
}

size_t BlacklistCategory::memory_bytes() const {
    return arena_.capacity() + entries_.capacity() * sizeof(Entry);
}

void BlacklistCategory::each(
    const std::function<void(std::string_view, std::string_view)>& visit) const {
    for (const Entry& e : entries_) visit(domain_of(e), path_of(e));
}

// ------------------------------------------------------------ blacklist

std::shared_ptr<const Blacklist> Blacklist::load(const std::string& directory,
                                                 const Blacklist* previous,
                                                 const BlacklistLimits& limits,
                                                 BlacklistStats& stats) {
    stats = {};
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return nullptr;
    std::vector<std::string> names;
    while (dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (stat((directory + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            names.push_back(std::move(name));
    }
    closedir(dir);

    Categories categories;
    if (previous != nullptr) categories = previous->categories_;
    for (const std::string& name : names) {
        auto category = std::make_shared<BlacklistCategory>();
        for (bool url_list : {false, true}) {
            std::string text;
            if (read_list_file(directory + "/" + name + (url_list ? "/urls" : "/domains"), limits,
                               stats, text))
                stats.malformed += category->add_file(std::move(text), url_list);
        }
        category->finish();
        categories[name] = std::move(category);
        ++stats.categories;
    }
    for (const auto& [name, category] : categories) stats.entries += category->entries();
    return std::make_shared<const Blacklist>(std::move(categories));
}

const std::string* Blacklist::find(std::string_view host, std::string_view path,
                                   const std::function<bool(const std::string&)>& wanted) const {
    for (const auto& [name, category] : categories_)
        if (wanted(name) && category->match(host, path)) return &name;
    return nullptr;
}

std::string blacklist_host_key(std::string_view host) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string key(host);
    for (char& c : key) c = lower(c);
    return key;
}
