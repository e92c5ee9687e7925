#include "http/misc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "http/filebuf.h"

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
      {"http://www.Example.COM/a/b?c=d", true, "http", "www.example.com", 80, "/a/b?c=d", nullptr, nullptr},
      {"HTTP://host", true, "http", "host", 80, "/", nullptr, nullptr},
      {"ftp://joe:secret@ftp.example.org", true, "ftp", "ftp.example.org", 21, "/", "joe", "secret"},
      {"http://host:8080", true, "http", "host", 8080, "/", nullptr, nullptr},
      {"http://host:8080/x#frag", true, "http", "host", 8080, "/x", nullptr, nullptr},
      {"https://h\tost/", true, "https", "host", 0, "/", nullptr, nullptr},
      {"http://host/a b", true, "http", "host", 80, "/ab", nullptr, nullptr},
      {"http://host/p@q", true, "http", "host", 80, "/p@q", nullptr, nullptr},
      {"http://host/a:b", false},          // colon in the path
      {"http://host:80?q", false},         // port followed by "?"
      {"http://host:/", false},            // no port digits
      {"http://host:99999/", false},       // port out of range
      {"http://joe@host/", false},         // no password
      {"host/path", false},                // no ":"
      {"http:/", false},                   // rest too short
      {"http:", false},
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
    if (c.user) { EXPECT_EQ(*url->username, c.user); }
    if (c.password) { EXPECT_EQ(*url->password, c.password); }
  }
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
  std::string s = "a b\tc\xc3\xa9" "d\x7f\x01";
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
      {"%41%", -1, "A%"},
      {"a+b%2fc", -1, "a b/c"},
      {"%4", -1, "\x04"},
      {"%4G", -1, "\x04"},
      {"%zzab", -1, ""},         // no digits: 0 ends the text
      {"a%00b", -1, "a"},
      {"%41%42", 3, "A"},
      {std::string("a\0b", 3), -1, "a"},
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

TEST(Text, BoundedCopies) {
  char buf[8];
  s_strncpy(buf, "abcdefghij", sizeof(buf));
  EXPECT_STREQ(buf, "abcdefg");
  s_strncpy(buf, "abc", 1);
  EXPECT_STREQ(buf, "");
  s_strncpy(buf, "ab", sizeof(buf));
  s_strncat(buf, "cdefghij", sizeof(buf));
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(s_strnlen(nullptr, 5), 0u);
  EXPECT_EQ(s_strnlen("abcdef", 3), 3u);
  EXPECT_STREQ(s_strcasestr("x-GZip, y", "gzip"), "GZip, y");
  EXPECT_EQ(s_strcasestr("deflate", "gzip"), nullptr);
}

