/*
 * Table tests of the LDAP text helpers: filter escaping, the user search filter, DN components,
 * the domain and login of a user name, the DN cache bucket, and the server field's host, transport
 * and URI.
 */
#include "auth/ldap_text.h"

#include <gtest/gtest.h>

#include <string>

// Each metacharacter, the backslash and a NUL byte included, becomes a backslash and two lowercase
// hex digits. Other text passes unchanged, and empty stays empty.
TEST(LdapFilterEscape, MetacharactersBecomeHexEscapes) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"alice", "alice"}, {"*)(uid=*", "\\2a\\29\\28uid=\\2a"},
        {"a\\b", "a\\5cb"}, {std::string("a\0b", 3), "a\\00b"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ldap_filter_escape(c.in), c.out) << c.in;
}

// The value is escaped unless it is exactly "*", which loads every user. A value with "@" adds a
// second term holding the part before the "@".
TEST(LdapUserFilter, WildcardOnlyForTheFullLoad) {
    const StringList attrs("uid,mail");
    EXPECT_EQ(ldap_user_filter("&(objectClass=person)", attrs, "*"),
              "(&(objectClass=person)(|(uid=*)(mail=*)))");
    EXPECT_EQ(ldap_user_filter("&", StringList("uid"), "*)(uid=*"),
              "(&(|(uid=\\2a\\29\\28uid=\\2a)))");
    EXPECT_EQ(ldap_user_filter("&", StringList("uid"), "bob@corp"),
              "(&(|(uid=bob@corp)(uid=bob)))");
}

// Every written form of the user filter ends as one term inside an "&", beside the attribute
// alternatives. A blank one leaves the alternatives alone.
TEST(LdapUserFilter, EveryFormOfTheUserFilterGivesAValidFilter) {
    const StringList attrs("uid");
    const struct {
        const char *user_filter, *filter;
    } cases[] = {
        {"", "(|(uid=alice))"},
        {"  ", "(|(uid=alice))"},
        {"(objectClass=person)", "(&(objectClass=person)(|(uid=alice)))"},
        {"objectClass=person", "(&(objectClass=person)(|(uid=alice)))"},
        {"&(objectClass=person)", "(&(objectClass=person)(|(uid=alice)))"},
        {"(objectClass=person)(ou=staff)", "(&(objectClass=person)(ou=staff)(|(uid=alice)))"},
        {"|(ou=a)(ou=b)", "(&(|(ou=a)(ou=b))(|(uid=alice)))"},
        {"!(ou=robots)", "(&(!(ou=robots))(|(uid=alice)))"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ldap_user_filter(c.user_filter, attrs, "alice"), c.filter) << c.user_filter;
}

// Splits at unescaped commas, drops the blanks after a comma and skips components already listed,
// so the second DN adds only two.
TEST(DnComponents, SplitTrimmedWithoutDuplicates) {
    StringList profiles;
    dn_components_add("CN=alice, OU=Sales,DC=corp", profiles);
    dn_components_add("CN=web,OU=Groups,DC=corp", profiles);
    dn_components_add("CN=a\\,b,DC=corp", profiles);
    EXPECT_EQ(profiles.join(), "CN=alice,OU=Sales,DC=corp,CN=web,OU=Groups,CN=a\\,b");
}

// A suffix after "@" or a prefix before a backslash is the domain. A name with a comma is a DN:
// its domain is what follows the first comma, and its login is the whole name.
TEST(UserName, DomainAndLogin) {
    const struct {
        const char *user, *domain, *login;
    } cases[] = {
        {"alice@corp", "corp", "alice"},
        {"CORP\\alice", "CORP", "alice"},
        {"alice", "", "alice"},
        {"uid=alice,DC=corp,dc=x", "DC=corp,dc=x", "uid=alice,DC=corp,dc=x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user_domain(c.user), c.domain) << c.user;
        EXPECT_EQ(user_login(c.user), c.login) << c.user;
    }
}

TEST(DnCacheBucket, IgnoresCaseAndStaysInRange) {
    EXPECT_EQ(dn_cache_bucket("Alice"), dn_cache_bucket("ALICE"));
    // 'A' = 65: 20*65 + 4 + 16 + 8111 = 9431, modulo 8111.
    EXPECT_EQ(dn_cache_bucket("a"), 9431u % 8111u);
    // A thousand-byte name still yields an index below DN_CACHE_BUCKETS.
    EXPECT_LT(dn_cache_bucket(std::string(1000, 'z')), DN_CACHE_BUCKETS);
}

// An ldaps scheme in any case, or the switch without a scheme, gives ldaps. An ldap scheme plus
// the switch gives StartTLS.
TEST(LdapServerField, SchemeAndSslSwitchChooseTheTransport) {
    const struct {
        const char* server;
        bool ssl;
        const char* host;
        LdapTransport transport;
    } cases[] = {
        {"dir.example", false, "dir.example", LdapTransport::plain},
        {"dir.example", true, "dir.example", LdapTransport::ldaps},
        {"ldaps://dir.example", false, "dir.example", LdapTransport::ldaps},
        {"LDAPS://dir.example/", true, "dir.example", LdapTransport::ldaps},
        {"ldap://dir.example", true, "dir.example", LdapTransport::start_tls},
        {"ldap://dir.example/", false, "dir.example", LdapTransport::plain},
    };
    for (const auto& c : cases) {
        const LdapServer s = ldap_server(c.server, c.ssl);
        EXPECT_EQ(s.host, c.host) << c.server;
        EXPECT_EQ(s.transport, c.transport) << c.server << " ssl " << c.ssl;
    }
}

// StartTLS keeps the ldap scheme. An IPv6 host is bracketed once, whether it came bare or already
// in brackets.
TEST(LdapServerField, UriPutsAnIpv6LiteralInBrackets) {
    const struct {
        const char* server;
        bool ssl;
        const char* uri;
    } cases[] = {
        {"dir.example", false, "ldap://dir.example:389"},
        {"ldaps://dir.example", false, "ldaps://dir.example:389"},
        {"ldap://dir.example", true, "ldap://dir.example:389"},  // StartTLS
        {"192.0.2.7", false, "ldap://192.0.2.7:389"},
        {"::1", false, "ldap://[::1]:389"},
        {"ldaps://2001:db8::7/", false, "ldaps://[2001:db8::7]:389"},
        {"[::1]", true, "ldaps://[::1]:389"},
    };
    for (const auto& c : cases) EXPECT_EQ(ldap_uri(ldap_server(c.server, c.ssl), 389), c.uri);
}
