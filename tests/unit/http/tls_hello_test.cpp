#include "http/tls_hello.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::literals;
using R = TlsHelloResult;

// ClientHellos as openssl s_client 3.0 sent them to a listening socket:
// TLS 1.3 with "-servername Www.Example.ORG", TLS 1.2 with "-servername
// filter.test", and TLS 1.3 with "-noservername".
constexpr const char* HELLO_TLS13 =
    "160301013c0100013803031553a9cf9a88b282e9657d13ce97dee7f5ba24d242ae3712e0f217e21ff3db00206b99"
    "4f82d2fb74f9d93e124922a54d07dd95b8d7535956f9e4333e5e648ab035003e130213031301c02cc030009fcca9"
    "cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d009c003d003c0035002f"
    "00ff010000b100000014001200000f5777772e4578616d706c652e4f5247000b000403000102000a001600140"
    "01d0017001e0019001801000101010201030104002300000016000000170000000d002a0028040305030603080708"
    "080809080a080b080408050806040105010601030303010302040205020602002b0009080304030303020301002d"
    "00020101003300260024001d0020405db308862600441d08de8fdf0332a0a0c7e25553158ad3e30583e7d76ec042";
constexpr const char* HELLO_TLS12 =
    "16030100cb010000c703032d96ab9e4b9e4220abe875caeda17dddf8301b6f3b4fa1502abb4c13b92edd6a000038"
    "c02cc030009fcca9cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d009c"
    "003d003c0035002f00ff0100006600000010000e00000b66696c7465722e74657374000b000403000102000a000c"
    "000a001d0017001e00190018002300000016000000170000000d002a0028040305030603080708080809080a080b"
    "080408050806040105010601030303010302040205020602";
constexpr const char* HELLO_NO_NAME =
    "16030101240100012003031ec764f8fdfdacd3fb57dfe25d7b941f1137df8d8a3d467387d0c0a8c8ffdbf420a08c"
    "4620f9f021fb697c23774b5d7635f5b12526a9cb5967023a9ba8699fdebf003e130213031301c02cc030009fcca9"
    "cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d009c003d003c0035002f"
    "00ff01000099000b000403000102000a00160014001d0017001e0019001801000101010201030104002300000016"
    "000000170000000d002a0028040305030603080708080809080a080b080408050806040105010601030303010302"
    "040205020602002b0009080304030303020301002d00020101003300260024001d00209f6516d11d9daecd75d40c"
    "f4c3c99294f387065aaadc821e84afd874ad19947b";

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Big-endian number in `width` bytes.
std::string be(std::size_t value, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}

std::string vec(std::string_view data, int width) {
    return be(data.size(), width) + std::string(data);
}

std::string extension(std::uint16_t type, std::string_view data) {
    return be(type, 2) + vec(data, 2);
}

std::string server_name(std::string_view name) {
    return extension(0, vec(std::string(1, '\0') + vec(name, 2), 2));
}

// A ClientHello handshake message: TLS 1.2 legacy version, a zero random,
// no session id, one cipher suite, null compression, then `tail` (normally
// the extensions block).
std::string hello_with_tail(std::string_view tail) {
    const std::string body = be(0x0303, 2) + std::string(32, '\0') + vec("", 1) +
                             vec(be(0x1301, 2), 2) + vec(std::string(1, '\0'), 1) +
                             std::string(tail);
    return "\x01" + be(body.size(), 3) + body;
}

std::string hello(std::string_view extensions) {
    return hello_with_tail(vec(extensions, 2));
}

std::string record(std::string_view payload, std::uint16_t version = 0x0301) {
    return "\x16" + be(version, 2) + vec(payload, 2);
}

// The message in records of the given payload sizes; the last record takes
// the rest.
std::string records(std::string_view message, const std::vector<std::size_t>& sizes) {
    std::string out;
    for (std::size_t size : sizes) {
        out += record(message.substr(0, size));
        message.remove_prefix(size);
    }
    return out + record(message);
}

}  // namespace

TEST(TlsHello, RealHellos) {
    struct Case {
        const char* hex;
        R result;
        const char* name;
    } cases[] = {
        {HELLO_TLS13, R::name, "www.example.org"},
        {HELLO_TLS12, R::name, "filter.test"},
        {HELLO_NO_NAME, R::no_name, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TlsHello got = tls_hello_parse(unhex(c.hex));
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.name, c.name);
    }
}

// A hello arriving a byte at a time: every beginning asks for more, the
// whole gives the answer, and bytes after it do not change it.
TEST(TlsHello, EveryPrefixNeedsMore) {
    const std::string inputs[] = {
        unhex(HELLO_TLS13),
        unhex(HELLO_NO_NAME),
        records(hello(server_name("split.test")), {1, 3, 7, 40}),
    };
    for (const std::string& input : inputs) {
        const TlsHello whole = tls_hello_parse(input);
        ASSERT_NE(whole.result, R::need_more);
        for (std::size_t n = 0; n < input.size(); ++n)
            ASSERT_EQ(tls_hello_parse(std::string_view(input).substr(0, n)).result, R::need_more)
                << n;
        const TlsHello longer = tls_hello_parse(input + std::string("\x17\x03\x03\x00\x05hello"sv));
        EXPECT_EQ(longer.result, whole.result);
        EXPECT_EQ(longer.name, whole.name);
    }
}

