/*
 * Protects secrets with AES-256-GCM and loads the 32-byte key from a hex file that only root may
 * read. Encryption draws a random 12-byte nonce and joins nonce, cipher text and 16-byte tag into
 * one buffer. It Base64-encodes that buffer behind the "gcm:" prefix. Decryption splits the same
 * layout apart again and fails unless the tag verifies.
 */
#include "auth/secret.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

constexpr std::size_t KEY_SIZE = 32, NONCE_SIZE = 12, TAG_SIZE = 16;
constexpr const char* PREFIX = "gcm:";

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

auto bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string base64_encode(const std::string& raw) {
    // Four output characters per started 3-byte group, plus one byte for the NUL that
    // EVP_EncodeBlock writes; for example, 5 bytes need 4*3/3... that is, 4*((5+2)/3)+1 = 9 bytes.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(raw),
                                  static_cast<int>(raw.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::optional<std::string> base64_decode(const std::string& text) {
    // EVP_DecodeBlock works only on whole 4-character groups, so any other length is refused
    // before decoding.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(text),
                                  static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
    out.resize(size);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> secret_key_load(const std::string& path, std::string& error) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        error = "key file not found";
        return std::nullopt;
    }
    // Any group or other permission bit, or an owner other than uid 0, rejects the file before it
    // is read.
    if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
        error = "key file must belong to root and be readable by root only";
        return std::nullopt;
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string hex;
    for (const char c : text.str())
        if (!std::isspace(static_cast<unsigned char>(c))) hex += c;
    if (hex.size() != 2 * KEY_SIZE) {
        error = "key file must hold 64 hexadecimal digits";
        return std::nullopt;
    }
    std::string key(KEY_SIZE, '\0');
    for (std::size_t i = 0; i < KEY_SIZE; ++i) {
        const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            error = "key file must hold 64 hexadecimal digits";
            return std::nullopt;
        }
        // Two digits form one byte, high digit first; for example, "a3" gives 10*16+3 = 163.
        key[i] = static_cast<char>(hi * 16 + lo);
    }
    return key;
}

std::string secret_encrypt(const std::string& key, const std::string& plain) {
    if (key.size() != KEY_SIZE) return "";
    std::string nonce(NONCE_SIZE, '\0');
    // Each call draws a fresh nonce, so encrypting the same text twice gives different output.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), NONCE_SIZE) != 1) return "";
    Ctx ctx(EVP_CIPHER_CTX_new());
    // GCM output is as long as its input; the extra 16 bytes are only spare room, and the resize
    // below keeps the real length.
    std::string cipher(plain.size() + 16, '\0'), tag(TAG_SIZE, '\0');
    int n = 0, final_n = 0;
    auto* out = reinterpret_cast<unsigned char*>(cipher.data());
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &n, bytes(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + n, &final_n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag.data()) != 1)
        return "";
    cipher.resize(static_cast<std::size_t>(n + final_n));
    // Layout: nonce, then cipher text, then tag, matching the offsets that secret_decrypt reads
    // back.
    return PREFIX + base64_encode(nonce + cipher + tag);
}

std::optional<std::string> secret_decrypt(const std::string& key, const std::string& text) {
    const std::string prefix = PREFIX;
    if (key.size() != KEY_SIZE || text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::optional<std::string> raw = base64_decode(text.substr(prefix.size()));
    // At least nonce plus tag (28 bytes) must be present; with exactly 28 the cipher text is
    // empty.
    if (!raw || raw->size() < NONCE_SIZE + TAG_SIZE) return std::nullopt;
    const std::string nonce = raw->substr(0, NONCE_SIZE);
    const std::string cipher = raw->substr(NONCE_SIZE, raw->size() - NONCE_SIZE - TAG_SIZE);
    std::string tag = raw->substr(raw->size() - TAG_SIZE);
    Ctx ctx(EVP_CIPHER_CTX_new());
    std::string plain(cipher.size() + 16, '\0');
    int n = 0, final_n = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &n, bytes(cipher), static_cast<int>(cipher.size())) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + n, &final_n) != 1)
        return std::nullopt;
    plain.resize(static_cast<std::size_t>(n + final_n));
    return plain;
}
