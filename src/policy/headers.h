// Header filter (section "header-filtering") and cookie filter (section
// "cookies-filtering").
//
// The header filter removes lines from client requests and server
// responses by name and value patterns and inserts configured lines. The
// cookie filter keeps or drops each cookie of a "Cookie" or "Set-Cookie"
// line while the header is written (the cookie hook of http/header.h), and
// writes a kept cookie in its normal form.
#pragma once

#include <string>
#include <vector>

#include "config/fields.h"
#include "config/section.h"
#include "http/regexp.h"
#include "policy/profiles.h"

struct CONNECTION_T;
struct HEADER;
class CookieHeader;

// Bits of a header entry's `direction`.
constexpr int HEADER_DIRECTION_REQUEST = 1;
constexpr int HEADER_DIRECTION_RESPONSE = 2;

// One allow, deny or insert entry, copied from its item by position.
class Header {
  public:
    explicit Header(const Item& item);

    bool enabled = false;
    std::string comment;
    StringList groups;
    StringList profiles;
    RegexPtr name;            // allow/deny: pattern for the line's name
    RegexPtr value;           // allow/deny: pattern for the line's value
    std::string name_text;    // insert: the name to insert
    std::string value_text;   // insert: the value to insert
    int direction = 0;        // HEADER_DIRECTION_* bits
    bool insertable = false;  // insert: both texts set and safe to write
};

// Whether `name` can be written as a header name (a token: no blank,
// control character or separator) and `value` as its value (no CR, LF or
// other control character but tab).
bool header_line_safe(const std::string& name, const std::string& value);

class HeaderSection : public Section {
  public:
    // Registers the section (its filter joins the pipeline in
    // policy_area_register).
    HeaderSection();
    ~HeaderSection() override;
    void update() override;

    // Filters the request header (direction 1) or the response header
    // (direction 2): removed lines are logged ("removed: from %s: %s: %s"),
    // insert entries appended ("added: to %s: %s: %s").
    void filter(CONNECTION_T* conn, int direction);

  private:
    bool enabled_ = false;
    bool allow_first_ = true;
    std::vector<Header> allow_;
    std::vector<Header> deny_;
    std::vector<Header> insert_;
};

extern HeaderSection* header_section;

// Cookie entry direction (`direction` option index).
constexpr int COOKIE_RECEIVED = 0;  // "Set-Cookie" from servers
constexpr int COOKIE_SENT = 1;      // "Cookie" from clients
constexpr int COOKIE_BOTH = 2;

class Cookie {
  public:
    explicit Cookie(const Item& item);

    bool enabled = false;
    std::string comment;
    StringList groups;
    StringList profiles;
    tm_partial from;
    tm_partial to;
    RegexPtr domain;
    RegexPtr path;
    int direction = COOKIE_BOTH;
    bool recurring = false;

    bool has_window() const;
};

class CookieSection : public Section {
  public:
    // Registers the section and the cookie hook of header serialisation.
    CookieSection();
    ~CookieSection() override;
    void update() override;

    // 1 to keep the cookie, 0 to drop it; kind COOKIE_RECEIVED for a cookie
    // from a server, COOKIE_SENT for one from the client. A received cookie
    // without an expiry date never matches an entry with a time window.
    int check(int kind, CONNECTION_T* conn, const CookieHeader& cookie);
    // Whether cookies are filtered for this request at all.
    bool active(CONNECTION_T* conn);

  private:
    bool enabled_ = false;
    bool allow_first_ = true;
    std::vector<Cookie> allow_;
    std::vector<Cookie> deny_;
};

extern CookieSection* cookie_section;

// Page of the "cookies" URL command; its body for tests.
void interface_cookies_show(CONNECTION_T* conn);
std::string cookies_page(CONNECTION_T& conn);
