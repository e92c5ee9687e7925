#include "http/header.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string serialise(HEADER& h, int kind, int keepalive_client = 1, int keepalive_server = 1,
                      int client_type = HEADER_ORIGIN_FORM) {
    std::string out;
    HeaderSendContext ctx;
    ctx.keepalive_client = &keepalive_client;
    ctx.keepalive_server = keepalive_server;
    ctx.client_request_type = client_type;
    header_serialise(out, h, ctx, kind);
    return out;
}

bool has_line(const std::string& text, const std::string& line) {
    return text.find("\r\n" + line + "\r\n") != std::string::npos ||
           text.rfind(line + "\r\n", 0) == 0;
}

}  // namespace

struct RequestCase {
    const char* text;
    int type, version, port, flags, keep_alive, proxy_keep_alive;
    const char* protocol;
    const char* host;  // nullptr: absent
    const char* file;
    const char* url;  // nullptr: absent
};

TEST(HeaderParseRequest, StartLineTable) {
    const RequestCase cases[] = {
        {"GET http://WWW.Example.COM/a%20b#frag HTTP/1.1\r\n\r\n", HEADER_PROXY_FORM, 2, 80,
         HEADER_DEFAULT_PORT, -1, 1, "http", "www.example.com", "/a%20b",
         "http://www.example.com:80/a%20b"},
        {"CONNECT secure.example:8443 HTTP/1.0\r\n\r\n", HEADER_CONNECT, 1, 8443, 0, -1, -1,
         "connect", "secure.example", "/", "connect://secure.example:8443/"},
        {"connect secure.example HTTP/1.1\r\n\r\n", HEADER_CONNECT, 2, 443, HEADER_DEFAULT_PORT, -1,
         1, "connect", "secure.example", "/", "connect://secure.example:443/"},
        {"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", HEADER_ORIGIN_FORM, 2, 80, 0, 1, -1, "http",
         nullptr, "/index.html", nullptr},
        {"GET ftp://files.example/pub HTTP/1.0\r\n\r\n", HEADER_PROXY_FORM, 1, 21,
         HEADER_DEFAULT_PORT, -1, -1, "ftp", "files.example", "/pub", "ftp://files.example:21/pub"},
        {"GET gopher://h:70 HTTP/1.1\r\n\r\n", HEADER_PROXY_FORM, 2, 70, 0, -1, 1, "gopher", "h",
         "/", "gopher://h:70/"},
        {"GET http://h/\r\n\r\n", HEADER_PROXY_FORM, 1, 80, HEADER_DEFAULT_PORT, -1, -1, "http",
         "h", "/", "http://h:80/"},
        // The blank-separated pieces are taken from the whole text.
        {"GET\r\n/x\r\n", HEADER_ORIGIN_FORM, 1, 80, 0, -1, -1, "http", nullptr, "/x", nullptr},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.text);
        HeaderPtr h = http_header_parse_request(c.text);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->type, c.type);
        EXPECT_EQ(h->version, c.version);
        EXPECT_EQ(h->port, c.port);
        EXPECT_EQ(h->flags & (HEADER_DEFAULT_PORT | HEADER_HAS_AUTH), c.flags);
        EXPECT_EQ(h->keep_alive, c.keep_alive);
        EXPECT_EQ(h->proxy_keep_alive, c.proxy_keep_alive);
        EXPECT_EQ(h->protocol.value_or("?"), c.protocol);
        EXPECT_EQ(h->host.has_value(), c.host != nullptr);
        if (c.host) {
            EXPECT_EQ(*h->host, c.host);
        }
        EXPECT_EQ(h->file.value_or("?"), c.file);
        EXPECT_EQ(h->url.has_value(), c.url != nullptr);
        if (c.url) {
            EXPECT_EQ(*h->url, c.url);
        }
    }
}

