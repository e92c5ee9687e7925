// The NTLM messages the proxy sends to a parent, and the check of the
// parent's challenge that guards libntlm from hostile offsets.
#include "proxy/ntlm_client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "http/encoding.h"

namespace {

void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
}

void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xffff));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}

// A type 2 message with the target name `target` at `target_at`.
std::string challenge(const std::string& target = std::string("D\0O\0M\0", 6),
                      std::uint32_t target_at = 48, std::uint32_t type = 2) {
    std::string m("NTLMSSP\0", 8);
    put32(m, type);
    put16(m, static_cast<std::uint16_t>(target.size()));
    put16(m, static_cast<std::uint16_t>(target.size()));
    put32(m, target_at);
    put32(m, 0x8201);
    m += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    m += std::string(16, '\0');
    return m + target;
}

std::string value(const std::string& bytes) {
    return "NTLM " +
           to64frombits(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string decoded(const std::string& base64) {
    std::string out;
    from64tobits(out, base64);
    return out;
}

std::uint32_t le32(const std::string& s, size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

// The bytes of the (length, max, offset) field at `at` of a message.
std::string field(const std::string& m, size_t at) {
    const std::uint32_t length =
        static_cast<unsigned char>(m[at]) | static_cast<unsigned char>(m[at + 1]) << 8;
    return m.substr(le32(m, at + 4), length);
}

struct BadChallenge {
    const char* name;
    std::string value;
    const char* problem;
};

class NtlmChallengeRefused : public testing::TestWithParam<BadChallenge> {};

TEST_P(NtlmChallengeRefused, WithItsReason) {
    const char* problem = nullptr;
    EXPECT_FALSE(ntlm_challenge_decode(GetParam().value, problem));
    ASSERT_NE(problem, nullptr);
    EXPECT_STREQ(problem, GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NtlmChallengeRefused,
    testing::Values(BadChallenge{"bare_scheme", "NTLM", "no NTLM challenge"},
                    BadChallenge{"other_scheme", "Basic realm=x", "no NTLM challenge"},
                    BadChallenge{"not_base64", "NTLM ***", "NTLM challenge is not Base64"},
                    BadChallenge{"short", value(challenge().substr(0, 31)),
                                 "NTLM challenge has a wrong length"},
                    BadChallenge{"too_long", value(challenge(std::string(1100, 'x'))),
                                 "NTLM challenge too long"},
                    BadChallenge{"type_3", value(challenge(std::string(), 48, 3)),
                                 "not an NTLM challenge message"},
                    BadChallenge{"bad_signature", value("NTLMSSQ" + challenge().substr(7)),
                                 "not an NTLM challenge message"},
                    BadChallenge{"target_far", value(challenge(std::string("D\0", 2), 0xfffffff0)),
                                 "NTLM challenge names a target outside the message"},
                    BadChallenge{"target_past_end", value(challenge(std::string("D\0", 2), 49)),
                                 "NTLM challenge names a target outside the message"}),
    [](const testing::TestParamInfo<BadChallenge>& row) { return std::string(row.param.name); });

TEST(NtlmChallenge, WellFormedOnesAreTaken) {
    const char* problem = "unset";
    // Without reserved bytes and target information, and with a target.
    const auto minimal =
        ntlm_challenge_decode(value(challenge(std::string(), 0).substr(0, 32)), problem);
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->size(), 32u);
    EXPECT_EQ(problem, nullptr);
    EXPECT_EQ(ntlm_challenge_decode(value(challenge()), problem), challenge());
}

TEST(NtlmMessages, NegotiateAndAuthenticateCarryTheNames) {
    const std::string negotiate = decoded(ntlm_negotiate_message("peeruser", "CORP"));
    ASSERT_GE(negotiate.size(), 32u);
    EXPECT_EQ(negotiate.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(le32(negotiate, 8), 1u);

    const char* problem = "unset";
    const auto reply = ntlm_authenticate_message(challenge(), "peeruser", "CORP", "pw", problem);
    ASSERT_TRUE(reply);
    const std::string m = decoded(*reply);
    EXPECT_EQ(le32(m, 8), 3u);
    EXPECT_EQ(field(m, 12).size(), 24u);                                   // LM response
    EXPECT_EQ(field(m, 20).size(), 24u);                                   // NT response
    EXPECT_EQ(field(m, 28), std::string("C\0O\0R\0P\0", 8));               // domain
    EXPECT_EQ(field(m, 36), std::string("p\0e\0e\0r\0u\0s\0e\0r\0", 16));  // user
    // Without a domain of its own, the one the challenge names.
    const auto theirs = ntlm_authenticate_message(challenge(), "peeruser", "", "pw", problem);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(field(decoded(*theirs), 28), std::string("D\0O\0M\0", 6));
}

TEST(NtlmMessages, TheLargestTargetNameStaysInsideTheMessage) {
    // Taken as the domain when the peer has none: libntlm must clip it.
    const std::string large = challenge(std::string(1024, 'x'));
    const char* problem = "unset";
    ASSERT_TRUE(ntlm_challenge_decode(value(large), problem));
    const auto reply =
        ntlm_authenticate_message(large, std::string(200, 'u'), "", std::string(200, 'p'), problem);
    ASSERT_TRUE(reply);
    EXPECT_LE(decoded(*reply).size(), 64u + 1024u);
}

TEST(NtlmMessages, OverlongCredentialsAreRefused) {
    const char* problem = nullptr;
    EXPECT_FALSE(
        ntlm_authenticate_message(challenge(), std::string(300, 'u'), "CORP", "pw", problem));
    EXPECT_STREQ(problem, "NTLM credentials too long");
    EXPECT_FALSE(
        ntlm_authenticate_message(challenge(), "u", "CORP", std::string(300, 'p'), problem));
}

}  // namespace
