/*
 * Builds the search text the directory code sends and splits what comes back. It escapes filter
 * values, wraps a configured user filter around per-attribute login alternatives, cuts DNs into
 * components and splits user names into login and domain. ldap_user_filter relies on user_login
 * and ldap_filter_escape, and ldap_uri takes the LdapServer that ldap_server returns. No function
 * keeps state between calls.
 */
#include "auth/ldap_text.h"

#include <strings.h>

#include <cctype>
#include <cstdio>

namespace {

// Strips only space characters, not tabs, from both ends; input that is all spaces gives "".
std::string trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

std::string ldap_filter_escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            char hex[4];
            // Writes two lowercase hex digits after the backslash, so '(' (0x28) becomes "\28".
            // The four-byte buffer holds those three characters and the terminating NUL.
            std::snprintf(hex, sizeof hex, "\\%02x", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// The login-attribute alternatives: "(|(attr=value)...)".
std::string login_alternatives(const StringList& login_attributes, const std::string& value) {
    std::string filter = "(|";
    for (const std::string& attribute : login_attributes) {
        // The full load's wildcard passes unescaped, as one presence test per attribute. An empty
        // attribute list gives "(|)".
        if (value == "*") {
            filter += "(" + attribute + "=*)";
            continue;
        }
        filter += "(" + attribute + "=" + ldap_filter_escape(value) + ")";
        // For "CORP\alice" and attribute uid this adds "(uid=CORP\5calice)(uid=alice)". A name
        // without a domain yields the same login and so gets one term.
        const std::string login = user_login(value);
        if (login != value && !login.empty())
            filter += "(" + attribute + "=" + ldap_filter_escape(login) + ")";
    }
    return filter + ")";
}

}  // namespace

std::string ldap_user_filter(const std::string& user_filter, const StringList& login_attributes,
                             const std::string& value) {
    const std::string alternatives = login_alternatives(login_attributes, value);
    const std::string condition = trimmed(user_filter);
    if (condition.empty()) return alternatives;
    // "&(objectClass=person)": the operator form, completed by the
    // alternatives as its last term.
    if (condition.front() == '&') return "(" + condition + alternatives + ")";
    // "(objectClass=person)", "objectClass=person", "|(a=1)(b=2)",
    // "!(c=3)": one more condition that every user must also match.
    const bool parenthesised = condition.front() == '(' && condition.back() == ')';
    // With attribute uid, "objectClass=person" and value "alice" give
    // "(&(objectClass=person)(|(uid=alice)))".
    const std::string term = parenthesised ? condition : "(" + condition + ")";
    return "(&" + term + alternatives + ")";
}

void dn_components_add(std::string_view dn, StringList& out) {
    std::size_t start = 0;
    // The loop runs one step past the end, so the last component is flushed when i equals the
    // size.
    for (std::size_t i = 0; i <= dn.size(); ++i) {
        if (i < dn.size() && dn[i] == '\\') {
            // Skips the escaped character, so "CN=Smith\, J,OU=Staff" gives "CN=Smith\, J" and
            // "OU=Staff", with the escape kept.
            ++i;
            continue;
        }
        if (i < dn.size() && dn[i] != ',') continue;
        std::string part = trimmed(dn.substr(start, i - start));
        if (!part.empty() && !out.has(part)) out.push_back(std::move(part));
        start = i + 1;
    }
}

std::string user_domain(std::string_view user) {
    // Only the first "@" counts, and it wins over a backslash. "uid=a,dc=corp,dc=com" gives
    // "dc=corp,dc=com" through the case-insensitive "dc=" scan.
    if (const auto at = user.find('@'); at != std::string_view::npos)
        return std::string(user.substr(at + 1));
    if (const auto slash = user.find('\\'); slash != std::string_view::npos)
        return std::string(user.substr(0, slash));
    for (std::size_t i = 0; i + 3 <= user.size(); ++i)
        if (strncasecmp(user.data() + i, "dc=", 3) == 0) return std::string(user.substr(i));
    return "";
}

std::string user_login(std::string_view user) {
    if (const auto at = user.find('@'); at != std::string_view::npos)
        return std::string(user.substr(0, at));
    if (const auto slash = user.find('\\'); slash != std::string_view::npos)
        return std::string(user.substr(slash + 1));
    return std::string(user);
}

unsigned dn_cache_bucket(std::string_view name) {
    unsigned long sum = 0;
    for (const char ch : name) {
        // Upper-casing makes buckets case-blind. Both "a" and "A" give c = 65, so 1300 + 4 + 16 +
        // 8111 = 9431, and 9431 % 8111 = 1320.
        const unsigned c = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(ch)));
        sum += 20UL * c + (c >> 4) + (c >> 2) + DN_CACHE_BUCKETS;
    }
    return static_cast<unsigned>(sum % DN_CACHE_BUCKETS);
}

LdapServer ldap_server(std::string_view server, bool ssl) {
    // A matching prefix is removed from `server` itself, so the later steps see only what follows
    // the scheme.
    const auto scheme = [&](std::string_view prefix) {
        if (server.size() < prefix.size() ||
            strncasecmp(server.data(), prefix.data(), prefix.size()) != 0)
            return false;
        server.remove_prefix(prefix.size());
        return true;
    };
    LdapTransport transport = ssl ? LdapTransport::ldaps : LdapTransport::plain;
    if (scheme("ldaps://"))
        transport = LdapTransport::ldaps;
    else if (scheme("ldap://"))
        transport = ssl ? LdapTransport::start_tls : LdapTransport::plain;
    if (!server.empty() && server.back() == '/') server.remove_suffix(1);
    return {std::string(server), transport};
}

std::string ldap_uri(const LdapServer& server, int port) {
    const bool ipv6_literal =
        server.host.find(':') != std::string::npos && server.host.front() != '[';
    const std::string host = ipv6_literal ? "[" + server.host + "]" : server.host;
    return std::string(server.transport == LdapTransport::ldaps ? "ldaps://" : "ldap://") + host +
           ":" + std::to_string(port);
}
