#include "cache/freshness.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "http/header.h"

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Calls f(item) for each comma-separated, trimmed, non-empty item.
template <typename F>
void for_each_item(std::string_view value, F f) {
    while (!value.empty()) {
        const size_t comma = value.find(',');
        const std::string_view item = trim(value.substr(0, comma));
        if (!item.empty()) f(item);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
}

// Every value of the header lines named `name`, joined by ", ".
std::string header_values(const HEADER& h, std::string_view name) {
    std::string out;
    for (const HTTP_HEADER& line : h.headers) {
        if (!iequal(line.name, name)) continue;
        if (!out.empty()) out += ", ";
        out += line.value;
    }
    return out;
}

bool has_header(const HEADER& h, std::string_view name) {
    for (const HTTP_HEADER& line : h.headers)
        if (iequal(line.name, name)) return true;
    return false;
}

std::string cache_control_of(const HEADER& h) {
    if (h.cache_control) return *h.cache_control;
    return header_values(h, "Cache-Control");
}

// The end of the freshness lifetime the Expires field gives. The lifetime
// is Expires minus the origin's Date, counted from the time stored, so
// that neither a skewed origin clock nor an age gathered on the way makes
// the object fresh for longer. An Expires that does not parse ("0", "-1")
// means already expired.
std::time_t expires_from(const HEADER& response, std::time_t mtime) {
    // Two Expires lines join into a value that is no date: invalid too.
    const std::time_t expires = http_date_parse(header_values(response, "Expires"));
    if (!expires) return mtime;
    const std::time_t date = http_date_parse(header_values(response, "Date"));
    if (!date) return expires;
    return mtime + std::max<std::time_t>(0, expires - date);
}

}  // namespace

namespace {

// Whether `text` has exactly the shape of `form`: 'D' a digit, 'A' a
// letter, anything else itself. strptime alone skips blanks and takes one
// digit for two, and such dates must count as invalid.
bool date_shape(std::string_view text, std::string_view form) {
    if (text.size() != form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (form[i] == 'D' ? !std::isdigit(c) : form[i] == 'A' ? !std::isalpha(c) : c != form[i])
            return false;
    }
    return true;
}

// Whether the response states how long it stays fresh: Expires (even one
// that makes it stale at once), max-age or s-maxage.
bool explicit_lifetime(const HEADER& response) {
    const std::string cc = cache_control_of(response);
    return response.expires || directive_value(cc, "max-age") >= 0 ||
           directive_value(cc, "s-maxage") >= 0;
}

}  // namespace

namespace {

// The index of a three-letter name in `names` (case-insensitive), or -1.
int name_index(std::string_view text, const std::string_view* names, int count) {
    if (text.size() != 3) return -1;
    for (int i = 0; i < count; ++i) {
        bool same = true;
        for (size_t k = 0; k < 3 && same; ++k)
            same = std::tolower(static_cast<unsigned char>(text[k])) ==
                   std::tolower(static_cast<unsigned char>(names[i][k]));
        if (same) return i;
    }
    return -1;
}

constexpr std::string_view WEEKDAYS[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::string_view WEEKDAY_NAMES[] = {"sunday",   "monday", "tuesday", "wednesday",
                                              "thursday", "friday", "saturday"};
constexpr std::string_view MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};

bool is_weekday(std::string_view text) {
    if (name_index(text, WEEKDAYS, 7) >= 0) return true;
    for (std::string_view name : WEEKDAY_NAMES)
        if (text.size() == name.size() && strncasecmp(text.data(), name.data(), name.size()) == 0)
            return true;
    return false;
}

// The number of the digits (and leading blanks) at `text`.
int number(std::string_view text) {
    int n = 0;
    for (char c : text)
        if (c != ' ') n = n * 10 + (c - '0');
    return n;
}

// Days from 1970-01-01 to the first of month `m` (1-12) of year `y`
// (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, int m) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The seconds of the fields once checked as strptime checks them (day
// 1-31, hour 0-23, minute 0-59, second 0-61); a day past the month's end
// or a leap second carries into the next, as timegm counts them.
std::time_t date_seconds(std::int64_t year, int month, int day, int hour, int minute, int second) {
    if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 61) return 0;
    const std::int64_t days = days_from_civil(year, month + 1) + day - 1;
    const std::int64_t t = days * 86400 + hour * 3600 + minute * 60 + second;
    return t < 0 ? 0 : static_cast<std::time_t>(t);
}

}  // namespace

