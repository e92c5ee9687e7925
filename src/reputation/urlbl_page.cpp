// The "urlbl" page of the web interface: looks a URL up in the loaded
// categories, and searches the lists by domain and path patterns.

#include <memory>
#include <string>
#include <string_view>

#include "http/regexp.h"
#include "reputation/pages.h"
#include "reputation/urlbl.h"

namespace {

using reputation_page::esc;
using reputation_page::message_row;
using reputation_page::param;

// Rows a search shows at most: a category may hold a million domains.
constexpr size_t SEARCH_ROWS_MAX = 1000;
constexpr int CHECKBOXES_PER_ROW = 8;
// A case-insensitive pattern of the search form; an empty text matches
// everything. Matches run under the regex layer's limits, so a pattern that
// backtracks without end gives up on a line instead of holding the worker.
class Pattern {
  public:
    // False when the text does not compile (the regex layer logs it).
    bool compile(const std::string& text) {
        if (text.empty()) return true;
        regex_ = reg_compile(text, REG_COMPILE_ICASE);
        return regex_ != nullptr;
    }
    bool matches(std::string_view text) const {
        return !regex_ || reg_match(regex_.get(), text) == RegResult::match;
    }

  private:
    RegexPtr regex_;
};

// Splits "scheme://host/path" (scheme and path optional) into the host as
// looked up and the path ("/" when there is none).
void split_url(std::string_view url, std::string& host, std::string& path) {
    while (!url.empty() && (url.front() == ' ' || url.front() == '\t')) url.remove_prefix(1);
    while (!url.empty() && (url.back() == ' ' || url.back() == '\t')) url.remove_suffix(1);
    if (size_t scheme = url.find("://"); scheme != std::string_view::npos)
        url.remove_prefix(scheme + 3);
    size_t slash = url.find('/');
    host = blacklist_host_key(url.substr(0, slash));
    path = slash == std::string_view::npos ? std::string("/") : std::string(url.substr(slash));
}

void lookup_rows(std::string& page, const Blacklist& lists, const std::string& url) {
    std::string host, path;
    split_url(url, host, path);
    if (host.empty()) {
        message_row(page, "No host given: " + esc(url));
        return;
    }
    std::string found;
    for (const auto& [name, category] : lists.categories())
        if (category->match(host, path)) found += (found.empty() ? "" : ", ") + esc(name);
    message_row(page,
                esc(host + path) + (found.empty() ? " is not listed" : " is listed in: " + found));
}

void search_form(std::string& page, const Blacklist& lists, const InterfaceParams& params,
                 bool searched) {
    page +=
        "<tr><td align=\"center\"><form action=\"urlbl\" method=\"POST\"><table "
        "class=\"bigdialog\">"
        "<tr class=\"listhead\"><td colspan=\"" +
        std::to_string(CHECKBOXES_PER_ROW) + "\">Search URL blacklist</td></tr>\n";
    int column = 0;
    for (const auto& [name, category] : lists.categories()) {
        if (column % CHECKBOXES_PER_ROW == 0) page += "<tr>";
        const bool checked = !searched || !param(params, name).empty();
        page += "<td><input type=\"checkbox\" name=\"" + esc(name) + "\" value=\"on\"" +
                (checked ? " checked" : "") + "> " + esc(name) + " (" +
                std::to_string(category->entries()) + ")</td>";
        if (++column % CHECKBOXES_PER_ROW == 0) page += "</tr>\n";
    }
    if (column % CHECKBOXES_PER_ROW != 0) page += "</tr>\n";
    const std::string span = std::to_string(CHECKBOXES_PER_ROW - 1);
    page += "<tr><td>Domain</td><td colspan=\"" + span +
            "\"><input type=\"text\" name=\"domain\" size=\"60\" value=\"" +
            esc(param(params, "domain")) + "\"></td></tr>\n";
    page += "<tr><td>Path</td><td colspan=\"" + span +
            "\"><input type=\"text\" name=\"file\" size=\"60\" value=\"" +
            esc(param(params, "file")) + "\"></td></tr>\n";
    page += "<tr><td colspan=\"" + std::to_string(CHECKBOXES_PER_ROW) +
            "\" align=\"center\"><input type=\"hidden\" name=\"show\" value=\"true\">"
            "<input type=\"submit\" value=\"Search\"></td></tr></table></form></td></tr>\n";
    page +=
        "<tr><td align=\"center\"><form action=\"urlbl\" method=\"POST\"><table "
        "class=\"bigdialog\">"
        "<tr class=\"listhead\"><td colspan=\"2\">Look up a URL</td></tr>"
        "<tr><td>URL</td><td><input type=\"text\" name=\"url\" size=\"60\" value=\"" +
        esc(param(params, "url")) +
        "\"></td></tr><tr><td colspan=\"2\" align=\"center\">"
        "<input type=\"submit\" value=\"Look up\"></td></tr></table></form></td></tr>\n";
}

void search_rows(std::string& page, const Blacklist& lists, const InterfaceParams& params) {
    Pattern domain, path;
    if (!domain.compile(param(params, "domain")) || !path.compile(param(params, "file"))) {
        message_row(page, "Bad pattern: the pattern does not compile");
        return;
    }
    page +=
        "<tr><td align=\"center\"><table class=\"list\"><tr class=\"listhead\"><td>Category</td>"
        "<td>Domain</td><td>Path</td></tr>\n";
    size_t rows = 0, more = 0;
    for (const auto& [name, category] : lists.categories()) {
        if (param(params, name).empty()) continue;
        const std::string name_html = esc(name);
        category->each([&](std::string_view d, std::string_view p) {
            const std::string_view shown = p.empty() ? std::string_view("/") : p;
            if (!domain.matches(d) || !path.matches(shown)) return;
            if (rows >= SEARCH_ROWS_MAX) {
                ++more;
                return;
            }
            page += std::string("<tr class=\"") + (rows % 2 == 0 ? "listeven" : "listodd") +
                    "\"><td>" + name_html + "</td><td>" + esc(d) + "</td><td>" + esc(shown) +
                    "</td></tr>\n";
            ++rows;
        });
    }
    page += "</table></td></tr>\n";
    if (more > 0)
        message_row(page, std::to_string(more) + " more entries match; refine the patterns");
}

}  // namespace

void interface_page_urlbl(std::string& page, CONNECTION_T* conn, const InterfaceParams& params,
                          bool may_change) {
    (void)conn;
    (void)may_change;  // the page only reads the lists
    // A loaded Blacklist never changes, so the snapshot needs no lock while
    // the page is built; a reload meanwhile swaps in a new one.
    std::shared_ptr<const Blacklist> lists =
        urlbl_section != nullptr ? urlbl_section->blacklist() : nullptr;
    if (lists == nullptr) {
        message_row(page, "No URL blacklist is loaded.");
        return;
    }
    const BlacklistStats stats = urlbl_section->last_stats();
    message_row(page, std::to_string(lists->categories().size()) + " categories, " +
                          std::to_string(stats.entries) + " entries loaded");
    const bool searched = param(params, "show") == "true";
    if (const std::string& url = param(params, "url"); !url.empty()) lookup_rows(page, *lists, url);
    search_form(page, *lists, params, searched);
    if (searched) search_rows(page, *lists, params);
}
