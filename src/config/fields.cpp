/*
 * Turns configuration value texts into typed values and keeps them in Field objects. Small
 * file-local scanners (blank skipping, bounded digit reading) underlie the integer, size, address,
 * prefix and port readers, and any text they refuse ends in a thrown ConfigError. StringList cuts
 * a text at a separator, and Couple, IpRangeList and PortRangeList build their elements from its
 * pieces. Field::parse stores the text first and then fills the member chosen by the field's type;
 * load_status reads that text from an XML element and turns a ConfigError into a FieldLoad result,
 * and save writes the text back. The pattern-list and score-range helpers at the end do not use
 * Field.
 */
#include "config/fields.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <tuple>

namespace {

// The cast to unsigned char keeps bytes above 127 out of the negative range that std::isspace does
// not accept.
bool is_blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
// Only ASCII digits count, whatever the locale.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Returns the first position at or after i that is not blank, or t.size() when none is left.
size_t skip_blanks(std::string_view t, size_t i) {
    while (i < t.size() && is_blank(t[i])) ++i;
    return i;
}

// Reads the decimal digits at t[i...] into `out`, advancing i. Returns false
// when there is no digit or the number exceeds `limit`.
bool read_digits(std::string_view t, size_t& i, uint64_t limit, uint64_t& out) {
    // The start position shows afterwards whether any digit was consumed.
    size_t start = i;
    uint64_t v = 0;
    while (i < t.size() && is_digit(t[i])) {
        uint64_t d = static_cast<uint64_t>(t[i] - '0');
        // v * 10 + d stays within limit exactly when v <= (limit - d) / 10. With limit 255 and v
        // 25, the digit 6 gives (255 - 6) / 10 = 24 and is refused, while 5 gives 25 and yields
        // 255.
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
        ++i;
    }
    out = v;
    // With no digit, i is left where it was and the result is false.
    return i > start;
}

// Optional leading blanks, optional sign, digits, end of text. Sets
// `negative` and the magnitude.
void read_signed(std::string_view t, uint64_t limit, bool& negative, uint64_t& magnitude) {
    size_t i = skip_blanks(t, 0);
    negative = false;
    // Only '-' sets negative. A blank between the sign and the digits is refused, because
    // read_digits starts right after the sign.
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    // Anything after the digits, trailing blanks included, makes the whole text invalid.
    if (!read_digits(t, i, limit, magnitude) || i != t.size()) throw ConfigError();
}

// A complete decimal number in [lo, hi] after optional leading blanks.
int read_bounded(std::string_view t, int lo, int hi) {
    size_t i = skip_blanks(t, 0);
    uint64_t v = 0;
    // Passing hi as the digit limit refuses a number above hi while it is read. No sign is
    // accepted, so "  80" passes and "80 " or "+80" does not.
    if (!read_digits(t, i, static_cast<uint64_t>(hi), v) || i != t.size()) throw ConfigError();
    if (v < static_cast<uint64_t>(lo)) throw ConfigError();
    return static_cast<int>(v);
}

// The number and unit multiplier of a size text.
void read_size(std::string_view t, uint64_t limit, uint64_t& number, uint64_t& multiplier) {
    size_t i = skip_blanks(t, 0);
    // Only the number is bounded here; the unit is applied afterwards by the callers.
    if (!read_digits(t, i, limit, number)) throw ConfigError();
    i = skip_blanks(t, i);
    // The unit is the next run of non-blank characters; whatever follows it is never examined.
    size_t end = i;
    while (end < t.size() && !is_blank(t[end])) ++end;
    std::string_view unit = t.substr(i, end - i);
    if (unit.empty()) {
        multiplier = 1;
    } else if (xml_iequals(unit, "k") || xml_iequals(unit, "kb") || xml_iequals(unit, "kbit")) {
        multiplier = 1024;
    } else if (xml_iequals(unit, "m") || xml_iequals(unit, "mb") || xml_iequals(unit, "mbit")) {
        multiplier = 1048576;
    } else if (xml_iequals(unit, "g") || xml_iequals(unit, "gb") || xml_iequals(unit, "gbit")) {
        multiplier = 1073741824;
    } else {
        throw ConfigError();
    }
}

}  // namespace

// ---------------------------------------------------------------- readers

