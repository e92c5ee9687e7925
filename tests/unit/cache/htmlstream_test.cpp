// The incremental HTML scanner: tags found exactly once wherever the chunks
// split the page; comments, scripts and malformed markup; the tag parser.
#include "cache/htmlstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Collects one string per callback, in the order the scanner fires them, so a test checks both
// which tags were found and their order.
struct Seen {
    std::vector<std::string> links;  // "tag:value of src or href"
};

// Matches the callback signature HTMLStream takes; `arg` is the Seen given at registration. It
// prefers src over href and records "-" when neither is present. The tag name is kept as written
// while the attribute lookup goes by "src". The "plain tags" case expects "<IMG SRC=...>" to give
// "IMG:a.png".
void record(HTMLStream&, const htmlstream_node& node, void* arg) {
    auto* seen = static_cast<Seen*>(arg);
    const std::string* v = node.tag->attribute("src");
    if (!v) v = node.tag->attribute("href");
    seen->links.push_back(node.tag->name + ":" + (v ? *v : std::string("-")));
}

// Registers `record` for four tag names, feeds each chunk in order, and then calls Add(nullptr, 0)
// to mark the end of input. The "unfinished tag at the end" case expects that a tag still open at
// that point yields nothing.
std::vector<std::string> scan(const std::vector<std::string>& chunks, bool keep_tree) {
    Seen seen;
    HTMLStream stream(keep_tree);
    // Each name shares the same callback and the same Seen, so all hits land in one ordered list.
    for (const char* name : {"img", "link", "script", "a"}) stream.Callback(name, record, &seen);
    for (const auto& c : chunks) stream.Add(c.data(), c.size());
    stream.Add(nullptr, 0);
    return seen.links;
}

// A page together with the exact ordered list of links it must produce; `what` labels failures.
struct Case {
    const char* what;
    std::string page;
    std::vector<std::string> links;
};

// The table is a function-local static, so it is built once and shared by both modes of the split
// test.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"plain tags",
         "<html><IMG SRC=\"a.png\"><link rel=stylesheet href=s.css></html>",
         {"IMG:a.png", "link:s.css"}},
        {"self-closing and single quotes kept",
         "<img src=\"x y.png\"/><br/><img src=b.png />",
         {"img:x y.png", "img:b.png"}},
        {"quoted >", "<img alt=\"a>b\" src=\"q.png\">", {"img:q.png"}},
        {"comment hides tags",
         "<!-- <img src=c.png> --><img src=d.png><!--x--><a href=e>",
         {"img:d.png", "a:e"}},
        {"script content is not markup",
         "<script src=j.js></script><script>if (a<b) document.write('<img "
         "src=no.png>');</script><img src=ok.png>",
         {"script:j.js", "script:-", "img:ok.png"}},
        {"style content is not markup", "<style>a<img{}</style><img src=s.png>", {"img:s.png"}},
        {"text with < and stray >", "a < b > c <img src=t.png> 3<4", {"img:t.png"}},
        {"unquoted < restarts a tag", "<div <img src=r.png>", {"img:r.png"}},
        {"unclosed quote does not swallow the page",
         "<img src=\"broken.png>" + std::string(HTMLSTREAM_TAG_MAX + 10, 'x') +
             "<img src=after.png>",
         {"img:after.png"}},
        {"unfinished tag at the end", "<img src=end.png", {}},
        {"empty and nameless tags", "<><   ><=x><img src=n.png>", {"img:n.png"}},
        {"a quote inside a name joins it",
         "<a\"/x\">x</a><scr\"ipt\">a<img src=no></script><img src=q>",
         {"script:-", "img:q"}},
        {"first attribute of the name wins", "<img SRC=1.png src=2.png>", {"img:1.png"}},
        {"quoted < and > in a value",
         "<img alt=\"<b>\" src=v.png><a href=\"x>y\">",
         {"img:v.png", "a:x>y"}},
        {"<< and <!- are text", "<<img src=l.png>a<!-b<img src=m.png>", {"img:l.png", "img:m.png"}},
        {"tags back to back", "<a href=1><img src=2></a><img src=3>", {"a:1", "img:2", "img:3"}},
        {"longest tag kept, one character more dropped",
         "<img src=" + std::string(HTMLSTREAM_TAG_MAX - 10, 'k') + ">" +
             "<img src=" + std::string(HTMLSTREAM_TAG_MAX - 8, 'd') + "><a href=z>",
         {"img:" + std::string(HTMLSTREAM_TAG_MAX - 10, 'k'), "a:z"}},
    };
    // Returned by reference; the static outlives every caller.
    return table;
}

