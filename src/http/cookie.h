// Cookie header values as text: parsing a "Cookie" or "Set-Cookie" value
// into its pairs and attributes, and writing the normal form back.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// One part of a cookie value: "name=value", or a flag attribute without a
// value ("Secure", "HttpOnly"), which keeps its place in the normal form.
struct CookiePair {
    std::string name;
    std::string value;
    bool has_value = true;
};

// A parsed cookie value.
class CookieHeader {
  public:
    CookieHeader() = default;
    explicit CookieHeader(std::string_view text) { Parse(text); }

    // Replaces the content by the parse of `text`. Parts are split at ";",
    // leading blanks skipped and split at the first "="; "version",
    // "domain", "path" and "expires" (also with a "$" in front, any case) go
    // to their fields; an expiry date that does not parse stays an ordinary
    // pair. Parts with an empty name are dropped.
    void Parse(std::string_view text);

    // The normal form: the pairs joined by "; ", then "; domain=",
    // "; path=", "; expires=" (as "%a, %d-%b-%Y %H:%M:%S GMT") and
    // "; version=" when set. Empty when there are no pairs.
    std::string Build() const;

    bool has_expiry = false;
    int version = 0;
    std::string domain;
    std::string path;
    std::vector<CookiePair> pairs;
    struct tm expiry {};  // UTC, normalised (weekday set)
};

// Parses an expiry date in one of the cookie date forms
// ("%a, %d-%b-%Y %H:%M:%S GMT", the same with a two-digit year,
// "%a, %d %b %Y %T GMT"); false when none fits the whole text.
bool cookie_date_parse(std::string_view text, struct tm& out);

// A cookie text as the log shows it: names and the values of the domain,
// path, expires, max-age and version attributes; the values of the cookies
// themselves (session keys and the like) as "(hidden)".
std::string cookie_log_text(std::string_view text);