int string_to_int(std::string_view text) {
    if (text.empty()) return 0;
    bool negative = false;
    uint64_t m = 0;
    // The limit 2^31 lets "-2147483648" through; a positive magnitude of 2^31 is refused on the
    // next line.
    read_signed(text, uint64_t{1} << 31, negative, m);
    if (!negative && m > static_cast<uint64_t>(std::numeric_limits<int>::max()))
        throw ConfigError();
    // Negating in 64 bits means a magnitude of 2147483648 becomes INT_MIN without overflowing int.
    return negative ? static_cast<int>(-static_cast<int64_t>(m)) : static_cast<int>(m);
}

unsigned string_to_uint(std::string_view text) {
    if (text.empty()) return 0;
    bool negative = false;
    uint64_t m = 0;
    read_signed(text, std::numeric_limits<uint32_t>::max(), negative, m);
    uint32_t v = static_cast<uint32_t>(m);
    // The negation is done in unsigned arithmetic, so "-5" gives 4294967291.
    return negative ? 0u - v : v;
}

double string_to_double(std::string_view text) {
    if (text.empty()) return 0;
    // The copy supplies the terminating NUL that strtod needs and a string_view need not have.
    std::string s(text);
    char* end = nullptr;
    // errno is cleared so that an ERANGE seen afterwards can only come from this call.
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    // Refuses text with no number, any leftover character, a range error, and infinities or NaN
    // that strtod would accept.
    if (end == s.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(d))
        throw ConfigError();
    return d;
}

uint32_t string_to_filesize(std::string_view text) {
    uint64_t n = 0;
    uint64_t mult = 1;
    read_size(text, std::numeric_limits<uint32_t>::max(), n, mult);
    // Both factors fit in 32 bits, but the product wraps: "5G" gives 5 * 1073741824 mod 2^32 =
    // 1073741824.
    return static_cast<uint32_t>(n) * static_cast<uint32_t>(mult);
}

uint64_t string_to_longfilesize(std::string_view text) {
    uint64_t n = 0;
    uint64_t mult = 1;
    read_size(text, std::numeric_limits<uint64_t>::max(), n, mult);
    // A size beyond 64 bits is refused rather than wrapped to a small one.
    if (n > std::numeric_limits<uint64_t>::max() / mult) throw ConfigError();
    return n * mult;
}

// ------------------------------------------------------------ value types

StringList::StringList(std::string_view text, char separator) {
    // An empty text gives an empty list rather than one empty piece.
    if (text.empty()) return;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(separator, start);
        if (pos == std::string_view::npos) {
            // The last piece is added only when it is not empty, so "a,b," gives two pieces.
            if (start < text.size()) emplace_back(text.substr(start));
            return;
        }
        // The piece before each separator is kept even when it is empty, so "a,,b" gives "a", ""
        // and "b".
        emplace_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

bool StringList::has(std::string_view s) const {
    // An empty s is reported absent even when the list holds an empty piece.
    if (s.empty()) return false;
    for (const std::string& e : *this) {
        if (e == s) return true;
    }
    return false;
}

std::string StringList::join(char separator) const {
    std::string out;
    for (size_t i = 0; i < size(); ++i) {
        if (i > 0) out += separator;
        out += (*this)[i];
    }
    return out;
}

// Because a trailing separator adds no piece, "a,b," also passes as a couple.
Couple::Couple(std::string_view text) : StringList(text, ',') {
    if (size() != 2) throw ConfigError();
}

uint32_t address_to_int(std::string_view text) {
    size_t i = skip_blanks(text, 0);
    uint32_t v = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') throw ConfigError();
            ++i;
        }
        uint64_t p = 0;
        if (!read_digits(text, i, 255, p)) throw ConfigError();
        v = v * 256 + static_cast<uint32_t>(p);
    }
    // Trailing blanks or characters after the fourth part are refused.
    if (i != text.size()) throw ConfigError();
    return v;
}

IpAddress range_address(std::string_view text) {
    // A colon is what chooses IPv6 parsing; any other text goes through the dotted IPv4 reader.
    if (text.find(':') == std::string_view::npos) return IpAddress::from_v4(address_to_int(text));
    std::optional<IpAddress> a = ip_parse(text);
    if (!a) throw ConfigError();
    return *a;
}

