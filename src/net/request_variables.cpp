#include "net/request_variables.h"

#include <cstring>

namespace {

// Kinds of log records.
constexpr char RECORD_VALUE = 'v';   // key, value
constexpr char RECORD_HEADER = 'h';  // prefix, line count, then name, value per line

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char* put_size(char* out, std::size_t n) {
    std::memcpy(out, &n, sizeof n);
    return out + sizeof n;
}

char* put_text(char* out, std::string_view text) {
    out = put_size(out, text.size());
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// Reads the log of pending writes.
class LogReader {
  public:
    explicit LogReader(const std::string& log) : log_(log) {}
    bool done() const { return pos_ >= log_.size(); }
    char kind() { return log_[pos_++]; }
    std::size_t size() {
        std::size_t n = 0;
        std::memcpy(&n, log_.data() + pos_, sizeof n);
        pos_ += sizeof n;
        return n;
    }
    std::string_view text() {
        std::size_t n = size();
        std::string_view t(log_.data() + pos_, n);
        pos_ += n;
        return t;
    }

  private:
    const std::string& log_;
    std::size_t pos_ = 0;
};

// Calls fn(header, prefix, name, value) for every write of the log, in
// order; a key = value write comes with header false, no prefix and the key
// as name. Stops early, returning true, when fn returns true.
template <typename Fn>
bool for_each_write(const std::string& log, Fn fn) {
    LogReader in(log);
    while (!in.done()) {
        if (in.kind() == RECORD_VALUE) {
            std::string_view key = in.text();
            if (fn(false, std::string_view(), key, in.text())) return true;
            continue;
        }
        std::string_view prefix = in.text();
        for (std::size_t lines = in.size(); lines > 0; --lines) {
            std::string_view name = in.text();
            if (fn(true, prefix, name, in.text())) return true;
        }
    }
    return false;
}

// The variable name of a write: the key itself, or for a header line
// prefix + "[" + lower-case name + "]".
void key_of(std::string& key, bool header, std::string_view prefix, std::string_view name) {
    if (!header) {
        key.assign(name);
        return;
    }
    key.assign(prefix).append(1, '[');
    for (char c : name) key.push_back(ascii_lower(c));
    key.append(1, ']');
}

// key_of(prefix, name) == key, without building it.
bool is_key_of(std::string_view key, bool header, std::string_view prefix, std::string_view name) {
    if (!header) return key == name;
    if (key.size() != prefix.size() + name.size() + 2) return false;
    if (key.substr(0, prefix.size()) != prefix || key[prefix.size()] != '[' || key.back() != ']')
        return false;
    std::string_view lowered = key.substr(prefix.size() + 1, name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (lowered[i] != ascii_lower(name[i])) return false;
    }
    return true;
}

// The map's value for `key`, created empty if absent.
std::string& slot(VariableMap& map, std::string_view key) {
    auto it = map.lower_bound(key);
    if (it == map.end() || it->first != key) it = map.emplace_hint(it, key, std::string());
    return it->second;
}

}  // namespace

void RequestVariables::set(std::string_view key, std::string_view value) {
    if (map_keys_ & key_bit(key)) {
        auto it = map_.find(key);
        if (it != map_.end()) {
            it->second.assign(value);
            return;
        }
    }
    std::size_t at = pending_.size();
    pending_.append(1 + 2 * sizeof(std::size_t) + key.size() + value.size(), '\0');
    char* out = pending_.data() + at;
    *out++ = RECORD_VALUE;
    put_text(put_text(out, key), value);
    pending_keys_ |= key_bit(key);
}

void RequestVariables::add_header_line(std::string_view prefix, std::string_view name,
                                       std::string_view value) {
    name = cut_name(name);
    if (map_has_header_keys(prefix)) {
        std::string key;
        key_of(key, true, prefix, name);
        auto it = map_.find(key);
        if (it != map_.end()) {
            it->second.assign(value);
            return;
        }
    }
    put_header_line(begin_header_record(prefix, 1, name.size() + value.size()), name, value);
    pending_keys_ |= header_key_bit(prefix, name);
}

// Whether the map holds any key of the form prefix + "[" ... (usually it
// holds none, and header lines need not be looked up one by one).
bool RequestVariables::map_has_header_keys(std::string_view prefix) const {
    for (auto it = map_.lower_bound(prefix); it != map_.end() && it->first.starts_with(prefix);
         ++it) {
        if (it->first.size() > prefix.size() && it->first[prefix.size()] == '[') return true;
    }
    return false;
}

// Appends a header record for `lines` lines whose names and values hold
// `text_bytes` bytes; returns where the first line goes.
char* RequestVariables::begin_header_record(std::string_view prefix, std::size_t lines,
                                            std::size_t text_bytes) {
    std::size_t at = pending_.size();
    std::size_t size =
        1 + 2 * sizeof(std::size_t) + prefix.size() + lines * 2 * sizeof(std::size_t) + text_bytes;
    pending_.append(size, '\0');
    char* out = pending_.data() + at;
    *out++ = RECORD_HEADER;
    return put_size(put_text(out, prefix), lines);
}

char* RequestVariables::put_header_line(char* out, std::string_view name, std::string_view value) {
    return put_text(put_text(out, name), value);
}

std::string& RequestVariables::operator[](std::string_view key) {
    if (pending_has(key)) settle();
    map_keys_ |= key_bit(key);
    return slot(map_, key);
}

std::size_t RequestVariables::erase(std::string_view key) {
    if (pending_has(key)) settle();
    auto it = map_.find(key);
    if (it == map_.end()) return 0;
    map_.erase(it);
    return 1;
}

void RequestVariables::clear() {
    map_.clear();
    pending_.clear();
    pending_keys_ = 0;
    map_keys_ = 0;
}

void RequestVariables::release() {
    clear();
    std::string().swap(pending_);
}

const VariableMap& RequestVariables::map() const {
    settle();
    return map_;
}

bool RequestVariables::pending_has(std::string_view key) const {
    if (!(pending_keys_ & key_bit(key))) return false;
    return for_each_write(pending_,
                          [key](bool header, std::string_view prefix, std::string_view name,
                                std::string_view) { return is_key_of(key, header, prefix, name); });
}

// Enters the log into the map, in the order written.
void RequestVariables::settle() const {
    std::string key;
    for_each_write(pending_, [this, &key](bool header, std::string_view prefix,
                                          std::string_view name, std::string_view value) {
        key_of(key, header, prefix, name);
        slot(map_, key).assign(value);
        map_keys_ |= key_bit(key);
        return false;
    });
    pending_.clear();
    pending_keys_ = 0;
}
