// The reputation services' pages of the web interface, drawn into the
// interface's frame (registered by menu path with interface_pages).
#pragma once

#include <string>
#include <string_view>

#include "http/text.h"
#include "proxy/pipeline.h"

// "urlbl": looks a URL ("url") up in the loaded categories and lists the
// entries of the chosen categories whose domain and path match the patterns
// "domain" and "file" (after a search, "show" is "true"). Only reads the
// lists.
void interface_page_urlbl(std::string& page, CONNECTION_T* conn, const InterfaceParams& params,
                          bool may_change);

// "sitecat": looks up a comma-separated list of hosts ("domain"), dropping
// their cached entries first when "refresh" is "yes" and the request may
// change state, and shows their scores and the size of the cache.
void interface_page_sitecat(std::string& page, CONNECTION_T* conn, const InterfaceParams& params,
                            bool may_change);

// Building blocks of these pages.
namespace reputation_page {

// Text as HTML, safe in element content and in double-quoted attributes.
inline std::string esc(std::string_view text) {
    return string_to_html(text, 0, 0);
}

// A form parameter, empty when absent.
inline const std::string& param(const InterfaceParams& params, const std::string& name) {
    static const std::string none;
    auto it = params.find(name);
    return it != params.end() ? it->second : none;
}

// A one-cell dialog row holding `html` (already escaped).
inline void message_row(std::string& page, std::string_view html) {
    page += "<tr><td align=\"center\"><table class=\"smalldialog\"><tr class=\"listhead\"><td>";
    page += html;
    page += "</td></tr></table></td></tr>\n";
}

}  // namespace reputation_page
