// The "urlbl" page of the web interface: looks a URL up in the loaded
// categories, and searches the lists by domain and path patterns.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>
#include <string_view>

#include "reputation/pages.h"
#include "reputation/urlbl.h"

namespace {

using reputation_page::esc;
using reputation_page::message_row;
using reputation_page::param;

// Rows a search shows at most: a category may hold a million domains.
constexpr size_t SEARCH_ROWS_MAX = 1000;
constexpr int CHECKBOXES_PER_ROW = 8;
// Limits of one pattern match, so a pattern that backtracks without end
// gives up on a line instead of holding the worker.
constexpr uint32_t MATCH_LIMIT = 100000;
constexpr uint32_t DEPTH_LIMIT = 1000;

// A case-insensitive pattern; an empty text matches everything.
class Pattern {
  public:
    // False (with `error` set) when the text does not compile.
    bool compile(const std::string& text, std::string& error) {
        if (text.empty()) return true;
        int code = 0;
        PCRE2_SIZE offset = 0;
        code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_CASELESS, &code,
                                  &offset, nullptr));
        if (!code_) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(code, message, sizeof message);
            error = reinterpret_cast<const char*>(message);
            return false;
        }
        data_.reset(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
        context_.reset(pcre2_match_context_create(nullptr));
        if (!data_ || !context_) {
            error = "out of memory";
            return false;
        }
        pcre2_set_match_limit(context_.get(), MATCH_LIMIT);
        pcre2_set_depth_limit(context_.get(), DEPTH_LIMIT);
        return true;
    }
    bool matches(std::string_view text) const {
        if (!code_) return true;
        return pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data_.get(),
                           context_.get()) >= 0;
    }

  private:
    struct CodeFree {
        void operator()(pcre2_code* p) const { pcre2_code_free(p); }
    };
    struct DataFree {
        void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
    };
    struct ContextFree {
        void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
    };
    std::unique_ptr<pcre2_code, CodeFree> code_;
    std::unique_ptr<pcre2_match_data, DataFree> data_;
    std::unique_ptr<pcre2_match_context, ContextFree> context_;
};

// Splits "scheme://host/path" (scheme and path optional) into the host as
// looked up and the path ("/" when there is none).
void split_url(std::string_view url, std::string& host, std::string& path) {
    while (!url.empty() && (url.front() == ' ' || url.front() == '\t')) url.remove_prefix(1);
    while (!url.empty() && (url.back() == ' ' || url.back() == '\t')) url.remove_suffix(1);
    if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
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
    message_row(page, esc(host + path) + (found.empty() ? " is not listed" : " is listed in: " + found));
}

void search_form(std::string& page, const Blacklist& lists, const InterfaceParams& params, bool searched) {
    page += "<tr><td align=\"center\"><form action=\"urlbl\" method=\"POST\"><table class=\"bigdialog\">"
            "<tr class=\"listhead\"><td colspan=\"" + std::to_string(CHECKBOXES_PER_ROW) +
            "\">Search URL blacklist</td></tr>\n";
    int column = 0;
    for (const auto& [name, category] : lists.categories()) {
        if (column % CHECKBOXES_PER_ROW == 0) page += "<tr>";
        const bool checked = !searched || !param(params, name).empty();
        page += "<td><input type=\"checkbox\" name=\"" + esc(name) + "\" value=\"on\"" +
                (checked ? " checked" : "") + "> " + esc(name) + " (" + std::to_string(category->entries()) +
                ")</td>";
        if (++column % CHECKBOXES_PER_ROW == 0) page += "</tr>\n";
    }
    if (column % CHECKBOXES_PER_ROW != 0) page += "</tr>\n";
    const std::string span = std::to_string(CHECKBOXES_PER_ROW - 1);
    page += "<tr><td>Domain</td><td colspan=\"" + span + "\"><input type=\"text\" name=\"domain\" size=\"60\" value=\"" +
            esc(param(params, "domain")) + "\"></td></tr>\n";
    page += "<tr><td>Path</td><td colspan=\"" + span + "\"><input type=\"text\" name=\"file\" size=\"60\" value=\"" +
            esc(param(params, "file")) + "\"></td></tr>\n";
    page += "<tr><td colspan=\"" + std::to_string(CHECKBOXES_PER_ROW) +
            "\" align=\"center\"><input type=\"hidden\" name=\"show\" value=\"true\">"
            "<input type=\"submit\" value=\"Search\"></td></tr></table></form></td></tr>\n";
    page += "<tr><td align=\"center\"><form action=\"urlbl\" method=\"POST\"><table class=\"bigdialog\">"
            "<tr class=\"listhead\"><td colspan=\"2\">Look up a URL</td></tr>"
            "<tr><td>URL</td><td><input type=\"text\" name=\"url\" size=\"60\" value=\"" +
            esc(param(params, "url")) + "\"></td></tr><tr><td colspan=\"2\" align=\"center\">"
            "<input type=\"submit\" value=\"Look up\"></td></tr></table></form></td></tr>\n";
}

void search_rows(std::string& page, const Blacklist& lists, const InterfaceParams& params) {
    Pattern domain, path;
    std::string error;
    if (!domain.compile(param(params, "domain"), error) || !path.compile(param(params, "file"), error)) {
        message_row(page, "Bad pattern: " + esc(error));
        return;
    }
    page += "<tr><td align=\"center\"><table class=\"list\"><tr class=\"listhead\"><td>Category</td>"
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
            page += std::string("<tr class=\"") + (rows % 2 == 0 ? "listeven" : "listodd") + "\"><td>" + name_html +
                    "</td><td>" + esc(d) + "</td><td>" + esc(shown) + "</td></tr>\n";
            ++rows;
        });
    }
    page += "</table></td></tr>\n";
    if (more > 0) message_row(page, std::to_string(more) + " more entries match; refine the patterns");
}

}  // namespace

void interface_page_urlbl(std::string& page, CONNECTION_T* conn, const InterfaceParams& params, bool may_change) {
    (void)conn;
    (void)may_change;  // the page only reads the lists
    // A loaded Blacklist never changes, so the snapshot needs no lock while
    // the page is built; a reload meanwhile swaps in a new one.
    std::shared_ptr<const Blacklist> lists = urlbl_section != nullptr ? urlbl_section->blacklist() : nullptr;
    if (lists == nullptr) {
        message_row(page, "No URL blacklist is loaded.");
        return;
    }
    const BlacklistStats stats = urlbl_section->last_stats();
    message_row(page, std::to_string(lists->categories().size()) + " categories, " + std::to_string(stats.entries) +
                          " entries loaded");
    const bool searched = param(params, "show") == "true";
    if (const std::string& url = param(params, "url"); !url.empty()) lookup_rows(page, *lists, url);
    search_form(page, *lists, params, searched);
    if (searched) search_rows(page, *lists, params);
}
