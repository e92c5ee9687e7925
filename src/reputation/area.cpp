#include "reputation/area.h"

#include "proxy/pipeline.h"
#include "reputation/dnsbl.h"
#include "reputation/pages.h"
#include "reputation/sitecat.h"
#include "reputation/urlbl.h"

void reputation_area_register() {
    processors.Add(dnsbl_reqcheck, STAGE_REQCHECK);
    pipeline_stages.Add(Stage::arrival, [](CONNECTION_T* conn) {
        sitecat_first(conn);
        return POLICY_CONTINUE;
    });
    interface_pages.PageAdd("sitecat", interface_page_sitecat);
    processors.Add(urlbl_reqcheck, STAGE_REQCHECK);
    interface_pages.PageAdd("urlbl", interface_page_urlbl);
}
