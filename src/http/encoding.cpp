/*
 * Hex MD5 digests, Base64 encoding and decoding, and splitting of Basic credentials. Decoding
 * feeds basic_credentials_decode, which fails if the text is not valid Base64 or has no colon.
 */
#include "http/encoding.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

#include "http/text_scan.h"
#include "runtime/mem.h"

using text_scan::until_nul;

std::string md5_string(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A negated string literal is always false, so a failed digest takes the check's failure path.
    if (!EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr))
        QV_CHECK(!"MD5 digest failed");
    std::string out;
    static constexpr char HEX[] = "0123456789abcdef";
    // Each byte becomes two hex digits, high nibble first, so the 16-byte MD5 digest gives 32
    // characters.
    for (unsigned i = 0; i < len; i++) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

namespace {
constexpr char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    const char* p = static_cast<const char*>(std::memchr(BASE64, c, 64));
    return p ? static_cast<int>(p - BASE64) : -1;
}
}  // namespace

std::string to64frombits(const unsigned char* bytes, size_t n) {
    std::string out;
    // Each 3 bytes become 4 characters, and a short last group is padded with "=": "Ma" (0x4D
    // 0x61) gives v = 0x4D6100, indices 19, 22 and 4, so "TWE=".
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = bytes[i] << 16;
        if (i + 1 < n) v |= bytes[i + 1] << 8;
        if (i + 2 < n) v |= bytes[i + 2];
        out += BASE64[(v >> 18) & 63];
        out += BASE64[(v >> 12) & 63];
        out += i + 1 < n ? BASE64[(v >> 6) & 63] : '=';
        out += i + 2 < n ? BASE64[v & 63] : '=';
    }
    return out;
}

int from64tobits(std::string& out, std::string_view input) {
    std::string_view text = until_nul(input);
    out.clear();
    if (text.starts_with("+ ")) text.remove_prefix(2);
    size_t i = 0;
    while (i < text.size() && text[i] != '\r') {
        int vals[4];
        int count = 0;
        bool pad = false;
        for (int k = 0; k < 4 && i < text.size() && text[i] != '\r'; k++, i++) {
            if (text[i] == '=') {
                pad = true;
                continue;
            }
            int v = base64_value(text[i]);
            // Once a group has seen "=", any later character in that group that is not "=" fails
            // the whole decode, as does a character outside the alphabet.
            if (v < 0 || pad) return -1;
            vals[count++] = v;
        }
        // A group of n characters yields n-1 bytes: "TWE=" gives 19, 22, 4 and so "Ma"; a lone
        // leftover character yields nothing.
        if (count >= 2) out += static_cast<char>(vals[0] << 2 | vals[1] >> 4);
        if (count >= 3) out += static_cast<char>((vals[1] & 15) << 4 | vals[2] >> 2);
        if (count == 4) out += static_cast<char>((vals[2] & 3) << 6 | vals[3]);
        if (pad) break;
    }
    return static_cast<int>(out.size());
}

bool basic_credentials_decode(std::string_view coded, std::string& user, std::string& password) {
    std::string decoded;
    if (from64tobits(decoded, coded) < 0) return false;
    // Only the first colon splits, so "a:b:c" gives user "a" and password "b:c".
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}
