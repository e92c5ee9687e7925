#include "http/url.h"

#include <gtest/gtest.h>

namespace {

struct UrlCase {
    const char* text;
    bool ok;
    const char* protocol = nullptr;
    const char* host = nullptr;
    int port = 0;
    const char* file = nullptr;
    const char* user = nullptr;
    const char* password = nullptr;
};

TEST(Url, Parse) {
    const UrlCase cases[] = {
        {"http://www.Example.COM/a/b?c=d", true, "http", "www.example.com", 80, "/a/b?c=d", nullptr,
         nullptr},
        {"HTTP://host", true, "http", "host", 80, "/", nullptr, nullptr},
        {"ftp://joe:secret@ftp.example.org", true, "ftp", "ftp.example.org", 21, "/", "joe",
         "secret"},
        {"http://host:8080", true, "http", "host", 8080, "/", nullptr, nullptr},
        {"http://host:8080/x#frag", true, "http", "host", 8080, "/x", nullptr, nullptr},
        {"https://h\tost/", true, "https", "host", 0, "/", nullptr, nullptr},
        {"http://host/a b", true, "http", "host", 80, "/ab", nullptr, nullptr},
        {"http://host/p@q", true, "http", "host", 80, "/p@q", nullptr, nullptr},
        {"http://host/a:b", false},     // colon in the path
        {"http://host:80?q", false},    // port followed by "?"
        {"http://host:/", false},       // no port digits
        {"http://host:99999/", false},  // port out of range
        {"http://joe@host/", false},    // no password
        {"host/path", false},           // no ":"
        {"http:/", false},              // rest too short
        {"http:", false},
        {"http://Host.Example./x", true, "http", "host.example", 80,
         "/x"},                              // one trailing dot goes
        {"http://host.example../x", false},  // an empty label names no host
        {"http://host..example/", false},
    };
    for (const auto& c : cases) {
        auto url = url_parse(c.text);
        ASSERT_EQ(url != nullptr, c.ok) << c.text;
        if (!url) continue;
        EXPECT_EQ(url->protocol, c.protocol) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->file, c.file) << c.text;
        EXPECT_EQ(url->username.has_value(), c.user != nullptr) << c.text;
        if (c.user) {
            EXPECT_EQ(*url->username, c.user);
        }
        if (c.password) {
            EXPECT_EQ(*url->password, c.password);
        }
    }
}

// IPv6 hosts are bracketed literals; the host keeps its brackets so that
// url_create writes a URL that reads back the same.
TEST(Url, Ipv6Literals) {
    const UrlCase cases[] = {
        {"http://[::1]:8080/a", true, "http", "[::1]", 8080, "/a"},
        {"http://[::1]", true, "http", "[::1]", 80, "/"},
        {"http://[2001:DB8::A]/x", true, "http", "[2001:db8::a]", 80, "/x"},
        {"ftp://u:p@[fe80::1]:2121", true, "ftp", "[fe80::1]", 2121, "/", "u", "p"},
        {"http://[::ffff:10.0.0.1]/", true, "http", "[::ffff:10.0.0.1]", 80, "/"},
        {"http://[::1/", false},                 // no closing bracket
        {"http://::1]/", false},                 // no opening bracket: "::1]" is no port
        {"http://[::1]]/", false},               // stray bracket after the literal
        {"http://[::g1]/", false},               // not a hexadecimal digit
        {"http://[1:2:3:4:5:6:7:8:9]/", false},  // nine groups
        {"http://[12345::1]/", false},           // a group of five digits
        {"http://[1::2::3]/", false},            // two "::"
        {"http://[fe80::1%eth0]/", false},       // zone identifier
        {"http://[fe80::1%25eth0]/", false},     // zone identifier, URL-escaped
        {"http://[10.0.0.1]/", false},           // IPv4 has no brackets
        {"http://[]/", false},
        {"http://[::1]:65536/", false},  // port out of range
        {"http://[::1]:/", false},       // no port digits
        {"http://[::1]:80x/", false},    // port followed by junk
        {"http://[::1]x/", false},       // junk after the literal
    };
    for (const auto& c : cases) {
        auto url = url_parse(c.text);
        ASSERT_EQ(url != nullptr, c.ok) << c.text;
        if (!url) continue;
        EXPECT_EQ(url->protocol, c.protocol) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->file, c.file) << c.text;
        if (c.user) {
            EXPECT_EQ(url->username.value_or(""), c.user);
        }
        auto again = url_parse(url_create(*url));
        ASSERT_NE(again, nullptr) << url_create(*url);
        EXPECT_EQ(urlcmp(*url, *again), 1) << c.text;
    }
    EXPECT_EQ(url_create(*url_parse("http://[::1]:8080/p")), "http://[::1]:8080/p");
}