// Parsed by hand rather than with strptime: the cache checks the dates of
// a stored response on every hit, and strptime's locale look-ups cost
// several thousand instructions a date. Each form is taken exactly as
// strptime took it (names in any case, a full weekday name in the RFC 850
// form, the same ranges, two-digit years from 1969 to 2068).
std::time_t http_date_parse(std::string_view text) {
    const std::string_view s = trim(text);
    // The preferred form, the obsolete RFC 850 form and asctime's form
    // (RFC 9110 section 5.6.7), each exactly.
    if (date_shape(s, "AAA, DD AAA DDDD DD:DD:DD GMT")) {
        if (name_index(s.substr(0, 3), WEEKDAYS, 7) < 0) return 0;
        return date_seconds(number(s.substr(12, 4)), name_index(s.substr(8, 3), MONTHS, 12),
                            number(s.substr(5, 2)), number(s.substr(17, 2)),
                            number(s.substr(20, 2)), number(s.substr(23, 2)));
    }
    if (date_shape(s, "AAA AAA DD DD:DD:DD DDDD") || date_shape(s, "AAA AAA  D DD:DD:DD DDDD")) {
        if (name_index(s.substr(0, 3), WEEKDAYS, 7) < 0) return 0;
        return date_seconds(number(s.substr(20, 4)), name_index(s.substr(4, 3), MONTHS, 12),
                            number(s.substr(8, 2)), number(s.substr(11, 2)),
                            number(s.substr(14, 2)), number(s.substr(17, 2)));
    }
    const size_t comma = s.find(',');
    if (comma == std::string_view::npos ||
        !date_shape(s.substr(comma), ", DD-AAA-DD DD:DD:DD GMT") || !is_weekday(s.substr(0, comma)))
        return 0;
    const std::string_view d = s.substr(comma);
    const int yy = number(d.substr(9, 2));
    return date_seconds(1900 + (yy >= 69 ? yy : yy + 100), name_index(d.substr(5, 3), MONTHS, 12),
                        number(d.substr(2, 2)), number(d.substr(12, 2)), number(d.substr(15, 2)),
                        number(d.substr(18, 2)));
}

bool cacheable_request(const HEADER& request) {
    if (request.type != HEADER_PROXY_FORM && request.type != HEADER_ORIGIN_FORM) return false;
    if (!request.method || *request.method != "GET") return false;
    if (request.range) return false;
    if (request.username && *request.username != "anonymous") return false;
    // The authentication mark also stands for an Authorization field, which
    // the shared-cache rules judge on the response.
    if ((request.flags & HEADER_HAS_AUTH) && !request.authorization) return false;
    return true;
}

bool cacheable_response(const HEADER& response) {
    if (response.type != HEADER_RESPONSE) return false;
    // Other final statuses only when the origin gave them a lifetime of
    // their own (RFC 9111 section 3); a partial answer (206) and a "not
    // modified" (304, which has no body of its own) never.
    if (response.code != 200 && response.code != 302 &&
        (response.code < 200 || response.code == 206 || response.code == 304 ||
         response.code > 599 || !explicit_lifetime(response)))
        return false;
    if (response.location || response.chunked) return false;
    return (response.flags & HEADER_HAS_LENGTH) && response.content_length > 0;
}

bool has_directive(std::string_view value, std::string_view name) {
    bool found = false;
    for_each_item(value, [&](std::string_view item) {
        const std::string_view key = trim(item.substr(0, item.find('=')));
        if (iequal(key, name)) found = true;
    });
    return found;
}

long directive_value(std::string_view value, std::string_view name) {
    long result = -1;
    for_each_item(value, [&](std::string_view item) {
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos || !iequal(trim(item.substr(0, eq)), name)) return;
        std::string number(trim(item.substr(eq + 1)));
        if (number.size() >= 2 && number.front() == '"' && number.back() == '"')
            number = number.substr(1, number.size() - 2);
        if (number.empty() || !std::isdigit(static_cast<unsigned char>(number[0]))) return;
        result = std::strtol(number.c_str(), nullptr, 10);
    });
    return result;
}