TEST(HeaderParseRequest, MalformedYieldsNull) {
    for (const char* text : {"", "GET", "   \r\n", "GET http\r\n\r\n", "GET http:/\r\n\r\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(http_header_parse_request(text));
    }
}

// Every spelling of one host reaches the policy checks, the cache and the
// connect as one name; a name with an empty label is no request.
TEST(HeaderParseRequest, HostSpellingsBecomeOneName) {
    struct Spelling {
        const char* line;
        const char* host;  // nullptr: refused
    };
    const Spelling cases[] = {
        {"GET http://www.bad.test/ HTTP/1.1", "www.bad.test"},
        {"GET http://www.bad.test./ HTTP/1.1", "www.bad.test"},
        {"GET http://WWW.Bad.TEST/ HTTP/1.1", "www.bad.test"},
        {"GET http://WWW.BAD.TEST.:80/ HTTP/1.1", "www.bad.test"},
        {"GET http://www.bad.test%2E/ HTTP/1.1", "www.bad.test"},
        {"GET http://u:p@www.bad.test./x HTTP/1.1", "www.bad.test"},
        {"CONNECT www.bad.test.:443 HTTP/1.1", "www.bad.test"},
        {"GET ftp://Files.Example./pub HTTP/1.1", "files.example"},
        {"GET http://www.bad.test../ HTTP/1.1", nullptr},
        {"GET http://www..bad.test/ HTTP/1.1", nullptr},
        {"GET http://.www.bad.test/ HTTP/1.1", nullptr},
        {"GET http://./ HTTP/1.1", nullptr},
    };
    for (const Spelling& c : cases) {
        SCOPED_TRACE(c.line);
        HeaderPtr h = http_header_parse_request(std::string(c.line) + "\r\n\r\n");
        ASSERT_EQ(h != nullptr, c.host != nullptr);
        if (!h) continue;
        EXPECT_EQ(h->host.value_or("?"), c.host);
        EXPECT_EQ(h->url->find(std::string(c.host) + ".:"), std::string::npos);
    }
}

TEST(HeaderParseRequest, Ipv6Literals) {
    const RequestCase cases[] = {
        {"GET http://[::1]:8080/a HTTP/1.1\r\n\r\n", HEADER_PROXY_FORM, 2, 8080, 0, -1, 1, "http",
         "[::1]", "/a", "http://[::1]:8080/a"},
        {"GET http://[2001:DB8::1]/ HTTP/1.1\r\n\r\n", HEADER_PROXY_FORM, 2, 80,
         HEADER_DEFAULT_PORT, -1, 1, "http", "[2001:db8::1]", "/", "http://[2001:db8::1]:80/"},
        {"CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", HEADER_CONNECT, 2, 8443, 0, -1, 1, "connect",
         "[::1]", "/", "connect://[::1]:8443/"},
        {"CONNECT [::1] HTTP/1.1\r\n\r\n", HEADER_CONNECT, 2, 443, HEADER_DEFAULT_PORT, -1, 1,
         "connect", "[::1]", "/", "connect://[::1]:443/"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.text);
        HeaderPtr h = http_header_parse_request(c.text);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->type, c.type);
        EXPECT_EQ(h->port, c.port);
        EXPECT_EQ(h->flags & (HEADER_DEFAULT_PORT | HEADER_HAS_AUTH), c.flags);
        EXPECT_EQ(h->host.value_or("?"), c.host);
        EXPECT_EQ(h->file.value_or("?"), c.file);
        EXPECT_EQ(h->url.value_or("?"), c.url);
    }
    for (const char* bad :
         {"CONNECT [::1:443 HTTP/1.1\r\n\r\n", "CONNECT [::1]]:443 HTTP/1.1\r\n\r\n",
          "CONNECT [::z]:443 HTTP/1.1\r\n\r\n", "CONNECT [1:2:3:4:5:6:7:8:9]:443 HTTP/1.1\r\n\r\n",
          "CONNECT [fe80::1%eth0]:443 HTTP/1.1\r\n\r\n", "CONNECT [::1]: HTTP/1.1\r\n\r\n",
          "CONNECT [::1]:65536 HTTP/1.1\r\n\r\n", "CONNECT [::1]:44x HTTP/1.1\r\n\r\n",
          "GET http://[fe80::1%25eth0]/ HTTP/1.1\r\n\r\n", "GET http://[::1]x/ HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(http_header_parse_request(bad));
    }
    // Host lines and request lines to an upstream proxy carry the brackets.
    HeaderPtr h = http_header_parse_request("GET http://[::1]:8080/p HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_TRUE(has_line(serialise(*h, HEADER_KIND_TO_SERVER), "Host: [::1]:8080"));
    EXPECT_EQ(serialise(*h, HEADER_KIND_TO_PROXY).rfind("GET http://[::1]:8080/p HTTP/1.1\r\n", 0),
              0u);
    h = http_header_parse_request("GET http://[::1]/p HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_TRUE(has_line(serialise(*h, HEADER_KIND_TO_SERVER), "Host: [::1]"));
}

TEST(HeaderParseRequest, CredentialsDecodedAndReEncodedForProxy) {
    HeaderPtr h =
        http_header_parse_request("GET http://a%40b:p%20w@Host.example:8080/p HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->username.value_or(""), "a@b");
    EXPECT_EQ(h->password.value_or(""), "p w");
    EXPECT_TRUE(h->flags & HEADER_HAS_AUTH);
    EXPECT_EQ(*h->host, "host.example");
    EXPECT_EQ(h->port, 8080);
    std::string text = serialise(*h, HEADER_KIND_TO_PROXY);
    EXPECT_EQ(text.rfind("GET http://a%40b:p+w@host.example:8080/p HTTP/1.1\r\n", 0), 0u) << text;
    EXPECT_TRUE(has_line(text, "Host: host.example:8080"));
    // A decoded "/" must not end the authority for the upstream proxy, a "+"
    // must not turn into a blank, and bytes outside ASCII are escaped.
    h = http_header_parse_request("GET http://u%2Fx:p%2Bw%CE@h/ HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->username.value_or(""), "u/x");
    EXPECT_EQ(h->password.value_or(""), "p+w\xce");
    text = serialise(*h, HEADER_KIND_TO_PROXY);
    EXPECT_EQ(text.rfind("GET http://u%2fx:p%2bw%ce@h:80/ HTTP/1.1\r\n", 0), 0u) << text;
}

TEST(HeaderParseRequest, OverlongPiecesAreCut) {
    std::string method(40, 'M');
    std::string path = "/" + std::string(5000, 'p');
    std::string user(300, 'u');
    HeaderPtr h = http_header_parse_request(method + " " + path + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->method->size(), HEADER_METHOD_MAX);
    EXPECT_EQ(h->file->size(), HEADER_URL_MAX);
    h = http_header_parse_request("GET http://" + user + ":" + user + "@h/ HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->username->size(), HEADER_CREDENTIAL_MAX);
    EXPECT_EQ(h->password->size(), HEADER_CREDENTIAL_MAX);
    EXPECT_EQ(*h->host, "h");
}

TEST(HeaderParseRequest, BodyPendingAndRaw) {
    std::string text = "POST /f HTTP/1.1\r\nContent-Length: 12\r\n\r\nbody bytes..";
    HeaderPtr h = http_header_parse_request(text);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->flags & HEADER_BODY_PENDING);
    EXPECT_EQ(h->content_length, 12u);
    EXPECT_EQ(*h->raw, "POST /f HTTP/1.1\r\nContent-Length: 12\r\n\r\n");
}

TEST(HeaderParseResponse, ContentLengthBeyond32Bits) {
    const struct {
        const char* value;
        std::uint64_t expected;
    } cases[] = {
        {"4294967296", 4294967296u},
        {"5368709120", 5368709120u},
        {"9223372036854775807", BODY_LENGTH_MAX},
        {"99999999999999999999", BODY_LENGTH_MAX},  // held at the largest length framed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        HeaderPtr h = http_header_parse_response(
            std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.value + "\r\n\r\n");
        ASSERT_TRUE(h);
        EXPECT_TRUE(h->flags & HEADER_HAS_LENGTH);
        EXPECT_EQ(h->content_length, c.expected);
    }
}

TEST(HeaderParseResponse, StatusLines) {
    struct Case {
        const char* text;
        bool ok;
        int version, code;
        bool auth;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", true, 2, 200, false},
        {"http/1.1 404 Not Found\r\n\r\n", true, 2, 404, false},
        {"HTTP/1.0 407 Auth\r\n\r\n", true, 1, 407, true},
        {"HTTP/1.1 401\r\n\r\n", true, 2, 401, true},
        {"HTTP/1.1 0 Zero\r\n\r\n", false, 0, 0, false},
        {"HTTP/1.1 -3 Neg\r\n\r\n", false, 0, 0, false},
        {"<html>hello</html>\n", true, 0, 200, false},
        {"HTTP/1.1 200 OK", false, 0, 0, false},
        // A line that starts as an HTTP version is a status line: a code that
        // is not three digits makes it malformed, never an HTTP/0.9 body.
        {"HTTP/1.1 abc broken\r\n\r\n", false, 0, 0, false},
        {"HTTP/1.1 2000 Big\r\n\r\n", false, 0, 0, false},
        {"HTTP/1.1 20 Short\r\n\r\n", false, 0, 0, false},
        {"HTTP/1.1\r\n\r\n", false, 0, 0, false},
        {"HTTP/1.1 \r\n\r\n", false, 0, 0, false},
        {"HTTP/1.1 -1 Neg\r\n\r\n", false, 0, 0, false},
        {"HTTP/1.1 099 Low\r\n\r\n", false, 0, 0, false},
        {"HTTP/1.1 200abc\r\n\r\n", false, 0, 0, false},
        {"HTTP/1.0 200 OK\r\n\r\n", true, 1, 200, false},
        {"HTTP/1.1 999 Odd\r\n\r\n", true, 2, 999, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        HeaderPtr h = http_header_parse_response(c.text);
        ASSERT_EQ(static_cast<bool>(h), c.ok);
        if (!h) continue;
        EXPECT_EQ(h->type, HEADER_RESPONSE);
        EXPECT_EQ(h->version, c.version);
        EXPECT_EQ(h->code, c.code);
        EXPECT_EQ(static_cast<bool>(h->flags & HEADER_HAS_AUTH), c.auth);
    }
}

TEST(HeaderParseResponse, LongStatusLineMalformedAndHttp09Raw) {
    std::string reason(300, 'r');
    EXPECT_FALSE(http_header_parse_response("HTTP/1.1 200 " + reason + "\r\n\r\n"));
    HeaderPtr h = http_header_parse_response("garbage line\nX-A: b\n\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(*h->raw, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(h->headers.empty());
}

TEST(HeaderListParse, KnownAndUnknownLines) {
    HeaderPtr h = http_header_parse_response(
        "HTTP/1.1 200 OK\r\n"
        "Content-Length: 5\r\n"
        "content-length: 7\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "WWW-Authenticate: Basic realm=\"a\"\r\n"
        "WWW-Authenticate: NTLM\r\n"
        "Transfer-Encoding: gzip, chunked\r\n"
        "X-Cache: first\r\n"
        "X-Cache: second\r\n"
        "Empty:\r\n"
        "NoColon\r\n"
        "Spaces:    v\r\n"
        "Connection: Keep-Alive, foo\r\n"
        "Proxy-Connection: close\r\n"
        "TE: trailers\r\n"
        "X-Custom: 1\r\n"
        "\r\n"
        "Ignored: after-end\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->content_length, 7u);
    EXPECT_EQ(*h->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(*h->mime, "text/html");
    EXPECT_EQ(h->chunked, 0);
    EXPECT_EQ(*h->x_cache, "first");
    EXPECT_EQ(h->keep_alive, 1);
    EXPECT_EQ(h->proxy_keep_alive, 0);
    std::string fwd;
    for (const HTTP_HEADER& e : h->headers) {
        if (e.forward) fwd += e.name + "=" + e.value + ";";
    }
    EXPECT_EQ(fwd, "Transfer-Encoding=gzip, chunked;X-Cache=second;Spaces=v;X-Custom=1;");
    EXPECT_EQ(h->headers.size(), 13u);

    int keep = 1;
    HeaderSendContext ctx;
    ctx.keepalive_client = &keep;
    ctx.client_request_type = HEADER_PROXY_FORM;
    std::string out;
    header_serialise(out, *h, ctx, HEADER_KIND_TO_CLIENT);
    EXPECT_TRUE(has_line(out, "WWW-Authenticate: Basic realm=\"a\"\r\nWWW-Authenticate: NTLM"))
        << out;
    EXPECT_TRUE(has_line(out, "Transfer-Encoding: gzip, chunked"));
    EXPECT_TRUE(has_line(out, "Content-Length: 7"));
    EXPECT_TRUE(has_line(out, "Proxy-Connection: keep-alive"));
    EXPECT_TRUE(has_line(out, "Proxy-support: Session-Based-Authentication"));
    EXPECT_EQ(out.find("TE:"), std::string::npos);
}

TEST(HeaderListParse, LineLimitAndUnterminatedLastLine) {
    HEADER h;
    std::string longv(20000, 'v');
    http_header_list_parse(&h, "X\nLong: " + longv + "\nLast: no-lf");
    ASSERT_EQ(h.headers.size(), 1u);
    EXPECT_EQ(h.headers[0].name.size() + 2 + h.headers[0].value.size(), HEADER_LINE_MAX);
}

TEST(HeaderSerialise, OriginFormToServer) {
    HeaderPtr h = http_header_parse_request(
        "GET /p?q HTTP/1.1\r\nHost: example.org\r\nUser-Agent: ua\r\nKeep-Alive: 300\r\n"
        "Proxy-Authorization: secret\r\nCache-Control: no-cache\r\nAccept: */*\r\n\r\n");
    ASSERT_TRUE(h);
    h->host = "example.org";
    h->port = 80;
    std::string out = serialise(*h, HEADER_KIND_TO_SERVER, 1, 0);
    EXPECT_EQ(out,
              "GET /p?q HTTP/1.1\r\nAccept: */*\r\nUser-Agent: ua\r\nHost: example.org\r\n"
              "Connection: close\r\n\r\n");
}

TEST(HeaderSerialise, ToProxyCarriesProxyLinesAndExplicitPort) {
    HeaderPtr h = http_header_parse_request(
        "GET http://example.org/ HTTP/1.1\r\nProxy-Authorization: client\r\nCache-Control: "
        "max-age=0\r\n\r\n");
    ASSERT_TRUE(h);
    HeaderText mine = std::string("upstream");
    int keep = 1;
    HeaderSendContext ctx;
    ctx.keepalive_client = &keep;
    ctx.keepalive_server = 1;
    ctx.request_proxy_authorization = &h->proxy_authorization;
    std::string out;
    header_serialise(out, *h, ctx, HEADER_KIND_TO_PROXY);
    EXPECT_EQ(out.rfind("GET http://example.org:80/ HTTP/1.1\r\n", 0), 0u);
    EXPECT_TRUE(has_line(out, "Proxy-Authorization: client"));
    EXPECT_TRUE(has_line(out, "Cache-Control: max-age=0"));
    ctx.conn_proxy_authorization = &mine;
    out.clear();
    header_serialise(out, *h, ctx, HEADER_KIND_TO_PROXY);
    EXPECT_TRUE(has_line(out, "Proxy-Authorization: upstream"));
    EXPECT_TRUE(has_line(out, "Proxy-Connection: keep-alive"));
}

TEST(HeaderSerialise, ResponseWithoutLengthClosesClient) {
    HeaderPtr h =
        http_header_parse_response("HTTP/1.0 200 OK\r\nVia: 1.0 origin\r\nServer: s\r\n\r\n");
    ASSERT_TRUE(h);
    int keep = 1;
    HeaderSendContext ctx;
    ctx.keepalive_client = &keep;
    ctx.client_request_type = HEADER_ORIGIN_FORM;
    std::string out;
    header_serialise(out, *h, ctx, HEADER_KIND_TO_CLIENT);
    EXPECT_EQ(keep, 0);
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nServer: s\r\nConnection: close\r\n\r\n");
}

TEST(HeaderSerialise, CookieHookDropsAndRewrites) {
    header_cookie_hook_set(
        [](int direction, CONNECTION_T*, const HTTP_HEADER& line, std::string& rebuilt) {
            if (line.value.find("bad") != std::string::npos) return -1;
            if (line.value.find("none") != std::string::npos) return 0;
            rebuilt = "x=" + std::to_string(direction);
            return 1;
        });
    HeaderPtr h = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nSet-Cookie: bad=1\r\nSet-Cookie: good=1\r\nset-cookie: none\r\n"
        "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(h);
    std::string out = serialise(*h, HEADER_KIND_TO_CLIENT);
    header_cookie_hook_set(nullptr);
    EXPECT_EQ(out.find("bad"), std::string::npos);
    EXPECT_TRUE(has_line(out, "Set-Cookie: x=1"));
    EXPECT_TRUE(has_line(out, "set-cookie: none"));
}

TEST(HeaderHelpers, LengthEndDetectionTypeAndPhrases) {
    EXPECT_EQ(header_length("A\r\nB\r\n\r\nbody", 100), 8u);
    EXPECT_EQ(header_length("A\n\r\r\nbody", 100), 5u);
    EXPECT_EQ(header_length("A\r\nB", 100), 4u);
    EXPECT_EQ(header_length("A\r\nB\r\n\r\n", 3), 3u);
    struct {
        const char* tail;
        bool end;
    } ends[] = {{"x\r\n\r\n", true}, {"x\n\r\n", true}, {"xx\n\n", false}, {"x\r\nA", false}};
    for (const auto& e : ends) {
        std::string buf = std::string(e.tail) + std::string(1, '\0');
        EXPECT_EQ(detect_end_of_headers(buf.c_str(), buf.size() - 1), e.end) << e.tail;
    }
    EXPECT_EQ(header_type("http/1.1 200", 12), 1);
    EXPECT_EQ(header_type("GET /", 5), 3);
    EXPECT_STREQ(code_to_error(502), "Service Temporarily Unavailable");
    EXPECT_STREQ(code_to_error(418), "Unknown");
}

TEST(HeaderHelpers, AuthHeaderAndConditional) {
    HeaderPtr h = auth_header(false, true, "Realm");
    std::string out = serialise(*h, HEADER_KIND_TO_CLIENT, 1, 1, HEADER_PROXY_FORM);
    EXPECT_EQ(out,
              "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
              "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"Realm\"\r\n"
              "Content-Length: 0\r\nProxy-Connection: keep-alive\r\n\r\n");
    HeaderPtr dup = http_header_dup(h.get());
    EXPECT_EQ(dup->headers.size(), 3u);
    EXPECT_EQ(dup->code, 407);
    HEADER c;
    conditional_header(&c, 0);
    ASSERT_TRUE(c.if_modified_since);
    EXPECT_NE(c.if_modified_since->find("1970"), std::string::npos);
}

// Every line the parser would read as the named field goes, whatever its
// case and the blanks around the name; a line without a colon is no field.
TEST(HeaderText, WithoutRemovesEveryFormOfTheField) {
    const std::string text =
        "GET http://a.test:80/ HTTP/1.1\r\nX-Profiles: a\r\nx-profiles:b\r\n"
        "X-profiles : c\r\n\tX-PROFILES: d\r\nX-profiles\r\nX-profiles-2: e\r\n\r\n";
    EXPECT_EQ(header_text_without(text, "X-profiles"),
              "GET http://a.test:80/ HTTP/1.1\r\nX-profiles\r\nX-profiles-2: e\r\n\r\n");
    const HeaderPtr parsed = http_header_parse_request(header_text_without(text, "X-profiles"));
    ASSERT_TRUE(parsed);
    for (const HTTP_HEADER& line : parsed->headers) EXPECT_NE(line.name, "X-profiles");
}