namespace {

// The block of `prefix` leading bits around address: [first, last].
std::pair<IpAddress, IpAddress> cidr_block(IpAddress address, int prefix) {
    // IPv4 prefixes count within the mapped address's last 32 bits.
    int bits = address.is_v4() ? 96 + prefix : prefix;
    IpAddress first = address, last = address;
    for (size_t i = 0; i < address.bytes.size(); ++i, bits -= 8) {
        const int keep = std::clamp(bits, 0, 8);
        const auto host_mask = static_cast<uint8_t>(0xffu >> keep);
        first.bytes[i] = static_cast<uint8_t>(first.bytes[i] & ~host_mask);
        last.bytes[i] = static_cast<uint8_t>(last.bytes[i] | host_mask);
    }
    return {first, last};
}

}  // namespace

IpRange::IpRange(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        low_text = std::string(text.substr(0, slash));
        const IpAddress base = range_address(low_text);
        // The upper prefix bound follows the base address's family. read_bounded refuses a sign or
        // a trailing blank.
        const int prefix = read_bounded(text.substr(slash + 1), 0, base.is_v4() ? 32 : 128);
        std::tie(low, high) = cidr_block(base, prefix);
        high_text = std::string(text);
        // For the prefix form, both texts hold the whole "a/prefix" text.
        low_text = high_text;
        return;
    }
    size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        // An empty text keeps the member defaults and empty texts.
        if (text.empty()) return;  // the full range
        low_text = high_text = std::string(text);
        low = high = range_address(text);
        return;
    }
    low_text = std::string(text.substr(0, dash));
    high_text = std::string(text.substr(dash + 1));
    std::optional<IpAddress> from, to;
    if (!low_text.empty()) from = range_address(low_text);
    if (!high_text.empty()) to = range_address(high_text);
    // When both ends are given, mixing the two families is refused.
    if (from && to && from->is_v4() != to->is_v4()) throw ConfigError();
    // An open end stays within the family of the other one.
    const bool v4 = from ? from->is_v4() : !to || to->is_v4();
    low = from.value_or(IpAddress::family_min(v4));
    high = to.value_or(IpAddress::family_max(v4));
}

IpRangeList::IpRangeList(std::string_view text) : text_(text) {
    // An empty text yields no ranges, which has() treats as every address. An empty piece such as
    // the middle of "a,,b" becomes a default-constructed range.
    for (const std::string& piece : StringList(text)) ranges_.emplace_back(piece);
}

bool IpRangeList::has(const IpAddress& address) const {
    // An empty list contains every address.
    if (ranges_.empty()) return true;
    for (const IpRange& r : ranges_) {
        if (r.has(address)) return true;
    }
    return false;
}

bool IpRangeList::has(std::string_view address) const {
    if (ranges_.empty()) return true;
    try {
        // A text that is not an address gives false here instead of passing on the ConfigError.
        return has(range_address(address));
    } catch (const ConfigError&) {
        return false;
    }
}

PortRange::PortRange(std::string_view text) {
    size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        // A single port gives a range whose two ends are equal.
        low = high = read_bounded(text, 1, 65535);
        return;
    }
    low = read_bounded(text.substr(0, dash), 1, 65535);
    high = read_bounded(text.substr(dash + 1), 1, 65535);
}

PortRangeList::PortRangeList(std::string_view text) {
    for (const std::string& piece : StringList(text)) emplace_back(piece);
}

bool PortRangeList::has(int port) const {
    // An empty list contains every port.
    if (empty()) return true;
    for (const PortRange& r : *this) {
        if (r.has(port)) return true;
    }
    return false;
}

int StringSelectVector::case_indexof(std::string_view name) const {
    for (size_t i = 0; i < size(); ++i) {
        // The first option that matches wins, so an earlier duplicate name hides a later one.
        if (xml_iequals((*this)[i].name, name)) return static_cast<int>(i);
    }
    throw ConfigError();
}

std::string StringSelectVector::names() const {
    std::string out;
    for (size_t i = 0; i < size(); ++i) {
        if (i > 0) out += ',';
        out += (*this)[i].name;
    }
    return out;
}

// ------------------------------------------------------------------ fields