const char* shared_cache_refusal(const HEADER& request, const HEADER& response) {
    const std::string cc = cache_control_of(response);
    if (has_directive(cc, "no-store")) return "no-store";
    if (has_directive(cc, "private")) return "private";
    const bool is_public = has_directive(cc, "public");
    if (request.authorization && !is_public && !has_directive(cc, "s-maxage") &&
        !has_directive(cc, "must-revalidate"))
        return "authorization";
    if (has_header(response, "Set-Cookie") && !is_public) return "set-cookie";
    for (const std::string& name : vary_names(response))
        if (name == "*") return "vary";
    return nullptr;
}

std::vector<std::string> vary_names(const HEADER& response) {
    std::vector<std::string> names;
    for_each_item(header_values(response, "Vary"),
                  [&](std::string_view item) { names.push_back(lower(item)); });
    return names;
}

std::string vary_key(const HEADER& request, const std::vector<std::string>& names) {
    std::string key;
    for (const std::string& name : names) {
        if (!key.empty()) key += '\n';
        key += name;
        if (has_header(request, name)) {
            key += '=';
            key += header_values(request, name);
        }
    }
    return key;
}

std::time_t response_age(const HEADER& response) {
    // Only the first member counts; anything but a non-negative number is
    // ignored. Larger values are taken as the largest delta-seconds.
    constexpr std::time_t AGE_MAX = 2147483648;
    const std::string values = header_values(response, "Age");
    const std::string_view first = trim(std::string_view(values).substr(0, values.find(',')));
    if (first.empty()) return 0;
    std::time_t age = 0;
    for (char c : first) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
        age = std::min<std::time_t>(AGE_MAX, age * 10 + (c - '0'));
    }
    return age;
}

void check_header(const HEADER& response, Freshness& f) {
    f.fresh_until = 0;
    f.expires = 0;
    f.last_modified = 0;
    f.expired = false;
    f.violation = false;
    f.must_revalidate = false;
    if (response.expires) f.expires = expires_from(response, f.mtime);
    if (response.last_modified) f.last_modified = http_date_parse(*response.last_modified);
    const std::string cc = cache_control_of(response);
    // s-maxage speaks to shared caches and wins over max-age.
    long max_age = directive_value(cc, "s-maxage");
    if (max_age < 0) max_age = directive_value(cc, "max-age");
    if (max_age >= 0) f.expires = f.mtime + max_age;
    // must-revalidate speaks only of a stale response: it is not served
    // stale, while a fresh one is served as any other.
    f.must_revalidate =
        has_directive(cc, "must-revalidate") || has_directive(cc, "proxy-revalidate");
    if (has_directive(cc, "no-cache") || has_directive(cc, "no-store")) {
        f.expired = true;
        f.violation = true;
    }
    if (f.last_modified && f.last_modified < f.mtime && heuristically_cacheable(response.code))
        f.fresh_until =
            f.mtime + (f.mtime - f.last_modified) * static_cast<std::time_t>(f.lm_factor) / 100;
    // A response is fresh only while its age (now - mtime) is below its
    // freshness lifetime: at an age equal to the lifetime it is stale, so
    // "max-age=0" is never served without asking the origin.
    const std::time_t now = f.now;
    if (!f.expires && !f.fresh_until) f.expired = true;
    if (now >= f.mtime + static_cast<std::time_t>(f.max_age)) f.expired = true;
    if (f.expires && now >= f.expires) f.expired = true;
    if (!f.expires && f.fresh_until && now >= f.fresh_until) f.expired = true;
    if (f.last_modified && now < f.last_modified + static_cast<std::time_t>(f.min_age))
        f.expired = true;
    if (!f.expires && now >= f.mtime + static_cast<std::time_t>(f.validate_age)) f.expired = true;
}

