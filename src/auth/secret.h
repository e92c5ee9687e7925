// The bind-password cipher: AES-256-GCM under a 32-byte key read from a
// file that only root may read. Encrypted text form: "gcm:" followed by the
// Base64 of a 12-byte nonce, the cipher text and the 16-byte tag.
#pragma once

#include <optional>
#include <string>

// Reads the key file: 64 hexadecimal digits (surrounding white space
// ignored). Refuses a file not owned by root or readable by group or
// others; `error` then says why.
std::optional<std::string> secret_key_load(const std::string& path, std::string& error);
// Encrypts `plain` under the 32-byte `key` with a fresh random nonce; ""
// on failure.
std::string secret_encrypt(const std::string& key, const std::string& plain);
// Decrypts the text form; nullopt when the form, the key or the tag does
// not fit.
std::optional<std::string> secret_decrypt(const std::string& key, const std::string& text);
