// The proxy's own side of NTLM towards an upstream proxy that asks for it:
// the negotiate message (type 1) and, from the parent's challenge (type 2),
// the authenticate message (type 3). Messages are built by libntlm; the
// challenge is checked here first, since libntlm trusts every offset in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Base64 of a negotiate message for `user` in `domain` (empty: none).
std::string ntlm_negotiate_message(const std::string& user, const std::string& domain);

// The challenge bytes of a Proxy-Authenticate value "NTLM <base64>", or
// nullopt with `problem` set to why it cannot be used.
std::optional<std::string> ntlm_challenge_decode(std::string_view value, const char*& problem);

// Base64 of the authenticate message answering the decoded `challenge`
// with `user`, `domain` (empty: the one the challenge names) and `password`;
// nullopt with `problem` set when the credentials are too long to carry.
std::optional<std::string> ntlm_authenticate_message(const std::string& challenge,
                                                     const std::string& user,
                                                     const std::string& domain,
                                                     const std::string& password,
                                                     const char*& problem);
