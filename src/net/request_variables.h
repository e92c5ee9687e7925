// The template variables of one request: name to value, substituted as
// "@NAME@" into block templates and listed by the "variables" page.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// Name to value, looked up by string_view without building a key.
using VariableMap = std::map<std::string, std::string, std::less<>>;

// Behaves as a VariableMap to every reader and writer, but is cheap to fill:
// every request sets a dozen variables and one per header line of each
// message, while usually nothing reads them. set() and add_header_line()
// append to a flat log of pending writes; the log is entered into the map,
// in order, the first time the map is read or a pending key is written or
// erased through operator[] or erase().
//
// Invariant: no key is both in the map and in the log. set() of a key the
// map holds writes the map (so references from operator[] never go stale),
// and operator[] and erase() of a key the log holds enter the log first.
// Hence entering the log later gives exactly what writing at once would.
class RequestVariables {
  public:
    // Records key = value.
    void set(std::string_view key, std::string_view value);
    // Records prefix + "[" + lower-case name + "]" = value; the name is cut
    // to HEADER_VARIABLE_NAME_MAX characters first.
    static constexpr std::size_t HEADER_VARIABLE_NAME_MAX = 1023;
    void add_header_line(std::string_view prefix, std::string_view name, std::string_view value);
    // The same for every element of `lines` (anything with `name` and
    // `value`), in order, as one record.
    template <typename Lines>
    void add_header_lines(std::string_view prefix, const Lines& lines);

    // As std::map::operator[].
    std::string& operator[](std::string_view key);
    // As std::map::erase; the number of entries removed.
    std::size_t erase(std::string_view key);
    // Removes every variable.
    void clear();
    // Removes every variable and frees the storage clear() keeps for the
    // next request (an idle connection should hold none).
    void release();

    // Reading: the complete map.
    const VariableMap& map() const;
    operator const VariableMap&() const { return map(); }
    VariableMap::const_iterator begin() const { return map().begin(); }
    VariableMap::const_iterator end() const { return map().end(); }
    std::size_t count(std::string_view key) const { return map().count(key); }
    std::size_t size() const { return map().size(); }
    bool empty() const { return map().empty(); }

  private:
    bool map_has_header_keys(std::string_view prefix) const;
    // A summary of the keys in the log: a key whose bit is clear in
    // pending_keys_ is certainly not there, so most lookups need no scan.
    static std::uint64_t key_bit(std::size_t size, char first, char last) {
        std::size_t mix =
            size * 7 + static_cast<unsigned char>(first) * 3u + static_cast<unsigned char>(last);
        return std::uint64_t{1} << (mix % 64);
    }
    static std::uint64_t key_bit(std::string_view key) {
        return key.empty() ? key_bit(0, '\0', '\0') : key_bit(key.size(), key.front(), key.back());
    }
    static std::uint64_t header_key_bit(std::string_view prefix, std::string_view name) {
        return key_bit(prefix.size() + name.size() + 2, prefix.empty() ? '[' : prefix.front(), ']');
    }
    char* begin_header_record(std::string_view prefix, std::size_t lines, std::size_t text_bytes);
    static char* put_header_line(char* out, std::string_view name, std::string_view value);
    static std::string_view cut_name(std::string_view name) {
        return name.substr(0, std::min(name.size(), HEADER_VARIABLE_NAME_MAX));
    }
    bool pending_has(std::string_view key) const;
    void settle() const;

    // Entered lazily by the const readers, hence mutable.
    mutable VariableMap map_;
    // The log of pending writes: records of a kind byte and length-prefixed
    // texts. 'v': key, value. 'h': prefix, a line count, then a name and a
    // value per line.
    mutable std::string pending_;
    mutable std::uint64_t pending_keys_ = 0;
    // The same summary for the keys of the map (erased keys may stay
    // marked): set() looks a key up in the map only when its bit is set.
    mutable std::uint64_t map_keys_ = 0;
};

template <typename Lines>
void RequestVariables::add_header_lines(std::string_view prefix, const Lines& lines) {
    if (map_has_header_keys(prefix)) {
        for (const auto& line : lines) add_header_line(prefix, line.name, line.value);
        return;
    }
    std::size_t count = 0, bytes = 0;
    for (const auto& line : lines) {
        ++count;
        bytes += cut_name(line.name).size() + std::string_view(line.value).size();
    }
    if (count == 0) return;
    char* out = begin_header_record(prefix, count, bytes);
    for (const auto& line : lines) {
        std::string_view name = cut_name(line.name);
        out = put_header_line(out, name, line.value);
        pending_keys_ |= header_key_bit(prefix, name);
    }
}
