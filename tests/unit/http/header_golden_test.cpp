// Byte-exact pins of the header parser and serialiser: every field of the
// parse result and the whole serialised text, for inputs that reach the
// corners of the line scanner, the start-line readers and every writer step.
#include <gtest/gtest.h>

#include <string>

#include "http/header.h"
#include "http/header_dump.h"

using namespace std::string_literals;

namespace {

struct ParseCase {
    std::string text;
    const char* dump;  // header_dump of the result, or "null\n"
};

std::string dump_or_null(const HeaderPtr& h) {
    return h ? header_dump(*h) : "null\n";
}

}  // namespace

TEST(HeaderGolden, RequestParse) {
    const ParseCase cases[] = {
        {"GET http://WWW.Example.COM/a%20b#frag HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: "
         "ua/1.0\r\nAccept: */*\r\nProxy-Connection: Keep-Alive\r\n\r\n",
         R"(type=2 version=2 port=80 code=-1 length=0 chunked=0 keep_alive=-1 proxy_keep_alive=1 flags=4
raw=GET http://WWW.Example.COM/a%20b#frag HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: ua/1.0\r\nAccept: */*\r\nProxy-Connection: Keep-Alive\r\n\r\n
url=http://www.example.com:80/a%20b
method=GET
protocol=http
host=www.example.com
file=/a%20b
user_agent=ua/1.0
host_header=www.example.com
line 0 Host|www.example.com
line 0 User-Agent|ua/1.0
line 1 Accept|*/*
line 0 Proxy-Connection|Keep-Alive
)"},
        {"POST http://u%40x:p%3Aw@H%41ST:8080/p?q=1 HTTP/1.0\r\nContent-Length: "
         "0012\r\nContent-Type: text/plain;charset=x\r\nAuthorization: Basic "
         "abc\r\nProxy-Authorization: Basic def\r\nReferer: http://r/\r\nCookie: a=b\r\n\r\nbody "
         "bytes..",
         R"(type=2 version=1 port=8080 code=-1 length=12 chunked=0 keep_alive=-1 proxy_keep_alive=-1 flags=1048586
raw=POST http://u%40x:p%3Aw@H%41ST:8080/p?q=1 HTTP/1.0\r\nContent-Length: 0012\r\nContent-Type: text/plain;charset=x\r\nAuthorization: Basic abc\r\nProxy-Authorization: Basic def\r\nReferer: http://r/\r\nCookie: a=b\r\n\r\n
url=http://hast:8080/p?q=1
username=u@x
password=p:w
method=POST
protocol=http
host=hast
file=/p?q=1
referer=http://r/
content_type=text/plain;charset=x
authorization=Basic abc
proxy_authorization=Basic def
mime=text/plain
line 0 Content-Length|0012
line 0 Content-Type|text/plain;charset=x
line 0 Authorization|Basic abc
line 0 Proxy-Authorization|Basic def
line 0 Referer|http://r/
line 1 Cookie|a=b
)"},
        {"CONNECT secure.example:8443 HTTP/1.1\r\nHost: secure.example:8443\r\nProxy-Connection: "
         "close\r\n\r\n",
         R"(type=0 version=2 port=8443 code=-1 length=0 chunked=0 keep_alive=-1 proxy_keep_alive=0 flags=0
raw=CONNECT secure.example:8443 HTTP/1.1\r\nHost: secure.example:8443\r\nProxy-Connection: close\r\n\r\n
url=connect://secure.example:8443/
method=CONNECT
protocol=connect
host=secure.example
file=/
host_header=secure.example:8443
line 0 Host|secure.example:8443
line 0 Proxy-Connection|close
)"},
        {"GET\t/x?y\tHTTP/1.1\r\nhost:example.org\r\nIF-MODIFIED-SINCE:   Mon\r\nRange: "
         "bytes=0-1\r\nAccept-Encoding: gzip\r\nX-Forwarded-For: 1.2.3.4\r\nVia: 1.1 "
         "a\r\nEncapsulated: req-hdr=0\r\nCache-Control: no-cache\r\nTE: trailers\r\nTrailers: "
         "x\r\nUpgrade: h2c\r\nKeep-Alive: 300\r\nConnection: close\r\n\r\n",
         R"(type=3 version=2 port=80 code=-1 length=0 chunked=0 keep_alive=0 proxy_keep_alive=-1 flags=0
raw=GET\t/x?y\tHTTP/1.1\r\nhost:example.org\r\nIF-MODIFIED-SINCE:   Mon\r\nRange: bytes=0-1\r\nAccept-Encoding: gzip\r\nX-Forwarded-For: 1.2.3.4\r\nVia: 1.1 a\r\nEncapsulated: req-hdr=0\r\nCache-Control: no-cache\r\nTE: trailers\r\nTrailers: x\r\nUpgrade: h2c\r\nKeep-Alive: 300\r\nConnection: close\r\n\r\n
method=GET
protocol=http
file=/x?y
accept_encoding=gzip
range=bytes=0-1
host_header=example.org
cache_control=no-cache
if_modified_since=Mon
x_forwarded_for=1.2.3.4
via=1.1 a
encapsulated=req-hdr=0
line 0 host|example.org
line 0 IF-MODIFIED-SINCE|Mon
line 0 Range|bytes=0-1
line 0 Accept-Encoding|gzip
line 0 X-Forwarded-For|1.2.3.4
line 0 Via|1.1 a
line 0 Encapsulated|req-hdr=0
line 0 Cache-Control|no-cache
line 0 TE|trailers
line 0 Trailers|x
line 0 Upgrade|h2c
line 0 Keep-Alive|300
line 0 Connection|close
)"},
        {"get http://h:99999999999/ HTTP/1.1\n\tX: y\nA:\tb\nB:  c\r d\n: "
         "empty-name\nC:\n:\nD\n\nAfter: x\n",
         R"(type=2 version=2 port=2147483647 code=-1 length=0 chunked=0 keep_alive=-1 proxy_keep_alive=1 flags=0
raw=get http://h:99999999999/ HTTP/1.1\n\tX: y\nA:\tb\nB:  c\r d\n: empty-name\nC:\n:\nD\n\n
url=http://h:2147483647/
method=get
protocol=http
host=h
file=/
line 1 \tX|y
line 1 A|\tb
line 1 B|c
line 1 |empty-name
)"},
        {"GET /only-first-line HTTP/1.1",
         R"(type=3 version=2 port=80 code=-1 length=0 chunked=0 keep_alive=1 proxy_keep_alive=-1 flags=0
raw=GET /only-first-line HTTP/1.1
method=GET
protocol=http
file=/only-first-line
)"},
        {"GET http://h/ HTTP/1.1\r\nX-Unterminated: v",
         R"(type=2 version=2 port=80 code=-1 length=0 chunked=0 keep_alive=-1 proxy_keep_alive=1 flags=4
raw=GET http://h/ HTTP/1.1\r\nX-Unterminated: v
url=http://h:80/
method=GET
protocol=http
host=h
file=/
)"},
        {"GET / HTTP/1.1\r\ncOnTeNt-LeNgTh: 5x\r\nA: b\0C: d\r\n\r\n"s,
         R"(type=3 version=2 port=80 code=-1 length=5 chunked=0 keep_alive=1 proxy_keep_alive=-1 flags=1048578
raw=GET / HTTP/1.1\r\ncOnTeNt-LeNgTh: 5x\r\nA: b
method=GET
protocol=http
file=/
line 0 cOnTeNt-LeNgTh|5x
)"},
        {"GET / HTTP/1.1\r\nContent-Length: 99999999999\r\nContent-Length: -3\r\n\r\n",
         R"(type=3 version=2 port=80 code=-1 length=0 chunked=0 keep_alive=1 proxy_keep_alive=-1 flags=1048578
raw=GET / HTTP/1.1\r\nContent-Length: 99999999999\r\nContent-Length: -3\r\n\r\n
method=GET
protocol=http
file=/
line 0 Content-Length|99999999999
line 0 Content-Length|-3
)"},
        {"GET ftp://user:@h/ HTTP/1.1\r\n\r\n",
         R"(type=2 version=2 port=21 code=-1 length=0 chunked=0 keep_alive=-1 proxy_keep_alive=1 flags=4
raw=GET ftp://user:@h/ HTTP/1.1\r\n\r\n
url=ftp://h:21/
method=GET
protocol=ftp
host=h
file=/
)"},
        {"GET http://h:/p HTTP/1.1\r\n\r\n",
         R"(type=2 version=2 port=0 code=-1 length=0 chunked=0 keep_alive=-1 proxy_keep_alive=1 flags=0
raw=GET http://h:/p HTTP/1.1\r\n\r\n
url=http://h:0/p
method=GET
protocol=http
host=h
file=/p
)"},
        {"GET HTTP://[::1]:81/ HTTP/1.1x\r\n\r\n",
         R"(type=2 version=2 port=81 code=-1 length=0 chunked=0 keep_alive=-1 proxy_keep_alive=1 flags=0
raw=GET HTTP://[::1]:81/ HTTP/1.1x\r\n\r\n
url=http://[::1]:81/
method=GET
protocol=http
host=[::1]
file=/
)"},
        {"OPTIONS * HTTP/1.1\r\n\r\n",
         R"(null
)"},
        {"GET /a b c\n\n",
         R"(type=3 version=1 port=80 code=-1 length=0 chunked=0 keep_alive=-1 proxy_keep_alive=-1 flags=0
raw=GET /a b c\n\n
method=GET
protocol=http
file=/a
)"},
        {"GET http://h/ HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nProxy-Connection: "
         "other\r\nConnection: CLOSE, te\r\nTransfer-Encoding: chunked \r\nTransfer-Encoding: "
         "Chunked\r\n\r\n",
         R"(type=2 version=2 port=80 code=-1 length=0 chunked=1 keep_alive=0 proxy_keep_alive=1 flags=4
raw=GET http://h/ HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nProxy-Connection: other\r\nConnection: CLOSE, te\r\nTransfer-Encoding: chunked \r\nTransfer-Encoding: Chunked\r\n\r\n
url=http://h:80/
method=GET
protocol=http
host=h
file=/
line 0 Proxy-Connection|Keep-Alive
line 0 Proxy-Connection|other
line 0 Connection|CLOSE, te
line 1 Transfer-Encoding|chunked 
line 0 Transfer-Encoding|Chunked
)"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(dump_escape(c.text));
        EXPECT_EQ(dump_or_null(http_header_parse_request(c.text)), c.dump);
    }
}

TEST(HeaderGolden, ResponseParse) {
    const ParseCase cases[] = {
        {"HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 01 Jan 2024 00:00:00 "
         "GMT\r\nContent-Type: application/octet-stream\r\nContent-Length: 1024\r\nLast-Modified: "
         "Mon, 01 Jan 2024 00:00:00 GMT\r\nConnection: keep-alive\r\nETag: "
         "\"abc\"\r\nAccept-Ranges: bytes\r\n\r\n",
         R"(type=1 version=2 port=0 code=200 length=1024 chunked=0 keep_alive=1 proxy_keep_alive=-1 flags=2
raw=HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Type: application/octet-stream\r\nContent-Length: 1024\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\nConnection: keep-alive\r\nETag: "abc"\r\nAccept-Ranges: bytes\r\n\r\n
content_type=application/octet-stream
mime=application/octet-stream
last_modified=Mon, 01 Jan 2024 00:00:00 GMT
line 1 Server|nginx/1.22.1
line 1 Date|Mon, 01 Jan 2024 00:00:00 GMT
line 0 Content-Type|application/octet-stream
line 0 Content-Length|1024
line 0 Last-Modified|Mon, 01 Jan 2024 00:00:00 GMT
line 0 Connection|keep-alive
line 1 ETag|"abc"
line 1 Accept-Ranges|bytes
)"},
        {"HTTP/1.0 302 Found\r\nLocation: http://x/\r\nSet-Cookie: a=1\r\nSet-Cookie: "
         "b=2\r\nWWW-Authenticate: Basic\r\nwww-authenticate: NTLM\r\nProxy-Authenticate: "
         "Negotiate\r\nExpires: 0\r\nCache-Control: private\r\nContent-Encoding: "
         "gzip\r\nTransfer-Encoding: CHUNKED\r\nX-Cache: MISS from a\r\nx-cache: HIT from "
         "b\r\nProxy-Connection: keep-alive\r\n\r\n",
         R"(type=1 version=1 port=0 code=302 length=0 chunked=1 keep_alive=-1 proxy_keep_alive=1 flags=8
raw=HTTP/1.0 302 Found\r\nLocation: http://x/\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nWWW-Authenticate: Basic\r\nwww-authenticate: NTLM\r\nProxy-Authenticate: Negotiate\r\nExpires: 0\r\nCache-Control: private\r\nContent-Encoding: gzip\r\nTransfer-Encoding: CHUNKED\r\nX-Cache: MISS from a\r\nx-cache: HIT from b\r\nProxy-Connection: keep-alive\r\n\r\n
location=http://x/
content_encoding=gzip
www_authenticate=Basic\r\nWWW-Authenticate: NTLM
proxy_authenticate_value=Negotiate
cache_control=private
expires=0
x_cache=MISS from a
line 0 Location|http://x/
line 1 Set-Cookie|a=1
line 1 Set-Cookie|b=2
line 0 WWW-Authenticate|Basic
line 0 www-authenticate|NTLM
line 0 Proxy-Authenticate|Negotiate
line 0 Expires|0
line 0 Cache-Control|private
line 0 Content-Encoding|gzip
line 0 Transfer-Encoding|CHUNKED
line 0 X-Cache|MISS from a
line 1 x-cache|HIT from b
line 0 Proxy-Connection|keep-alive
)"},
        {"HTTP/1.1 407 Proxy\nProxy-Authenticate: Basic realm=\"r\"\n\n",
         R"(type=1 version=2 port=0 code=407 length=0 chunked=0 keep_alive=-1 proxy_keep_alive=-1 flags=8
raw=HTTP/1.1 407 Proxy\nProxy-Authenticate: Basic realm="r"\n\n
proxy_authenticate_value=Basic realm="r"
line 0 Proxy-Authenticate|Basic realm="r"
)"},
        {"hello world\nX: y\n\n",
         R"(type=1 version=0 port=0 code=200 length=0 chunked=0 keep_alive=-1 proxy_keep_alive=-1 flags=0
raw=HTTP/1.1 200 OK\r\n\r\n
)"},
        {"ICY/1.0 200 OK\r\n\r\n",
         R"(type=1 version=1 port=0 code=200 length=0 chunked=0 keep_alive=-1 proxy_keep_alive=-1 flags=0
raw=ICY/1.0 200 OK\r\n\r\n
)"},
        {"HTTP/1.1   204   \r\n\r\n",
         R"(type=1 version=2 port=0 code=204 length=0 chunked=0 keep_alive=-1 proxy_keep_alive=-1 flags=0
raw=HTTP/1.1   204   \r\n\r\n
)"},
        {"HTTP/2 200\r\n\r\n",
         R"(type=1 version=1 port=0 code=200 length=0 chunked=0 keep_alive=-1 proxy_keep_alive=-1 flags=0
raw=HTTP/2 200\r\n\r\n
)"},
        {"HTTP/1.1 +5 x\r\n\r\n", "null\n"},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Type: \r\n\r\n",
         R"(type=1 version=2 port=0 code=200 length=0 chunked=0 keep_alive=-1 proxy_keep_alive=-1 flags=0
raw=HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Type: \r\n\r\n
content_type=
mime=
line 0 Content-Type|text/html
line 0 Content-Type|
)"},
        {"HTTP/1.1 418 Teapot\r\nVia: 1.1 origin\r\nAge: 5\r\nWarning: 1\r\nContent-Length: "
         "3\r\n\n\r\n",
         R"(type=1 version=2 port=0 code=418 length=3 chunked=0 keep_alive=-1 proxy_keep_alive=-1 flags=2
raw=HTTP/1.1 418 Teapot\r\nVia: 1.1 origin\r\nAge: 5\r\nWarning: 1\r\nContent-Length: 3\r\n\n
via=1.1 origin
line 0 Via|1.1 origin
line 1 Age|5
line 1 Warning|1
line 0 Content-Length|3
)"},
        {"HTTP/1.1 200 OK\n\rX: y\r\n\r\n",
         R"(type=1 version=2 port=0 code=200 length=0 chunked=0 keep_alive=-1 proxy_keep_alive=-1 flags=0
raw=HTTP/1.1 200 OK\n\rX: y\r\n\r\n
)"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(dump_escape(c.text));
        EXPECT_EQ(dump_or_null(http_header_parse_response(c.text)), c.dump);
    }
}

namespace {

struct SerialiseCase {
    std::string text;
    bool response;  // parsed as a response, else as a request
    int kind;
    int keepalive_client, keepalive_server, client_request_type;
    bool upstream_auth;  // the connection carries upstream credentials
    const char* expected;
    int keepalive_client_after;
};

}  // namespace

TEST(HeaderGolden, Serialise) {
    const SerialiseCase cases[] = {
        {"GET http://WWW.Example.COM/a%20b#frag HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: "
         "ua/1.0\r\nAccept: */*\r\nProxy-Connection: Keep-Alive\r\n\r\n",
         false, 0, 1, 1, 2, false,
         "GET /a%20b HTTP/1.1\r\n"
         "Accept: */*\r\n"
         "User-Agent: ua/1.0\r\n"
         "Host: www.example.com\r\n"
         "Connection: keep-alive\r\n"
         "\r\n",
         1},
        {"GET http://WWW.Example.COM/a%20b#frag HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: "
         "ua/1.0\r\nAccept: */*\r\nProxy-Connection: Keep-Alive\r\n\r\n",
         false, 1, 1, 0, 2, true,
         "GET http://www.example.com:80/a%20b HTTP/1.1\r\n"
         "Accept: */*\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic up\r\n"
         "User-Agent: ua/1.0\r\n"
         "Host: www.example.com\r\n"
         "Connection: close\r\n"
         "\r\n",
         1},
        {"POST http://u%40x:p%3Aw@H%41ST:8080/p?q=1 HTTP/1.0\r\nContent-Length: "
         "0012\r\nContent-Type: text/plain;charset=x\r\nAuthorization: Basic "
         "abc\r\nProxy-Authorization: Basic def\r\nReferer: http://r/\r\nCookie: a=b\r\n\r\nbody "
         "bytes..",
         false, 0, 1, 1, 2, false,
         "POST /p?q=1 HTTP/1.1\r\n"
         "Cookie: a=b\r\n"
         "Content-Type: text/plain;charset=x\r\n"
         "Content-Length: 12\r\n"
         "Authorization: Basic abc\r\n"
         "Referer: http://r/\r\n"
         "Host: hast:8080\r\n"
         "Connection: keep-alive\r\n"
         "\r\n",
         1},
        {"POST http://u%40x:p%3Aw@H%41ST:8080/p?q=1 HTTP/1.0\r\nContent-Length: "
         "0012\r\nContent-Type: text/plain;charset=x\r\nAuthorization: Basic "
         "abc\r\nProxy-Authorization: Basic def\r\nReferer: http://r/\r\nCookie: a=b\r\n\r\nbody "
         "bytes..",
         false, 1, 1, 0, 2, true,
         "POST http://u%40x:p%3aw@hast:8080/p?q=1 HTTP/1.1\r\n"
         "Cookie: a=b\r\n"
         "Content-Type: text/plain;charset=x\r\n"
         "Content-Length: 12\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic up\r\n"
         "Authorization: Basic abc\r\n"
         "Referer: http://r/\r\n"
         "Host: hast:8080\r\n"
         "Connection: close\r\n"
         "\r\n",
         1},
        {"POST http://u%40x:p%3Aw@H%41ST:8080/p?q=1 HTTP/1.0\r\nContent-Length: "
         "0012\r\nContent-Type: text/plain;charset=x\r\nAuthorization: Basic "
         "abc\r\nProxy-Authorization: Basic def\r\nReferer: http://r/\r\nCookie: a=b\r\n\r\nbody "
         "bytes..",
         false, 1, 1, 0, 2, false,
         "POST http://u%40x:p%3aw@hast:8080/p?q=1 HTTP/1.1\r\n"
         "Cookie: a=b\r\n"
         "Content-Type: text/plain;charset=x\r\n"
         "Content-Length: 12\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic def\r\n"
         "Authorization: Basic abc\r\n"
         "Referer: http://r/\r\n"
         "Host: hast:8080\r\n"
         "Connection: close\r\n"
         "\r\n",
         1},
        {"CONNECT secure.example:8443 HTTP/1.1\r\nHost: secure.example:8443\r\nProxy-Connection: "
         "close\r\n\r\n",
         false, 0, 1, 1, 2, false,
         "CONNECT / HTTP/1.1\r\n"
         "Host: secure.example:8443\r\n"
         "Connection: keep-alive\r\n"
         "\r\n",
         1},
        {"CONNECT secure.example:8443 HTTP/1.1\r\nHost: secure.example:8443\r\nProxy-Connection: "
         "close\r\n\r\n",
         false, 1, 1, 0, 2, true,
         "CONNECT secure.example:8443 HTTP/1.1\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic up\r\n"
         "Host: secure.example:8443\r\n"
         "Connection: close\r\n"
         "\r\n",
         1},
        {"GET\t/x?y\tHTTP/1.1\r\nhost:example.org\r\nIF-MODIFIED-SINCE:   Mon\r\nRange: "
         "bytes=0-1\r\nAccept-Encoding: gzip\r\nX-Forwarded-For: 1.2.3.4\r\nVia: 1.1 "
         "a\r\nEncapsulated: req-hdr=0\r\nCache-Control: no-cache\r\nTE: trailers\r\nTrailers: "
         "x\r\nUpgrade: h2c\r\nKeep-Alive: 300\r\nConnection: close\r\n\r\n",
         false, 0, 1, 1, 2, false,
         "GET /x?y HTTP/1.1\r\n"
         "If-Modified-Since: Mon\r\n"
         "Range: bytes=0-1\r\n"
         "Accept-Encoding: gzip\r\n"
         "Host: \r\n"
         "Connection: keep-alive\r\n"
         "X-Forwarded-For: 1.2.3.4\r\n"
         "Via: 1.1 a\r\n"
         "Encapsulated: req-hdr=0\r\n"
         "\r\n",
         1},
        {"GET\t/x?y\tHTTP/1.1\r\nhost:example.org\r\nIF-MODIFIED-SINCE:   Mon\r\nRange: "
         "bytes=0-1\r\nAccept-Encoding: gzip\r\nX-Forwarded-For: 1.2.3.4\r\nVia: 1.1 "
         "a\r\nEncapsulated: req-hdr=0\r\nCache-Control: no-cache\r\nTE: trailers\r\nTrailers: "
         "x\r\nUpgrade: h2c\r\nKeep-Alive: 300\r\nConnection: close\r\n\r\n",
         false, 1, 1, 0, 2, true,
         "GET  HTTP/1.1\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic up\r\n"
         "Cache-Control: no-cache\r\n"
         "If-Modified-Since: Mon\r\n"
         "Range: bytes=0-1\r\n"
         "Accept-Encoding: gzip\r\n"
         "Host: \r\n"
         "Connection: close\r\n"
         "X-Forwarded-For: 1.2.3.4\r\n"
         "Via: 1.1 a\r\n"
         "Encapsulated: req-hdr=0\r\n"
         "\r\n",
         1},
        {"get http://h:99999999999/ HTTP/1.1\n\tX: y\nA:\tb\nB:  c\r d\n: "
         "empty-name\nC:\n:\nD\n\nAfter: x\n",
         false, 0, 1, 1, 2, false,
         "get / HTTP/1.1\r\n"
         "\tX: y\r\n"
         "A: \tb\r\n"
         "B: c\r\n"
         ": empty-name\r\n"
         "Host: h:2147483647\r\n"
         "Connection: keep-alive\r\n"
         "\r\n",
         1},
        {"get http://h:99999999999/ HTTP/1.1\n\tX: y\nA:\tb\nB:  c\r d\n: "
         "empty-name\nC:\n:\nD\n\nAfter: x\n",
         false, 1, 1, 0, 2, true,
         "get http://h:2147483647/ HTTP/1.1\r\n"
         "\tX: y\r\n"
         "A: \tb\r\n"
         "B: c\r\n"
         ": empty-name\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic up\r\n"
         "Host: h:2147483647\r\n"
         "Connection: close\r\n"
         "\r\n",
         1},
        {"GET /only-first-line HTTP/1.1", false, 0, 1, 1, 2, false,
         "GET /only-first-line HTTP/1.1\r\n"
         "Host: \r\n"
         "Connection: keep-alive\r\n"
         "\r\n",
         1},
        {"GET /only-first-line HTTP/1.1", false, 1, 1, 0, 2, true,
         "GET  HTTP/1.1\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic up\r\n"
         "Host: \r\n"
         "Connection: close\r\n"
         "\r\n",
         1},
        {"GET http://h/ HTTP/1.1\r\nX-Unterminated: v", false, 0, 1, 1, 2, false,
         "GET / HTTP/1.1\r\n"
         "Host: h\r\n"
         "Connection: keep-alive\r\n"
         "\r\n",
         1},
        {"GET http://h/ HTTP/1.1\r\nX-Unterminated: v", false, 1, 1, 0, 2, true,
         "GET http://h:80/ HTTP/1.1\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic up\r\n"
         "Host: h\r\n"
         "Connection: close\r\n"
         "\r\n",
         1},
        {"GET / HTTP/1.1\r\ncOnTeNt-LeNgTh: 5x\r\nA: b\0C: d\r\n\r\n"s, false, 0, 1, 1, 2, false,
         "GET / HTTP/1.1\r\n"
         "Content-Length: 5\r\n"
         "Host: \r\n"
         "Connection: keep-alive\r\n"
         "\r\n",
         1},
        {"GET / HTTP/1.1\r\ncOnTeNt-LeNgTh: 5x\r\nA: b\0C: d\r\n\r\n"s, false, 1, 1, 0, 2, true,
         "GET  HTTP/1.1\r\n"
         "Content-Length: 5\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic up\r\n"
         "Host: \r\n"
         "Connection: close\r\n"
         "\r\n",
         1},
        {"GET / HTTP/1.1\r\nContent-Length: 99999999999\r\nContent-Length: -3\r\n\r\n", false, 0, 1,
         1, 2, false,
         "GET / HTTP/1.1\r\n"
         "Content-Length: 0\r\n"
         "Host: \r\n"
         "Connection: keep-alive\r\n"
         "\r\n",
         1},
        {"GET / HTTP/1.1\r\nContent-Length: 99999999999\r\nContent-Length: -3\r\n\r\n", false, 1, 1,
         0, 2, true,
         "GET  HTTP/1.1\r\n"
         "Content-Length: 0\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic up\r\n"
         "Host: \r\n"
         "Connection: close\r\n"
         "\r\n",
         1},
        {"GET ftp://user:@h/ HTTP/1.1\r\n\r\n", false, 0, 1, 1, 2, false,
         "GET / HTTP/1.1\r\n"
         "Host: h\r\n"
         "Connection: keep-alive\r\n"
         "\r\n",
         1},
        {"GET ftp://user:@h/ HTTP/1.1\r\n\r\n", false, 1, 1, 0, 2, true,
         "GET ftp://h:21/ HTTP/1.1\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic up\r\n"
         "Host: h\r\n"
         "Connection: close\r\n"
         "\r\n",
         1},
        {"GET http://h:/p HTTP/1.1\r\n\r\n", false, 0, 1, 1, 2, false,
         "GET /p HTTP/1.1\r\n"
         "Host: h:0\r\n"
         "Connection: keep-alive\r\n"
         "\r\n",
         1},
        {"GET http://h:/p HTTP/1.1\r\n\r\n", false, 1, 1, 0, 2, true,
         "GET http://h:0/p HTTP/1.1\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic up\r\n"
         "Host: h:0\r\n"
         "Connection: close\r\n"
         "\r\n",
         1},
        {"GET HTTP://[::1]:81/ HTTP/1.1x\r\n\r\n", false, 0, 1, 1, 2, false,
         "GET / HTTP/1.1\r\n"
         "Host: [::1]:81\r\n"
         "Connection: keep-alive\r\n"
         "\r\n",
         1},
        {"GET HTTP://[::1]:81/ HTTP/1.1x\r\n\r\n", false, 1, 1, 0, 2, true,
         "GET http://[::1]:81/ HTTP/1.1\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic up\r\n"
         "Host: [::1]:81\r\n"
         "Connection: close\r\n"
         "\r\n",
         1},
        {"GET /a b c\n\n", false, 0, 1, 1, 2, false,
         "GET /a HTTP/1.1\r\n"
         "Host: \r\n"
         "Connection: keep-alive\r\n"
         "\r\n",
         1},
        {"GET /a b c\n\n", false, 1, 1, 0, 2, true,
         "GET  HTTP/1.1\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic up\r\n"
         "Host: \r\n"
         "Connection: close\r\n"
         "\r\n",
         1},
        {"GET http://h/ HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nProxy-Connection: "
         "other\r\nConnection: CLOSE, te\r\nTransfer-Encoding: chunked \r\nTransfer-Encoding: "
         "Chunked\r\n\r\n",
         false, 0, 1, 1, 2, false,
         "GET / HTTP/1.1\r\n"
         "Transfer-Encoding: chunked \r\n"
         "Transfer-Encoding: chunked\r\n"
         "Host: h\r\n"
         "Connection: keep-alive\r\n"
         "\r\n",
         1},
        {"GET http://h/ HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nProxy-Connection: "
         "other\r\nConnection: CLOSE, te\r\nTransfer-Encoding: chunked \r\nTransfer-Encoding: "
         "Chunked\r\n\r\n",
         false, 1, 1, 0, 2, true,
         "GET http://h:80/ HTTP/1.1\r\n"
         "Transfer-Encoding: chunked \r\n"
         "Transfer-Encoding: chunked\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic up\r\n"
         "Host: h\r\n"
         "Connection: close\r\n"
         "\r\n",
         1},
        {"HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 01 Jan 2024 00:00:00 "
         "GMT\r\nContent-Type: application/octet-stream\r\nContent-Length: 1024\r\nLast-Modified: "
         "Mon, 01 Jan 2024 00:00:00 GMT\r\nConnection: keep-alive\r\nETag: "
         "\"abc\"\r\nAccept-Ranges: bytes\r\n\r\n",
         true, 2, 1, 1, 2, false,
         "HTTP/1.1 200 OK\r\n"
         "Server: nginx/1.22.1\r\n"
         "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
         "ETag: \"abc\"\r\n"
         "Accept-Ranges: bytes\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Content-Length: 1024\r\n"
         "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "\r\n",
         1},
        {"HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 01 Jan 2024 00:00:00 "
         "GMT\r\nContent-Type: application/octet-stream\r\nContent-Length: 1024\r\nLast-Modified: "
         "Mon, 01 Jan 2024 00:00:00 GMT\r\nConnection: keep-alive\r\nETag: "
         "\"abc\"\r\nAccept-Ranges: bytes\r\n\r\n",
         true, 2, 1, 1, 3, false,
         "HTTP/1.1 200 OK\r\n"
         "Server: nginx/1.22.1\r\n"
         "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
         "ETag: \"abc\"\r\n"
         "Accept-Ranges: bytes\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Content-Length: 1024\r\n"
         "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
         "Connection: keep-alive\r\n"
         "\r\n",
         1},
        {"HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 01 Jan 2024 00:00:00 "
         "GMT\r\nContent-Type: application/octet-stream\r\nContent-Length: 1024\r\nLast-Modified: "
         "Mon, 01 Jan 2024 00:00:00 GMT\r\nConnection: keep-alive\r\nETag: "
         "\"abc\"\r\nAccept-Ranges: bytes\r\n\r\n",
         true, 2, 0, 1, 3, false,
         "HTTP/1.1 200 OK\r\n"
         "Server: nginx/1.22.1\r\n"
         "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
         "ETag: \"abc\"\r\n"
         "Accept-Ranges: bytes\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Content-Length: 1024\r\n"
         "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
         "Connection: close\r\n"
         "\r\n",
         0},
        {"HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 01 Jan 2024 00:00:00 "
         "GMT\r\nContent-Type: application/octet-stream\r\nContent-Length: 1024\r\nLast-Modified: "
         "Mon, 01 Jan 2024 00:00:00 GMT\r\nConnection: keep-alive\r\nETag: "
         "\"abc\"\r\nAccept-Ranges: bytes\r\n\r\n",
         true, 3, 1, 1, 3, false,
         "HTTP/1.1 200 OK\r\n"
         "Server: nginx/1.22.1\r\n"
         "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
         "ETag: \"abc\"\r\n"
         "Accept-Ranges: bytes\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Content-Length: 1024\r\n"
         "\r\n",
         1},
        {"HTTP/1.0 302 Found\r\nLocation: http://x/\r\nSet-Cookie: a=1\r\nSet-Cookie: "
         "b=2\r\nWWW-Authenticate: Basic\r\nwww-authenticate: NTLM\r\nProxy-Authenticate: "
         "Negotiate\r\nExpires: 0\r\nCache-Control: private\r\nContent-Encoding: "
         "gzip\r\nTransfer-Encoding: CHUNKED\r\nX-Cache: MISS from a\r\nx-cache: HIT from "
         "b\r\nProxy-Connection: keep-alive\r\n\r\n",
         true, 2, 1, 1, 2, false,
         "HTTP/1.1 302 Found\r\n"
         "Set-Cookie: a=1\r\n"
         "Set-Cookie: b=2\r\n"
         "x-cache: HIT from b\r\n"
         "Transfer-Encoding: chunked\r\n"
         "Cache-Control: private\r\n"
         "Expires: 0\r\n"
         "Location: http://x/\r\n"
         "WWW-Authenticate: Basic\r\n"
         "WWW-Authenticate: NTLM\r\n"
         "Proxy-Authenticate: Negotiate\r\n"
         "Content-Encoding: gzip\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "X-Cache: MISS from a\r\n"
         "Proxy-support: Session-Based-Authentication\r\n"
         "\r\n",
         1},
        {"HTTP/1.1 407 Proxy\nProxy-Authenticate: Basic realm=\"r\"\n\n", true, 2, 1, 1, 2, false,
         "HTTP/1.1 407 Proxy Authentication Required\r\n"
         "Proxy-Authenticate: Basic realm=\"r\"\r\n"
         "Proxy-Connection: close\r\n"
         "\r\n",
         0},
        {"hello world\nX: y\n\n", true, 2, 1, 1, 2, false,
         "HTTP/1.1 200 OK\r\n"
         "Proxy-Connection: close\r\n"
         "\r\n",
         0},
        {"ICY/1.0 200 OK\r\n\r\n", true, 2, 1, 1, 2, false,
         "HTTP/1.1 200 OK\r\n"
         "Proxy-Connection: close\r\n"
         "\r\n",
         0},
        {"HTTP/1.1   204   \r\n\r\n", true, 2, 1, 1, 2, false,
         "HTTP/1.1 204 No Content\r\n"
         "Proxy-Connection: close\r\n"
         "\r\n",
         0},
        {"HTTP/2 200\r\n\r\n", true, 2, 1, 1, 2, false,
         "HTTP/1.1 200 OK\r\n"
         "Proxy-Connection: close\r\n"
         "\r\n",
         0},
        {"HTTP/1.1 599 x\r\n\r\n", true, 2, 1, 1, 2, false,
         "HTTP/1.1 599 Unknown\r\n"
         "Proxy-Connection: close\r\n"
         "\r\n",
         0},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Type: \r\n\r\n", true, 2, 1, 1, 2,
         false,
         "HTTP/1.1 200 OK\r\n"
         "Proxy-Connection: close\r\n"
         "\r\n",
         0},
        {"HTTP/1.1 418 Teapot\r\nVia: 1.1 origin\r\nAge: 5\r\nWarning: 1\r\nContent-Length: "
         "3\r\n\n\r\n",
         true, 2, 1, 1, 2, false,
         "HTTP/1.1 418 Unknown\r\n"
         "Age: 5\r\n"
         "Warning: 1\r\n"
         "Content-Length: 3\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "\r\n",
         1},
        {"HTTP/1.1 200 OK\n\rX: y\r\n\r\n", true, 2, 1, 1, 2, false,
         "HTTP/1.1 200 OK\r\n"
         "Proxy-Connection: close\r\n"
         "\r\n",
         0},
    };
    const HeaderText upstream = "Basic up"s;
    for (const SerialiseCase& c : cases) {
        SCOPED_TRACE(dump_escape(c.text) + " kind " + std::to_string(c.kind));
        HeaderPtr h =
            c.response ? http_header_parse_response(c.text) : http_header_parse_request(c.text);
        ASSERT_TRUE(h);
        int keep = c.keepalive_client;
        HeaderSendContext ctx;
        ctx.keepalive_client = &keep;
        ctx.keepalive_server = c.keepalive_server;
        ctx.client_request_type = c.client_request_type;
        ctx.conn_proxy_authorization = c.upstream_auth ? &upstream : nullptr;
        ctx.request_proxy_authorization = &h->proxy_authorization;
        std::string out;
        header_serialise(out, *h, ctx, c.kind);
        EXPECT_EQ(dump_escape(out), dump_escape(c.expected));
        EXPECT_EQ(keep, c.keepalive_client_after);
    }
}