TEST(Url, LongCredentials) {
    std::string user(129, 'u');
    EXPECT_EQ(url_parse("http://" + user + ":p@host/"), nullptr);
    std::string pass(200, 'p');
    auto url = url_parse("http://u:" + pass + "@host/");
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(url->password->size(), 128u);
}

TEST(Url, CreateAndCompare) {
    auto a = url_parse("ftp://joe:pw@Host/dir/");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(url_create(*a), "ftp://host:21/dir/");
    auto b = url_parse("FTP://HOST:21/dir/");
    EXPECT_EQ(urlcmp(*a, *b), 1);  // credentials only compared when both present
    auto c = url_parse("ftp://host:21/Dir/");
    EXPECT_EQ(urlcmp(*a, *c), 0);
    auto d = url_parse("ftp://jim:pw@host/dir/");
    EXPECT_EQ(urlcmp(*a, *d), 0);
    URL big;
    big.protocol = "http";
    big.host = "h";
    big.port = 80;
    big.file = "/" + std::string(3000, 'x');
    EXPECT_EQ(url_create(big).size(), 1023u);
}

TEST(Url, PathFix) {
    EXPECT_EQ(url_path_fix("/a b#c"), "/ab");
    EXPECT_EQ(url_path_fix(std::string(3000, 'x')).size(), 2047u);
}

TEST(Url, Strip) {
    std::string s =
        "a b\tc\xc3\xa9"
        "d\x7f\x01";
    url_strip(s);
    EXPECT_EQ(s, "abcd\x7f");
}

TEST(Url, EncodeDecode) {
    EXPECT_EQ(url_encode("a b/c.d&e~f"), "a+b/c.d%26e%7ef");
    EXPECT_EQ(url_encode("+,-./09AZaz\xc3\xa9"), "+,-./09AZaz\xc3\xa9");
    EXPECT_EQ(url_encode("abcdef", 3), "abc");
    struct Case {
        std::string in;
        int max;
        std::string out;
    };
    const Case cases[] = {
        {"%41%", -1, "A%"},  {"a+b%2fc", -1, "a b/c"}, {"%4", -1, "\x04"},
        {"%4G", -1, "\x04"}, {"%zzab", -1, ""},  // no digits: 0 ends the text
        {"a%00b", -1, "a"},  {"%41%42", 3, "A"},       {std::string("a\0b", 3), -1, "a"},
        {"%", -1, "%"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_decode(c.in, c.max), c.out) << c.in;
}

TEST(Url, ProtocolPortAndPathLinks) {
    EXPECT_EQ(protocol_port("HTTP"), 80);
    EXPECT_EQ(protocol_port("ftp"), 21);
    EXPECT_EQ(protocol_port("https"), 0);
    EXPECT_EQ(protocol_port("FtP"), 21);
    EXPECT_EQ(protocol_port("htt"), 0);
    EXPECT_EQ(protocol_port(""), 0);
    EXPECT_EQ(protocol_port(std::string("http\0", 5)), 0);
    EXPECT_EQ(path_to_url("/pub/linux/"),
              "<a href=\"/\">/</a><a href=\"/pub\">pub/</a><a href=\"/pub/linux\">linux/</a>");
    EXPECT_EQ(path_to_url("/<x>"), "<a href=\"/\">/</a><a href=\"/&lt;x&gt;\">&lt;x&gt;/</a>");
}

}  // namespace
