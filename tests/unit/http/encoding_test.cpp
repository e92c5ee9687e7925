#include "http/encoding.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Encodings, Md5) {
    EXPECT_EQ(md5_string(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_string("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Encodings, Base64) {
    struct Case {
        const char* plain;
        const char* coded;
    };
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(to64frombits(reinterpret_cast<const unsigned char*>(c.plain), strlen(c.plain)),
                  c.coded);
        std::string out;
        EXPECT_EQ(from64tobits(out, c.coded), static_cast<int>(strlen(c.plain)));
        EXPECT_EQ(out, c.plain);
    }
    std::string out;
    EXPECT_EQ(from64tobits(out, "+ Zm9v"), 3);
    EXPECT_EQ(from64tobits(out, "Zm9v\r\nZm9v"), 3);
    EXPECT_EQ(from64tobits(out, "Zg==Zm9v"), 1);
    EXPECT_EQ(from64tobits(out, "\rZm9v"), 0);
    EXPECT_EQ(from64tobits(out, "Zm9v!"), -1);
    EXPECT_EQ(from64tobits(out, "Zm=v"), -1);
}

TEST(Encodings, BasicCredentials) {
    struct Case {
        const char* coded;
        bool fits;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"YWxpY2U6c2U6Y3JldA==", true, "alice", "se:cret"},  // alice:se:cret
        {"OnBhc3M=", true, "", "pass"},                      // :pass
        {"Ym9iOg==", true, "bob", ""},                       // bob:
        {"YTpi", true, "a", "b"},                            // a:b
        {"bm9jb2xvbg==", false, "u", "p"},                   // nocolon
        {"", false, "u", "p"},
        {"!!!!", false, "u", "p"},
        {"Zm9v OmJhcg==", false, "u", "p"},  // a blank is outside the alphabet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.coded);
        std::string user = "u", password = "p";
        EXPECT_EQ(basic_credentials_decode(c.coded, user, password), c.fits);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(password, c.password);
    }
}

}  // namespace