namespace {

std::string serialise_built(HEADER& h, int kind) {
    int keep = 1;
    HeaderSendContext ctx;
    ctx.keepalive_client = &keep;
    ctx.keepalive_server = 1;
    ctx.client_request_type = HEADER_ORIGIN_FORM;
    std::string out;
    header_serialise(out, h, ctx, kind);
    return dump_escape(out);
}

}  // namespace

// Headers built by the program rather than parsed: ICAP start lines, the
// filtered list, fields only the proxy sets, and every reason phrase.
TEST(HeaderGolden, SerialiseBuiltHeaders) {
    HEADER icap;
    icap.type = HEADER_ICAP_REQUEST;
    icap.method = "REQMOD";
    icap.url = "icap://scanner:1344/req";
    icap.encapsulated = "req-hdr=0";
    icap.headers.push_back({1, "Allow", "204"});
    EXPECT_EQ(serialise_built(icap, 3),
              "REQMOD icap://scanner:1344/req ICAP/1.0\\r\\nAllow: 204\\r\\n\\r\\n");
    icap.type = HEADER_ICAP_RESPONSE2;
    icap.code = 204;
    EXPECT_EQ(serialise_built(icap, 3), "ICAP/1.0 204 No Content\\r\\nAllow: 204\\r\\n\\r\\n");

    HEADER response;
    response.type = HEADER_RESPONSE;
    response.code = 200;
    response.chunked = 1;
    response.content_type = "";
    response.x_cache = "MISS from Quarvelin x";
    response.age = "12";
    response.warning = "110 stale cache";
    response.headers.push_back({1, "X-Dropped", "by the filter"});
    response.filtered_headers.push_back({1, "X-Kept", "v"});
    response.filtered_headers.push_back({0, "X-Field", "w"});
    response.flags = HEADER_FILTERED;
    EXPECT_EQ(
        serialise_built(response, HEADER_KIND_TO_CLIENT),
        "HTTP/1.1 200 OK\\r\\nX-Kept: v\\r\\nTransfer-Encoding: chunked\\r\\nConnection: "
        "keep-alive\\r\\n"
        "X-Cache: MISS from Quarvelin x\\r\\nAge: 12\\r\\nWarning: 110 stale cache\\r\\n\\r\\n");

    HEADER request;
    request.type = HEADER_PROXY_FORM;
    request.method = "GET";
    request.protocol = "gopher";
    request.host = "h";
    request.port = 70;
    request.file = "/";
    request.url = "gopher://h:70/";
    EXPECT_EQ(serialise_built(request, HEADER_KIND_TO_SERVER),
              "GET / HTTP/1.1\\r\\nHost: h:70\\r\\nConnection: keep-alive\\r\\n\\r\\n");
    request.username = "a b";
    request.password = "";
    EXPECT_EQ(
        serialise_built(request, HEADER_KIND_TO_PROXY),
        "GET gopher://a+b:@h:70/ HTTP/1.1\\r\\nProxy-Connection: keep-alive\\r\\nHost: h:70\\r\\n"
        "Connection: keep-alive\\r\\n\\r\\n");

    const struct {
        int code;
        const char* line;
    } phrases[] = {
        {200, "HTTP/1.1 200 OK"},
        {204, "HTTP/1.1 204 No Content"},
        {301, "HTTP/1.1 301 Document Moved"},
        {302, "HTTP/1.1 302 Found"},
        {304, "HTTP/1.1 304 Not Modified"},
        {400, "HTTP/1.1 400 Bad Request"},
        {401, "HTTP/1.1 401 Unauthorized"},
        {403, "HTTP/1.1 403 Forbidden"},
        {404, "HTTP/1.1 404 Not Found"},
        {407, "HTTP/1.1 407 Proxy Authentication Required"},
        {500, "HTTP/1.1 500 Internal Error"},
        {501, "HTTP/1.1 501 Not Implemented"},
        {502, "HTTP/1.1 502 Service Temporarily Unavailable"},
        {503, "HTTP/1.1 503 Connection Failed"},
        {530, "HTTP/1.1 530 Login incorrect"},
        {-1, "HTTP/1.1 -1 Unknown"},
        {2147483647, "HTTP/1.1 2147483647 Unknown"},
    };
    for (const auto& p : phrases) {
        HEADER h;
        h.type = HEADER_RESPONSE;
        h.code = p.code;
        EXPECT_EQ(serialise_built(h, 3), std::string(p.line) + "\\r\\n\\r\\n");
    }
}