bool request_wants_validation(const HEADER& request, const Freshness& f, bool expired) {
    const std::string cc = cache_control_of(request);
    if (cc.empty()) return expired;
    bool stale = expired;
    const std::time_t now = f.now;
    if (has_directive(cc, "no-cache") || has_directive(cc, "no-store")) stale = true;
    const long max_age = directive_value(cc, "max-age");
    if (max_age >= 0 && max_age < now - f.mtime) stale = true;
    const long min_fresh = directive_value(cc, "min-fresh");
    if (min_fresh >= 0) {
        if (f.expires && f.expires < now + min_fresh)
            stale = true;
        else if (!f.expires && f.fresh_until && f.fresh_until < now + min_fresh)
            stale = true;
    }
    const long max_stale = directive_value(cc, "max-stale");
    if (max_stale >= 0 && !has_directive(cc, "no-cache") && !f.must_revalidate) {
        if (f.expires && max_stale >= now - f.expires)
            stale = false;
        else if (!f.expires && f.fresh_until && max_stale >= now - f.fresh_until)
            stale = false;
    }
    return stale;
}

std::string header_text_with(std::string_view text,
                             const std::vector<std::pair<std::string, std::string>>& lines) {
    // The blank line ends the block: "\r\n\r\n" or "\n\n".
    size_t end = text.find("\r\n\r\n");
    size_t cut = end == std::string_view::npos ? std::string_view::npos : end + 2;
    if (cut == std::string_view::npos) {
        end = text.find("\n\n");
        cut = end == std::string_view::npos ? text.size() : end + 1;
    }
    std::string out(text.substr(0, cut));
    for (const auto& [name, value] : lines) out += name + ": " + value + "\r\n";
    out.append(text.substr(cut));
    return out;
}

bool heuristically_cacheable(int code) {
    switch (code) {
        case 200:
        case 203:
        case 204:
        case 206:
        case 300:
        case 301:
        case 308:
        case 404:
        case 405:
        case 410:
        case 414:
        case 501:
            return true;
        default:
            return false;
    }
}

std::string entity_tag(const HEADER& response) {
    return std::string(trim(header_values(response, "ETag")));
}

bool etag_weak_equal(std::string_view a, std::string_view b) {
    const auto opaque = [](std::string_view tag) {
        tag = trim(tag);
        if (tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/') tag.remove_prefix(2);
        return tag;
    };
    const std::string_view x = opaque(a), y = opaque(b);
    return x.size() >= 2 && x.front() == '"' && x.back() == '"' && x == y;
}

bool if_none_match_hit(std::string_view condition, std::string_view etag) {
    if (trim(condition) == "*") return !etag.empty();
    bool hit = false;
    for_each_item(condition, [&](std::string_view item) {
        if (etag_weak_equal(item, etag)) hit = true;
    });
    return hit;
}

bool not_modified_for(std::string_view if_none_match, std::string_view if_modified_since,
                      const HEADER& stored) {
    // If-None-Match, when present, decides alone (RFC 9110 section 13.2.2).
    if (!trim(if_none_match).empty()) return if_none_match_hit(if_none_match, entity_tag(stored));
    const std::time_t since = http_date_parse(if_modified_since);
    std::time_t modified = stored.last_modified ? http_date_parse(*stored.last_modified) : 0;
    if (!modified) modified = http_date_parse(header_values(stored, "Date"));
    return since && modified && modified <= since;
}

std::vector<std::string> connection_names(const HEADER& response) {
    std::vector<std::string> names;
    for_each_item(header_values(response, "Connection"),
                  [&](std::string_view item) { names.push_back(lower(item)); });
    return names;
}

std::string header_text_updated(std::string_view stored, const HEADER& answer) {
    // Fields a 304 never replaces: the stored body's framing and the
    // fields that are never stored at all.
    static constexpr const char* KEPT[] = {"content-length",
                                           "transfer-encoding",
                                           "connection",
                                           "keep-alive",
                                           "proxy-connection",
                                           "te",
                                           "trailer",
                                           "upgrade",
                                           "set-cookie",
                                           "set-cookie2",
                                           "age",
                                           "warning",
                                           "proxy-authenticate"};
    const std::vector<std::string> listed = connection_names(answer);
    std::string text(stored);
    std::vector<std::pair<std::string, std::string>> lines;
    for (const HTTP_HEADER& line : answer.headers) {
        const std::string name = lower(trim(line.name));
        if (name.empty() || std::find(std::begin(KEPT), std::end(KEPT), name) != std::end(KEPT) ||
            std::find(listed.begin(), listed.end(), name) != listed.end())
            continue;
        text = header_text_without(text, name);
        lines.emplace_back(line.name, line.value);
    }
    return header_text_with(text, lines);
}
