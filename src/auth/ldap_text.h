// Text helpers of the directory area: filter escaping, DN components, the
// login name and domain of a user name, the DN cache's bucket function and
// the mask that stands for secrets in log lines. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "config/fields.h"

// Number of buckets of the DN cache.
constexpr unsigned DN_CACHE_BUCKETS = 8111;
// What log lines print in place of a password or a token.
constexpr const char* SECRET_MASK = "********";

// `value` as an assertion value of a search filter (RFC 4515): "*", "(",
// ")", "\" and NUL become "\2a", "\28", "\29", "\5c" and "\00", so a user
// name can never add wildcards or filter terms.
std::string ldap_filter_escape(std::string_view value);
// The user search filter: the login-attribute alternatives "(|(attr=value)
// ...)" alone when `user_filter` is empty; "(" user_filter alternatives ")"
// when it is an "&" form ("&(objectClass=person)"); otherwise "(&" filter
// alternatives ")", the filter in parentheses whether or not it came with
// them ("(objectClass=person)", "objectClass=person"). `value` "*" (the
// full load) stays a wildcard; any other value is escaped, and a name with
// a domain also matches its bare login name.
std::string ldap_user_filter(const std::string& user_filter, const StringList& login_attributes,
                             const std::string& value);
// Appends the comma-separated components of `dn` (an escaped "\," does not
// split; spaces around a component are dropped) to `out`, without
// duplicates.
void dn_components_add(std::string_view dn, StringList& out);
// The login domain of a user name: the text after "@", else the text
// before "\", else for a DN the part from "dc=" on; "" otherwise.
std::string user_domain(std::string_view user);
// The login name without its domain ("alice@corp" and "CORP\alice" give
// "alice").
std::string user_login(std::string_view user);
// Bucket of a login name: sum over its characters c in upper case of
// 20*c + (c >> 4) + (c >> 2) + 8111, modulo 8111.
unsigned dn_cache_bucket(std::string_view name);

// How an entry reaches its directory server.
enum class LdapTransport { plain, ldaps, start_tls };
struct LdapServer {
    std::string host;
    LdapTransport transport = LdapTransport::plain;
};
// The entry's `server` field and `ssl` switch as a host and a transport.
// "ldaps://host", or a bare host with `ssl` on: TLS from the first byte
// (ldaps). "ldap://host" with `ssl` on: a plain connection that StartTLS
// secures before anything else is sent. Otherwise plain. The scheme is
// matched ignoring case; a trailing "/" is dropped.
LdapServer ldap_server(std::string_view server, bool ssl);
// The URI libldap is given for `server` on `port`: "ldaps://" for ldaps,
// else "ldap://"; an IPv6 literal host ("::1") goes in brackets.
std::string ldap_uri(const LdapServer& server, int port);
