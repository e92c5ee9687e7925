#include "http/credentials_mask.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(HeaderTextMasked, UrlPasswordOfTheRequestLine) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"GET ftp://u:pw@h/f HTTP/1.1\r\nHost: h\r\n\r\n",
         "GET ftp://u:********@h/f HTTP/1.1\r\nHost: h\r\n\r\n"},
        // Only a user name: nothing to hide; an "@" in the path is no login.
        {"GET http://u@h/ HTTP/1.1\r\n", "GET http://u@h/ HTTP/1.1\r\n"},
        {"GET http://h:80/a@b HTTP/1.1\r\n", "GET http://h:80/a@b HTTP/1.1\r\n"},
        {"GET http://u:p@h/ HTTP/1.1\r\nAuthorization: Basic dTpw\r\n",
         "GET http://u:********@h/ HTTP/1.1\r\nAuthorization: Basic ********\r\n"},
        {"Authorization: Basic dTpw\r\nReferer: http://a:b@c/\r\n",
         "Authorization: Basic ********\r\nReferer: http://a:b@c/\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(header_text_masked(c.in), c.out) << c.in;
}