TEST(Text, BreakMergeIsipIsempty) {
  EXPECT_EQ(string_break(",,a,,b,c,", ','), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(string_break(",,,", ',').empty());
  EXPECT_EQ(array_merge({"a", "b", "c"}, ':'), "a:b:c");
  struct Ip {
    const char* text;
    bool ip;
  };
  for (const Ip& c : {Ip{"10.0.0.1", true}, Ip{"10.0.1", false}, Ip{"1.2.3.4.5", false},
                      Ip{"1.2.3.a", false}, Ip{"", false}, Ip{"255.255.255.255", true}})
    EXPECT_EQ(isip(c.text), c.ip) << c.text;
  EXPECT_TRUE(isempty(" \t\r\n", 4));
  EXPECT_FALSE(isempty("  x", 3));
  EXPECT_TRUE(isempty("  x", 2));
}

TEST(Text, StringToHtml) {
  EXPECT_EQ(string_to_html("<a href=\"x\">&</a>", 0, 0), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
  EXPECT_EQ(string_to_html("a b\nc", HTML_BR | HTML_NBSP, 0), "a&nbsp;b<br>c");
  EXPECT_EQ(string_to_html("a.b*", HTML_REGEX, 0), "a\\.b\\*");
  std::string word(25, 'w');
  EXPECT_EQ(string_to_html(word, HTML_BR, 10),
            std::string(10, 'w') + "<br>" + std::string(10, 'w') + "<br>" + std::string(5, 'w'));
  EXPECT_EQ(string_to_html("aaaaaa aaaaaa", HTML_BR, 10), "aaaaaa aaaaaa");  // blanks reset the run
  EXPECT_EQ(string_to_html(word, HTML_BR | HTML_NBSP, 10), word);           // only with flags exactly 1
  EXPECT_EQ(string_to_html("a\nb", HTML_BR), "a<br>b");
}

TEST(Text, CmdlineParse) {
  struct Case {
    std::string in;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"  prog -a  b ", {"prog", "-a", "b"}},
      {"prog \"two words\" 'single \"q\"'", {"prog", "two words", "single \"q\""}},
      {"a\\ b c\\\"d", {"a b", "c\"d"}},
      {"x\"y z\"w", {"xy zw"}},
      {"\"\"", {""}},
      {"\"unclosed rest", {"unclosed rest"}},
      {"trailing\\", {"trailing"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cmdline_parse(c.in), c.words) << c.in;
  EXPECT_EQ(cmdline_parse(std::string(400, 'k'))[0].size(), CMDLINE_WORD_MAX);
}

std::string substitute(Variables& map, const std::string& text) {
  Filebuf b;
  b.Add(text);
  variables_parse(map, b);
  return std::string(b.view());
}

TEST(Text, VariablesParse) {
  Variables map{{"NAME", "x"}, {"EMPTY", ""}};
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a@NAME@b@@c", "axb@c"},
      {"a@MISSING@b", "ab"},
      {"@EMPTY@", ""},
      {"mail@host", "mail"},
      {"@@", "@"},
      {"end@", "end"},
      {"@@NAME@", "@NAME"},  // the trailing "@" opens an empty name
      // An unclosed "@" swallows the 63-byte name and one byte more.
      {"@" + std::string(70, 'z'), std::string(6, 'z')},
      {"a@" + std::string(62, 'n') + "@b", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute(map, c.in), c.out) << c.in;
  EXPECT_EQ(map.count("MISSING"), 1u);
  EXPECT_EQ(map["MISSING"], "");
}

TEST(Numbers, Filesize) {
  struct Case {
    uint64_t n;
    const char* text;
  };
  const Case cases[] = {{0, "0.0 B"},          {1023, "1023.0 B"},   {1024, "1.0 KB"},
                        {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},  {0x3FFFFFFF, "1024.0 MB"},
                        {0x40000000, "1.0 GB"}, {5ull << 30, "5.0 GB"}};
  for (const auto& c : cases) EXPECT_EQ(filesize(c.n), c.text) << c.n;
  char unit;
  EXPECT_DOUBLE_EQ(s_filesize(1536, &unit), 1.5);
  EXPECT_EQ(unit, 'K');
  EXPECT_STREQ(unit_to_string(unit), "KB");
}

TEST(Times, TimevalHelpers) {
  timeval a{10, 900000}, b{12, 100000};
  EXPECT_EQ(timeval_diff_us(a, b), 1200000);
  EXPECT_EQ(timeval_diff_ms(a, b), 1200);
  EXPECT_EQ(timeval_cmp(a, b), -1);
  EXPECT_EQ(timeval_cmp(b, a), 1);
  EXPECT_EQ(timeval_cmp(a, a), 0);
  EXPECT_EQ(timeval_to_string(timeval{3723, 450000}), "01:02:03.45");
}

class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

time_t utc(int y, int mon, int d, int h) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  return timegm(&t);
}

TEST(Times, GmtOffsetConvention) {
  struct Case {
    const char* tz;
    time_t when;
    long offset;
  };
  const Case cases[] = {
      {"UTC0", utc(2026, 1, 15, 12), 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2026, 1, 15, 12), -3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2026, 7, 15, 12), -7200},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2026, 7, 15, 12), 14400},
  };
  for (const auto& c : cases) {
    TzGuard tz(c.tz);
    long off = gmtoffset_compute(c.when);
    EXPECT_EQ(off, c.offset) << c.tz;
    // Local conversion of time + offset shows the UTC fields ...
    time_t shifted = c.when + off;
    struct tm local {}, gm {};
    localtime_r(&shifted, &local);
    gmtime_r(&c.when, &gm);
    EXPECT_EQ(local.tm_hour, gm.tm_hour) << c.tz;
    EXPECT_EQ(local.tm_mday, gm.tm_mday) << c.tz;
    // ... and mktime of parsed UTC fields minus the offset is the time.
    gm.tm_isdst = -1;
    EXPECT_EQ(mktime(&gm) - off, c.when) << c.tz;
  }
}

TEST(Encodings, Md5) {
  EXPECT_EQ(md5_string(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_string("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Encodings, Base64) {
  struct Case {
    const char* plain;
    const char* coded;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(to64frombits(reinterpret_cast<const unsigned char*>(c.plain), strlen(c.plain)), c.coded);
    std::string out;
    EXPECT_EQ(from64tobits(out, c.coded), static_cast<int>(strlen(c.plain)));
    EXPECT_EQ(out, c.plain);
  }
  std::string out;
  EXPECT_EQ(from64tobits(out, "+ Zm9v"), 3);
  EXPECT_EQ(from64tobits(out, "Zm9v\r\nZm9v"), 3);
  EXPECT_EQ(from64tobits(out, "Zg==Zm9v"), 1);
  EXPECT_EQ(from64tobits(out, "\rZm9v"), 0);
  EXPECT_EQ(from64tobits(out, "Zm9v!"), -1);
  EXPECT_EQ(from64tobits(out, "Zm=v"), -1);
}

TEST(Ftp, ModeAndPort) {
  EXPECT_EQ(mode_parse("drwxr-xr-x"), 0755u);
  EXPECT_EQ(mode_parse("-rwsr-Sr-t"), 04000u | 02000u | 01000u | 0755u);
  EXPECT_EQ(mode_parse("-rw-"), 0u);
  auto a = ftpport_parse("192,168,1,2,4,1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(ntohl(a->sin_addr.s_addr), 0xC0A80102u);
  EXPECT_EQ(ntohs(a->sin_port), 1025);
  EXPECT_EQ(ftpport_create(*a), "192,168,1,2,4,1");
  for (const char* bad : {"1,2,3,4,5", "1,2,3,4,5,6,7", "1,2,3,256,5,6", "a,2,3,4,5,6", ""})
    EXPECT_FALSE(ftpport_parse(bad).has_value()) << bad;
  EXPECT_STREQ(error_to_template(-4), "badauth");
  EXPECT_STREQ(error_to_template(-3), "nodns");
  EXPECT_STREQ(error_to_template(-2), "noconnect");
  EXPECT_STREQ(error_to_template(7), "unknown");
}

}  // namespace