// Every case is scanned whole, at every two-piece cut and byte by byte, first without and then
// with the tree. Each result must equal the same list, so a tag straddling a chunk boundary is
// reported exactly once.
TEST(HtmlStream, TagsAreFoundOnceWhereverTheChunksSplit) {
    for (const bool tree : {false, true})
        for (const Case& c : cases()) {
            // The lambda shadows the free `scan`; `::scan` still reaches it because members of an
            // unnamed namespace are visible in the enclosing scope.
            auto scan = [tree](const std::vector<std::string>& chunks) {
                return ::scan(chunks, tree);
            };
            EXPECT_EQ(scan({c.page}), c.links) << c.what;
            // For pages under 300 bytes the step is 1, so every cut is tried. A 600-byte page gets
            // step 3, which is about 200 cuts.
            const std::size_t step = c.page.size() / 300 + 1;  // every cut of short pages
            // `cut` runs up to and including size, so both an empty first chunk and an empty
            // second chunk are tried.
            for (std::size_t cut = 0; cut <= c.page.size(); cut += step)
                ASSERT_EQ(scan({c.page.substr(0, cut), c.page.substr(cut)}), c.links)
                    << c.what << " cut " << cut;
            // One byte at a time.
            std::vector<std::string> bytes;
            // One single-character string per byte of the page.
            for (char ch : c.page) bytes.emplace_back(1, ch);
            EXPECT_EQ(scan(bytes), c.links) << c.what << " bytewise";
        }
}

// Pages scanned while relayed read whole tags where they lie in a chunk;
// the tree view reads character by character. On random markup both, and
// every split, must find the same tags.
TEST(HtmlStream, InPlaceTagsMatchTheCharacterPath) {
    // '<', '>' and '"' each appear twice among the 20 characters, so they are drawn more often
    // than the letters.
    const std::string alphabet = "<<>>\"\"!-/ =aimgsrc\nx";
    // A fixed seed makes the pages the same on every run, so a failing page printed by the
    // assertion can be reproduced.
    unsigned seed = 12345;
    // A linear congruential generator; the result takes bits 16 to 30 of the state, giving 0 to
    // 32767.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int round = 0; round < 400; ++round) {
        std::string page;
        // Page length in draws is 0 to 59; each draw adds either one character or the
        // nine-character "<img src=".
        const std::size_t size = next() % 60;
        for (std::size_t i = 0; i < size; ++i) {
            // One draw in eight inserts a whole "<img src=", so registered tags appear often
            // instead of only by chance letters.
            if (next() % 8 == 0)
                page += "<img src=";
            else
                page += alphabet[next() % alphabet.size()];
        }
        // The tree-mode scan of the whole page is the reference that the non-tree scans must
        // match.
        const auto expected = scan({page}, true);
        ASSERT_EQ(scan({page}, false), expected) << page;
        // Every cut is tried here, including cuts at 0 and at size.
        for (std::size_t cut = 0; cut <= page.size(); ++cut)
            ASSERT_EQ(scan({page.substr(0, cut), page.substr(cut)}, false), expected)
                << page << " cut " << cut;
    }
}

// The first registration of a name returns 1. A second one differing only in case returns 0 and
// never fires. No end-of-input call is needed because the tag is closed by '>' within this Add.
TEST(HtmlStream, FirstRegistrationStays) {
    HTMLStream stream;
    Seen a, b;
    EXPECT_EQ(stream.Callback("img", record, &a), 1);
    EXPECT_EQ(stream.Callback("IMG", record, &b), 0);
    const std::string page = "<img src=x>";
    stream.Add(page.data(), page.size());
    EXPECT_EQ(a.links.size(), 1u);
    EXPECT_TRUE(b.links.empty());
}

// With the tree kept, closing tags end nesting. So img becomes a sibling of p under body rather
// than a child of p, and "hello" is a text child of p.
TEST(HtmlStream, ClosingTagsBuildTheTree) {
    HTMLStream stream(true);
    const std::string page = "<html><body><p>hello</p><img src=a></body></html>";
    stream.Add(page.data(), page.size());
    stream.Add(nullptr, 0);
    const htmlstream_node* html = stream.first();
    ASSERT_TRUE(html && html->tag);
    EXPECT_EQ(html->tag->name, "html");
    // html is the only top-level node, so it has no next sibling.
    EXPECT_EQ(html->next, nullptr);
    const htmlstream_node* body = html->child;
    ASSERT_TRUE(body && body->tag);
    EXPECT_EQ(body->tag->name, "body");
    const htmlstream_node* p = body->child;
    ASSERT_TRUE(p && p->tag && p->child);
    EXPECT_EQ(p->child->text, "hello");
    ASSERT_TRUE(p->next && p->next->tag);
    EXPECT_EQ(p->next->tag->name, "img");
    // Siblings share the same parent pointer.
    EXPECT_EQ(p->next->parent, body);
}

