#include "proxy/ntlm_client.h"

#include <ntlm.h>
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "http/encoding.h"

namespace {

// libntlm's builders share static buffers, so one message is built at a time.
std::mutex ntlm_mutex;

// Fixed part of a challenge up to and including the server challenge
// (signature, type, target name field, flags, 8-byte challenge); the
// reserved bytes and the target information field after it are optional.
constexpr size_t kChallengeMin = 32;
// libntlm copies a challenge into a record of this many message bytes.
constexpr size_t kChallengeMax = offsetof(tSmbNtlmAuthChallenge, bufIndex);
// Names longer than this cannot be carried in libntlm's message buffer
// (they travel as UTF-16, beside two 24-byte responses and the host name).
constexpr size_t kNamesMax = 256;
constexpr size_t kPasswordMax = 256;

std::uint32_t le32(const std::string& s, size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

std::uint16_t le16(const std::string& s, size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      static_cast<unsigned char>(s[at + 1]) << 8);
}

// "user@domain" makes libntlm use that domain in place of the challenge's.
std::string qualified_user(const std::string& user, const std::string& domain) {
    if (domain.empty() || user.find('@') != std::string::npos) return user;
    return user + "@" + domain;
}

}  // namespace

std::string ntlm_negotiate_message(const std::string& user, const std::string& domain) {
    tSmbNtlmAuthRequest request{};
    {
        const std::lock_guard<std::mutex> lock(ntlm_mutex);
        const std::string name = user.size() + domain.size() <= kNamesMax ? user : std::string();
        buildSmbNtlmAuthRequest(&request, name.c_str(),
                                domain.empty() || name.empty() ? nullptr : domain.c_str());
    }
    return to64frombits(reinterpret_cast<const unsigned char*>(&request), SmbLength(&request));
}

std::optional<std::string> ntlm_challenge_decode(std::string_view value, const char*& problem) {
    if (value.size() < 5 || strncasecmp(value.data(), "NTLM ", 5) != 0) {
        problem = "no NTLM challenge";
        return std::nullopt;
    }
    value.remove_prefix(5);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Base64 of the largest usable challenge, with room for padding.
    if (value.size() > (kChallengeMax + 2) / 3 * 4) {
        problem = "NTLM challenge too long";
        return std::nullopt;
    }
    std::string bytes;
    if (from64tobits(bytes, value) < 0) {
        problem = "NTLM challenge is not Base64";
        return std::nullopt;
    }
    if (bytes.size() < kChallengeMin || bytes.size() > kChallengeMax) {
        problem = "NTLM challenge has a wrong length";
        return std::nullopt;
    }
    if (bytes.compare(0, 8, std::string_view("NTLMSSP\0", 8)) != 0 || le32(bytes, 8) != 2) {
        problem = "not an NTLM challenge message";
        return std::nullopt;
    }
    // The target name is read by libntlm at this offset and length.
    const std::uint64_t name_len = le16(bytes, 12);
    const std::uint64_t name_at = le32(bytes, 16);
    if (name_len > 0 && name_at + name_len > bytes.size()) {
        problem = "NTLM challenge names a target outside the message";
        return std::nullopt;
    }
    problem = nullptr;
    return bytes;
}

std::optional<std::string> ntlm_authenticate_message(const std::string& challenge,
                                                     const std::string& user,
                                                     const std::string& domain,
                                                     const std::string& password,
                                                     const char*& problem) {
    if (user.size() + domain.size() > kNamesMax || password.size() > kPasswordMax) {
        problem = "NTLM credentials too long";
        return std::nullopt;
    }
    if (challenge.size() < kChallengeMin || challenge.size() > kChallengeMax) {
        problem = "NTLM challenge has a wrong length";
        return std::nullopt;
    }
    tSmbNtlmAuthChallenge parsed{};
    std::memcpy(&parsed, challenge.data(), challenge.size());
    tSmbNtlmAuthResponse response{};
    const std::string name = qualified_user(user, domain);
    {
        const std::lock_guard<std::mutex> lock(ntlm_mutex);
        buildSmbNtlmAuthResponse(&parsed, &response, name.c_str(), password.c_str());
    }
    problem = nullptr;
    return to64frombits(reinterpret_cast<const unsigned char*>(&response), SmbLength(&response));
}