TEST(TlsHello, SplitAcrossRecords) {
    const std::string message = hello(server_name("records.test"));
    // In two records, split after every byte of the message.
    for (std::size_t at = 1; at < message.size(); ++at) {
        const TlsHello got = tls_hello_parse(records(message, {at}));
        ASSERT_EQ(got.result, R::name) << at;
        ASSERT_EQ(got.name, "records.test");
    }
    struct Case {
        std::vector<std::size_t> sizes;
        R result;
    } cases[] = {
        {{2, 2}, R::name},
        {{1, 1, 1, 1, 1, 1, 1}, R::name},          // eight records: the most taken
        {{1, 1, 1, 1, 1, 1, 1, 1}, R::too_large},  // nine
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizes.size());
        EXPECT_EQ(tls_hello_parse(records(message, c.sizes)).result, c.result);
    }
}

TEST(TlsHello, ServerNames) {
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');  // 253
    struct Case {
        std::string raw;
        R result;
        std::string name;
    } cases[] = {
        {"www.example.org", R::name, "www.example.org"},
        {"WWW.Example.ORG", R::name, "www.example.org"},
        {"filter.test.", R::name, "filter.test"},  // one trailing dot dropped
        {"xn--bcher-kva.example", R::name, "xn--bcher-kva.example"},
        {"_acme.sub-1.example", R::name, "_acme.sub-1.example"},
        {"localhost", R::name, "localhost"},
        {"192.0.2.1", R::name, "192.0.2.1"},
        {longest, R::name, longest},
        {longest + ".", R::name, longest},
        {longest + "e", R::malformed, ""},                   // 254 characters
        {std::string(64, 'a') + ".test", R::malformed, ""},  // a 64-character label
        {"", R::malformed, ""},
        {".", R::malformed, ""},
        {".example.org", R::malformed, ""},
        {"a..example.org", R::malformed, ""},
        {"example.org..", R::malformed, ""},
        {std::string("evil.test\0.good.test", 20), R::malformed, ""},
        {"evil.test\r\nX: y", R::malformed, ""},
        {"a b.test", R::malformed, ""},
        {"a/b.test", R::malformed, ""},
        {"a.test:443", R::malformed, ""},
        {"[::1]", R::malformed, ""},
        {"caf\xc3\xa9.test", R::malformed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const TlsHello got = tls_hello_parse(record(hello(server_name(c.raw))));
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.name, c.name);
    }
}