// Two hundred nested divs, each followed by text. The walk follows first children only, and the
// bound allows HTMLSTREAM_NESTING_MAX plus three.
TEST(HtmlStream, DeepNestingStopsAtTheLimit) {
    HTMLStream stream(true);
    std::string page;
    for (int i = 0; i < 200; ++i) page += "<div>x";
    for (int i = 0; i < 200; ++i) page += "</div>";
    stream.Add(page.data(), page.size());
    stream.Add(nullptr, 0);
    int depth = 0;
    for (const htmlstream_node* n = stream.first(); n; n = n->child) ++depth;
    EXPECT_LE(depth, HTMLSTREAM_NESTING_MAX + 3);
}

// Each raw tag maps to its name and ordered attributes. For example, "<a b=c=d e>" ends b's value
// at the second '=' and leaves d and e valueless. "<a x\"y\"z=1>" joins the quoted piece into the
// name "xy".
TEST(HtmlStreamTagParse, TokensAndPairs) {
    const struct {
        const char* text;
        const char* name;
        std::vector<std::pair<std::string, std::string>> attributes;
    } table[] = {
        {"<a href=\"x y\" target=_blank>", "a", {{"href", "x y"}, {"target", "_blank"}}},
        {"<input disabled value = 3>", "input", {{"disabled", ""}, {"value", "3"}}},
        {"<img src=\"\">", "img", {{"src", ""}}},
        {"<br/>", "br", {}},
        {"<p\tclass=a\nid=b>", "p", {{"class", "a"}, {"id", "b"}}},
        {"<a b=c=d e>", "a", {{"b", "c"}, {"d", ""}, {"e", ""}}},
        {"<a b =c = d>", "a", {{"b", "c"}, {"d", ""}}},
        {"<a b= = c>", "a", {{"b", "c"}}},
        {"<a / b=/ c>", "a", {{"b", "/"}, {"c", ""}}},
        {"<a /=x y>", "a", {{"x", ""}, {"y", ""}}},
        {"<a b=\"\" c=\"d\"e f>", "a", {{"b", ""}, {"c", "d"}, {"e", ""}, {"f", ""}}},
        {"<a x\"y\"z=1>", "a", {{"xy", ""}, {"z", "1"}}},
        {"<a=b c>", "a", {{"b", ""}, {"c", ""}}},
        {"</ x>", "/", {{"x", ""}}},
        {"<img src=a.png/>", "img", {{"src", "a.png/"}}},
        {"<a b c= d=\"e f\"g=h>", "a", {{"b", ""}, {"c", "d"}, {"e f", ""}, {"g", "h"}}},
    };
    for (const auto& c : table) {
        // A tag whose name is empty, whether written as "<>", "< >" or a bare pair of quotes,
        // parses to null (checked after the loop).
        const auto tag = htmlstream_tag_parse(c.text);
        ASSERT_TRUE(tag) << c.text;
        EXPECT_EQ(tag->name, c.name) << c.text;
        std::vector<std::pair<std::string, std::string>> got;
        // Copied into pairs so that order and duplicates are compared directly.
        for (const auto& a : tag->attributes) got.emplace_back(a.name, a.value);
        EXPECT_EQ(got, c.attributes) << c.text;
    }
    EXPECT_EQ(htmlstream_tag_parse("<>"), nullptr);
    EXPECT_EQ(htmlstream_tag_parse("< >"), nullptr);
    EXPECT_EQ(htmlstream_tag_parse("<\"\" x>"), nullptr);
}

// The scanner parses every registered tag into one reused tag: what an
// earlier, longer tag left in it must not show through.
TEST(HtmlStreamTagParse, ReusedTagHoldsOnlyTheNewTag) {
    // One tag object is reused across parses, as the scanner does; each parse must replace
    // everything the previous one left.
    htmlstream_tag tag;
    ASSERT_TRUE(
        htmlstream_tag_parse_into("<img src=\"/a/long/path/to/an/image.png\" alt=x b c>", tag));
    ASSERT_TRUE(htmlstream_tag_parse_into("<a href=y>", tag));
    EXPECT_EQ(tag.name, "a");
    ASSERT_EQ(tag.attributes.size(), 1u);
    EXPECT_EQ(tag.attributes[0].name, "href");
    EXPECT_EQ(tag.attributes[0].value, "y");
    // Whitespace after '=' is skipped, so x takes "y" as its value. The remaining "" then forms an
    // attribute with an empty name and an empty value.
    ASSERT_TRUE(htmlstream_tag_parse_into("<p x= y=\"\">", tag));
    ASSERT_EQ(tag.attributes.size(), 2u);
    EXPECT_EQ(tag.attributes[0].name, "x");
    EXPECT_EQ(tag.attributes[0].value, "y");
    EXPECT_EQ(tag.attributes[1].name, "");
    EXPECT_EQ(tag.attributes[1].value, "");
    // A failed parse reports false.
    EXPECT_FALSE(htmlstream_tag_parse_into("<\"\" x>", tag));
}

}  // namespace
