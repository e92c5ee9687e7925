/*
 * Checks the FTP directory helpers: dir_list_parse turns raw listing text into dir_t entries,
 * which dir_list_sort orders, dir_list_filter narrows by a regular expression within a budget, and
 * dirlist_page renders as an HTML page with names and path escaped. The sort and filter cases copy
 * the parsed list first, because both change the vector in place.
 */
#include "proxy/ftp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Names in list order, which is what the sort and filter cases compare.
std::vector<std::string> names(const std::vector<dir_t>& list) {
    std::vector<std::string> out;
    for (const dir_t& e : list) out.push_back(e.name);
    return out;
}

TEST(DirListParse, UnixAndDosLines) {
    const std::vector<dir_t> list = dir_list_parse(
        "total 12\r\n"
        "-rw-r--r--    1 0        0            1234 Mar 05  2021 name with  blanks.txt\r\n"
        "lrwxrwxrwx    1 ftp      ftp             7 Jan 02 10:30 link -> target\r\n"
        "drwxr-xr-x    2 owner    group        4096 Dec 31  2020 sub\r\n"
        "\r\n"
        "01-02-03  04:05PM       <DIR>          Some Folder\r\n"
        "this line has no listing shape\r\n");
    // The 'total' line, the blank line and the line with no listing shape are dropped, leaving
    // four entries.
    ASSERT_EQ(list.size(), 4u);
    // Blanks inside a name collapse to one, as the columns are rejoined.
    EXPECT_EQ(list[0].name, "name with blanks.txt");
    EXPECT_EQ(list[0].size, 1234u);
    EXPECT_EQ(list[0].owner, "0");
    // tm_year counts from 1900, so 121 is 2021.
    EXPECT_EQ(list[0].tm_time.tm_year, 121);
    // A symlink keeps only the part before ' -> '.
    EXPECT_EQ(list[1].name, "link");
    EXPECT_EQ(list[1].tm_time.tm_hour, 10);
    // Directories get a trailing '/' and type 1, from the Unix 'd' and the DOS '<DIR>' alike.
    EXPECT_EQ(list[2].name, "sub/");
    EXPECT_EQ(list[2].type, 1);
    EXPECT_EQ(list[3].name, "Some Folder/");
    EXPECT_EQ(list[3].type, 1);
    // '01-02-03' is read month, day, year: 2003 gives 103, January gives month 0, day 2, and
    // '04:05PM' becomes hour 16, minute 5.
    EXPECT_EQ(list[3].tm_time.tm_year, 103);
    EXPECT_EQ(list[3].tm_time.tm_mon, 0);
    EXPECT_EQ(list[3].tm_time.tm_mday, 2);
    EXPECT_EQ(list[3].tm_time.tm_hour, 16);
    EXPECT_EQ(list[3].tm_time.tm_min, 5);
}

TEST(DirListSort, FieldsAndOrders) {
    std::vector<dir_t> base = dir_list_parse(
        "-rw-r--r-- 1 a a 300 Jan 01  2020 b.txt\n"
        "drwxr-xr-x 1 a a 4096 Jan 03  2020 zdir\n"
        "-rw-r--r-- 1 a a 100 Jan 02  2020 A.txt\n"
        "drwxr-xr-x 1 a a 10 Jan 04  2020 adir\n");
    struct Case {
        int order, field;
        std::vector<std::string> expected;
    };
    // Order 0 ascends and 1 gives the exact reverse; field 1 sorts by name, 2 by size with
    // directories first, 3 by date (January 1 to 4), and 0 keeps the parsed order.
    const Case cases[] = {
        {0, 1, {"A.txt", "adir/", "b.txt", "zdir/"}},
        {1, 1, {"zdir/", "b.txt", "adir/", "A.txt"}},
        // Size ascending: directories first, then files by size.
        {0, 2, {"adir/", "zdir/", "A.txt", "b.txt"}},
        {1, 2, {"b.txt", "A.txt", "zdir/", "adir/"}},
        {0, 3, {"b.txt", "A.txt", "zdir/", "adir/"}},
        {0, 0, {"b.txt", "zdir/", "A.txt", "adir/"}},
    };
    for (const Case& c : cases) {
        std::vector<dir_t> list = base;
        dir_list_sort(list, c.order, c.field);
        EXPECT_EQ(names(list), c.expected) << c.order << "/" << c.field;
    }
}

