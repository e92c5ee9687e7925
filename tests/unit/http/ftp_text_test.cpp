/*
 * Table tests for FTP text helpers: permission bits from listing mode strings, PORT and EPRT
 * address text, size, EPSV and MDTM reply parsing, and content types from file names. A reply
 * counts only when its exact code is followed by one space. Malformed input gives nullopt or an
 * empty string, never a partial value.
 */
#include "http/ftp_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <utility>

namespace {

TEST(Ftp, ModeAndPort) {
    EXPECT_EQ(mode_parse("drwxr-xr-x"), 0755u);
    EXPECT_EQ(mode_parse("-rwsr-Sr-t"), 04000u | 02000u | 01000u | 0755u);
    // A mode string shorter than ten characters gives 0.
    EXPECT_EQ(mode_parse("-rw-"), 0u);
    auto a = ftpport_parse("192,168,1,2,4,1");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(ntohl(a->sin_addr.s_addr), 0xC0A80102u);
    EXPECT_EQ(ntohs(a->sin_port), 1025);
    EXPECT_EQ(ftpport_create(*a), "192,168,1,2,4,1");
    // Refused inputs: wrong field counts, a byte over 255, non-digits, and empty text.
    for (const char* bad : {"1,2,3,4,5", "1,2,3,4,5,6,7", "1,2,3,256,5,6", "a,2,3,4,5,6", ""})
        EXPECT_FALSE(ftpport_parse(bad).has_value()) << bad;
}

TEST(Ftp, SizesAreOnePlainNumberOrNothing) {
    // A listing's size column and a SIZE reply: anything but plain digits
    // within a file offset is no size at all, never a number read up to the
    // first odd character or wrapped around.
    struct Case {
        const char* text;
        std::optional<uint64_t> size;
    };
    const Case cases[] = {
        {"1234", 1234},
        {"0", 0},
        {"9223372036854775807", 9223372036854775807ull},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"1,234", std::nullopt},
        {"abc", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"12abc", std::nullopt},
        {"", std::nullopt},
        {"<DIR>", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ftp_listing_size(c.text), c.size) << c.text;
        EXPECT_EQ(ftp_size_reply_parse(std::string("213 ") + c.text), c.size) << c.text;
    }
    // Trailing spaces and tabs after the number are allowed. Extra inner spaces, a missing space
    // after the code, a "213-" continuation and other codes are refused.
    EXPECT_EQ(ftp_size_reply_parse("213 77 \t"), 77u);
    for (const char* bad : {"213 1 2", "213  7", "2137", "550 7", "213-7", "250 7", ""})
        EXPECT_EQ(ftp_size_reply_parse(bad), std::nullopt) << bad;
}

// Only the text after the last dot counts, compared without case, so "archive.tar.gz" maps to
// gzip. A dot in a directory name, a leading-dot name, a trailing dot or an unknown extension
// gives application/octet-stream.
TEST(FtpText, ContentTypeFollowsTheExtensionWithoutCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"/pub/page.html", "text/html"},
        {"README.TXT", "text/plain"},
        {"film.Mp4", "video/mp4"},
        {"archive.tar.gz", "application/gzip"},
        {"/dir.d/noext", "application/octet-stream"},
        {".hidden", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"x.unknown", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(ftp_content_type(name), type) << name;
}

// Inside the parentheses, three equal delimiters of any character precede the port and a fourth
// follows it. The address field must be empty, and words after ")" are ignored. The port must be
// plain digits from 1 to 65535, with no sign or space.
TEST(FtpText, EpsvReplyGivesOnlyAPlainPortBetweenEqualDelimiters) {
    const std::pair<const char*, std::optional<uint16_t>> cases[] = {
        {"229 Entering Extended Passive Mode (|||6446|)", 6446},
        {"229 ok (!!!1!)", 1},
        {"229 ok (|||65535|) trailing words", 65535},
        {"229 ok (|||0|)", std::nullopt},
        {"229 ok (|||65536|)", std::nullopt},
        {"229 ok (|||99999999999999999999|)", std::nullopt},
        {"229 ok (|1|10.0.0.1|6446|)", std::nullopt},
        {"229 ok (||6446|)", std::nullopt},
        {"229 ok (|||6446!)", std::nullopt},
        {"229 ok (|||+6446|)", std::nullopt},
        {"229 ok (||| 6446|)", std::nullopt},
        {"229 ok (1116441)", std::nullopt},
        {"229 ok ( |||6446|)", std::nullopt},
        {"229 ok (|||6446|", std::nullopt},
        {"229 ok |||6446|", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [reply, port] : cases) EXPECT_EQ(epsv_port_parse(reply), port) << reply;
}

// Family 1 is IPv4 and family 2 is IPv6, each with its address in text form and its port in
// decimal. Any other family gives empty text.
TEST(FtpText, EprtNamesTheFamilyAddressAndPort) {
    sockaddr_storage v4{};
    auto& a = reinterpret_cast<sockaddr_in&>(v4);
    a.sin_family = AF_INET;
    a.sin_port = htons(2049);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(eprt_create(v4), "|1|127.0.0.1|2049|");
    sockaddr_storage v6{};
    auto& b = reinterpret_cast<sockaddr_in6&>(v6);
    b.sin6_family = AF_INET6;
    b.sin6_port = htons(65535);
    inet_pton(AF_INET6, "::1", &b.sin6_addr);
    EXPECT_EQ(eprt_create(v6), "|2|::1|65535|");
    sockaddr_storage other{};
    other.ss_family = AF_UNIX;
    EXPECT_EQ(eprt_create(other), "");
}

// The value is read as fourteen digits, YYYYMMDDHHMMSS, in UTC. For example, 2024-02-29 12:34:56
// is 19782 days after the epoch, giving 1709164800 + 43200 + 2040 + 56 = 1709210096. A fraction
// needs digits after the dot and is discarded, and trailing whitespace is allowed. Impossible
// dates, hour 24 and minute 60 are refused.
TEST(FtpText, MdtmReplyIsAValidUtcTimeToTheSecond) {
    const std::pair<const char*, std::optional<std::time_t>> cases[] = {
        {"213 20240229123456", 1709210096},     {"213 19700101000000", 0},
        {"213 20240229123456.789", 1709210096}, {"213 20240229123456 \t", 1709210096},
        {"213 20240230123456", std::nullopt},  // no 30 February
        {"213 20241301000000", std::nullopt},   {"213 20240101246000", std::nullopt},
        {"213 2024022912345", std::nullopt},    {"213 202402291234567", std::nullopt},
        {"213 20240229123456.", std::nullopt},  {"213 20240229123456.x", std::nullopt},
        {"213 2024-02-29 12:34", std::nullopt}, {"550 20240229123456", std::nullopt},
        {"213-20240229123456", std::nullopt},   {"", std::nullopt},
    };
    for (const auto& [reply, when] : cases) EXPECT_EQ(ftp_mdtm_reply_parse(reply), when) << reply;
}

}  // namespace
