// Field value types and the typed configuration field.
//
// A field's type (named in the section file) decides how its value text is
// read, where the value is kept and the "nature" text used in messages and
// the editor. Every reader here throws ConfigError on a text it does not
// accept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/xml.h"
#include "runtime/ip_address.h"

// ---------------------------------------------------------------- readers

// Decimal number with optional sign and leading blanks, consuming the whole
// text; an empty text gives 0. Numbers outside the 32-bit range are rejected.
int string_to_int(std::string_view text);
// As string_to_int with the unsigned conversion: a leading minus wraps
// around ("-1" gives 4294967295).
unsigned string_to_uint(std::string_view text);
// Floating point number consuming the whole text; an empty text gives 0.
double string_to_double(std::string_view text);
// Unsigned decimal number, optional blanks, optional unit word compared
// ignoring case: k/kb/kbit = 1024, m/mb/mbit = 1048576, g/gb/gbit =
// 1073741824. Text after the unit word is ignored. The product wraps at
// 32 bits.
uint32_t string_to_filesize(std::string_view text);
// As string_to_filesize, computed in 64 bits.
uint64_t string_to_longfilesize(std::string_view text);

// ------------------------------------------------------------ value types

// An ordered list of strings, cut at every separator without trimming. Two
// separators in a row or a leading separator give an empty piece; a trailing
// separator gives no empty last piece; an empty text gives an empty list.
class StringList : public std::vector<std::string> {
  public:
    StringList() = default;
    explicit StringList(std::string_view text, char separator = ',');
    // True if some element equals `s` byte for byte; an empty `s` is never
    // found.
    bool has(std::string_view s) const;
    // The elements joined by `separator`.
    std::string join(char separator = ',') const;
};

// A comma-separated pair: exactly two elements, else ConfigError.
class Couple : public StringList {
  public:
    explicit Couple(std::string_view text);
    const std::string& first() const { return (*this)[0]; }
    const std::string& second() const { return (*this)[1]; }
};

// Leading blanks skipped, then exactly four dot-separated complete decimal
// numbers 0..255. Returns the address as a host-order number.
uint32_t address_to_int(std::string_view text);

// An address of a range or list: IPv4 through address_to_int, IPv6 (a text
// with a ":") in its RFC 4291 form without brackets or zone.
IpAddress range_address(std::string_view text);

// An inclusive range of addresses: "a", "a-b", "-b", "a-", "a/prefix" or
// "" (all addresses of both families). IPv4 forms are as they always were
// and hold IPv4 addresses only ("-b" starts at 0.0.0.0, "a-" ends at
// 255.255.255.255); the same forms take IPv6 addresses ("2001:db8::1-
// 2001:db8::ff", "-::ffff"), and "a/prefix" is a CIDR block of either family
// (prefix 0..32 or 0..128; host bits are ignored). Both ends of "a-b" are of
// one family. A range whose low end is above its high end contains nothing.
struct IpRange {
    IpAddress low = IpAddress::family_min(false);
    IpAddress high = IpAddress::family_max(false);
    std::string low_text;
    std::string high_text;

    IpRange() = default;
    explicit IpRange(std::string_view text);
    bool has(const IpAddress& address) const { return low <= address && address <= high; }
    bool has(uint32_t address) const { return has(IpAddress::from_v4(address)); }
};

// A comma-separated list of IpRange with the text it was built from. An
// empty list contains every address; an empty piece is the full range.
class IpRangeList {
  public:
    IpRangeList() = default;
    explicit IpRangeList(std::string_view text);
    bool has(const IpAddress& address) const;
    bool has(uint32_t address) const { return has(IpAddress::from_v4(address)); }
    // False for a text that is no address (unless the list is empty).
    bool has(std::string_view address) const;
    const std::string& text_get() const { return text_; }
    const std::vector<IpRange>& ranges() const { return ranges_; }

  private:
    std::vector<IpRange> ranges_;
    std::string text_;
};

// An inclusive port range: "p" or "p-q", every number 1..65535.
struct PortRange {
    int low = 0;
    int high = 0;

    PortRange() = default;
    explicit PortRange(std::string_view text);
    bool has(int port) const { return low <= port && port <= high; }
};

// A comma-separated list of PortRange. An empty list contains every port.
class PortRangeList : public std::vector<PortRange> {
  public:
    PortRangeList() = default;
    explicit PortRangeList(std::string_view text);
    bool has(int port) const;
};

// One option of a choice field.
struct StringSelect {
    std::string name;     // the value written in the configuration file
    std::string comment;  // label shown; the name when the schema gives none
    std::string desc;     // help text
    bool selected = false;
};

class StringSelectVector : public std::vector<StringSelect> {
  public:
    // Position of the first option whose name equals `name` ignoring case;
    // ConfigError when there is none.
    int case_indexof(std::string_view name) const;
    // Names of the options joined by ",".
    std::string names() const;
};

