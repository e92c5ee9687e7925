// MD5 digests, Base64 coding and Basic credentials.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// MD5 (RFC 1321) of text as 32 lower-case hex digits.
std::string md5_string(std::string_view text);
// Base64 (RFC 4648) of n bytes.
std::string to64frombits(const unsigned char* bytes, size_t n);
// Decodes Base64 into out: a leading "+ " is skipped; stops at the end, a
// CR, or after a group holding "=". Byte count, 0 for a text beginning with
// CR, -1 for a character outside the alphabet.
int from64tobits(std::string& out, std::string_view text);

// Basic credentials (RFC 7617): the Base64 text (from64tobits) split at its
// first ":" into user and password, either of which may be empty. False,
// leaving both untouched, for a text that is no Base64 or has no ":".
bool basic_credentials_decode(std::string_view coded, std::string& user, std::string& password);
