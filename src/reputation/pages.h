// The reputation services' pages of the web interface, drawn into the
// interface's frame through pipeline_areas.interface_area_pages.
#pragma once

#include <string>

#include "proxy/pipeline.h"

// "urlbl": looks a URL ("url") up in the loaded categories and lists the
// entries of the chosen categories whose domain and path match the patterns
// "domain" and "file" (after a search, "show" is "true"). Only reads the
// lists.
void interface_page_urlbl(std::string& page, CONNECTION_T* conn, const InterfaceParams& params, bool may_change);

// "sitecat": looks up a comma-separated list of hosts ("domain"), dropping
// their cached entries first when "refresh" is "yes" and the request may
// change state, and shows their scores and the size of the cache.
void interface_page_sitecat(std::string& page, CONNECTION_T* conn, const InterfaceParams& params, bool may_change);