namespace {

struct TypeName {
    const char* name;
    int type;
};

// type_get searches this table in order, comparing names exactly and case-sensitively.
constexpr TypeName type_names[] = {
    {"INT", FIELD_INT},
    {"UINT", FIELD_UINT},
    {"BOOL", FIELD_BOOL},
    {"STRING", FIELD_STRING},
    {"STRING_SELECT_ONE", FIELD_STRING_SELECT_ONE},
    {"STRING_SELECT_MANY", FIELD_STRING_SELECT_MANY},
    {"STRING_LIST", FIELD_STRING_LIST},
    {"IP_RANGE_LIST", FIELD_IP_RANGE_LIST},
    {"PORT_RANGE_LIST", FIELD_PORT_RANGE_LIST},
    {"STRING_RANGE", FIELD_STRING_RANGE},
    {"INT_RANGE", FIELD_INT_RANGE},
    {"FILE_SIZE", FIELD_FILE_SIZE},
    {"MULTILINE_STRING", FIELD_MULTILINE_STRING},
    {"LONG_FILE_SIZE", FIELD_LONG_FILE_SIZE},
    {"DOUBLE", FIELD_DOUBLE},
};

int int_in_bounds(const std::string& text, int lo, int hi) {
    // Both the parse and the bound check throw ConfigError.
    int v = string_to_int(text);
    if (v < lo || v > hi) throw ConfigError();
    return v;
}

}  // namespace

int Field::type_get(std::string_view type_name) {
    for (const TypeName& t : type_names) {
        if (type_name == t.name) return t.type;
    }
    return -1;
}

int Field::width_for(int field_type) {
    switch (field_type) {
        case FIELD_STRING:
        case FIELD_STRING_LIST:
        case FIELD_IP_RANGE_LIST:
        case FIELD_PORT_RANGE_LIST:
            return 80;
        case FIELD_STRING_SELECT_ONE:
        case FIELD_STRING_SELECT_MANY:
        case FIELD_STRING_RANGE:
            return 0;
        default:
            return 20;
    }
}

std::string Field::possible_values() const {
    // The names come from schema_options, not from the marked options.
    return schema_options.names();
}

std::string Field::nature() const {
    switch (type) {
        case FIELD_INT:
            return "an integer";
        case FIELD_UINT:
            return "a positive integer";
        case FIELD_BOOL:
            return "true or false";
        case FIELD_STRING:
            return "a string";
        case FIELD_STRING_SELECT_ONE:
            return "a string among these values : " + possible_values();
        case FIELD_STRING_SELECT_MANY:
            return "a list of strings among these values : " + possible_values();
        case FIELD_STRING_LIST:
            return "a string list";
        case FIELD_IP_RANGE_LIST:
            return "an IP range list (see manual)";
        case FIELD_PORT_RANGE_LIST:
            return "a port range list (see manual)";
        case FIELD_STRING_RANGE:
            return "a couple of strings among these values : " + possible_values();
        case FIELD_INT_RANGE:
            return "a couple of integers between " + std::to_string(min) + " and " +
                   std::to_string(max) + " inclusive";
        case FIELD_FILE_SIZE:
        case FIELD_LONG_FILE_SIZE:
            return "a file size (for example 120, 10K, 1M)";
        case FIELD_MULTILINE_STRING:
            return "a multi-line string";
        case FIELD_DOUBLE:
            return "a floating point number";
        default:
            return "a string";
    }
}

void Field::parse(const std::string& value_text) {
    // text is assigned before the switch, so it holds the new value even when the parse throws.
    text = value_text;
    switch (type) {
        case FIELD_INT:
            value = string_to_int(text);
            break;
        case FIELD_UINT:
            uvalue = string_to_uint(text);
            break;
        case FIELD_BOOL:
            // Only these four spellings are accepted; "True" is refused.
            if (text == "true" || text == "TRUE")
                value = 1;
            else if (text == "false" || text == "FALSE")
                value = 0;
            else
                throw ConfigError();
            break;
        case FIELD_STRING_SELECT_ONE:
            // A name that is no option marks none and keeps the index.
            for (size_t i = 0; i < options.size(); ++i) {
                // Every mark is recomputed with an exact, case-sensitive comparison; value changes
                // only when some option matches.
                options[i].selected = options[i].name == text;
                if (options[i].selected) value = static_cast<int>(i);
            }
            break;
        case FIELD_STRING_SELECT_MANY: {
            strings = StringList(text);
            uint32_t mask = 0;
            for (size_t i = 0; i < options.size(); ++i) {
                options[i].selected = strings.has(options[i].name);
                // Options past index 31 get their mark but no bit. Selecting option 3 sets bit
                // value 8.
                if (options[i].selected && i < 32) mask |= uint32_t{1} << i;
            }
            value = static_cast<int>(mask);
            break;
        }
        case FIELD_STRING_LIST:
            strings = StringList(text);
            break;
        case FIELD_IP_RANGE_LIST:
            ip_ranges = IpRangeList(text);
            break;
        case FIELD_PORT_RANGE_LIST:
            port_ranges = PortRangeList(text);
            break;
        case FIELD_STRING_RANGE: {
            // Both lookups must succeed before value and value2 are written, so a failed name
            // leaves both unchanged.
            Couple c(text);
            // The first name is looked up in options and the second in schema_options, both
            // ignoring case.
            int first = options.case_indexof(c.first());
            int second = schema_options.case_indexof(c.second());
            value = first;
            value2 = second;
            break;
        }
        case FIELD_INT_RANGE: {
            Couple c(text);
            // Each end is checked on its own against min and max.
            int low = int_in_bounds(c.first(), min, max);
            int high = int_in_bounds(c.second(), min, max);
            value = low;
            value2 = high;
            break;
        }
        case FIELD_FILE_SIZE:
            uvalue = string_to_filesize(text);
            break;
        case FIELD_LONG_FILE_SIZE:
            lvalue = string_to_longfilesize(text);
            break;
        case FIELD_DOUBLE:
            dvalue = string_to_double(text);
            break;
        default:
            break;  // STRING, MULTILINE_STRING: the text is the value
    }
}

