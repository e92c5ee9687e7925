#include "http/cookie.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "logging/log.h"

namespace {

constexpr int LOG_COOKIE_DEBUG = LOG_DEBUG | LOG_COOKIE;
constexpr int LOG_COOKIE_WARNING = LOG_WARNINGS | LOG_COOKIE;

constexpr const char* COOKIE_DATE_FORMAT = "%a, %d-%b-%Y %H:%M:%S GMT";

bool name_is(std::string_view name, const char* attribute) {
    if (!name.empty() && name.front() == '$') name.remove_prefix(1);
    const std::string_view a(attribute);
    return name.size() == a.size() && strncasecmp(name.data(), a.data(), a.size()) == 0;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A version number: decimal, 0 for a text without digits, clamped to the
// range of int (an overlong number must not overflow).
int version_of(std::string_view value) {
    const std::string text(value);
    errno = 0;
    const long n = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(n, INT_MIN, INT_MAX));
}

}  // namespace

std::string cookie_log_text(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t semi = text.find(';');
        const std::string_view part = text.substr(0, semi);
        text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
        const std::size_t eq = part.find('=');
        const std::string_view name = trim_blanks(part.substr(0, eq));
        if (!out.empty()) out += "; ";
        out.append(name);
        if (eq == std::string_view::npos) continue;
        const bool attribute = name_is(name, "version") || name_is(name, "domain") ||
                               name_is(name, "path") || name_is(name, "expires") ||
                               name_is(name, "max-age");
        out += '=';
        if (attribute)
            out.append(trim_blanks(part.substr(eq + 1)));
        else
            out += "(hidden)";
    }
    return out;
}

bool cookie_date_parse(std::string_view text, struct tm& out) {
    static constexpr const char* FORMATS[] = {COOKIE_DATE_FORMAT, "%a, %d-%b-%y %H:%M:%S GMT",
                                              "%a, %d %b %Y %T GMT"};
    const std::string s(trim_blanks(text));
    for (const char* format : FORMATS) {
        struct tm t {};
        const char* rest = strptime(s.c_str(), format, &t);
        if (rest == nullptr || *rest != '\0') continue;
        // "%Y" also takes a two-digit year (as the year 15): that is the
        // two-digit form's to read.
        if (format != FORMATS[1] && t.tm_year + 1900 < 1000) continue;
        // Normalise (weekday and day of year from the date itself).
        const time_t when = timegm(&t);
        if (gmtime_r(&when, &out) == nullptr) continue;
        return true;
    }
    return false;
}

void CookieHeader::Parse(std::string_view text) {
    *this = CookieHeader();
    putlog(LOG_COOKIE_DEBUG, "%s: %s", "Parse", cookie_log_text(text).c_str());
    while (!text.empty()) {
        const std::size_t semi = text.find(';');
        std::string_view part = text.substr(0, semi);
        text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
        part = trim_blanks(part);
        const std::size_t eq = part.find('=');
        const std::string_view name = trim_blanks(part.substr(0, eq));
        if (name.empty()) continue;
        if (eq == std::string_view::npos) {
            pairs.push_back({std::string(name), std::string(), false});
            continue;
        }
        const std::string_view value = trim_blanks(part.substr(eq + 1));
        if (name_is(name, "version")) {
            version = version_of(value);
        } else if (name_is(name, "domain")) {
            domain = value;
        } else if (name_is(name, "path")) {
            path = value;
        } else if (name_is(name, "expires") && cookie_date_parse(value, expiry)) {
            has_expiry = true;
        } else {
            if (name_is(name, "expires"))
                putlog(LOG_COOKIE_WARNING, "%s: failed: cookie expiry time: %.*s", "Parse",
                       static_cast<int>(value.size()), value.data());
            pairs.push_back({std::string(name), std::string(value), true});
        }
    }
}

std::string CookieHeader::Build() const {
    if (pairs.empty()) return {};
    std::string out;
    for (const CookiePair& p : pairs) {
        if (!out.empty()) out += "; ";
        out += p.name;
        if (p.has_value) out += "=" + p.value;
    }
    if (!domain.empty()) out += "; domain=" + domain;
    if (!path.empty()) out += "; path=" + path;
    if (has_expiry) {
        char date[64];
        if (strftime(date, sizeof date, COOKIE_DATE_FORMAT, &expiry) > 0)
            out += std::string("; expires=") + date;
    }
    if (version != 0) out += "; version=" + std::to_string(version);
    putlog(LOG_COOKIE_DEBUG, "%s: %s", "Build", cookie_log_text(out).c_str());
    return out;
}