// ------------------------------------------------------------------ fields

// Field type numbers as the section file names them (number 9 is unused).
enum FieldType : int {
    FIELD_INT = 0,
    FIELD_UINT = 1,
    FIELD_BOOL = 2,
    FIELD_STRING = 3,
    FIELD_STRING_SELECT_ONE = 4,
    FIELD_STRING_SELECT_MANY = 5,
    FIELD_STRING_LIST = 6,
    FIELD_IP_RANGE_LIST = 7,
    FIELD_PORT_RANGE_LIST = 8,
    FIELD_STRING_RANGE = 10,
    FIELD_INT_RANGE = 11,
    FIELD_FILE_SIZE = 12,
    FIELD_MULTILINE_STRING = 13,
    FIELD_LONG_FILE_SIZE = 14,
    FIELD_DOUBLE = 15,
};

// How a field's load went (see Field::load_status).
enum class FieldLoad {
    LOADED,         // value read (or the field is disabled or inactive)
    MISSING,        // optional field whose element is absent: keeps its values
    FLAWED,         // the value text does not fit the field's type
    FLAWED_ACTIVE,  // the "active" attribute is neither "true" nor "false"
};

// One typed value. Copied by value; entries copy their subsection's
// template.
class Field {
  public:
    bool enabled = true;  // a disabled field is neither loaded nor shown
    std::string name;     // element name
    int type = FIELD_STRING;
    std::string comment;  // short label
    std::string desc;     // help text
    int width = 20;       // input box size in the editor
    int min = 0;          // INT_RANGE bounds
    int max = 0;
    bool optional = false;  // carries an "active" attribute
    bool active = false;
    int value = 0;                      // INT, BOOL, SELECT_ONE index, SELECT_MANY mask,
                                        // INT_RANGE low, STRING_RANGE first index
    int value2 = 0;                     // INT_RANGE high, STRING_RANGE second index
    unsigned uvalue = 0;                // UINT, FILE_SIZE
    uint64_t lvalue = 0;                // LONG_FILE_SIZE
    std::string text;                   // the value exactly as written (saved back)
    StringList strings;                 // STRING_LIST, STRING_SELECT_MANY
    IpRangeList ip_ranges;              // IP_RANGE_LIST
    PortRangeList port_ranges;          // PORT_RANGE_LIST
    StringSelectVector options;         // options with current marks
    StringSelectVector schema_options;  // options with declared defaults
    double dvalue = 0;                  // DOUBLE

    // Type number of a type name such as "PORT_RANGE_LIST"; -1 if unknown.
    static int type_get(std::string_view type_name);
    // Editor width for a type: 80, 0 for choice types, 20 for the rest.
    static int width_for(int type);

    // "an integer", "a string among these values : a,b", ...
    std::string nature() const;
    // The option names joined by "," (empty for non-choice types).
    std::string possible_values() const;

    // Sets `text` and parses it into the value members by type. Throws
    // ConfigError when the text does not fit; `text` is set either way and
    // the value members keep what they held before the failing part.
    void parse(const std::string& value_text);

    // Reads the field from the child of `element` named after it (see
    // FieldLoad). Never throws.
    FieldLoad load_status(const XmlElement& element);
    // As load_status, but throws ConfigError unless the value was loaded.
    void load(const XmlElement& element);
    // Appends the field's element to `parent`: `text` as content and, for an
    // optional field, the "active" attribute.
    void save(tinyxml2::XMLElement* parent) const;
};

// An ordered vector of fields; position k is the field declared n="k".
class FieldVector : public std::vector<Field> {};

// ------------------------------------------------------- pattern-list fit

// Whether the pattern list fits the names a request (or user) has:
// 1 fits, 0 does not.
//  - an empty `patterns` always fits (no condition);
//  - otherwise an empty `have` never fits, even when every pattern is
//    negated;
//  - patterns are walked in order; "!name" is negated. At the first pattern
//    whose name occurs in `have` (exact, case-sensitive) the walk stops:
//    1 for a plain pattern, 0 for a negated one;
//  - with no hit the list fits only if some pattern was negated.
// The empty pattern list, by far the most common, is decided inline: rules
// test several lists per request.
int profile_find_listed(const std::vector<std::string>& have,
                        const std::vector<std::string>& patterns);
inline int profile_find(const std::vector<std::string>& have,
                        const std::vector<std::string>& patterns) {
    return patterns.empty() ? 1 : profile_find_listed(have, patterns);
}

// A score range as the category rules spell it: "low-high" split at the
// last "-" that follows a digit (so either bound may be negative), or one
// number for both; false when the text is empty.
bool score_range_parse(const std::string& text, int& low, int& high);
