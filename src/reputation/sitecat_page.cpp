// The "sitecat" page of the web interface: looks hosts up in the category
// service by hand and shows their scores and the state of the cache.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "http/url.h"
#include "reputation/pages.h"
#include "reputation/sitecat.h"

namespace {

using reputation_page::esc;
using reputation_page::message_row;
using reputation_page::param;

// Hosts one form may ask for: each may cost a DNS query.
constexpr size_t HOSTS_MAX = 32;
constexpr size_t HOST_NAME_MAX_LEN = 253;
constexpr int FIRST_ROW_CATEGORIES = 16;

// The comma-separated list, blanks around each name dropped.
std::vector<std::string> split_hosts(std::string_view text) {
    std::vector<std::string> hosts;
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front())))
            item.remove_prefix(1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back())))
            item.remove_suffix(1);
        if (!item.empty()) hosts.emplace_back(item);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return hosts;
}

// Letters, digits, "-", "_" and "." only: anything else is not sent to DNS.
bool host_name_ok(std::string_view host) {
    if (host.empty() || host.size() > HOST_NAME_MAX_LEN) return false;
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

void form(std::string& page, const InterfaceParams& params) {
    const bool refresh = param(params, "refresh") != "no";
    page +=
        "<tr><td align=\"center\"><form action=\"sitecat\" method=\"POST\"><table "
        "class=\"bigdialog\">"
        "<tr class=\"listhead\"><td colspan=\"2\">Test Sitecat</td></tr>"
        "<tr><td>Enter the comma separated list of domains to identify Sitecat</td>"
        "<td><input type=\"text\" name=\"domain\" size=\"80\" value=\"" +
        esc(param(params, "domain")) +
        "\"></td></tr>"
        "<tr><td>Refresh</td><td>yes <input type=\"radio\" name=\"refresh\" value=\"yes\"" +
        (refresh ? " checked" : "") + "> no <input type=\"radio\" name=\"refresh\" value=\"no\"" +
        (refresh ? "" : " checked") +
        "></td></tr>"
        "<tr><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>"
        "</table></form></td></tr>\n";
}

// Titles and scores of categories [first, last), padded to `width` cells.
void score_rows(std::string& page, const SitecatScores& scores, int first, int last, int width) {
    std::string titles = "<tr class=\"listhead\">", values = "<tr class=\"listeven\">";
    for (int i = first; i < first + width; ++i) {
        if (i < last) {
            titles += std::string("<td>") + sitecat_category_title(i) + "</td>";
            values += "<td>" + std::to_string(scores[static_cast<size_t>(i)]) + "</td>";
        } else {
            titles += "<td></td>";
            values += "<td></td>";
        }
    }
    page += titles + "</tr>\n" + values + "</tr>\n";
}

void host_table(std::string& page, const std::string& host, const SitecatScores& scores,
                bool known) {
    page +=
        "<tr><td align=\"center\"><table class=\"list\"><tr "
        "class=\"listhead\"><td>Hostname</td><td colspan=\"" +
        std::to_string(FIRST_ROW_CATEGORIES - 1) + "\">" + esc(host) +
        (known ? "" : " (no answer)") + "</td></tr>\n";
    score_rows(page, scores, 0, FIRST_ROW_CATEGORIES, FIRST_ROW_CATEGORIES);
    score_rows(page, scores, FIRST_ROW_CATEGORIES, SITECAT_CATEGORIES, FIRST_ROW_CATEGORIES);
    page += "</table></td></tr>\n";
}

}  // namespace

void interface_page_sitecat(std::string& page, CONNECTION_T* conn, const InterfaceParams& params,
                            bool may_change) {
    (void)conn;
    SITECAT_Section* section = sitecat_section;
    if (section == nullptr) {
        message_row(page, "The category service is not part of this build.");
        return;
    }
    form(page, params);
    std::vector<std::string> hosts = split_hosts(param(params, "domain"));
    if (hosts.size() > HOSTS_MAX) {
        message_row(page, "Only the first " + std::to_string(HOSTS_MAX) + " hosts are looked up");
        hosts.resize(HOSTS_MAX);
    }
    // Dropping cached entries changes state: only a POST from the
    // interface's own page may do it.
    const bool refresh = param(params, "refresh") != "no" && may_change;
    for (const std::string& typed : hosts) {
        // Looked up as a request's host is, so both share one cache entry.
        std::string host = typed;
        if (!url_host_normalise(host) || !host_name_ok(host)) {
            message_row(page, "Not a host name: " + esc(typed));
            continue;
        }
        if (refresh) section->refresh(host);
        std::optional<SitecatScores> scores = section->sc_cache_search(host);
        host_table(page, host, scores.value_or(SitecatScores{}), scores.has_value());
    }
    SitecatCache& cache = section->cache();
    message_row(page, "Sitecat cache: " + std::to_string(cache.size()) + " entries, " +
                          std::to_string(cache.added_since_save()) + " added since the last save");
}
