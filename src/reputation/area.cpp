#include "reputation/area.h"

#include "proxy/pipeline.h"
#include "reputation/dnsbl.h"
#include "reputation/pages.h"
#include "reputation/room.h"
#include "reputation/sitecat.h"
#include "reputation/sitecat_cache.h"
#include "reputation/urlbl.h"

namespace {

int category_score(CONNECTION_T* conn, const std::string& category) {
    const int index = sitecat_category_index(category);
    if (index < 0) return -1;
    const ReputationRoom* room = conn->room_if<ReputationRoom>();
    return room != nullptr ? room->categories[index] : -1;
}

}  // namespace

void reputation_area_register() {
    processors.Add(dnsbl_reqcheck, STAGE_REQCHECK);
    site_category_score = category_score;
    pipeline_stages.Add(Stage::arrival, [](CONNECTION_T* conn) {
        sitecat_first(conn);
        return POLICY_CONTINUE;
    });
    interface_pages.PageAdd("sitecat", interface_page_sitecat);
    processors.Add(urlbl_reqcheck, STAGE_REQCHECK);
    interface_pages.PageAdd("urlbl", interface_page_urlbl);
}
