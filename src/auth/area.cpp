#include "auth/area.h"

#include "auth/access.h"
#include "auth/ldap.h"
#include "proxy/pipeline.h"

void auth_area_register() {
    // The access processor grants a request its permissions, and the logged
    // client address is a forwarded-for value only from a trusted proxy.
    access_defaults.Set(0, [](CONNECTION_T* conn) {
        return access_section ? access_section->client_address(conn) : conn->client_ip;
    });
    processors.Add(access_auth, STAGE_AUTH);
    hooks.Add(ldap_configure, EVENT_CONFIGURED);
    interface_pages.PageAdd("ldap", interface_page_ldap);
    interface_pages.PageAdd("password", interface_page_password);
    interface_pages.DocumentAdd("ldapcache", dn_cache_export);
}
