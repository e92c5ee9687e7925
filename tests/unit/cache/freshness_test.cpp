/*
 * Unit tests for the cache's HTTP logic: date parsing and formatting, which requests and responses
 * may be cached, why a shared cache refuses to store, Vary keys, freshness lifetimes, request
 * directives that force validation, editing header text and answering conditional requests. The
 * `response` and `request` helpers turn raw field text into parsed headers, and `rule` gives a
 * `Freshness` record with fixed bounds around the instant T0. Freshness cases fill that record,
 * call `check_header`, and then read the `expired`, `violation` or `fresh_until` it leaves. The
 * age cases first move `mtime` back by `response_age`.
 */
#include "cache/freshness.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <string_view>

#include "http/header.h"
#include "http/time_util.h"

namespace {

// Wraps the fields in a status line and the closing blank line, so each field passed in must
// already end in \r\n. A parse failure is recorded by EXPECT_TRUE without stopping the test.
HeaderPtr response(const std::string& fields, const std::string& status = "200 OK") {
    HeaderPtr h = http_header_parse_response("HTTP/1.1 " + status + "\r\n" + fields + "\r\n");
    EXPECT_TRUE(h);
    return h;
}

// Always builds a GET for an absolute URI with a Host field, so `cacheable_request` sees a plain
// GET unless the extra fields add something such as Range.
HeaderPtr request(const std::string& fields) {
    HeaderPtr h = http_header_parse_request(
        "GET http://example.org/x HTTP/1.1\r\nHost: example.org\r\n" + fields + "\r\n");
    EXPECT_TRUE(h);
    return h;
}

// A fixed instant, so every case is an offset from it and gives the same results on every run.
constexpr std::time_t T0 = 1700000000;

// The stored time is T0 and both bounds are one day (86400 s). With lm_factor 10 the heuristic
// lifetime is a tenth of the time since Last-Modified: 1000 s gives 100 s, as LastModifiedFactor
// checks.
Freshness rule(std::time_t now) {
    Freshness f;
    f.now = now;
    f.mtime = T0;
    f.max_age = 86400;
    f.validate_age = 86400;
    f.lm_factor = 10;
    return f;
}

TEST(HttpDate, ParsesAndFormatsBothWays) {
    // The second value is the same instant as the text, so the parse and the format are checked as
    // inverses. Text that is not a date gives 0, not an error.
    EXPECT_EQ(http_date_parse("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date_parse("yesterday"), 0);
    EXPECT_EQ(http_date_parse(""), 0);
}

// The dates as strptime and timegm read them, for the forms the parser
// takes: the parser must give the same second (or 0) for every text.
std::time_t strptime_reference(const std::string& text) {
    // Trims spaces and tabs in front, and spaces, tabs and a trailing CR behind, as a raw header
    // value may carry. An all-blank text becomes empty.
    const size_t b = text.find_first_not_of(" \t");
    const size_t e = text.find_last_not_of(" \t\r");
    const std::string s = b == std::string::npos ? "" : text.substr(b, e - b + 1);
    // IMF-fixdate, asctime and RFC 850 forms. In the shapes, D needs a digit, A needs a letter and
    // any other character must match itself. asctime has two shapes, for a two-digit day and a
    // space-padded day.
    const char* formats[] = {"%a, %d %b %Y %T GMT", "%a %b %e %T %Y", "%A, %d-%b-%y %T GMT"};
    const char* shapes[] = {"AAA, DD AAA DDDD DD:DD:DD GMT", "AAA AAA DD DD:DD:DD DDDD",
                            "AAA AAA  D DD:DD:DD DDDD"};
    // The length must match exactly, so an extra space, a one-digit hour or trailing text rules
    // out a shape before strptime, which is looser, ever sees the text.
    auto shaped = [](std::string_view t, std::string_view form) {
        if (t.size() != form.size()) return false;
        for (size_t i = 0; i < form.size(); ++i) {
            const auto c = static_cast<unsigned char>(t[i]);
            if (form[i] == 'D' ? !isdigit(c) : form[i] == 'A' ? !isalpha(c) : c != form[i])
                return false;
        }
        return true;
    };
    const char* format = nullptr;
    if (shaped(s, shapes[0]))
        format = formats[0];
    else if (shaped(s, shapes[1]) || shaped(s, shapes[2]))
        format = formats[1];
    else if (const size_t comma = s.find(',');
             comma != std::string::npos &&
             shaped(std::string_view(s).substr(comma), ", DD-AAA-DD DD:DD:DD GMT"))
        format = formats[2];
    if (format == nullptr) return 0;
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    // strptime must use up the whole text; anything left over means no date.
    if (end == nullptr || *end != '\0') return 0;
    const std::time_t t = timegm(&tm);
    // Instants before 1970 give 0, the same as text that is not a date. For example, "31 Dec 1969
    // 23:59:59" becomes -1 and then 0.
    return t < 0 ? 0 : t;
}

TEST(HttpDate, ReadsEveryFormAsStrptimeDid) {
    const char* texts[] = {"Sun, 06 Nov 1994 08:49:37 GMT",   "sUN, 06 nov 1994 08:49:37 GMT",
                           "Sunday, 06-Nov-94 08:49:37 GMT",  "SUNDAY, 06-NOV-94 08:49:37 GMT",
                           "Sun, 06-Nov-94 08:49:37 GMT",     "Sund, 06-Nov-94 08:49:37 GMT",
                           "Sundays, 06-Nov-94 08:49:37 GMT", "Thurs, 06-Nov-94 08:49:37 GMT",
                           "x, 06-Nov-94 08:49:37 GMT",       ", 06-Nov-94 08:49:37 GMT",
                           "Sun, 06-Nov-68 08:49:37 GMT",     "Sun, 06-Nov-69 08:49:37 GMT",
                           "Sun, 06-Nov-00 08:49:37 GMT",     "Sun Nov  6 08:49:37 1994",
                           "Sun Nov 06 08:49:37 1994",        "Sun Nov  0 08:49:37 1994",
                           "Xyz, 06 Nov 1994 08:49:37 GMT",   "Sun, 06 Nox 1994 08:49:37 GMT",
                           "Sun, 00 Nov 1994 08:49:37 GMT",   "Sun, 31 Feb 1994 08:49:37 GMT",
                           "Sun, 32 Jan 1994 08:49:37 GMT",   "Sun, 06 Nov 1994 24:00:00 GMT",
                           "Sun, 06 Nov 1994 23:60:00 GMT",   "Sun, 31 Dec 1994 23:59:60 GMT",
                           "Sun, 31 Dec 1994 23:59:61 GMT",   "Sun, 31 Dec 1994 23:59:62 GMT",
                           "Sun, 29 Feb 2000 12:00:00 GMT",   "Sun, 29 Feb 1900 12:00:00 GMT",
                           "Sun, 01 Jan 1970 00:00:00 GMT",   "Sun, 31 Dec 1969 23:59:59 GMT",
                           "Sun, 01 Jan 0000 00:00:00 GMT",   "Sun, 31 Dec 9999 23:59:59 GMT",
                           "Sun, 06 Nov 1994 08:49:37 gmt",   "  Sun, 06 Nov 1994 08:49:37 GMT\r",
                           "Sun,  6 Nov 1994 08:49:37 GMT",   "Sun, 06 Nov 1994 08:49:37 GMT x",
                           "Tue, 15 May 2035 01:02:03 GMT",   "Wed, 01 Sep 2021 10:00:00 GMT",
                           "Mon Jan 31 23:59:59 2024",        "Fri Dec 31 00:00:00 1999"};
    // Each fixed text is checked against the reference, and the text is printed on failure. The
    // list covers wrong letter case, bad weekdays and months, out-of-range fields, leap days and
    // two-digit years.
    for (const char* t : texts) EXPECT_EQ(http_date_parse(t), strptime_reference(t)) << t;
    // Every month and the carry of each field, in each form.
    for (int m = 0; m < 12; ++m)
        for (const char* day : {"01", "28", "29", "30", "31"}) {
            // 12 months by 5 days by 3 forms gives 180 dates. Days such as 30 Feb do not exist, so
            // the parser must handle them as timegm does after strptime.
            static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
            const std::string mon = names[m];
            for (const std::string& t :
                 {"Sat, " + std::string(day) + " " + mon + " 2023 23:59:59 GMT",
                  "Saturday, " + std::string(day) + "-" + mon + "-23 00:00:00 GMT",
                  "Sat " + mon + " " + day + " 12:30:45 2024"})
                EXPECT_EQ(http_date_parse(t), strptime_reference(t)) << t;
        }
}

TEST(Cacheable, ResponsesAndRequests) {
    // A known, nonzero Content-Length is needed: chunked, absent and zero lengths are refused. So
    // are a 302 with Location and a plain 404.
    EXPECT_TRUE(cacheable_response(*response("Content-Length: 5\r\n")));
    EXPECT_FALSE(cacheable_response(*response("Transfer-Encoding: chunked\r\n")));
    EXPECT_FALSE(cacheable_response(*response("")));  // no length
    EXPECT_FALSE(cacheable_response(*response("Content-Length: 0\r\n")));
    EXPECT_FALSE(
        cacheable_response(*response("Content-Length: 5\r\nLocation: /y\r\n", "302 Found")));
    EXPECT_FALSE(cacheable_response(*response("Content-Length: 5\r\n", "404 Not Found")));
    // Other final statuses with a lifetime of their own.
    struct Case {
        const char* status;
        const char* fields;
        // Other statuses are cacheable only with an explicit lifetime (max-age, s-maxage or
        // Expires); `public` alone is not enough. 206 and 304 are never cacheable, and a Location
        // field rules the response out.
        bool cacheable;
    } cases[] = {
        {"404 Not Found", "Cache-Control: max-age=60\r\n", true},
        {"503 Unavailable", "Cache-Control: s-maxage=60\r\n", true},
        {"299 Whatever", "Expires: 0\r\n", true},
        {"301 Moved", "Cache-Control: max-age=60\r\n", true},
        {"206 Partial", "Cache-Control: max-age=60\r\n", false},
        {"304 Not Modified", "Cache-Control: max-age=60\r\n", false},
        {"410 Gone", "Cache-Control: public\r\n", false},
        {"404 Not Found", "Cache-Control: max-age=60\r\nLocation: /y\r\n", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cacheable_response(
                      *response(std::string("Content-Length: 5\r\n") + c.fields, c.status)),
                  c.cacheable)
            << c.status << " " << c.fields;
    // A GET with no Range is cacheable. Range and POST are not.
    EXPECT_TRUE(cacheable_request(*request("")));
    EXPECT_FALSE(cacheable_request(*request("Range: bytes=0-1\r\n")));
    HeaderPtr post = http_header_parse_request(
        "POST http://example.org/x HTTP/1.1\r\nHost: example.org\r\n\r\n");
    ASSERT_TRUE(post);
    EXPECT_FALSE(cacheable_request(*post));
}

// The shared-cache rules, one row per case: response fields, request
// fields, expected refusal (empty: stored).
TEST(SharedCache, StoringRules) {
    struct Case {
        const char* response;
        const char* request;
        // The reason `shared_cache_refusal` gives. An empty string stands for its null result,
        // meaning the response may be stored.
        std::string refusal;
    } cases[] = {
        {"Content-Length: 5\r\n", "", ""},
        {"Content-Length: 5\r\nCache-Control: no-store\r\n", "", "no-store"},
        {"Content-Length: 5\r\nCache-Control: max-age=60, private\r\n", "", "private"},
        {"Content-Length: 5\r\n", "Authorization: Basic dTpw\r\n", "authorization"},
        {"Content-Length: 5\r\nCache-Control: public\r\n", "Authorization: Basic dTpw\r\n", ""},
        {"Content-Length: 5\r\nCache-Control: s-maxage=10\r\n", "Authorization: Basic dTpw\r\n",
         ""},
        {"Content-Length: 5\r\nCache-Control: must-revalidate\r\n", "Authorization: Basic dTpw\r\n",
         ""},
        {"Content-Length: 5\r\nSet-Cookie: a=b\r\n", "", "set-cookie"},
        {"Content-Length: 5\r\nSet-Cookie: a=b\r\nCache-Control: public\r\n", "", ""},
        {"Content-Length: 5\r\nVary: *\r\n", "", "vary"},
        {"Content-Length: 5\r\nVary: Accept-Encoding, *\r\n", "", "vary"},
        {"Content-Length: 5\r\nVary: Accept-Language\r\n", "", ""},
    };
    for (const Case& c : cases) {
        const char* got = shared_cache_refusal(*request(c.request), *response(c.response));
        // A null pointer cannot go into a std::string, so it is turned into an empty string before
        // the compare.
        EXPECT_EQ(got ? std::string(got) : std::string(), c.refusal) << c.response << c.request;
    }
}

TEST(SharedCache, VaryKeyFollowsTheNamedFields) {
    const auto names =
        vary_names(*response("Content-Length: 5\r\nVary: Accept-Language, X-Mode\r\n"));
    ASSERT_EQ(names.size(), 2u);
    // The key uses the value of each named field. The field name's letter case does not change it,
    // but a different value, an absent field or an extra named field present each give a different
    // key.
    const std::string fr = vary_key(*request("Accept-Language: fr\r\n"), names);
    EXPECT_EQ(fr, vary_key(*request("accept-language: fr\r\n"), names));
    EXPECT_NE(fr, vary_key(*request("Accept-Language: de\r\n"), names));
    EXPECT_NE(fr, vary_key(*request(""), names));
    EXPECT_NE(fr, vary_key(*request("Accept-Language: fr\r\nX-Mode: a\r\n"), names));
}

TEST(Freshness, LastModifiedFactor) {
    // Stored 1000 s after its Last-Modified with a factor of 10: fresh for 100 s.
    const std::string lm = "Last-Modified: " + http_date(T0 - 1000) + "\r\n";
    // At +99 the 100 s lifetime has not run out, and `fresh_until` is stored time plus lifetime
    // (T0 + 100). At +101 it has run out.
    Freshness f = rule(T0 + 99);
    check_header(*response("Content-Length: 5\r\n" + lm), f);
    EXPECT_FALSE(f.expired);
    EXPECT_EQ(f.fresh_until, T0 + 100);
    f = rule(T0 + 101);
    check_header(*response("Content-Length: 5\r\n" + lm), f);
    EXPECT_TRUE(f.expired);
}

TEST(Freshness, ResponseDirectives) {
    struct Case {
        std::string fields;
        std::time_t now;
        bool expired, violation;
    } cases[] = {
        {"Cache-Control: max-age=60\r\n", T0 + 59, false, false},
        {"Cache-Control: max-age=60\r\n", T0 + 61, true, false},
        {"Cache-Control: max-age=600, s-maxage=10\r\n", T0 + 11, true, false},
        // must-revalidate speaks only of a stale response.
        {"Cache-Control: max-age=60, must-revalidate\r\n", T0 + 1, false, false},
        {"Cache-Control: max-age=60, must-revalidate\r\n", T0 + 61, true, false},
        {"Cache-Control: no-cache\r\n", T0, true, true},
        {"Expires: " + http_date(T0 + 30) + "\r\n", T0 + 29, false, false},
        {"Expires: " + http_date(T0 + 30) + "\r\n", T0 + 31, true, false},
        {"", T0, true, false},                                           // nothing to go by
        {"Cache-Control: max-age=999999\r\n", T0 + 86401, true, false},  // the rule's max_age
    };
    for (const Case& c : cases) {
        Freshness f = rule(c.now);
        check_header(*response("Content-Length: 5\r\n" + c.fields), f);
        EXPECT_EQ(f.expired, c.expired) << c.fields << " at +" << c.now - T0;
        EXPECT_EQ(f.violation, c.violation) << c.fields;
    }
}

// Fresh only while the age is below the lifetime, one row per case: the
// response's fields, seconds since it arrived, expected staleness. The
// object counts as stored at its arrival less its Age, as the cache does.
TEST(Freshness, AgeAgainstLifetime) {
    // `hour_behind` is an origin clock one hour slow. Expires T0-3570 against Date T0-3600 still
    // gives a 30 s lifetime.
    const std::string date = "Date: " + http_date(T0) + "\r\n";
    const std::string hour_behind = "Date: " + http_date(T0 - 3600) + "\r\n";
    struct Case {
        std::string fields;
        std::time_t since_arrival;
        bool expired;
    } cases[] = {
        {"Cache-Control: max-age=0\r\n", 0, true},
        {"Cache-Control: max-age=1\r\n", 0, false},
        {"Cache-Control: max-age=1\r\n", 1, true},
        {"Cache-Control: max-age=60\r\n", 59, false},
        {"Cache-Control: max-age=60\r\n", 60, true},
        {"Cache-Control: s-maxage=0, max-age=60\r\n", 0, true},
        // An age gathered on the way counts against the lifetime.
        {"Cache-Control: max-age=60\r\nAge: 50\r\n", 9, false},
        {"Cache-Control: max-age=60\r\nAge: 50\r\n", 10, true},
        {"Cache-Control: max-age=60\r\nAge: 60\r\n", 0, true},
        {"Cache-Control: max-age=60\r\nAge: 10, 50\r\n", 49, false},  // the first member
        {"Cache-Control: max-age=60\r\nAge: -5\r\n", 59, false},      // not a number: ignored
        {"Cache-Control: max-age=60\r\nAge: 99999999999999999999\r\n", 0, true},
        // Expires counts from the origin's Date, whatever its clock says.
        {"Expires: " + http_date(T0) + "\r\n" + date, 0, true},
        {"Expires: " + http_date(T0 + 30) + "\r\n" + date, 29, false},
        {"Expires: " + http_date(T0 + 30) + "\r\n" + date, 30, true},
        {"Expires: " + http_date(T0 - 3570) + "\r\n" + hour_behind, 29, false},
        {"Expires: " + http_date(T0 - 3570) + "\r\n" + hour_behind, 30, true},
        {"Expires: " + http_date(T0 + 30) + "\r\n" + date + "Age: 20\r\n", 9, false},
        {"Expires: " + http_date(T0 + 30) + "\r\n" + date + "Age: 20\r\n", 10, true},
        {"Expires: " + http_date(T0 + 30) + "\r\n", 30, true},  // no Date: the time itself
        {"Expires: 0\r\nLast-Modified: " + http_date(T0 - 100000) + "\r\n", 0, true},
        {"Expires: " + http_date(T0 + 600) + "\r\n" + date + "Cache-Control: max-age=0\r\n", 0,
         true},
        // The refresh rule's bounds (86400 s, 86400 s without Expires).
        {"Cache-Control: max-age=999999\r\n", 86399, false},
        {"Cache-Control: max-age=999999\r\n", 86400, true},
    };
    for (const Case& c : cases) {
        const HeaderPtr h = response("Content-Length: 5\r\n" + c.fields);
        Freshness f = rule(T0 + c.since_arrival);
        // Storage is moved back by the received Age. With Age 50 and 10 s since arrival, the age
        // is 60, which equals max-age=60, so it is expired: fresh only while age < lifetime.
        f.mtime = T0 - response_age(*h);
        check_header(*h, f);
        EXPECT_EQ(f.expired, c.expired) << c.fields << " at +" << c.since_arrival;
    }
}

TEST(Freshness, RequestDirectives) {
    // The age at this point is 600 s (now T0+600, stored T0). The third argument is passed true
    // exactly in the rows where `expires` is before now.
    Freshness f = rule(T0 + 600);
    f.expires = T0;  // expired 10 minutes ago
    // Stale by 600 s: a max-stale of 3600 allows that, but 60 does not.
    EXPECT_FALSE(request_wants_validation(*request("Cache-Control: max-stale=3600\r\n"), f, true));
    EXPECT_TRUE(request_wants_validation(*request("Cache-Control: max-stale=60\r\n"), f, true));
    f.expires = T0 + 630;  // expires in 30 seconds
    // 30 s of freshness left: min-fresh=60 asks for more, so validation is needed, while 10 is
    // met. max-age=100 is below the 600 s age, and 1000 is not.
    EXPECT_TRUE(request_wants_validation(*request("Cache-Control: min-fresh=60\r\n"), f, false));
    EXPECT_FALSE(request_wants_validation(*request("Cache-Control: min-fresh=10\r\n"), f, false));
    EXPECT_TRUE(request_wants_validation(*request("Cache-Control: no-cache\r\n"), f, false));
    EXPECT_TRUE(request_wants_validation(*request("Cache-Control: max-age=100\r\n"), f, false));
    EXPECT_FALSE(request_wants_validation(*request("Cache-Control: max-age=1000\r\n"), f, false));
    EXPECT_FALSE(request_wants_validation(*request(""), f, false));
    // A response that must be revalidated is never served stale.
    f.expires = T0;
    // must_revalidate overrides any max-stale the client allows.
    f.must_revalidate = true;
    EXPECT_TRUE(request_wants_validation(*request("Cache-Control: max-stale=3600\r\n"), f, true));
}

TEST(HeaderText, RemoveAndInsertFields) {
    const std::string text =
        "HTTP/1.1 200 OK\r\nSet-Cookie: a=b\r\nContent-Length: 5\r\nset-cookie: c\r\n\r\n";
    // Every field with that name is removed, whatever its letter case; here both Set-Cookie lines
    // go.
    EXPECT_EQ(header_text_without(text, "Set-Cookie"),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    // New fields go after the existing ones, just before the closing blank line.
    EXPECT_EQ(header_text_with("HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", {{"Age", "3"}}),
              "HTTP/1.1 200 OK\r\nA: 1\r\nAge: 3\r\n\r\n");
}

}  // namespace

// Dates in the three forms HTTP allows, each exactly; anything looser is
// no date (an Expires that does not parse means already expired).
TEST(HttpDate, OnlyTheThreeExactForms) {
    struct Case {
        const char* text;
        std::time_t expected;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun, 06 Nov 1994  08:49:37 GMT", 0},                                // two spaces
        {"Sun, 06 Nov 1994 8:49:37 GMT", 0},                                  // one-digit hour
        {"Sun, 06 Nov 1994 08:49:37 GMT, Sun, 06 Nov 1994 08:49:37 GMT", 0},  // two lines
        {"Sun, 06 Nov 1994 08:49:37 UTC", 0},
        {"Sun, 06 Nov 1994 08:49:37", 0},
        {"0", 0},
        {"-1", 0},
        {",", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(http_date_parse(c.text), c.expected) << c.text;
}

// Freshness decisions by status and by the form of Expires.
TEST(Freshness, HeuristicsAndExpiresForms) {
    // Last-Modified 100000 s back gives a heuristic lifetime of 10000 s, so at T0+1 it is fresh
    // for 200 and 404 but not for 302.
    const std::string lm = "Last-Modified: " + http_date(T0 - 100000) + "\r\n";
    const std::string date = "Date: " + http_date(T0) + "\r\n";
    struct Case {
        std::string status, fields;
        bool expired;
    } cases[] = {
        // Heuristic freshness only from Last-Modified, only for the
        // statuses that allow it.
        {"200 OK", lm, false},
        {"404 Not Found", lm, false},
        {"302 Found", lm, true},
        {"200 OK", "", true},
        {"200 OK", "Expires: " + http_date(T0 + 60) + "\r\n" + date, false},
        {"200 OK", "Expires: " + http_date(T0 - 60) + "\r\n" + date, true},
        {"200 OK", "Expires: Thu, 01 Jan  2099 00:00:00 GMT\r\n" + date + lm, true},
        {"200 OK",
         "Expires: " + http_date(T0 + 60) + "\r\nExpires: " + http_date(T0 + 60) + "\r\n" + date,
         true},
        // s-maxage before max-age, also when they come on two lines.
        {"200 OK", "Cache-Control: max-age=3600\r\nCache-Control: s-maxage=0\r\n", true},
        {"200 OK", "Cache-Control: max-age=0\r\nCache-Control: s-maxage=3600\r\n", false},
    };
    for (const Case& c : cases) {
        Freshness f = rule(T0 + 1);
        check_header(*response("Content-Length: 5\r\n" + c.fields, c.status), f);
        EXPECT_EQ(f.expired, c.expired) << c.status << "\n" << c.fields;
    }
}

TEST(Validators, WeakComparisonOfEntityTags) {
    struct Case {
        const char* condition;
        const char* etag;
        bool hit;
    } cases[] = {
        {"\"a\"", "\"a\"", true},   {"W/\"a\"", "\"a\"", true},
        {"\"a\"", "W/\"a\"", true}, {"\"b\", \"a\"", "\"a\"", true},
        {"\"b\"", "\"a\"", false},  {"*", "\"a\"", true},
        {"*", "", false},           {"a", "a", false},
        {"\"a\"", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(if_none_match_hit(c.condition, c.etag), c.hit) << c.condition << " " << c.etag;
}

// Whether a client's conditional request is answered 304 by the stored
// response: If-None-Match decides alone when present.
TEST(Validators, ClientConditionsAgainstTheStoredResponse) {
    // The stored response has ETag "v1", Last-Modified T0 and Date T0+100, so If-Modified-Since at
    // or after T0 answers 304.
    const HeaderPtr stored = response("ETag: \"v1\"\r\nLast-Modified: " + http_date(T0) +
                                      "\r\nDate: " + http_date(T0 + 100) + "\r\n");
    const HeaderPtr dated = response("Date: " + http_date(T0) + "\r\n");
    struct Case {
        // References into the HeaderPtrs above, which outlive the table.
        const HEADER& stored;
        std::string inm, ims;
        bool not_modified;
    } cases[] = {
        {*stored, "\"v1\"", "", true},
        {*stored, "W/\"v1\"", "", true},
        {*stored, "\"v2\"", http_date(T0 + 10), false},  // the tag decides
        {*stored, "", http_date(T0), true},
        {*stored, "", http_date(T0 + 10), true},
        {*stored, "", http_date(T0 - 10), false},
        {*stored, "", "yesterday", false},
        {*dated, "", http_date(T0), true},  // no Last-Modified: the Date
        {*dated, "\"v1\"", "", false},
        {*stored, "", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(not_modified_for(c.inm, c.ims, c.stored), c.not_modified) << c.inm << c.ims;
}

// A 304 replaces the stored fields it carries, never the body's length or
// fields that are never stored.
TEST(Validators, NotModifiedUpdatesStoredFields) {
    const std::string stored =
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: \"v1\"\r\nTest-Header: old\r\n"
        "Cache-Control: max-age=1\r\n\r\n";
    // The 304's Content-Length 0 must not replace the stored 5. Connection names X-Hop as
    // hop-by-hop, so it is dropped together with Set-Cookie.
    const HeaderPtr answer = response(
        "Test-Header: new\r\nCache-Control: max-age=60\r\nContent-Length: 0\r\n"
        "Connection: X-Hop\r\nX-Hop: 1\r\nSet-Cookie: a=b\r\nNew-Field: here\r\n",
        "304 Not Modified");
    const HeaderPtr updated = http_header_parse_response(header_text_updated(stored, *answer));
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->content_length, 5u);
    // The same text is built again to search it as a string. ETag is kept because the 304 does not
    // carry it, and New-Field is added.
    const std::string text = header_text_updated(stored, *answer);
    EXPECT_NE(text.find("Test-Header: new\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Test-Header: old"), std::string::npos) << text;
    EXPECT_NE(text.find("New-Field: here\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ETag: \"v1\"\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("X-Hop"), std::string::npos) << text;
    EXPECT_EQ(text.find("Set-Cookie"), std::string::npos) << text;
    EXPECT_EQ(*updated->cache_control, "max-age=60");
}

TEST(Validators, ConnectionListsFieldNames) {
    const HeaderPtr h = response("Connection: keep-alive, X-A\r\nConnection: x-b\r\n");
    // Names from every Connection line are merged in order and lowercased.
    EXPECT_EQ(connection_names(*h), (std::vector<std::string>{"keep-alive", "x-a", "x-b"}));
}
