/*
 * Table tests for HTTP/1.x body framing and request-head checks. They cover Content-Length value
 * parsing, the choice among none, length, chunked, until_close and invalid for requests and
 * responses, the status codes the request-head checker gives, and where the incremental head
 * scanner finds the end of a head and how it enforces size limits. The request cases run check,
 * parse, apply and serialise in that order, so the text bound for the origin can be searched for
 * its framing headers. Each table loop wraps its case in SCOPED_TRACE, so a failure names the
 * input that caused it.
 */
#include "http/framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// This marker works because the table expects 18446744073709551615 itself to be refused, and every
// accepted value is at most 9223372036854775807.
constexpr std::uint64_t NONE = ~std::uint64_t{0};  // "no value" in the tables below

// Turns a table entry into the optional that content_length_parse returns, so each row compares
// with a single EXPECT_EQ.
std::optional<std::uint64_t> opt(std::uint64_t v) {
    return v == NONE ? std::nullopt : std::optional(v);
}

}  // namespace

// Whitespace around the number and leading zeros are accepted. A comma list is accepted only when
// every member is the same number, so "5,5 , 5" gives 5 while "5, 40" is refused. Empty members,
// signs, hex, exponents and inner spaces are refused. With REQUEST_LENGTH_MAX as the ceiling,
// 2^63-1 is taken, while 2^63 and anything past 64 bits yield nothing rather than a wrapped
// number.
TEST(Framing, ContentLengthValues) {
    struct Case {
        const char* value;
        std::uint64_t expected;
    } cases[] = {
        {"0", 0},
        {"5", 5},
        {" 5\t", 5},
        {"005", 5},
        {"5, 5", 5},
        {"5,5 , 5", 5},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967296u},
        {"5368709120", 5368709120u},                    // 5 GiB
        {"9223372036854775807", 9223372036854775807u},  // the largest length framed
        {"9223372036854775808", NONE},                  // beyond it
        {"18446744073709551615", NONE},
        {"18446744073709551616", NONE},  // beyond 64 bits
        {"18446744073709551621", NONE},
        {"-1", NONE},
        {"+5", NONE},
        {"0x10", NONE},
        {"5abc", NONE},
        {"5 5", NONE},
        {"5, 40", NONE},
        {"5,", NONE},
        {",5", NONE},
        {"", NONE},
        {" ", NONE},
        {"1e3", NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(content_length_parse(c.value, REQUEST_LENGTH_MAX), opt(c.expected));
    }
}

// line_content removes one terminator from the end (CR LF, a lone LF or a single CR) and gives
// empty output for empty input.
TEST(Framing, LineContent) {
    EXPECT_EQ(line_content("5\r\n"), "5");
    EXPECT_EQ(line_content("5\n"), "5");
    EXPECT_EQ(line_content("5\r\r"), "5\r");  // one CR only: the other is bare
    EXPECT_EQ(line_content(""), "");
}

