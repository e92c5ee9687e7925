#include "http/credentials_mask.h"

#include <gtest/gtest.h>

TEST(CredentialsMask, CredentialValuesMaskedOtherLinesKept) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"GET http://a/ HTTP/1.1\r\nProxy-Authorization: Basic Ym9iOmJvYnB3\r\nHost: a\r\n\r\n",
         "GET http://a/ HTTP/1.1\r\nProxy-Authorization: Basic ********\r\nHost: a\r\n\r\n"},
        {"authorization: Negotiate YIIC\n", "authorization: Negotiate ********\n"},
        {"Proxy-Authorization:Basic\r\n", "Proxy-Authorization:Basic ********\r\n"},
        {"Proxy-Authorization: Basic abc", "Proxy-Authorization: Basic ********"},
        {"X-Authorization-Hint: none\r\n", "X-Authorization-Hint: none\r\n"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(header_text_masked(c.in), c.out) << c.in;
}
