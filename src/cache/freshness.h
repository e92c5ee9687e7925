// Pure decisions of the object cache: which messages may be cached, which
// responses a shared cache may store, when a stored object is fresh, and
// how a request's own Cache-Control changes that. No locks, no state: the
// cache section calls these under its mutex, and tests call them directly.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HEADER;

// Parses an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") into seconds since
// the epoch (UTC); 0 when it does not parse.
std::time_t http_date_parse(std::string_view text);
// (The HTTP date form itself is written by http_date in http/time_util.h.)

// The request may use the cache: GET, no Range, no user name in the URL
// other than "anonymous", no authentication marks other than an
// Authorization field (see shared_cache_storable for that one).
bool cacheable_request(const HEADER& request);
// The response may be kept: status 200 or 302, no Location, not chunked, a
// Content-Length above 0.
bool cacheable_response(const HEADER& response);

// Whether one of the comma-separated directives of `value` (Cache-Control)
// is `name` (case-insensitive, "name" or "name=...").
bool has_directive(std::string_view value, std::string_view name);
// The number after "name=" in a Cache-Control value; -1 when absent.
long directive_value(std::string_view value, std::string_view name);

// A shared cache's rules for storing a response: "no-store" and "private"
// are never stored; the answer to a request with Authorization only when
// the response says "public", "s-maxage" or "must-revalidate"; Set-Cookie
// only when it says "public" (the cookie itself is never stored);
// "Vary: *" never. Returns nullptr when the response may be stored, else
// the reason.
const char* shared_cache_refusal(const HEADER& request, const HEADER& response);

// The request header names listed by a response's Vary fields, lowercased.
std::vector<std::string> vary_names(const HEADER& response);
// The request's values of those names, as "name=value" pairs joined by
// "\n" (an absent header gives "name" alone): the key a later request must
// match to be served the stored response.
std::string vary_key(const HEADER& request, const std::vector<std::string>& names);

// The age a response already had when it arrived (its Age field, from a
// cache on the way): 0 when absent or not a non-negative number. The time
// an object counts as stored is its arrival less this age, so that its age
// is the response's whole age and not only its time in this cache.
std::time_t response_age(const HEADER& response);

// Freshness inputs and results of one object. It is fresh only while its
// age (now - mtime) is below its freshness lifetime.
struct Freshness {
    // inputs
    std::time_t now = 0;
    std::time_t mtime = 0;  // stored or last validated, less the age on arrival
    unsigned min_age = 0, max_age = 0, validate_age = 0, lm_factor = 0;
    // results
    std::time_t expires = 0;        // from Expires or max-age; 0 none
    std::time_t fresh_until = 0;    // from Last-Modified; 0 none
    std::time_t last_modified = 0;  // 0 none
    bool expired = false;
    bool violation = false;  // "no-cache" or "no-store" in the response
    // "must-revalidate" or "proxy-revalidate": never served stale, whatever
    // the request's max-stale says.
    bool must_revalidate = false;
};

// Recomputes freshness from a stored response header (Expires with Date,
// Cache-Control, Last-Modified and the refresh rule's ages).
void check_header(const HEADER& response, Freshness& f);

// Applies the request's Cache-Control to an object's freshness: true when
// the request wants it revalidated.
bool request_wants_validation(const HEADER& request, const Freshness& f, bool expired);

// The header text with "name: value" lines inserted before the blank line.
std::string header_text_with(std::string_view text,
                             const std::vector<std::pair<std::string, std::string>>& lines);

// Statuses whose responses may be given a heuristic freshness lifetime
// (RFC 9110 section 15.1).
bool heuristically_cacheable(int code);

// The entity tag of a response (ETag), empty when it has none.
std::string entity_tag(const HEADER& response);
// Weak comparison of two entity tags: equal opaque tags, either or both
// may be weak.
bool etag_weak_equal(std::string_view a, std::string_view b);
// Whether an If-None-Match value ("*" or a list of tags) matches `etag`.
bool if_none_match_hit(std::string_view condition, std::string_view etag);
// Whether a client's validators (If-None-Match, which decides alone when
// present, else If-Modified-Since; empty when absent) are answered "not
// modified" by the stored response.
bool not_modified_for(std::string_view if_none_match, std::string_view if_modified_since,
                      const HEADER& stored);

// The field names a response's Connection fields list, lowercased: such
// fields belong to one connection and are never stored.
std::vector<std::string> connection_names(const HEADER& response);

// The stored header text with the fields of a 304 answer put in place of
// the stored ones of the same names, except the body's framing
// (Content-Length) and fields that are never stored.
std::string header_text_updated(std::string_view stored, const HEADER& answer);