// For a request with no framing fields there is no body. A Transfer-Encoding whose last coding is
// exactly chunked, with no parameter, wins over any Content-Length, even a malformed one, which is
// then dropped. Chunked may appear only once across all lines, and any other last coding makes a
// request invalid. A response in the same state reads until close instead. HTTP/1.0 plus chunked
// is invalid for a request but until_close for a response.
TEST(Framing, DecisionForRequestsAndResponses) {
    using B = BodyFraming;
    // lengths and codings hold the raw value of each header line in arrival order, and the last
    // three fields are the expected outcome.
    struct Case {
        bool request;
        bool http10;
        std::vector<std::string_view> lengths;
        std::vector<std::string_view> codings;
        B kind;
        std::uint64_t length;
        bool other_codings;
    } cases[] = {
        // requests
        {true, false, {}, {}, B::none, 0, false},
        {true, false, {"10"}, {}, B::length, 10, false},
        {true, false, {"10", "10"}, {}, B::length, 10, false},
        {true, false, {"10", "10, 10"}, {}, B::length, 10, false},
        {true, false, {"10", "11"}, {}, B::invalid, 0, false},
        {true, false, {"10", "x"}, {}, B::invalid, 0, false},
        {true, false, {}, {"chunked"}, B::chunked, 0, false},
        {true, false, {}, {"Chunked"}, B::chunked, 0, false},
        {true, false, {"5"}, {"chunked"}, B::chunked, 0, false},
        {true, false, {"garbage"}, {"chunked"}, B::chunked, 0, false},  // the length is dropped
                                                                        // anyway
        {true, false, {}, {"identity, chunked"}, B::chunked, 0, false},
        {true, false, {}, {"identity", "chunked"}, B::chunked, 0, false},
        {true, false, {}, {", chunked ,"}, B::chunked, 0, false},
        {true, false, {}, {"gzip, chunked"}, B::chunked, 0, true},
        {true, false, {}, {"gzip;level=1, chunked"}, B::chunked, 0, true},
        {true, false, {"5"}, {"chunked, identity"}, B::invalid, 0, false},
        {true, false, {"5"}, {"xchunked"}, B::invalid, 0, false},
        {true, false, {}, {"chunked, chunked"}, B::invalid, 0, false},
        {true, false, {}, {"chunked", "chunked"}, B::invalid, 0, false},
        {true, false, {}, {"chunked;x=1"}, B::invalid, 0, false},
        {true, false, {}, {"gzip"}, B::invalid, 0, false},
        {true, false, {}, {","}, B::invalid, 0, false},
        {true, false, {}, {"chunked x"}, B::invalid, 0, false},
        {true, false, {}, {"chunked\""}, B::invalid, 0, false},
        {true, true, {"5"}, {"chunked"}, B::invalid, 0, false},
        // responses: what a request refuses, a response reads until close
        {false, false, {}, {}, B::until_close, 0, false},
        {false, false, {"7"}, {}, B::length, 7, false},
        {false, false, {"7", "8"}, {}, B::invalid, 0, false},
        {false, false, {"3"}, {"chunked"}, B::chunked, 0, false},
        {false, false, {}, {"gzip"}, B::until_close, 0, true},
        {false, false, {}, {"chunked, gzip"}, B::until_close, 0, true},
        {false, true, {}, {"chunked"}, B::until_close, 0, false},
        {false, false, {}, {"chunked, chunked"}, B::invalid, 0, false},
    };
    for (const Case& c : cases) {
        FramingInput in{c.request, c.http10, c.lengths, c.codings};
        SCOPED_TRACE(testing::Message()
                     << (c.request ? "request" : "response") << " http10=" << c.http10
                     << " lengths=" << c.lengths.size() << " codings="
                     << (c.codings.empty() ? std::string_view("-") : c.codings.front()));
        // Every case is decided against the same request ceiling, including the response cases.
        const Framing f = framing_decide(in, REQUEST_LENGTH_MAX);
        EXPECT_EQ(f.kind, c.kind);
        // The length is compared only for the length kind; the other kinds give no length to
        // check.
        if (c.kind == B::length) {
            EXPECT_EQ(f.length, c.length);
        }
        // other_codings is true when a coding other than chunked or identity was present, e.g.
        // gzip in "gzip;level=1, chunked".
        if (c.kind == B::chunked || c.kind == B::until_close) {
            EXPECT_EQ(f.other_codings, c.other_codings);
        }
        // Every invalid decision must name a reason, which may never be empty.
        if (c.kind == B::invalid) {
            EXPECT_FALSE(f.reason.empty());
        }
        // length_dropped must be set exactly when a Content-Length line was present alongside
        // chunked, including the unparsable "garbage" case.
        if (c.kind == B::chunked) {
            EXPECT_EQ(f.length_dropped, !c.lengths.empty());
        }
    }
}