TEST(HeaderGolden, HeaderLength) {
    const struct {
        std::string text;
        std::size_t max, length;
    } cases[] = {
        {"", 10, 0},
        {"A", 10, 1},
        {"A\n", 10, 2},
        {"\n\n", 10, 2},
        {"A\n\nB", 10, 3},
        {"A\n\r\r\r\nB", 10, 6},
        {"A\r\n\rB\n\r\n", 100, 8},
        {"A\r\n\r\n", 4, 4},
        {"A\r\n\r\n", 2, 2},
        {"A\n\r", 10, 3},
        {"A\nB\r\n\r\nC\n\n", 100, 7},
        {"A\0\n\n"s, 10, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(header_length(c.text, c.max), c.length)
            << dump_escape(c.text) << " max " << c.max;
    }
}

// The raw block of a parsed request is the text up to header_length,
// whatever ends its lines.
TEST(HeaderGolden, RawIsTheHeaderBlock) {
    const std::string texts[] = {
        "GET / HTTP/1.1",
        "GET / HTTP/1.1\n",
        "GET / HTTP/1.1\n\n",
        "GET / HTTP/1.1\r\n\r\nbody\r\n\r\n",
        "GET / HTTP/1.1\nA: b\n\nC: d\n\n",
        "GET / HTTP/1.1\nA: b\n\r\r\nrest",
        "GET / HTTP/1.1\nA: b\n\rX: y\r\n\r\nrest",
        "GET / HTTP/1.1\nA: b\n\rX: y\r\n",
        "GET / HTTP/1.1\nA: b\n\r",
        "GET / HTTP/1.1\nA: b\nno line feed",
        "GET / HTTP/1.1\n\rA: b\n\nrest",
        "GET / HTTP/1.1\r\nA: b\r\n\r\r\r\r\n",
    };
    for (const std::string& text : texts) {
        HeaderPtr h = http_header_parse_request(text);
        ASSERT_TRUE(h) << dump_escape(text);
        EXPECT_EQ(*h->raw, text.substr(0, header_length(text, text.size()))) << dump_escape(text);
    }
}
