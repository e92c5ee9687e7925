// Resolving the links a page names into the URLs the prefetcher queues.
#include "cache/prefetch.h"

#include <gtest/gtest.h>

namespace {

// The page URL has a port, a path and a query. Relative links resolve against the page's
// directory, and ".." stops at the root. Fragments are dropped, queries are kept untouched and
// surrounding spaces are trimmed. Absolute http links get a lowercased host and an explicit port,
// 80 by default. Other schemes, protocol-relative links, user info, inner spaces or line breaks,
// and empty or fragment-only values all give "".
TEST(PrefetchResolve, RelativeAbsoluteAndRejectedLinks) {
    const std::string page = "http://www.example.com:8080/dir/sub/page.html?x=1";
    const struct {
        const char* value;
        const char* url;  // "" = skipped
    } table[] = {
        {"img/a.png", "http://www.example.com:8080/dir/sub/img/a.png"},
        {"/top.css", "http://www.example.com:8080/top.css"},
        {"../up.js", "http://www.example.com:8080/dir/up.js"},
        {"../../../../root.js", "http://www.example.com:8080/root.js"},
        {"./same.png#frag", "http://www.example.com:8080/dir/sub/same.png"},
        {"q.png?a=b/../c", "http://www.example.com:8080/dir/sub/q.png?a=b/../c"},
        {"  spaced.png ", "http://www.example.com:8080/dir/sub/spaced.png"},
        {"http://Other.Example/x.png", "http://other.example:80/x.png"},
        {"HTTP://other.example:81", "http://other.example:81/"},
        {"https://secure.example/x.png", ""},
        {"javascript:alert(1)", ""},
        {"mailto:a@b", ""},
        {"//cdn.example/x.png", ""},
        {"http://user@evil.example/x", ""},
        {"a b.png", ""},
        {"line\r\nInjected: yes", ""},
        {"", ""},
        {"#only-fragment", ""},
    };
    for (const auto& c : table) EXPECT_EQ(prefetch_resolve(page, c.value), c.url) << c.value;
    // A base URL with no path resolves as if its path were "/".
    EXPECT_EQ(prefetch_resolve("http://h:80", "a.png"), "http://h:80/a.png");
    // A base that is not http yields nothing.
    EXPECT_EQ(prefetch_resolve("ftp://h:21/dir/", "a.png"), "");
}

// The host comes back lowercased and without its port; a non-http URL gives "".
TEST(PrefetchResolve, HostOfAUrl) {
    EXPECT_EQ(prefetch_url_host("http://WWW.Example.com:8080/x"), "www.example.com");
    EXPECT_EQ(prefetch_url_host("http://h/x"), "h");
    EXPECT_EQ(prefetch_url_host("ftp://h/x"), "");
}

}  // namespace