// framing_input matches field names without regard to case and keeps each line as its own entry in
// order. The status line's HTTP/1.0 sets http10. For that reason, chunked as the last coding still
// gives until_close for this response.
TEST(Framing, InputFromParsedHeaderLines) {
    HeaderPtr h = http_header_parse_response(
        "HTTP/1.0 200 OK\r\nContent-Length: 3\r\ntransfer-encoding: gzip\r\nTransfer-Encoding: "
        "chunked\r\n\r\n");
    ASSERT_TRUE(h);
    const FramingInput in = framing_input(*h);
    EXPECT_FALSE(in.request);
    EXPECT_TRUE(in.http10);
    EXPECT_EQ(in.content_length, std::vector<std::string_view>{"3"});
    EXPECT_EQ(in.transfer_encoding, (std::vector<std::string_view>{"gzip", "chunked"}));
    EXPECT_EQ(framing_decide(in, REQUEST_LENGTH_MAX).kind, BodyFraming::until_close);
}

// A status of 0 means accepted. 400, 414, 501 and 505 are refusals. HEAD_NOT_HTTP marks bytes that
// do not form a request line at all, such as a double space, a trailing space, a lowercase "http"
// or a bad method character.
TEST(Framing, RequestHeadCheck) {
    // "/" plus url_max is exactly HEADER_URL_MAX characters and is accepted; one more 'u' gives
    // 414. method_long is one past HEADER_METHOD_MAX and gives 501.
    const std::string url_max(HEADER_URL_MAX - 1, 'u');
    const std::string method_long(HEADER_METHOD_MAX + 1, 'M');
    struct Case {
        std::string head;
        int status;
    } cases[] = {
        {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n", 0},
        {"GET http://a.test/ HTTP/1.1\nHost: a.test\n\n", 0},  // bare LF ends lines as well
        {"\r\nGET / HTTP/1.0\r\n\r\n", 0},
        {"GET /" + url_max + " HTTP/1.1\r\n\r\n", 0},
        {"GET /" + url_max + "u HTTP/1.1\r\n\r\n", 414},
        {method_long + " / HTTP/1.1\r\n\r\n", 501},
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"GET / HTTP/1.2\r\n\r\n", 505},
        {"GET /a\x7f HTTP/1.1\r\n\r\n", 0},  // DEL is kept in the path (and escaped in the logs)
        {"GET /a\x01 HTTP/1.1\r\n\r\n", 400},
        {"GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", 400},
        {"GARBAGE\r\n\r\n", HEAD_NOT_HTTP},
        {"GET /\r\n\r\n", HEAD_NOT_HTTP},
        {"GET  / HTTP/1.1\r\n\r\n", HEAD_NOT_HTTP},
        {"GET / HTTP/1.1 \r\n\r\n", HEAD_NOT_HTTP},
        {"GET / http/1.1\r\n\r\n", HEAD_NOT_HTTP},
        {"G(T / HTTP/1.1\r\n\r\n", HEAD_NOT_HTTP},
        {"\r\n\r\n", HEAD_NOT_HTTP},
        {"GET / HTTP/1.1\r\nHost : evil\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost\t: evil\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n\tX: a\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n: v\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX(y): v\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400},
        {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), 400},
        {"GET / HTTP/1.1\r\nX: a\x01 b\x1b\x7f\r\n\r\n", 0},  // other control characters are kept
        {"GET / HTTP/1.1\r\nX: \tvalue with tab\t and obs-text \xe9\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\nX:\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
        // request targets as the parser will read them
        {"GET http://user:pw@a.test:8080/p?q HTTP/1.1\r\n\r\n", 0},
        {"GET http://XX--Template[blocked].a.test/p HTTP/1.1\r\n\r\n", 0},
        {"GET http://%41.test/ HTTP/1.1\r\n\r\n", 0},
        {"GET ftp://a.test HTTP/1.1\r\n\r\n", 0},
        {"CONNECT a.test:443 HTTP/1.1\r\n\r\n", 0},
        {"CONNECT a.test HTTP/1.1\r\n\r\n", 0},
        {"GET http://a%0d%0aX-Injected:%20y/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://a+b/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://a%2/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://a:80x/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://a:65536/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://a:/ HTTP/1.1\r\n\r\n", 400},
        {"GET http:///p HTTP/1.1\r\n\r\n", 400},
        {"GET http://a?q=1 HTTP/1.1\r\n\r\n", 400},
        {"GET http:/a/ HTTP/1.1\r\n\r\n", 400},
        {"GET a.test:80 HTTP/1.1\r\n\r\n", 400},
        {"OPTIONS * HTTP/1.1\r\n\r\n", 400},
        {"CONNECT /x HTTP/1.1\r\n\r\n", 400},
        {"CONNECT u@a.test:443 HTTP/1.1\r\n\r\n", 400},
        // one trailing dot is a spelling of the name; an empty label is not
        {"GET http://a.test./ HTTP/1.1\r\n\r\n", 0},
        {"CONNECT a.test.:443 HTTP/1.1\r\n\r\n", 0},
        {"GET http://a..test/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://a.test%2e%2e/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://.a.test/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://./ HTTP/1.1\r\n\r\n", 400},
        {"CONNECT a..test:443 HTTP/1.1\r\n\r\n", 400},
        // IPv6 literals in brackets, with or without a port
        {"GET http://[::1]:8080/p HTTP/1.1\r\n\r\n", 0},
        {"GET http://u:p@[2001:db8::1]/ HTTP/1.1\r\n\r\n", 0},
        {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", 0},
        {"CONNECT [::1] HTTP/1.1\r\n\r\n", 0},
        {"GET http://[::1/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://[::1]]/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://[::x]/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://[1:2:3:4:5:6:7:8:9]/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://[fe80::1%25eth0]/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://[::1]:65536/ HTTP/1.1\r\n\r\n", 400},
        {"GET http://[::1]:/ HTTP/1.1\r\n\r\n", 400},
        {"CONNECT [::1]x:443 HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\nHost: a.test:8080\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        const HeadCheck check = request_head_check(c.head);
        // The reason is printed so that a failing row shows why the checker decided as it did.
        EXPECT_EQ(check.problem.status, c.status) << check.problem.reason;
    }
    // The checker does not decide framing. HTTP/1.0 with both Content-Length and chunked passes
    // here, and only the values are collected: "  7 " is trimmed to "7", the lowercase duplicate
    // is gathered too, and the tab before chunked is stripped.
    const HeadCheck check = request_head_check(
        "POST / HTTP/1.0\r\nContent-Length:  7 \r\nTransfer-Encoding:\tchunked\r\ncontent-length: "
        "7\r\n\r\n"
        "Content-Length: 99\r\n");  // after the head: not part of it
    EXPECT_FALSE(check.problem);
    EXPECT_TRUE(check.framing.http10);
    EXPECT_EQ(check.framing.content_length, (std::vector<std::string_view>{"7", "7"}));
    EXPECT_EQ(check.framing.transfer_encoding, std::vector<std::string_view>{"chunked"});
}

namespace {

// Outcome of the full request path: the problem from request_framing_apply, the parsed header, and
// the serialised text.
struct Applied {
    RequestProblem problem;
    HeaderPtr h;
    std::string sent;  // the request as serialised for the origin
};

// The head must pass request_head_check before the framing it collected is applied to the parsed
// header. If parsing fails, the function returns early, with sent empty and problem left at its
// default.
Applied check_parse_apply(const std::string& head) {
    Applied out;
    const HeadCheck check = request_head_check(head);
    EXPECT_FALSE(check.problem) << check.problem.reason;
    out.h = http_header_parse_request(head);
    EXPECT_TRUE(out.h);
    if (!out.h) return out;
    out.problem = request_framing_apply(*out.h, check.framing);
    // ctx keeps only a pointer to keep, and keep lives until this function returns, past the
    // serialise call.
    int keep = 1;
    HeaderSendContext ctx;
    ctx.keepalive_client = &keep;
    header_serialise(out.sent, *out.h, ctx, HEADER_KIND_TO_SERVER);
    return out;
}

// Each search restarts one byte after the previous match, so overlapping matches count. Matching
// is case-sensitive.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

// After apply, a request carries exactly one framing: chunked without Content-Length, a
// Content-Length equal to the parsed value, or neither. Conflicting or malformed values give 400.
// A coding other than chunked or identity gives 501, even though framing_decide reports "gzip,
// chunked" as chunked.
TEST(Framing, ApplyLeavesExactlyOneFraming) {
    struct Case {
        std::string fields;
        int status;
        bool chunked;
        long length;  // -1: no Content-Length
    } cases[] = {
        {"", 0, false, -1},
        {"Content-Length: 5\r\n", 0, false, 5},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", 0, false, 5},
        {"Content-Length: 0\r\n", 0, false, 0},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 0, true, -1},
        {"Content-Length: 5\r\nTransfer-Encoding:\tchunked\r\n", 0, true, -1},
        {"Transfer-Encoding: identity, chunked\r\n", 0, true, -1},
        {"Transfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n", 400, false, -1},
        {"Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", 400, false, -1},
        {"Transfer-Encoding: gzip, chunked\r\n", 501, false, -1},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", 400, false, -1},
        {"Content-Length: 5, 40\r\n", 400, false, -1},
        {"Content-Length: -1\r\n", 400, false, -1},
        {"Content-Length: 5368709120\r\n", 0, false, 5368709120},
        {"Content-Length: 9223372036854775807\r\n", 0, false, 9223372036854775807},
        {"Content-Length: 9223372036854775808\r\n", 400, false, -1},
        {"Content-Length: 18446744073709551616\r\n", 400, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        Applied a = check_parse_apply("POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\n" +
                                      c.fields + "\r\n");
        ASSERT_TRUE(a.h);
        EXPECT_EQ(a.problem.status, c.status);
        // Refused requests are not inspected further, because these tests define no header state
        // after a refusal.
        if (c.status != 0) continue;
        EXPECT_EQ(a.h->chunked != 0, c.chunked);
        // HEADER_HAS_LENGTH must be set exactly when a length is expected, including a length of
        // 0.
        EXPECT_EQ((a.h->flags & HEADER_HAS_LENGTH) != 0, c.length >= 0);
        if (c.length >= 0) {
            EXPECT_EQ(static_cast<long>(a.h->content_length), c.length);
        }
        // The origin sees the one framing, written by the proxy itself.
        if (c.length >= 0) {
            EXPECT_NE(a.sent.find("Content-Length: " + std::to_string(c.length) + "\r\n"),
                      std::string::npos)
                << a.sent;
        }
        // A count of one rather than two shows that duplicate input lines, such as two
        // "Content-Length: 5", are written out only once.
        EXPECT_EQ(count(a.sent, "Transfer-Encoding"), c.chunked ? 1u : 0u) << a.sent;
        EXPECT_EQ(count(a.sent, "Content-Length"), c.length >= 0 ? 1u : 0u) << a.sent;
    }
    // Apply refuses a CONNECT that carries a body length and an HTTP/1.0 request that declares
    // chunked. Both of these pass the head check first.
    Applied connect = check_parse_apply("CONNECT a.test:443 HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(connect.problem.status, 400);
    Applied http10 =
        check_parse_apply("POST http://a.test/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(http10.problem.status, 400);
}

// start skips leading empty lines (3 for "\r\n\n"), and end is one past the closing blank line.
// For example, 16 bytes of request line plus 9 of "Host: a\r\n" plus 2 gives 27, and the bare-LF
// form gives 15+8+1=24. A CR not followed by LF, or a NUL, gives bad_byte. Input of only empty
// lines is still more.
TEST(Framing, HeadScannerFindsTheEndOrRefusesEarly) {
    const std::string long_line(HEADER_LINE_MAX + 1, 'v');
    struct Case {
        std::string received;
        HeadScan expected;
        std::size_t start, end;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", HeadScan::complete, 0, 27},
        {"GET / HTTP/1.1\nHost: a\n\nBODY", HeadScan::complete, 0, 24},
        {"GET / HTTP/1.1\r\nHost: a\n\r\n", HeadScan::complete, 0, 26},
        {"\r\n\nGET / HTTP/1.0\r\n\r\n", HeadScan::complete, 3, 21},
        {"GET / HTTP/1.1\r\nHost: a\r\n", HeadScan::more, 0, 0},
        {"GET / HTTP/1.1\r", HeadScan::more, 0, 0},
        {"\r\n\r\n\r\n", HeadScan::more, 0, 0},
        {"GET / HTTP/1.1\r\nHost: a\rb", HeadScan::bad_byte, 0, 0},
        {"GET / HTTP/1.1\r\r\n", HeadScan::bad_byte, 0, 0},
        {std::string("GET / HTTP/1.1\r\nX: \0", 21), HeadScan::bad_byte, 0, 0},
        {"GET /" + std::string(REQUEST_LINE_MAX, 'u'), HeadScan::request_line_too_long, 0, 0},
        {"GET / HTTP/1.1\r\nX: " + long_line, HeadScan::field_line_too_long, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received.substr(0, 60));
        // The same answer whether the bytes come at once or one by one.
        for (bool drip : {false, true}) {
            HeadScanner scanner;
            HeadScan got = HeadScan::more;
            if (drip) {
                // Each call gets the whole prefix received so far, not just the new byte. The loop
                // stops at the first answer other than more.
                for (std::size_t n = 1; n <= c.received.size() && got == HeadScan::more; ++n)
                    got = scanner.scan(std::string_view(c.received).substr(0, n));
            } else {
                got = scanner.scan(c.received);
            }
            EXPECT_EQ(got, c.expected) << "drip=" << drip;
            if (got == HeadScan::complete) {
                EXPECT_EQ(scanner.start(), c.start);
                EXPECT_EQ(scanner.end(), c.end);
            }
        }
    }
}

TEST(Framing, HeadScannerLimitsAreThresholds) {
    // A request line of exactly REQUEST_LINE_MAX characters and a field line
    // of exactly HEADER_LINE_MAX are taken; one more is refused.
    const std::string line = "GET /" + std::string(REQUEST_LINE_MAX - 14, 'u') + " HTTP/1.1";
    ASSERT_EQ(line.size(), REQUEST_LINE_MAX);
    const std::string field = "X: " + std::string(HEADER_LINE_MAX - 3, 'v');
    HeadScanner a;
    EXPECT_EQ(a.scan(line + "\r\n" + field + "\r\n\r\n"), HeadScan::complete);
    HeadScanner b;
    EXPECT_EQ(b.scan(line + "u\r\n"), HeadScan::request_line_too_long);
    HeadScanner c;
    EXPECT_EQ(c.scan("GET / HTTP/1.1\r\n" + field + "v\r\n"), HeadScan::field_line_too_long);
    // Many short lines: the block limit counts every byte of the head.
    std::string head = "GET / HTTP/1.1\r\n";
    while (head.size() < HEADER_BLOCK_MAX) head += "X: y\r\n";
    HeadScanner d;
    EXPECT_EQ(d.scan(head + "\r\n"), HeadScan::block_too_long);
    // A head of exactly HEADER_BLOCK_MAX bytes is taken.
    std::string fits = "GET / HTTP/1.1\r\n";
    // Each filler line is 3+15995+2 = 16000 bytes. The loop leaves at most 16004 bytes free. The
    // last line, 3 + (rest-5) + 2, takes exactly rest bytes, and the blank line's 2 bytes make the
    // total exact.
    while (HEADER_BLOCK_MAX - fits.size() > 16004)
        fits += "X: " + std::string(16000 - 5, 'v') + "\r\n";
    const std::size_t rest =
        HEADER_BLOCK_MAX - fits.size() - 2;  // the last field line with its CR LF
    fits += "Y: " + std::string(rest - 5, 'w') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), HEADER_BLOCK_MAX);
    HeadScanner e;
    EXPECT_EQ(e.scan(fits), HeadScan::complete);
}
