// Blowfish (Schneier) in ECB mode, printed with a fixed 64-character
// alphabet; used for the web interface login token.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class Blowfish {
 public:
  // Key schedule for a key of 1 to 72 bytes (longer keys use the first 72;
  // an empty key is treated as one zero byte).
  explicit Blowfish(std::string_view key);
  void encrypt(uint32_t& left, uint32_t& right) const;
  void decrypt(uint32_t& left, uint32_t& right) const;

 private:
  uint32_t f(uint32_t x) const;
  std::array<uint32_t, 18> p_;
  std::array<std::array<uint32_t, 256>, 4> s_;
};

// Encrypts text (zero-padded to 8-byte blocks, stopping at a block whose
// first byte is 0) and prints 12 characters per block. Reentrant: the key
// schedule is local to the call.
std::string blowfish_encrypt(std::string_view key, std::string_view text);