FieldLoad Field::load_status(const XmlElement& element) {
    // A disabled field reads nothing and reports success.
    if (!enabled) return FieldLoad::LOADED;
    std::string t = element.string_read(name);
    if (optional) {
        // An absent element returns before any member is changed.
        if (!element.has_child(name)) return FieldLoad::MISSING;
        bool on = false;
        try {
            on = element.check_active(name);
        } catch (const ConfigError&) {
            return FieldLoad::FLAWED_ACTIVE;
        }
        // An inactive optional field keeps its raw text without parsing it, so a value text that
        // would not parse still loads as LOADED.
        active = on;
        if (!active) {
            text = std::move(t);
            return FieldLoad::LOADED;
        }
    }
    try {
        // parse has already stored the text when it throws, so a FLAWED field keeps that text.
        parse(t);
    } catch (const ConfigError&) {
        return FieldLoad::FLAWED;
    }
    return FieldLoad::LOADED;
}

void Field::load(const XmlElement& element) {
    // Every other status, MISSING included, becomes a ConfigError.
    if (load_status(element) != FieldLoad::LOADED) throw ConfigError();
}

void Field::save(tinyxml2::XMLElement* parent) const {
    tinyxml2::XMLElement* e = parent->GetDocument()->NewElement(name.c_str());
    if (optional) e->SetAttribute("active", active ? "true" : "false");
    // An empty text gives an element with no content.
    if (!text.empty()) e->SetText(text.c_str());
    parent->InsertEndChild(e);
}

int profile_find_listed(const std::vector<std::string>& have,
                        const std::vector<std::string>& patterns) {
    if (patterns.empty()) return 1;
    if (have.empty()) return 0;
    bool negated_any = false;
    for (const std::string& p : patterns) {
        // A lone "!" gives an empty name, which matches only an empty string in have.
        bool negated = !p.empty() && p[0] == '!';
        negated_any = negated_any || negated;
        std::string_view name = negated ? std::string_view(p).substr(1) : std::string_view(p);
        if (std::find(have.begin(), have.end(), name) != have.end()) return negated ? 0 : 1;
    }
    // With have {"b"}, the patterns {"!a"} give 1 and the patterns {"a"} give 0.
    return negated_any ? 1 : 0;
}

bool score_range_parse(const std::string& text, int& low, int& high) {
    if (text.empty()) return false;
    // The last "-" that follows a digit splits, so "-5--1" is -5 to -1 and
    // "-1" alone is -1 to -1.
    size_t dash = std::string::npos;
    // The search starts at position 1, so a leading minus never splits. "10-20" splits at 2 and
    // gives 10 to 20.
    for (size_t i = 1; i < text.size(); ++i)
        if (text[i] == '-' && std::isdigit(static_cast<unsigned char>(text[i - 1]))) dash = i;
    if (dash == std::string::npos) {
        // atoi reads the leading number and stops at the first other character, so "7x" gives 7 to
        // 7.
        low = high = std::atoi(text.c_str());
        return true;
    }
    low = std::atoi(text.substr(0, dash).c_str());
    high = std::atoi(text.c_str() + dash + 1);
    return true;
}
