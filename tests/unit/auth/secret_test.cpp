/*
 * Checks secret_encrypt and secret_decrypt, which turn a password into "gcm:" text under a 32-byte
 * key and back. Also checks secret_key_load, which reads that key from a file of hex digits.
 * Decryption refuses any text or key that does not fit. Loading refuses short or non-hex content
 * and files readable by group or others.
 */
#include "auth/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

const std::string KEY(32, 'k');

std::string temp_key_file(const std::string& content, mode_t mode) {
    // mkstemp creates the file under a unique name; it is then rewritten by name and given the
    // mode of the case.
    char name[] = "/tmp/qv-key-XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    std::ofstream(name) << content;
    chmod(name, mode);
    return name;
}

}  // namespace

TEST(Secret, RoundTripAndTamperedTextRefused) {
    const std::string text = secret_encrypt(KEY, "readerpw");
    ASSERT_EQ(text.rfind("gcm:", 0), 0u);
    EXPECT_EQ(secret_decrypt(KEY, text).value_or("?"), "readerpw");
    EXPECT_NE(secret_encrypt(KEY, "readerpw"), text);  // fresh nonce each time
    std::string tampered = text;
    // Changing one character inside the encoded text must make decryption fail.
    tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
    const std::string bad[] = {
        tampered, "", "gcm:", "gcm:AAAA", "readerpw", text.substr(0, text.size() - 4)};
    for (const std::string& t : bad) EXPECT_FALSE(secret_decrypt(KEY, t)) << t;
    EXPECT_FALSE(secret_decrypt(std::string(32, 'x'), text));
    EXPECT_FALSE(secret_decrypt("short", text));
}

TEST(Secret, KeyFileMustBeHexAndPrivate) {
    if (geteuid() != 0) GTEST_SKIP() << "the key file must belong to root";
    const std::string hex(64, 'a');
    std::string error;
    const std::string good = temp_key_file(hex + "\n", 0600);
    // Sixty-four hex digits of 'a' give thirty-two bytes of 0xaa.
    EXPECT_EQ(secret_key_load(good, error).value_or(""), std::string(32, '\xaa'));
    const struct {
        std::string content;
        mode_t mode;
    } cases[] = {{hex, 0644}, {hex, 0640}, {hex.substr(2), 0600}, {std::string(64, 'g'), 0600}};
    for (const auto& c : cases) {
        const std::string path = temp_key_file(c.content, c.mode);
        EXPECT_FALSE(secret_key_load(path, error)) << c.content << " " << c.mode;
        EXPECT_FALSE(error.empty());
        std::remove(path.c_str());
    }
    EXPECT_FALSE(secret_key_load("/nonexistent/key", error));
    std::remove(good.c_str());
}