TEST(DirListPage, NamesAreEscapedInTextAndLinks) {
    std::vector<dir_t> list = dir_list_parse("-rw-r--r-- 1 a a 1 Jan 01  2020 <script>\"x\"&y\n");
    const std::string page = dirlist_page("host", 21, "/p<q>/", list);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
    // Neither the name nor the path may appear raw, and the heading joins host and port to the
    // escaped path.
    EXPECT_EQ(page.find("/p<q>/"), std::string::npos);
    EXPECT_NE(page.find("Directory listing for ftp://host:21/p&lt;q&gt;/"), std::string::npos);
}

}  // namespace

namespace {

TEST(DirListFilter, KeepsMatchingNamesAndIgnoresBadPatterns) {
    const std::vector<dir_t> base = dir_list_parse(
        "-rw-r--r-- 1 a a 1 Jan 01  2020 Report.PDF\n"
        "-rw-r--r-- 1 a a 1 Jan 01  2020 notes.txt\n"
        "drwxr-xr-x 1 a a 1 Jan 01  2020 pdfs\n");
    struct Case {
        std::string pattern;
        std::vector<std::string> expected;
    };
    // Matching ignores case and searches anywhere in the name, so 'pdf' also keeps 'pdfs/'; an
    // empty or uncompilable pattern leaves the list whole.
    const Case cases[] = {
        {"\\.pdf$", {"Report.PDF"}},
        {"pdf", {"Report.PDF", "pdfs/"}},
        {"", {"Report.PDF", "notes.txt", "pdfs/"}},
        {"([unclosed", {"Report.PDF", "notes.txt", "pdfs/"}},
    };
    for (const Case& c : cases) {
        std::vector<dir_t> list = base;
        dir_list_filter(list, c.pattern);
        EXPECT_EQ(names(list), c.expected) << c.pattern;
    }
}

TEST(DirListFilter, CatastrophicPatternIsAbandonedWithinItsBudget) {
    // A hostile listing: every name makes the pattern backtrack until the
    // per-match limit, which alone would allow minutes of CPU.
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "-rw-r--r-- 1 a a 1 Jan 01  2020 " + std::string(40, 'a') + "b" +
                std::to_string(i) + "\n";
    const std::vector<dir_t> base = dir_list_parse(text);
    ASSERT_EQ(base.size(), 20000u);
    std::vector<dir_t> list = base;
    const DirFilterResult result = dir_list_filter(list, "(a|aa)*$");
    // Abandoned after fewer than 20 names, the filter removes none.
    EXPECT_TRUE(result.abandoned);
    EXPECT_LT(result.examined, 20u);
    EXPECT_EQ(names(list), names(base));  // left whole, as for a bad pattern
    // An ordinary pattern over the same listing finishes within the budget.
    const DirFilterResult ordinary = dir_list_filter(list, "b1999[0-9]$");
    EXPECT_FALSE(ordinary.abandoned);
    EXPECT_EQ(ordinary.examined, 20000u);
    EXPECT_EQ(list.size(), 10u);
}

TEST(DirListPage, NoticeIsShownEscaped) {
    const std::string page = dirlist_page("host", 21, "/", {}, "<too much>");
    // A notice is rendered as an escaped paragraph; without one no notice markup appears at all.
    EXPECT_NE(page.find("<p class=\"notice\">&lt;too much&gt;</p>"), std::string::npos);
    EXPECT_EQ(dirlist_page("host", 21, "/", {}).find("notice"), std::string::npos);
}

}  // namespace