// The server_name extension and the extension list around it.
TEST(TlsHello, ServerNameExtension) {
    const std::string entry = std::string(1, '\0') + vec("a.test", 2);
    const std::string other = extension(0x000b, "\x01\x00"sv);  // ec_point_formats
    struct Case {
        const char* label;
        std::string extensions;
        R result;
    } cases[] = {
        {"among others", other + server_name("a.test") + extension(0x0017, ""), R::name},
        {"none", other, R::no_name},
        {"no extensions", "", R::no_name},
        {"empty extension", extension(0, ""), R::malformed},
        {"empty list", extension(0, vec("", 2)), R::malformed},
        {"two names", extension(0, vec(entry + entry, 2)), R::malformed},
        {"other name type", extension(0, vec("\x01" + vec("a.test", 2), 2)), R::malformed},
        {"list longer than extension", extension(0, be(entry.size() + 1, 2) + entry), R::malformed},
        {"list shorter than extension", extension(0, vec(entry, 2) + "x"), R::malformed},
        {"name longer than list", extension(0, vec(std::string(1, '\0') + be(7, 2) + "a.test", 2)),
         R::malformed},
        {"server_name twice", server_name("a.test") + server_name("b.test"), R::malformed},
        {"other extension twice", other + other + server_name("a.test"), R::malformed},
        {"extension longer than block", server_name("a.test") + be(0x0017, 2) + be(4, 2),
         R::malformed},
        {"truncated extension header", server_name("a.test") + std::string(1, '\0'), R::malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(tls_hello_parse(record(hello(c.extensions))).result, c.result);
    }
}

// The fields before the extensions, and the handshake and record framing.
TEST(TlsHello, HelloStructure) {
    const std::string exts = vec(server_name("a.test"), 2);
    const std::string random(32, '\0');
    const std::string suites = vec(be(0x1301, 2), 2);
    const std::string null_compression = vec(std::string(1, '\0'), 1);
    auto body_hello = [](const std::string& body) {
        return record("\x01" + be(body.size(), 3) + body);
    };
    const std::string good = hello(server_name("a.test"));
    std::string wrong_type = good;
    wrong_type[0] = '\x02';  // a ServerHello
    std::string short_length = good;
    short_length[3] = static_cast<char>(short_length[3] - 1);  // the hello ends inside the block
    struct Case {
        const char* label;
        std::string input;
        R result;
    } cases[] = {
        {"built", record(good), R::name},
        {"TLS 1.0 without extensions", record(hello_with_tail("")), R::no_name},
        {"bytes after the extensions", record(hello_with_tail(exts + "x")), R::malformed},
        {"extension block longer than hello", record(hello_with_tail(exts.substr(0, 5))),
         R::malformed},
        {"half a block length", record(hello_with_tail("\x00"sv)), R::malformed},
        {"hello shorter than its fields", record(short_length), R::malformed},
        {"not a ClientHello", record(wrong_type), R::malformed},
        {"legacy version 2.0",
         body_hello(be(0x0200, 2) + random + vec("", 1) + suites + null_compression + exts),
         R::malformed},
        {"session id of 32",
         body_hello(be(0x0303, 2) + random + vec(std::string(32, 's'), 1) + suites +
                    null_compression + exts),
         R::name},
        {"session id of 33",
         body_hello(be(0x0303, 2) + random + vec(std::string(33, 's'), 1) + suites +
                    null_compression + exts),
         R::malformed},
        {"no cipher suite",
         body_hello(be(0x0303, 2) + random + vec("", 1) + vec("", 2) + null_compression + exts),
         R::malformed},
        {"odd cipher suites",
         body_hello(be(0x0303, 2) + random + vec("", 1) + vec("abc", 2) + null_compression + exts),
         R::malformed},
        {"no compression method",
         body_hello(be(0x0303, 2) + random + vec("", 1) + suites + vec("", 1) + exts),
         R::malformed},
        {"random cut short", body_hello(be(0x0303, 2) + std::string(31, '\0')), R::malformed},
        {"empty hello", body_hello(""), R::malformed},
        {"empty record", record("") + record(good), R::malformed},
        {"alert record after the first", records(good, {10}).replace(15, 1, "\x15"), R::malformed},
        {"record version 3.0", record(good, 0x0300), R::name},
        {"record version 3.3", record(good, 0x0303), R::name},
        {"record version 3.9", record(good, 0x0309), R::name},
        {"record version 2.1 after the first", records(good, {10}).replace(16, 1, "\x02"),
         R::malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(tls_hello_parse(c.input).result, c.result);
    }
}

TEST(TlsHello, NotTls) {
    const std::string_view inputs[] = {
        "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n",
        "\x80\x2e\x01\x03\x01\x00\x15"sv,  // an SSL 2 style hello
        "SSH-2.0-OpenSSH_9.2\r\n",
        "\x17\x03\x03\x00\x05hello"sv,  // application data
        "\x16\x02\x00\x00\x05"sv,       // version 2.0
        "\x16\xfe\xfd",                 // DTLS
    };
    for (std::string_view input : inputs) {
        SCOPED_TRACE(input);
        EXPECT_EQ(tls_hello_parse(input).result, R::not_tls);
    }
    EXPECT_EQ(tls_hello_parse("").result, R::need_more);
    EXPECT_EQ(tls_hello_parse("\x16").result, R::need_more);
    EXPECT_EQ(tls_hello_parse("\x16\x03").result, R::need_more);
}

// The caps: the answer comes from the headers, before the bytes behind them.
TEST(TlsHello, Caps) {
    // A 64 KiB extension block (padding) in records of the largest size.
    const std::string huge = hello(extension(0x0015, std::string(65531, '\0')));
    const std::size_t padding = TLS_HELLO_MESSAGE_MAX - hello(server_name("a.test")).size() - 4;
    const std::string at_cap =
        hello(server_name("a.test") + extension(0x0015, std::string(padding, '\0')));
    ASSERT_EQ(at_cap.size(), TLS_HELLO_MESSAGE_MAX);
    const std::string over_cap =
        hello(server_name("a.test") + extension(0x0015, std::string(padding + 1, '\0')));
    struct Case {
        const char* label;
        std::string input;
        R result;
    } cases[] = {
        {"64 KiB extension block", records(huge, {16384, 16384, 16384, 16384}), R::too_large},
        {"its first record's start", records(huge, {16384}).substr(0, 9), R::too_large},
        {"hello at the cap", records(at_cap, {100}), R::name},
        {"hello one byte over", records(over_cap, {100}), R::too_large},
        {"record over 16 KiB", "\x16\x03\x01\x40\x01\x01", R::too_large},
        {"record of 64 KiB", "\x16\x03\x01\xff\xff", R::too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(tls_hello_parse(c.input).result, c.result);
    }
    // The most bytes any hello can take before its answer.
    EXPECT_EQ(records(at_cap, {1, 1, 1, 1, 1, 1, 1}).size(), TLS_HELLO_INPUT_MAX);
}
